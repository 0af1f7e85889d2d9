// What macOS does its own way: keeping room for a file, renaming without replacing, and
// flushes that reach the disk itself.
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

int fd(FileHandle file) {
    return static_cast<int>(file);
}

} // namespace

Reservation reserveRoom(FileHandle file, uint64_t bytes) {
    // The room is asked for beyond what the file holds already.
    struct stat info {};
    if (fstat(fd(file), &info) != 0)
        return Reservation::Unsupported;
    const auto size = static_cast<uint64_t>(info.st_size);
    if (bytes <= size)
        return Reservation::Made;
    fstore_t store{};
    store.fst_flags = F_ALLOCATEALL;
    store.fst_posmode = F_PEOFPOSMODE;
    store.fst_offset = 0;
    store.fst_length = static_cast<off_t>(bytes - size);
    if (fcntl(fd(file), F_PREALLOCATE, &store) != -1)
        return Reservation::Made;
    return errno == ENOSPC ? Reservation::NoRoom : Reservation::Unsupported;
}

bool trimTo(FileHandle file, uint64_t length) {
    return ftruncate(fd(file), static_cast<off_t>(length)) == 0;
}

RenameResult renameOpenFile(FileHandle, const char* from, const char* to) {
    return renameFile(from, to);
}

RenameResult renameFile(const char* from, const char* to) {
    if (renamex_np(from, to, RENAME_EXCL) == 0)
        return RenameResult::Done;
    return errno == EEXIST ? RenameResult::NameTaken : RenameResult::Failed;
}

bool flushFile(FileHandle file) {
    // fsync leaves the data in the drive's cache; a unit pulled out then loses it.
    return fcntl(fd(file), F_FULLFSYNC) != -1 || fsync(fd(file)) == 0;
}

bool flushUnit(FileHandle, const char* const* folders, std::size_t count) {
    // The files were flushed one by one; what is left are the folders' entries.
    for (std::size_t i = 0; i < count; ++i) {
        UniqueFile folder(::open(folders[i], O_RDONLY | O_CLOEXEC));
        if (!folder || !flushFile(folder.get()))
            return false;
    }
    return true;
}

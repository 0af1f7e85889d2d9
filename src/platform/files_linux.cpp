// What Linux does its own way: keeping room beyond a file's end, renaming without replacing,
// and one flush for a whole file system.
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
    if (bytes == 0)
        return Reservation::Made;
    const auto length = static_cast<off_t>(bytes);
    // The room is kept beyond the file's end, so that the file stays empty until it is
    // written; file systems without this (older FAT drivers) get the room written out.
    if (fallocate(fd(file), FALLOC_FL_KEEP_SIZE, 0, length) == 0)
        return Reservation::Made;
    if (errno == ENOSPC)
        return Reservation::NoRoom;
    const int error = posix_fallocate(fd(file), 0, length);
    if (error == 0)
        return Reservation::Made;
    return error == ENOSPC ? Reservation::NoRoom : Reservation::Unsupported;
}

bool trimTo(FileHandle file, uint64_t length) {
    const auto size = static_cast<off_t>(length);
    if (ftruncate(fd(file), size) != 0)
        return false;
    // Room kept beyond the end is not given back by every file system on truncation.
    struct stat info {};
    const off_t allocated = fstat(fd(file), &info) == 0 ? info.st_blocks * 512 : 0;
    if (allocated > size)
        static_cast<void>(
            fallocate(fd(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size, allocated));
    return true;
}

RenameResult renameOpenFile(FileHandle, const char* from, const char* to) {
    return renameFile(from, to);
}

RenameResult renameFile(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return RenameResult::Done;
    if (errno == EEXIST)
        return RenameResult::NameTaken;
    if (errno != EINVAL && errno != ENOSYS)
        return RenameResult::Failed;
    // A file system that cannot refuse to replace: the name is checked first, which leaves
    // a moment in which another process could take it.
    struct stat taken {};
    if (lstat(to, &taken) == 0)
        return RenameResult::NameTaken;
    return rename(from, to) == 0 ? RenameResult::Done : RenameResult::Failed;
}

bool flushFile(FileHandle) {
    // flushUnit() flushes every file of the unit's file system at once.
    return true;
}

bool flushUnit(FileHandle fileOnUnit, const char* const*, std::size_t) {
    // One call covers every file and folder of the file system, names included.
    return syncfs(fd(fileOnUnit)) == 0;
}

#include "platform/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/owned_file.h"

bool identityOf(int fd, FileIdentity& identity) {
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return false;
    identity = {info.st_dev, info.st_ino};
    return true;
}

bool isAt(const char* path, const FileIdentity& identity) {
    struct stat info {};
    return stat(path, &info) == 0 && info.st_dev == identity.device &&
           info.st_ino == identity.inode;
}

bool stillAt(int fd, const char* path) {
    struct stat open {};
    return fstat(fd, &open) == 0 && open.st_nlink > 0 &&
           isAt(path, FileIdentity{open.st_dev, open.st_ino});
}

Reservation reserveRoom(int fd, uint64_t bytes) {
    if (bytes == 0)
        return Reservation::Made;
    const auto length = static_cast<off_t>(bytes);
#if defined(__linux__)
    // The room is kept beyond the file's end, so that the file stays empty until it is
    // written; file systems without this (older FAT drivers) get the room written out.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0)
        return Reservation::Made;
    if (errno == ENOSPC)
        return Reservation::NoRoom;
    const int error = posix_fallocate(fd, 0, length);
    if (error == 0)
        return Reservation::Made;
    return error == ENOSPC ? Reservation::NoRoom : Reservation::Unsupported;
#elif defined(__APPLE__)
    fstore_t store{};
    store.fst_flags = F_ALLOCATEALL;
    store.fst_posmode = F_PEOFPOSMODE;
    store.fst_offset = 0;
    store.fst_length = length;
    if (fcntl(fd, F_PREALLOCATE, &store) != -1)
        return Reservation::Made;
    return errno == ENOSPC ? Reservation::NoRoom : Reservation::Unsupported;
#else
    const int error = posix_fallocate(fd, 0, length);
    if (error == 0)
        return Reservation::Made;
    return error == ENOSPC ? Reservation::NoRoom : Reservation::Unsupported;
#endif
}

bool trimTo(int fd, uint64_t length) {
    const auto size = static_cast<off_t>(length);
    if (ftruncate(fd, size) != 0)
        return false;
#if defined(__linux__)
    // Room kept beyond the end is not given back by every file system on truncation.
    struct stat info {};
    const off_t allocated = fstat(fd, &info) == 0 ? static_cast<off_t>(info.st_blocks) * 512 : 0;
    if (allocated > size)
        static_cast<void>(
            fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size, allocated));
#endif
    return true;
}

bool flushFile(int fd) {
#if defined(__linux__)
    static_cast<void>(fd);
    return true;
#elif defined(__APPLE__)
    // fsync leaves the data in the drive's cache; a unit pulled out then loses it.
    return fcntl(fd, F_FULLFSYNC) != -1 || fsync(fd) == 0;
#else
    return fsync(fd) == 0;
#endif
}

bool flushUnit(int fileOnUnit, const char* const* folders, std::size_t count) {
#if defined(__linux__)
    static_cast<void>(folders);
    static_cast<void>(count);
    return syncfs(fileOnUnit) == 0;
#else
    static_cast<void>(fileOnUnit);
    for (std::size_t i = 0; i < count; ++i) {
        UniqueFd folder(::open(folders[i], O_RDONLY | O_CLOEXEC));
        if (!folder || !flushFile(folder.get()))
            return false;
    }
    return true;
#endif
}

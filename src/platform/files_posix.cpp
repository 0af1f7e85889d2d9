// The file operations that Linux and macOS share; what differs between them is in
// files_linux.cpp and files_macos.cpp.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

int fd(FileHandle file) {
    return static_cast<int>(file);
}

// Files and folders on a removable disk are the user's to read and change; the umask applies.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kFolderMode = 0777;

WriteResult failure() {
    return errno == ENOSPC || errno == EDQUOT ? WriteResult::NoRoom : WriteResult::Failed;
}

} // namespace

bool UniqueFile::close() {
    const FileHandle file = std::exchange(handle_, kNoFile);
    return file == kNoFile || ::close(fd(file)) == 0;
}

void UniqueFile::reset() {
    if (handle_ != kNoFile)
        ::close(fd(handle_));
    handle_ = kNoFile;
}

UniqueFile createNewFile(const char* path, bool* nameTaken) {
    const int file = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (nameTaken)
        *nameTaken = file < 0 && errno == EEXIST;
    return UniqueFile(file);
}

UniqueFile openForReading(const char* path) {
    return UniqueFile(::open(path, O_RDONLY | O_CLOEXEC));
}

UniqueFile openPlainFile(const char* path, PlainFileFacts& facts) {
    // Without O_NONBLOCK a pipe's open would wait for a writer.
    UniqueFile file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || fstat(fd(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
        return UniqueFile();
    const int flags = fcntl(fd(file.get()), F_GETFL);
    if (flags < 0 || fcntl(fd(file.get()), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return UniqueFile();
    facts.bytes = static_cast<uint64_t>(info.st_size);
    facts.modified = static_cast<int64_t>(info.st_mtime);
    return file;
}

std::ptrdiff_t readSome(FileHandle file, char* into, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd(file), into, count);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

WriteResult writeAll(FileHandle file, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd(file), bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failure();
        if (n == 0)
            return WriteResult::Failed;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return WriteResult::Done;
}

WriteResult writeAll(FileHandle file, const std::string_view* pieces, std::size_t count) {
    // One writev for the pieces, so that an appended line stays whole; what a short write
    // leaves goes in further writes.
    constexpr std::size_t kMostPieces = 8;
    if (count > kMostPieces) {
        for (std::size_t i = 0; i < count; ++i) {
            const WriteResult result = writeAll(file, pieces[i].data(), pieces[i].size());
            if (result != WriteResult::Done)
                return result;
        }
        return WriteResult::Done;
    }
    iovec vectors[kMostPieces];
    for (std::size_t i = 0; i < count; ++i)
        vectors[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    iovec* next = vectors;
    int left = static_cast<int>(count);
    while (left > 0) {
        const ssize_t n = ::writev(fd(file), next, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failure();
        auto written = static_cast<std::size_t>(n);
        while (left > 0 && written >= next->iov_len) {
            written -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            if (n == 0)
                return WriteResult::Failed;
            next->iov_base = static_cast<char*>(next->iov_base) + written;
            next->iov_len -= written;
        }
    }
    return WriteResult::Done;
}

UniqueFile openLogFile(const char* path, LogOpening how) {
    const int flags = how == LogOpening::Append ? O_APPEND : 0;
    UniqueFile file(
        ::open(path, flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    struct stat info {};
    if (!file || fstat(fd(file.get()), &info) != 0 || !S_ISREG(info.st_mode))
        return UniqueFile();
    if (how == LogOpening::Empty && ::ftruncate(fd(file.get()), 0) != 0)
        return UniqueFile();
    return file;
}

namespace {

FileIdentity identityIn(const struct stat& info) {
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

} // namespace

bool identityOf(FileHandle file, FileIdentity& identity) {
    struct stat info {};
    if (fstat(fd(file), &info) != 0)
        return false;
    identity = identityIn(info);
    return true;
}

bool isAt(const char* path, const FileIdentity& identity) {
    struct stat info {};
    return stat(path, &info) == 0 && identityIn(info) == identity;
}

bool stillAt(FileHandle file, const char* path) {
    struct stat open {};
    return fstat(fd(file), &open) == 0 && open.st_nlink > 0 && isAt(path, identityIn(open));
}

bool pathTaken(const char* path) {
    struct stat info {};
    return lstat(path, &info) == 0;
}

bool removeFile(const char* path) {
    return ::unlink(path) == 0;
}

bool holdAsWork(FileHandle file) {
    // An advisory lock that the system lets go with the last descriptor, also when the
    // process is killed.
    for (;;) {
        if (flock(fd(file), LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool removeIfAbandoned(const char* path) {
    UniqueFile file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || !holdAsWork(file.get()))
        return false;
    // What is removed is the file whose lock was taken, not one put at its path since.
    return stillAt(file.get(), path) && ::unlink(path) == 0;
}

bool isFolder(const char* path) {
    DIR* folder = opendir(path);
    if (!folder)
        return false;
    closedir(folder);
    return true;
}

bool isFolderItself(const char* path) {
    // A trailing slash has the system follow a link at the last part: it is left off.
    std::size_t length = std::strlen(path);
    while (length > 1 && path[length - 1] == '/')
        --length;
    char name[PATH_MAX];
    if (length >= sizeof name)
        return false;
    std::memcpy(name, path, length);
    name[length] = '\0';
    struct stat info {};
    return lstat(name, &info) == 0 && S_ISDIR(info.st_mode);
}

bool makeFolder(const char* path) {
    return mkdir(path, kFolderMode) == 0;
}

bool forEachEntry(const char* path, EntryVisitor visit, void* context) {
    DIR* folder = opendir(path);
    if (!folder)
        return false;
    while (const dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        visit(context, name);
    }
    closedir(folder);
    return true;
}

bool roomOn(const char* path, uint64_t& freeBytes, uint64_t& totalBytes) {
    struct statvfs info {};
    if (statvfs(path, &info) != 0)
        return false;
    freeBytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    totalBytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    return true;
}

bool plainFileSize(const char* path, uint64_t& size) {
    struct stat info {};
    if (lstat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

namespace {

// flock() on a folder: the lock belongs to the open folder, so that another handle in the same
// process (a second transfer in a test) is another holder, and the system lets it go with the
// last descriptor, also when the process is killed.
bool lockFolder(FileHandle hold, int operation) {
    for (;;) {
        if (flock(fd(hold), operation) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

UniqueFile holdFolder(const char* path, bool* alone) {
    *alone = false;
    UniqueFile hold(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!hold)
        return hold;
    if (lockFolder(hold.get(), LOCK_EX | LOCK_NB)) {
        *alone = true;
        return hold;
    }
    // A file system that keeps no locks gets no clean-up, but its transfers go on.
    if (errno == EWOULDBLOCK)
        static_cast<void>(lockFolder(hold.get(), LOCK_SH));
    return hold;
}

bool shareFolder(FileHandle hold) {
    return lockFolder(hold, LOCK_SH);
}

// The files of the unit and of the log on Windows, through handles of the wide-character API:
// paths are UTF-8 and converted on the way in, bytes are written as they are (a handle knows
// no text mode), and every file is opened so that it can be removed and renamed while open.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/wide_path_windows.h"

namespace {

HANDLE asHandle(FileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

FileHandle asFile(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(handle);
}

// Every file is shared for deleting: a file that failed half-way is removed while it is open,
// and a finished one renamed to its final name.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The largest count one ReadFile or WriteFile is given.
constexpr DWORD kMaxChunk = 1u << 30;

bool isNoRoom(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

// Opens path for its attributes alone (a folder too), following a link at its end as stat()
// does elsewhere.
UniqueFile openForAttributes(const char* path) {
    WidePath wide(path);
    if (!wide)
        return UniqueFile();
    return UniqueFile(asFile(CreateFileW(wide.get(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
}

bool setEndOfFile(HANDLE file, uint64_t length) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

} // namespace

bool UniqueFile::close() {
    const FileHandle file = std::exchange(handle_, kNoFile);
    return file == kNoFile || CloseHandle(asHandle(file)) != 0;
}

void UniqueFile::reset() {
    if (handle_ != kNoFile)
        CloseHandle(asHandle(handle_));
    handle_ = kNoFile;
}

UniqueFile createNewFile(const char* path, bool* nameTaken) {
    if (nameTaken)
        *nameTaken = false;
    WidePath wide(path);
    if (!wide)
        return UniqueFile();
    // Shared for deletion too (kShareAll): the file can be renamed and removed by name while
    // this handle is open.
    HANDLE file = CreateFileW(wide.get(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && nameTaken) {
        const DWORD error = GetLastError();
        // A folder at the path answers "access denied" rather than "exists".
        *nameTaken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                     GetFileAttributesW(wide.get()) != INVALID_FILE_ATTRIBUTES;
    }
    return UniqueFile(asFile(file));
}

UniqueFile openForReading(const char* path) {
    WidePath wide(path);
    if (!wide)
        return UniqueFile();
    return UniqueFile(asFile(CreateFileW(wide.get(), GENERIC_READ, kShareAll, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

UniqueFile openPlainFile(const char* path, PlainFileFacts& facts) {
    WidePath wide(path);
    if (!wide)
        return UniqueFile();
    // A link at the path is opened as itself, and then refused for what it is.
    UniqueFile file(asFile(CreateFileW(wide.get(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || GetFileType(asHandle(file.get())) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(asHandle(file.get()), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return UniqueFile();
    facts.bytes = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // A file time counts 100 ns steps from 1601; 11,644,473,600 seconds lie between 1601 and
    // 1970.
    const uint64_t ticks =
        (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
    facts.modified = static_cast<int64_t>(ticks / 10000000u) - INT64_C(11644473600);
    return file;
}

std::ptrdiff_t readSome(FileHandle file, char* into, std::size_t count) {
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count, kMaxChunk));
    if (ReadFile(asHandle(file), into, ask, &got, nullptr))
        return static_cast<std::ptrdiff_t>(got);
    // A pipe whose writer has gone has ended, as a POSIX pipe does.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

WriteResult writeAll(FileHandle file, const char* bytes, std::size_t count) {
    while (count > 0) {
        DWORD wrote = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count, kMaxChunk));
        if (!WriteFile(asHandle(file), bytes, ask, &wrote, nullptr))
            return isNoRoom(GetLastError()) ? WriteResult::NoRoom : WriteResult::Failed;
        if (wrote == 0)
            return WriteResult::Failed;
        bytes += wrote;
        count -= wrote;
    }
    return WriteResult::Done;
}

WriteResult writeAll(FileHandle file, const std::string_view* pieces, std::size_t count) {
    // A file opened to append takes each WriteFile whole at its end: short pieces (a log
    // line) are joined here into one.
    constexpr std::size_t kJoined = 4096;
    char joined[kJoined];
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += pieces[i].size();
    if (total <= kJoined) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(joined + at, pieces[i].data(), pieces[i].size());
            at += pieces[i].size();
        }
        return writeAll(file, joined, total);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const WriteResult result = writeAll(file, pieces[i].data(), pieces[i].size());
        if (result != WriteResult::Done)
            return result;
    }
    return WriteResult::Done;
}

UniqueFile openLogFile(const char* path, LogOpening how) {
    WidePath wide(path);
    if (!wide)
        return UniqueFile();
    // Appending with FILE_APPEND_DATA alone puts every write at the end, as O_APPEND does. A
    // link (a reparse point) is opened as itself and then refused below.
    const DWORD access = how == LogOpening::Append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
    UniqueFile file(
        asFile(CreateFileW(wide.get(), access | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    if (!file)
        return file;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(asHandle(file.get())) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(asHandle(file.get()), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return UniqueFile();
    if (how == LogOpening::Empty && !setEndOfFile(asHandle(file.get()), 0))
        return UniqueFile();
    return file;
}

bool identityOf(FileHandle file, FileIdentity& identity) {
    // The volume's serial number and the file's index within it: what Windows has in place
    // of a device and an inode.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(asHandle(file), &info))
        return false;
    identity = {info.dwVolumeSerialNumber,
                (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return true;
}

// wine reports volume 0 for a handle whose file was renamed since it was opened: such an
// identity is compared by its file index alone.
bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.file == b.file && (a.volume == b.volume || a.volume == 0 || b.volume == 0);
}

bool isAt(const char* path, const FileIdentity& identity) {
    const UniqueFile there = openForAttributes(path);
    FileIdentity found;
    return there && identityOf(there.get(), found) && sameFile(found, identity);
}

bool stillAt(FileHandle file, const char* path) {
    FILE_STANDARD_INFO standard{};
    FileIdentity identity;
    return GetFileInformationByHandleEx(asHandle(file), FileStandardInfo, &standard,
                                        sizeof standard) &&
           standard.NumberOfLinks > 0 && !standard.DeletePending && identityOf(file, identity) &&
           isAt(path, identity);
}

bool pathTaken(const char* path) {
    WidePath wide(path);
    // The attributes of a link are its own: a link to nothing takes its name too.
    return wide && GetFileAttributesW(wide.get()) != INVALID_FILE_ATTRIBUTES;
}

bool removeFile(const char* path) {
    WidePath wide(path);
    return wide && DeleteFileW(wide.get()) != 0;
}

RenameResult renameOpenFile(FileHandle file, const char* from, const char* to) {
    if (!stillAt(file, from))
        return RenameResult::Failed;
    return renameFile(from, to);
}

RenameResult renameFile(const char* from, const char* to) {
    WidePath wideFrom(from);
    WidePath wideTo(to);
    if (!wideFrom || !wideTo)
        return RenameResult::Failed;
    // Without MOVEFILE_REPLACE_EXISTING a taken name fails the move; write-through puts a move
    // made as a copy on the disk before it returns. The new name itself is made durable by the
    // flush of its folder (flushUnit).
    if (MoveFileExW(wideFrom.get(), wideTo.get(), MOVEFILE_WRITE_THROUGH))
        return RenameResult::Done;
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? RenameResult::NameTaken
                                                                       : RenameResult::Failed;
}

bool holdAsWork(FileHandle file) {
    // The writer's open handle is the mark: the system drops it when the writer ends, however
    // it ends.
    return file != kNoFile;
}

bool removeIfAbandoned(const char* path) {
    WidePath wide(path);
    if (!wide)
        return false;
    // Opening without sharing fails while any process holds the file open; a file opened this
    // way goes when it is closed.
    HANDLE file = CreateFileW(wide.get(), DELETE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    return CloseHandle(file) != 0;
}

bool isFolder(const char* path) {
    WidePath wide(path);
    if (!wide)
        return false;
    const DWORD attributes = GetFileAttributesW(wide.get());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isFolderItself(const char* path) {
    // A separator at the end is left off, so that the attributes are the last part's own;
    // a drive's root ("R:\") keeps its one.
    char name[2048];
    std::size_t length = std::strlen(path);
    while (length > 1 && (path[length - 1] == '/' || path[length - 1] == '\\') &&
           path[length - 2] != ':')
        --length;
    if (length >= sizeof name)
        return false;
    std::memcpy(name, path, length);
    name[length] = '\0';
    WidePath wide(name);
    if (!wide)
        return false;
    // The attributes are those of the last part itself: a junction or a symbolic link to a
    // folder shows as a folder that is also a reparse point.
    const DWORD attributes = GetFileAttributesW(wide.get());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool makeFolder(const char* path) {
    WidePath wide(path);
    return wide && CreateDirectoryW(wide.get(), nullptr) != 0;
}

bool forEachEntry(const char* path, EntryVisitor visit, void* context) {
    WidePath pattern(path, L"\\*");
    if (!pattern)
        return false;
    WIN32_FIND_DATAW found{};
    HANDLE search =
        FindFirstFileExW(pattern.get(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty folder
    do {
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0)
            continue;
        char name[MAX_PATH * 3 + 1];
        if (utf8FromWide(found.cFileName, name, sizeof name))
            visit(context, name);
    } while (FindNextFileW(search, &found));
    const bool ended = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return ended;
}

bool roomOn(const char* path, uint64_t& freeBytes, uint64_t& totalBytes) {
    WidePath wide(path);
    wchar_t root[MAX_PATH + 1];
    if (!wide || !GetVolumePathNameW(wide.get(), root, MAX_PATH + 1))
        return false;
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExW(root, &available, &total, nullptr))
        return false;
    freeBytes = available.QuadPart;
    totalBytes = total.QuadPart;
    return true;
}

Reservation reserveRoom(FileHandle file, uint64_t bytes) {
    if (bytes == 0)
        return Reservation::Made;
    // The room is allocated beyond the file's end, which stays where it is.
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
    if (SetFileInformationByHandle(asHandle(file), FileAllocationInfo, &allocation,
                                   sizeof allocation))
        return Reservation::Made;
    return isNoRoom(GetLastError()) ? Reservation::NoRoom : Reservation::Unsupported;
}

bool trimTo(FileHandle file, uint64_t length) {
    if (!setEndOfFile(asHandle(file), length))
        return false;
    // Room allocated beyond the end is given back; a file system that keeps no such room
    // has nothing to give.
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    SetFileInformationByHandle(asHandle(file), FileAllocationInfo, &allocation, sizeof allocation);
    return true;
}

bool flushFile(FileHandle file) {
    return FlushFileBuffers(asHandle(file)) != 0;
}

bool flushUnit(FileHandle fileOnUnit, const char* const* folders, std::size_t count) {
    // Windows has no flush of a whole volume that a user may make: each file was flushed by
    // flushFile(), and each folder whose entries changed is flushed here.
    static_cast<void>(fileOnUnit);
    for (std::size_t i = 0; i < count; ++i) {
        WidePath wide(folders[i]);
        if (!wide)
            return false;
        UniqueFile folder(asFile(CreateFileW(wide.get(), GENERIC_WRITE, kShareAll, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
        if (!folder || !FlushFileBuffers(asHandle(folder.get())))
            return false;
    }
    return true;
}

bool plainFileSize(const char* path, uint64_t& size) {
    WidePath wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!wide || !GetFileAttributesExW(wide.get(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return false;
    size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return true;
}

namespace {

// Windows locks byte ranges of files, not folders: the hold is a lock on one byte of a file in
// the user's temporary folder, one for every unit the machine has (a unit is attached to one
// machine at a time, and a clean-up that waits for another unit's transfer loses nothing).
constexpr wchar_t kHoldFileName[] = L"npquendral-transfers.lock";

bool lockHold(FileHandle hold, DWORD flags) {
    OVERLAPPED at{};
    return LockFileEx(asHandle(hold), flags, 0, 1, 0, &at) != 0;
}

} // namespace

UniqueFile holdFolder(const char* folder, bool* alone) {
    *alone = false;
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, path);
    UniqueFile hold;
    if (length > 0 && length + std::size(kHoldFileName) <= MAX_PATH + 1) {
        std::memcpy(path + length, kHoldFileName, sizeof kHoldFileName);
        hold = UniqueFile(asFile(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, kShareAll,
                                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                             nullptr)));
    }
    if (hold && lockHold(hold.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
        *alone = true;
        return hold;
    }
    if (hold && lockHold(hold.get(), 0))
        return hold;
    // Without the lock file the transfer goes on, without a clean-up: the folder's handle
    // stands for the hold.
    return openForAttributes(folder);
}

bool shareFolder(FileHandle hold) {
    // A lock cannot change its kind: the one taken alone goes, and a shared one is taken.
    OVERLAPPED at{};
    UnlockFileEx(asHandle(hold), 0, 1, 0, &at);
    return lockHold(hold, 0);
}

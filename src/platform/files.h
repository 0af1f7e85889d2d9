// The operating system's files, as the core uses them: creating new files and never replacing
// one, writing them whole, making them durable before the page hears they are on the unit,
// telling whether a file is still the one at its path, and folders. One implementation per
// system (files_posix.cpp with its Linux and macOS parts, files_windows.cpp); the code above
// never asks which system it runs on. Paths are zero-terminated UTF-8 texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

// An open file of the system's, not owned: a POSIX descriptor or a Windows handle.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// An open file, owned: closed when it goes. A close whose result matters (it can report a
// failed write) is made explicitly with close().
class UniqueFile {
  public:
    UniqueFile() = default;
    explicit UniqueFile(FileHandle handle) : handle_(handle) {}
    UniqueFile(UniqueFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoFile)) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, kNoFile);
        }
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    ~UniqueFile() { reset(); }

    FileHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != kNoFile; }
    // Closes the file now; false when the close reported an error.
    bool close();
    // Closes the file, if any, ignoring the result.
    void reset();

  private:
    FileHandle handle_ = kNoFile;
};

// How a write ended: every byte taken, or why not.
enum class WriteResult {
    Done,
    NoRoom, // the file system is full
    Failed, // any other failure
};

// Creates the file at path for writing, never over an existing file (or anything else at
// that path). None when it cannot; *nameTaken, when given, then tells whether the path was
// taken already.
UniqueFile createNewFile(const char* path, bool* nameTaken = nullptr);
// Opens the file at path for reading its bytes as they are. None when it cannot.
UniqueFile openForReading(const char* path);
// The plain file at path, opened for reading: never through a link at its last part, and
// nothing but a plain file (no folder, pipe or device, which could keep a reader waiting).
// Its size and when it was last written (seconds since 1970, UTC) come with it. None when it
// cannot be opened so.
struct PlainFileFacts {
    uint64_t bytes = 0;
    int64_t modified = 0;
};
UniqueFile openPlainFile(const char* path, PlainFileFacts& facts);
// Reads up to count bytes into into: how many (0 at the end), or -1 when reading failed.
std::ptrdiff_t readSome(FileHandle file, char* into, std::size_t count);
// Writes all count bytes, however many writes that takes.
WriteResult writeAll(FileHandle file, const char* bytes, std::size_t count);
// Writes the pieces in this order as one write where the system allows, so that a line
// appended by one process is not broken by another's.
WriteResult writeAll(FileHandle file, const std::string_view* pieces, std::size_t count);

// The log file at path, opened to append to (created when missing) or emptied. It is never
// reached through a symbolic link, and anything but a plain file (a pipe nobody reads, a
// device) is left alone rather than waited for: none is returned then.
enum class LogOpening { Append, Empty };
UniqueFile openLogFile(const char* path, LogOpening how);

// Which file an open file or a path refers to, on which volume.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the open file; false when it cannot be read.
bool identityOf(FileHandle file, FileIdentity& identity);
// True when path names the file with this identity.
bool isAt(const char* path, const FileIdentity& identity);
// True when the open file still has a name and path is that name: nobody removed it or put
// another file in its place.
bool stillAt(FileHandle file, const char* path);

// True when something (a file, a folder, a link) has the name path.
bool pathTaken(const char* path);
// Removes the file at path; false when it cannot.
bool removeFile(const char* path);
// Removes the file at path when it is the file with this identity, never another one that
// has taken its name since; true when it was removed.
inline bool removeIfAt(const char* path, const FileIdentity& identity) {
    return isAt(path, identity) && removeFile(path);
}
// Gives the open file at from the name to, which must be free: an existing file is never
// replaced. The file keeps its identity.
enum class RenameResult { Done, NameTaken, Failed };
RenameResult renameOpenFile(FileHandle file, const char* from, const char* to);
// Gives the closed file at from the name to, which must be free, as renameOpenFile() does.
RenameResult renameFile(const char* from, const char* to);
// The size of the plain file at path (a link is not followed); false when there is none.
bool plainFileSize(const char* path, uint64_t& size);

// A file being written under a temporary name is held as this process's work while it is
// open: holdAsWork() marks it so, and removeIfAbandoned() removes such a file at path only
// when no process holds it any more (its writer was killed). False from holdAsWork() when
// the mark cannot be made; from removeIfAbandoned() when nothing was removed.
bool holdAsWork(FileHandle file);
bool removeIfAbandoned(const char* path);

// Every transfer holds the unit's folder from before it makes its first file there until its
// last rename: files that wait, closed, for the rest of their call are held by nothing else.
// The clean-up of what killed transfers left needs the hold alone, so that it never meets the
// files of a transfer under way. holdFolder() takes the hold alone when no other transfer has
// it (*alone true), else shares it, waiting while another has it alone; none when the folder
// cannot be opened. Where no hold can be kept, the handle is given all the same, never alone.
// shareFolder() turns a hold taken alone into a shared one. The hold goes with the handle.
UniqueFile holdFolder(const char* path, bool* alone);
bool shareFolder(FileHandle hold);

// True when path opens as a folder, through any link on the way or at its end.
bool isFolder(const char* path);
// True when path itself is a folder, its last part no link to one: not a symbolic link, nor
// on Windows a junction or any other reparse point. The levels above it are followed.
bool isFolderItself(const char* path);
// Creates the folder at path (its parent must exist); false when it cannot, also when
// something, a folder included, already has that name. A link at path is never followed.
bool makeFolder(const char* path);
// Calls visit with the name of every entry of the folder at path but "." and "..", in no
// particular order; false when the folder cannot be read.
using EntryVisitor = void (*)(void* context, const char* name);
bool forEachEntry(const char* path, EntryVisitor visit, void* context);

// How much room the volume that holds path has left, and in all; false when unknown.
bool roomOn(const char* path, uint64_t& freeBytes, uint64_t& totalBytes);

enum class Reservation {
    Made,        // the room is the file's until trimTo()
    NoRoom,      // the file system has not that much room left
    Unsupported, // the file system cannot keep room; others may take it
};
// Keeps room for the open file to grow to bytes in all, without changing what it holds: the
// caller is about to write that much.
Reservation reserveRoom(FileHandle file, uint64_t bytes);
// Sets the file's size to length and gives back any room reserved beyond it; false when the
// size cannot be set.
bool trimTo(FileHandle file, uint64_t length);

// Flushes the open file to its disk now where only a flush of each file can make it durable;
// on Linux flushUnit() does it for every file at once. False when the flush failed.
bool flushFile(FileHandle file);
// Makes everything written to the file system that holds the open file durable, the entries
// of the given folders included (names made, renamed and removed in them). False when a
// flush failed.
bool flushUnit(FileHandle fileOnUnit, const char* const* folders, std::size_t count);

// What the unit's file system is asked for beyond reading and writing: knowing that a file is
// still the one at its path, keeping room for a file before others take it, and making what
// was written durable before the page is told it is on the unit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Which file an open descriptor or a path refers to.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// The identity of the open file; false when it cannot be read.
bool identityOf(int fd, FileIdentity& identity);
// True when path names the file with this identity.
bool isAt(const char* path, const FileIdentity& identity);
// True when the open file still has a name and path is that name: nobody removed it or put
// another file in its place.
bool stillAt(int fd, const char* path);

enum class Reservation {
    Made,        // the room is the file's until trimTo()
    NoRoom,      // the file system has not that much room left
    Unsupported, // the file system cannot keep room; others may take it
};
// Keeps room for bytes in the open file that the caller is about to write, without changing
// what the file holds.
Reservation reserveRoom(int fd, uint64_t bytes);
// Sets the file's size to length and gives back any room reserved beyond it; false when the
// size cannot be set.
bool trimTo(int fd, uint64_t length);

// Flushes the open file to the unit now where only a flush of each file can make it durable;
// on Linux flushUnit() does it for every file at once. False when the flush failed.
bool flushFile(int fd);
// Makes everything written to the file system that holds the open file durable. On Linux one
// call covers every file and folder; elsewhere the given folders' entries are flushed (their
// files were flushed by flushFile()). False when a flush failed.
bool flushUnit(int fileOnUnit, const char* const* folders, std::size_t count);

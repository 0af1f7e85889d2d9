// Naming and fetching one image: its type from the address, a new file name from the UTC
// time and a process-wide counter, and the fetch into the unit's image folder.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest address fetched, in characters.
inline constexpr int32_t kMaxImageAddressLength = 2047;
// Room for the longest generated name and its terminating zero.
inline constexpr std::size_t kImageNameSize = 33;

// Counts the names made in this process; the first name carries 1.
extern int32_t fileNo;

// "gif", "png", "bmp" or "jpg" from what follows the last dot of the len characters at ref
// (a stretch of a zero-terminated text), or null when the address names none of them.
const char* getFileExt(const char* ref, int32_t len);

// Advances fileNo and writes the name for ext made from the current UTC time and fileNo
// into out (size bytes, at least kImageNameSize).
void generateFileNameFromCurrentTime(char* out, std::size_t size, const char* ext);

// Fetches the image at the refLen characters at ref into a new file in imageFolder (ending
// in '/'), whose name it writes at nameOut (room bytes). An existing file is never replaced:
// a name that is taken gives way to the next. True when the image was stored whole.
bool downloadImage(const char* ref, int32_t refLen, char* nameOut, std::size_t room,
                   const char* imageFolder);

// Copies address into out (size bytes) with the password of any user information replaced
// by "***", for the log.
void maskAddressPassword(const char* address, char* out, std::size_t size);

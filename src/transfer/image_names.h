// The names of image files on the unit: the UTC time and a counter of the process.
#pragma once

#include <cstddef>
#include <cstdint>

// Counts the names made in this process; the first name carries 1, and so does the one
// after the largest Int32. Touched only by the thread that runs the transfer, one at a time.
extern int32_t fileNo;

// Advances fileNo and writes the name for ext made from the current UTC time and fileNo
// into out (size bytes, at least kImageNameSize).
void generateFileNameFromCurrentTime(char* out, std::size_t size, const char* ext);

// The names of image files on the unit: the UTC time and a counter of the process.
#pragma once

#include <cstddef>
#include <cstdint>

// Counts the names made in this process; the first name carries 1.
extern int32_t fileNo;

// Advances fileNo and writes the name for ext made from the current UTC time and fileNo
// into out (size bytes, at least kImageNameSize).
void generateFileNameFromCurrentTime(char* out, std::size_t size, const char* ext);

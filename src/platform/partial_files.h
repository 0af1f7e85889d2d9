// Files that appear under their names only once complete. Each is written under its name
// with kPartialSuffix added, held as this process's work while it is open, and given its name
// when whole; a writer that is killed leaves only its partial file, which the next transfer
// removes. The unit shows neither: it reads the files whose names end in ".gpx" and the
// images the GPX files name, and a FAT disk hides no dot-file.
#pragma once

#include <cstddef>

#include "platform/files.h"

inline constexpr char kPartialSuffix[] = ".quendral-part";
inline constexpr std::size_t kPartialSuffixLength = sizeof kPartialSuffix - 1;

// Creates the partial file that is to become finalPath, its path into partialPath (size
// bytes). Never when a file has the name finalPath already, or the partial name is taken;
// *nameTaken then tells so (another name may do). None when it cannot.
UniqueFile createPartialFile(const char* finalPath, char* partialPath, std::size_t size,
                             bool* nameTaken);

// Gives the complete partial file at partialPath (open as file) its name finalPath; NameTaken
// when another file took that name meanwhile.
RenameResult publishPartialFile(FileHandle file, const char* partialPath, const char* finalPath);

// Removes the partial files in folder (ending in its separator) that no process writes any
// more: what a killed transfer left behind.
void removeAbandonedPartialFiles(const char* folder);

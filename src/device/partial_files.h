// Files that appear under their names only once complete. Each is written under its name
// with kPartialSuffix added and held as this process's work while it is open; the files of one
// call keep their partial names until every one of them is whole and on the disk, and then
// get their names together. A writer that is killed leaves only partial files, which the next
// transfer removes. The unit shows none of them: it reads the files whose names end in ".gpx"
// and the images the GPX files name, and a FAT disk hides no dot-file.
#pragma once

#include <cstddef>

#include "base/unit_path.h"
#include "platform/files.h"

inline constexpr char kPartialSuffix[] = ".quendral-part";
inline constexpr std::size_t kPartialSuffixLength = sizeof kPartialSuffix - 1;

// Creates the partial file that is to become finalPath, its path into partialPath. Never when
// a file has the name finalPath already, or the partial name is taken; *nameTaken then tells
// so (another name may do). None when it cannot, also when the partial path does not fit.
UniqueFile createPartialFile(const char* finalPath, UnitPath& partialPath, bool* nameTaken);

// Gives the complete partial file at partialPath (open as file) its name finalPath; NameTaken
// when another file took that name meanwhile.
RenameResult publishPartialFile(FileHandle file, const char* partialPath, const char* finalPath);

// Removes the partial files in folder (ending in its separator) that no process writes any
// more: what a killed transfer left behind. Only while the caller holds the unit's folder
// alone (holdFolder()): a closed partial file may still be a live transfer's.
void removeAbandonedPartialFiles(const char* folder);

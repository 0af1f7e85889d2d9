#include "device/partial_files.h"

#include <cstring>

UniqueFile createPartialFile(const char* finalPath, UnitPath& partialPath, bool* nameTaken) {
    *nameTaken = false;
    partialPath = UnitPath(finalPath);
    if (!partialPath.append(kPartialSuffix))
        return UniqueFile();
    if (pathTaken(finalPath)) {
        *nameTaken = true;
        return UniqueFile();
    }
    UniqueFile file = createNewFile(partialPath.c_str(), nameTaken);
    if (!file)
        return file;
    // Another writer that finished the same name between the look above and the creation has
    // given its partial name up for the final one: the name is taken after all.
    if (pathTaken(finalPath)) {
        file.reset();
        static_cast<void>(removeFile(partialPath.c_str()));
        *nameTaken = true;
        return UniqueFile();
    }
    // Where the system cannot mark the file, it is written unmarked: the clean-up runs only
    // while no other transfer holds the unit's folders, so it never meets it either.
    static_cast<void>(holdAsWork(file.get()));
    return file;
}

RenameResult publishPartialFile(FileHandle file, const char* partialPath, const char* finalPath) {
    return renameOpenFile(file, partialPath, finalPath);
}

namespace {

void removeIfPartial(void* folder, const char* name) {
    const std::size_t length = std::strlen(name);
    if (length <= kPartialSuffixLength ||
        std::memcmp(name + length - kPartialSuffixLength, kPartialSuffix, kPartialSuffixLength))
        return;
    // A name too long for a path of ours is no partial file a transfer made: it stays.
    UnitPath path(static_cast<const char*>(folder));
    if (path.append(name))
        static_cast<void>(removeIfAbandoned(path.c_str()));
}

} // namespace

void removeAbandonedPartialFiles(const char* folder) {
    static_cast<void>(forEachEntry(folder, removeIfPartial, const_cast<char*>(folder)));
}

#include "device/partial_files.h"

#include <cstdio>
#include <cstring>

UniqueFile createPartialFile(const char* finalPath, char* partialPath, std::size_t size,
                             bool* nameTaken) {
    *nameTaken = false;
    const int n = std::snprintf(partialPath, size, "%s%s", finalPath, kPartialSuffix);
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return UniqueFile();
    if (pathTaken(finalPath)) {
        *nameTaken = true;
        return UniqueFile();
    }
    UniqueFile file = createNewFile(partialPath, nameTaken);
    if (!file)
        return file;
    // Another writer that finished the same name between the look above and the creation has
    // given its partial name up for the final one: the name is taken after all.
    if (pathTaken(finalPath)) {
        file.reset();
        static_cast<void>(removeFile(partialPath));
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

// Room for a path of the unit's folders and a name of theirs.
constexpr std::size_t kPathSize = 4096;

void removeIfPartial(void* folder, const char* name) {
    const std::size_t length = std::strlen(name);
    if (length <= kPartialSuffixLength ||
        std::memcmp(name + length - kPartialSuffixLength, kPartialSuffix, kPartialSuffixLength))
        return;
    char path[kPathSize];
    const int n = std::snprintf(path, sizeof path, "%s%s", static_cast<const char*>(folder), name);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof path)
        static_cast<void>(removeIfAbandoned(path));
}

} // namespace

void removeAbandonedPartialFiles(const char* folder) {
    static_cast<void>(forEachEntry(folder, removeIfPartial, const_cast<char*>(folder)));
}

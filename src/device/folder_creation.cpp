#include "device/folder_creation.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>

#include "diag/log.h"

namespace {

// Folders on a removable disk are the user's to read, change and enter; the umask applies.
constexpr mode_t kFolderMode = 0777;

bool opensAsFolder(const char* path) {
    DIR* dir = opendir(path);
    if (!dir)
        return false;
    closedir(dir);
    return true;
}

} // namespace

bool createDirectory(const char* path) {
    if (opensAsFolder(path)) {
        setStatusf("DIR exists: %s", path);
        return true;
    }
    // The working copy holds the prefix under test, ended right after its slash.
    std::size_t length = std::strlen(path);
    std::unique_ptr<char[]> prefix(new (std::nothrow) char[length + 1]);
    if (!prefix)
        return false;
    bool lastSucceeded = true;
    for (std::size_t i = 0; i < length; ++i) {
        prefix[i] = path[i];
        if (path[i] != '/')
            continue;
        prefix[i + 1] = '\0';
        if (opensAsFolder(prefix.get()))
            continue;
        lastSucceeded = mkdir(prefix.get(), kFolderMode) == 0;
        setStatusf(lastSucceeded ? "mkdir success for %s" : "mkdir failed for: %s", prefix.get());
    }
    return lastSucceeded;
}

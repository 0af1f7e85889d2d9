#include "device/folder_creation.h"

#include <cstring>
#include <memory>
#include <new>

#include "diag/log.h"
#include "platform/files.h"

bool createDirectory(const char* path) {
    if (isFolder(path)) {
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
        if (isFolder(prefix.get()))
            continue;
        lastSucceeded = makeFolder(prefix.get());
        setStatusf(lastSucceeded ? "mkdir success for %s" : "mkdir failed for: %s", prefix.get());
    }
    return lastSucceeded;
}

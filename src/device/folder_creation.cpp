#include "device/folder_creation.h"

#include <cstring>
#include <memory>
#include <new>

#include "device/device_detection.h"
#include "diag/log.h"
#include "platform/files.h"

namespace {

// How much of path is the root of the unit found by the latest detection, whose levels may be
// links (the unit is mounted anywhere and may be linked to where it is looked for). Below it
// the unit's file system has no links: a linked level would take the files off the unit. 0
// when no unit was found or path lies elsewhere; all of path when it is a level of the root.
std::size_t unitRootLength(const char* path) {
    const std::size_t length = std::strlen(devicePath);
    if (length == 0)
        return 0;
    if (std::strncmp(path, devicePath, length) == 0)
        return length;
    const std::size_t pathLength = std::strlen(path);
    return std::strncmp(devicePath, path, pathLength) == 0 ? pathLength : 0;
}

// Whether the level path, length bytes long, is a folder that files may go into.
bool usableFolder(const char* path, std::size_t length, std::size_t rootLength) {
    return length > rootLength ? isFolderItself(path) : isFolder(path);
}

// Whether the whole path is a usable folder already: it opens as one, and no level of it
// below the unit's root is a link.
bool existsWhole(const char* path, std::size_t rootLength) {
    if (!isFolder(path))
        return false;
    const std::size_t length = std::strlen(path);
    if (length <= rootLength)
        return true;
    std::unique_ptr<char[]> level(new (std::nothrow) char[length + 1]);
    if (!level)
        return false;
    std::memcpy(level.get(), path, length + 1);
    for (std::size_t end = length; end > rootLength; --end) {
        if (end < length && path[end] != '/')
            continue;
        level[end] = '\0';
        if (!isFolderItself(level.get()))
            return false;
    }
    return true;
}

// A level that cannot be made fails the transfer that needs it: the status and the log say
// which.
void reportFailure(const char* level) {
    setStatusf("mkdir failed for: %s", level);
    logTextLn(DEBUG_STATUS);
}

} // namespace

bool createDirectory(const char* path) {
    const std::size_t rootLength = unitRootLength(path);
    if (existsWhole(path, rootLength)) {
        setStatusf("DIR exists: %s", path);
        return true;
    }
    // The working copy holds the prefix under test, ended right after its slash.
    std::size_t length = std::strlen(path);
    std::unique_ptr<char[]> prefix(new (std::nothrow) char[length + 1]);
    if (!prefix) {
        reportFailure(path);
        return false;
    }
    bool lastSucceeded = true;
    // Below the unit's root nothing is made through a level that is no folder of its own.
    bool blocked = false;
    for (std::size_t i = 0; i < length; ++i) {
        prefix[i] = path[i];
        if (path[i] != '/')
            continue;
        prefix[i + 1] = '\0';
        const std::size_t levelLength = i + 1;
        if (!blocked && usableFolder(prefix.get(), levelLength, rootLength))
            continue;
        // Another transfer may make the same level at the same moment: a folder there once
        // the attempt is over is what was wanted.
        lastSucceeded = !blocked && (makeFolder(prefix.get()) ||
                                     usableFolder(prefix.get(), levelLength, rootLength));
        if (lastSucceeded) {
            setStatusf("mkdir success for %s", prefix.get());
            continue;
        }
        reportFailure(prefix.get());
        if (levelLength > rootLength)
            blocked = true;
    }
    return lastSucceeded;
}

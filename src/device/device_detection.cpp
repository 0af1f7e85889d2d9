#include "device/device_detection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "diag/log.h"
#include "platform/ascii.h"
#include "platform/owned_file.h"
#include "platform/script_value.h"

char devicePath[kDevicePathSize];
bool isTouchDevice = false;

namespace {

constexpr const char* kUnitIdFile = "/volumes/QUENDRAL/SYS/USBTRANS/UNIT_ID.DAT";
constexpr const char* kMountRoot = "/volumes/QUENDRAL/";

// Unit-type codes; earlier entries win. Only the first is a model without a touch screen.
constexpr const char* quendralDeviceIDs[] = {"147", "148", "149", "150", "151",
                                             "153", "154", "155", "156", "157"};

// Lines are examined in pieces of at most this many bytes plus the terminating zero.
constexpr int kLineBufferSize = 1000;

// Lower-cases ASCII letters up to the first zero byte, which ends the copy.
void lowerCase(const char* from, char* to) {
    for (; *from; ++from, ++to)
        *to = asciiLower(*from);
    *to = '\0';
}

#if defined(__linux__)
// Where the identification file lies below a unit's root.
constexpr const char* kUnitIdBelowRoot = "SYS/USBTRANS/UNIT_ID.DAT";
// A root leaves room in a path of kDevicePathSize for the GPX folder and the longest GPX file
// name ("geocache" and a time of a four-digit year: 30 characters).
constexpr std::size_t kLongestUnitRoot = kDevicePathSize - 1 - (sizeof "Geocaches/" - 1) - 30;

// Decodes a field of /proc/self/mountinfo in place: the kernel writes a blank, a tab, a line
// feed and a backslash in a path as \040, \011, \012 and \134.
void decodeMountField(char* field) {
    char* to = field;
    for (const char* from = field; *from; ++to) {
        if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' &&
            from[2] <= '7' && from[3] >= '0' && from[3] <= '7') {
            *to = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
            from += 4;
        } else {
            *to = *from++;
        }
    }
    *to = '\0';
}

// Where a desktop mounted the unit: the first volume in /proc/self/mountinfo whose mount
// point is named QUENDRAL and holds an identification file, with a root short enough for the
// unit's paths. Its root, with the trailing slash, goes into root; its identification file
// is opened into file.
bool findMountedUnit(char* root, std::size_t size, OwnedFile& file) {
    OwnedFile mounts(std::fopen("/proc/self/mountinfo", "re"));
    if (!mounts)
        return false;
    char line[8192];
    while (std::fgets(line, sizeof line, mounts.get())) {
        // The mount point is the fifth field: id, parent, device, root, mount point.
        char* point = line;
        for (int field = 0; field < 4 && point; ++field) {
            point = std::strchr(point, ' ');
            if (point)
                ++point;
        }
        char* end = point ? std::strchr(point, ' ') : nullptr;
        if (!end)
            continue;
        *end = '\0';
        decodeMountField(point);
        const char* name = std::strrchr(point, '/');
        if (!name || std::strcmp(name, "/QUENDRAL") != 0 ||
            std::strlen(point) + 1 > std::min(size - 1, kLongestUnitRoot))
            continue;
        char idFile[kDevicePathSize + 32];
        std::snprintf(root, size, "%s/", point);
        std::snprintf(idFile, sizeof idFile, "%s%s", root, kUnitIdBelowRoot);
        file = OwnedFile(std::fopen(idFile, "rt"));
        if (file)
            return true;
    }
    return false;
}
#endif

// The unit's identification file, and the root it belongs to: /volumes/QUENDRAL/ first;
// elsewhere only where the system mounts volumes by their names (Linux).
OwnedFile openUnitIdFile(char* root, std::size_t size) {
    OwnedFile file(std::fopen(kUnitIdFile, "rt"));
    std::snprintf(root, size, "%s", kMountRoot);
#if defined(__linux__)
    if (!file && !findMountedUnit(root, size, file))
        std::snprintf(root, size, "%s", kMountRoot);
#endif
    return file;
}

// What every detection does first, whatever follows: the unit found earlier is forgotten.
void startDetection() {
    logTextLn("isDeviceAvailabe");
    devicePath[0] = '\0';
    isTouchDevice = false;
}

} // namespace

bool checkDeviceID(const char* line) {
    if (!std::strstr(line, "id"))
        return false;
    for (std::size_t i = 0; i < std::size(quendralDeviceIDs); ++i) {
        if (std::strstr(line, quendralDeviceIDs[i])) {
            if (i > 0)
                isTouchDevice = true;
            return true;
        }
    }
    return false;
}

bool detectUnit() {
    startDetection();
    char root[kDevicePathSize];
    OwnedFile file = openUnitIdFile(root, sizeof root);
    if (!file) {
        setStatus("No DAT file!");
        logTextLn("No DAT file!");
        return false;
    }
    setStatus("DAT file found, but no ID found!");
    char line[kLineBufferSize];
    char lowered[kLineBufferSize];
    while (std::fgets(line, sizeof line, file.get())) {
        lowerCase(line, lowered);
        if (checkDeviceID(lowered)) {
            setStatus("DAT file found and ID 147 found too!");
            std::snprintf(devicePath, sizeof devicePath, "%s", root);
            logTextLn(devicePath);
            return true;
        }
    }
    return false;
}

bool isDeviceAvailabe(const NPVariant*, uint32_t, NPVariant* result) {
    if (!result) {
        startDetection();
        setStatus("Arguments error!");
        logTextLn("Arguments error");
        return false;
    }
    setInt32(result, 1);
    if (detectUnit())
        setInt32(result, 0);
    return true;
}

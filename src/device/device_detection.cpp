#include "device/device_detection.h"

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
    OwnedFile file(std::fopen(kUnitIdFile, "rt"));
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
            std::snprintf(devicePath, sizeof devicePath, "%s", kMountRoot);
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

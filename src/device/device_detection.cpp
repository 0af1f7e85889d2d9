#include "device/device_detection.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "diag/log.h"
#include "platform/ascii.h"
#include "shell/script_object.h"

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

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Lower-cases ASCII letters up to the first zero byte, which ends the copy.
void lowerCase(const char* from, char* to) {
    for (; *from; ++from, ++to)
        *to = asciiLower(*from);
    *to = '\0';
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

bool isDeviceAvailabe(const NPVariant*, uint32_t, NPVariant* result) {
    logTextLn("isDeviceAvailabe");
    devicePath[0] = '\0';
    if (!result) {
        setStatus("Arguments error!");
        logTextLn("Arguments error");
        return false;
    }
    setInt32(result, 1);

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(kUnitIdFile, "rt"));
    if (!file) {
        setStatus("No DAT file!");
        logTextLn("No DAT file!");
        return true;
    }
    setStatus("DAT file found, but no ID found!");
    char line[kLineBufferSize];
    char lowered[kLineBufferSize];
    while (std::fgets(line, sizeof line, file.get())) {
        lowerCase(line, lowered);
        if (checkDeviceID(lowered)) {
            setStatus("DAT file found and ID 147 found too!");
            setInt32(result, 0);
            std::snprintf(devicePath, sizeof devicePath, "%s", kMountRoot);
            logTextLn(devicePath);
            break;
        }
    }
    return true;
}

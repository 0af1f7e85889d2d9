#include "transfer/download_geocache.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "device/device_detection.h"
#include "device/folder_creation.h"
#include "diag/log.h"
#include "platform/clock.h"
#include "shell/script_object.h"
#include "transfer/gpx_writer.h"

namespace {

constexpr std::size_t kPathSize = 1024;
// A name already taken on the unit gives way to a fresh time stamp a millisecond later.
constexpr int kNameAttempts = 64;

// The heap copy of the GPX text; the writer's repair may move it to another buffer, and
// whichever buffer holds it at the end is freed.
struct HeapText {
    char* bytes;
    ~HeapText() { std::free(bytes); }
};

void makeGpxFilePath(char* out, std::size_t size, const char* gpxFolder) {
    const UtcTime now = currentUtcTime();
    std::snprintf(out, size, "%sgeocache%d%d%d_%d%d%d%d.gpx", gpxFolder, now.year, now.month,
                  now.day, now.hour, now.minute, wholeSeconds(now), milliseconds(now));
}

// Creates the GPX file under a name that no file on the unit has yet; the name ends up in
// path either way. Null when no file could be created.
std::FILE* createGpxFile(char* path, std::size_t size, const char* gpxFolder) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        makeGpxFilePath(path, size, gpxFolder);
        if (std::FILE* file = std::fopen(path, "wbx"))
            return file;
        if (errno != EEXIST)
            break;
    }
    return nullptr;
}

bool refuseArguments() {
    setStatus("Arguments error!");
    logTextLn("Arguments error");
    return false;
}

bool refuse(const char* message) {
    setStatus(message);
    logTextLn(message);
    return false;
}

} // namespace

bool downloadGeocache(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    logTextLn("downloadGeocache");
    if (result)
        setInt32(result, 1);
    if (argCount != 1 || !args || !result || args[0].type != NPVariantType_String)
        return refuseArguments();

    NPVariant detection{};
    if (!isDeviceAvailabe(nullptr, 0, &detection) || devicePath[0] == '\0')
        return refuse("Device not available!");

    const NPString& text = args[0].value.stringValue;
    if (text.UTF8Length == 0)
        return refuse("No text passed!");
    HeapText gpxText{static_cast<char*>(std::malloc(std::size_t{text.UTF8Length} + 1))};
    if (!gpxText.bytes)
        return refuse("No memory!");
    std::memcpy(gpxText.bytes, text.UTF8Characters, text.UTF8Length);
    gpxText.bytes[text.UTF8Length] = '\0';

    const char* imageSubPath = isTouchDevice ? TOUCH_IMAGE_PATH : COMPASS_IMAGE_PATH;
    char gpxFolder[kPathSize];
    char imageFolder[kPathSize];
    std::snprintf(gpxFolder, sizeof gpxFolder, "%sGeocaches/", devicePath);
    std::snprintf(imageFolder, sizeof imageFolder, "%s%s", devicePath, imageSubPath);
    if (!createDirectory(gpxFolder) || !createDirectory(imageFolder))
        return true;
    setStatus("Folders created");
    logTextLn("Folders created");

    char gpxFilePath[kPathSize];
    std::FILE* gpxFile = createGpxFile(gpxFilePath, sizeof gpxFilePath, gpxFolder);
    logTextLn(gpxFilePath);
    setStatus(gpxFilePath);
    if (!gpxFile) {
        setError1("writeGPXFile", "Error creating file", gpxFilePath);
        return true;
    }
    if (writeGPXStream(gpxFile, imageFolder, imageSubPath, gpxFilePath, &gpxText.bytes) > 0)
        setInt32(result, 0);
    return true;
}

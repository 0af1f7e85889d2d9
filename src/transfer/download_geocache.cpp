#include "transfer/download_geocache.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "device/device_detection.h"
#include "device/folder_creation.h"
#include "diag/log.h"
#include "net/http_download.h"
#include "platform/clock.h"
#include "platform/script_value.h"
#include "transfer/gpx_writer.h"

namespace {

constexpr std::size_t kPathSize = 1024;
// A name already taken on the unit gives way to a fresh time stamp a millisecond later.
constexpr int kNameAttempts = 64;

void makeGpxFilePath(char* out, std::size_t size, const char* gpxFolder) {
    const UtcTime now = currentUtcTime();
    std::snprintf(out, size, "%sgeocache%d%d%d_%d%d%d%d.gpx", gpxFolder, now.year, now.month,
                  now.day, now.hour, now.minute, wholeSeconds(now), milliseconds(now));
}

// Creates the GPX file under a name that no file on the unit has yet; the name ends up in
// path either way. None when no file could be created.
UniqueFd createGpxFile(char* path, std::size_t size, const char* gpxFolder) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        makeGpxFilePath(path, size, gpxFolder);
        if (UniqueFd file = createDownloadFile(path))
            return file;
        if (errno != EEXIST)
            break;
    }
    return UniqueFd();
}

TransferOutcome refuse(const char* message) {
    setStatus(message);
    logTextLn(message);
    return {1, false};
}

} // namespace

void refuseArguments() {
    setStatus("Arguments error!");
    logTextLn("Arguments error");
}

TransferOutcome downloadGeocacheText(const char* text, std::size_t length,
                                     const TransferProgress* progress) {
    WholeText whole(text, length);
    return downloadGeocacheFrom(whole, progress);
}

TransferOutcome downloadGeocacheFrom(TextSource& text, const TransferProgress* progress) {
    if (!detectUnit())
        return refuse("Device not available!");
    if (text.waitFor(0) == 0)
        return refuse("No text passed!");
    // The text is read where the page keeps it; what the call needs of its own is a block to
    // write through and the list of the images it references.
    WriterMemory memory;
    if (!memory.allocate())
        return refuse("No memory!");

    const char* imageSubPath = isTouchDevice ? TOUCH_IMAGE_PATH : COMPASS_IMAGE_PATH;
    char gpxFolder[kPathSize];
    char imageFolder[kPathSize];
    std::snprintf(gpxFolder, sizeof gpxFolder, "%sGeocaches/", devicePath);
    std::snprintf(imageFolder, sizeof imageFolder, "%s%s", devicePath, imageSubPath);
    if (!createDirectory(gpxFolder) || !createDirectory(imageFolder))
        return {1, true};
    setStatus("Folders created");
    logTextLn("Folders created");

    char gpxFilePath[kPathSize];
    UniqueFd gpxFile = createGpxFile(gpxFilePath, sizeof gpxFilePath, gpxFolder);
    logTextLn(gpxFilePath);
    setStatus(gpxFilePath);
    if (!gpxFile) {
        setError1("writeGPXFile", "Error creating file", gpxFilePath);
        return {1, true};
    }
    const int written =
        writeGeocache(std::move(gpxFile), gpxFilePath, imageFolder, text, memory, progress);
    return {written > 0 ? 0 : 1, true};
}

bool downloadGeocache(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    logTextLn("downloadGeocache");
    if (result)
        setInt32(result, 1);
    if (argCount != 1 || !args || !result || args[0].type != NPVariantType_String) {
        refuseArguments();
        return false;
    }
    const NPString& text = args[0].value.stringValue;
    const TransferOutcome outcome =
        downloadGeocacheText(text.UTF8Characters, text.UTF8Length, nullptr);
    setInt32(result, outcome.answer);
    return outcome.pastEarlyChecks;
}

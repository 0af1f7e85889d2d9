#include "transfer/download_geocache.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "device/device_detection.h"
#include "device/folder_creation.h"
#include "diag/log.h"
#include "platform/clock.h"
#include "platform/partial_files.h"
#include "transfer/gpx_writer.h"

namespace {

constexpr std::size_t kPathSize = 1024;
// A name already taken on the unit gives way to a fresh time stamp a millisecond later.
constexpr int kNameAttempts = 64;

// The GPX file's path for the current UTC time into out; false when it does not fit.
bool makeGpxFilePath(char* out, std::size_t size, const char* gpxFolder) {
    const UtcTime now = currentUtcTime();
    const int n =
        std::snprintf(out, size, "%sgeocache%d%d%d_%d%d%d%d.gpx", gpxFolder, now.year, now.month,
                      now.day, now.hour, now.minute, wholeSeconds(now), milliseconds(now));
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// Creates the partial GPX file for a name that no file on the unit has yet; the name ends
// up in path either way, the partial file's in partialPath. None when no file could be made.
UniqueFile createGpxFile(char* path, std::size_t pathSize, char* partialPath,
                         std::size_t partialSize, const char* gpxFolder) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bool taken = false;
        if (!makeGpxFilePath(path, pathSize, gpxFolder))
            break;
        if (UniqueFile file = createPartialFile(path, partialPath, partialSize, &taken))
            return file;
        if (!taken)
            break;
    }
    return UniqueFile();
}

// Ends the call before anything is made: message as the status and the log line.
TransferOutcome refuse(const char* message) {
    setStatus(message);
    logTextLn(message);
    return {1, false};
}

// A folder of the unit: the root and the part below it; false when it does not fit.
bool folderPath(char* out, std::size_t size, const char* root, const char* below) {
    const int n = std::snprintf(out, size, "%s%s", root, below);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

} // namespace

void refuseArguments() {
    setStatus("Arguments error!");
    logTextLn("Arguments error");
}

TransferOutcome transferGeocache(TextSource& text, const TransferControl& control) {
    const std::optional<Unit> unit = detectUnit();
    if (!unit)
        return refuse("Device not available!");
    const std::string_view first = text.next();
    if (first.empty())
        return refuse("No text passed!");
    // The text is read where it arrives; what the call needs of its own is a block to write
    // through and the list of the images it references.
    WriterMemory memory;
    if (!memory.allocate())
        return refuse("No memory!");

    const char* imageSubPath = unit->touch ? TOUCH_IMAGE_PATH : COMPASS_IMAGE_PATH;
    char gpxFolder[kPathSize];
    char imageFolder[kPathSize];
    // The unit's root leaves room for both (detection makes sure of it).
    if (!folderPath(gpxFolder, sizeof gpxFolder, unit->root, "Geocaches/") ||
        !folderPath(imageFolder, sizeof imageFolder, unit->root, imageSubPath))
        return {1, true};
    if (!createDirectory(gpxFolder) || !createDirectory(imageFolder))
        return {1, true};
    setStatus("Folders created");
    logTextLn("Folders created");
    // What a transfer that was killed left half-written goes before this one adds its own.
    removeAbandonedPartialFiles(gpxFolder);
    removeAbandonedPartialFiles(imageFolder);

    char gpxFilePath[kPathSize];
    char partialPath[kPathSize + kPartialSuffixLength];
    UniqueFile gpxFile =
        createGpxFile(gpxFilePath, sizeof gpxFilePath, partialPath, sizeof partialPath, gpxFolder);
    logTextLn(gpxFilePath);
    setStatus(gpxFilePath);
    if (!gpxFile) {
        setError1("writeGPXFile", "Error creating file", gpxFilePath);
        return {1, true};
    }
    const int written = writeGeocache(std::move(gpxFile), partialPath, gpxFilePath, imageFolder,
                                      first, text, memory, control);
    return {written > 0 ? 0 : 1, true};
}

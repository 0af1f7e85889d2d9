#include "transfer/download_geocache.h"

#include <cstdio>

#include "device/device_detection.h"
#include "device/folder_creation.h"
#include "diag/log.h"
#include "platform/places.h"
#include "transfer/unit_transfer.h"

namespace {

constexpr std::size_t kPathSize = 1024;

// Ends the call before anything is made: message as the status and the log line.
TransferOutcome refuse(const char* message) {
    setError(message);
    return {1, false};
}

// A folder of the unit: the root and the part below it; false when it does not fit.
bool folderPath(char* out, std::size_t size, const char* root, const char* below) {
    const int n = std::snprintf(out, size, "%s%s", root, below);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

} // namespace

TransferOutcome transferGeocache(TextSource& text, const TransferControl& control) {
    const std::optional<Unit> unit = detectUnit();
    if (!unit) {
        TransferOutcome outcome = refuse("Device not available!");
        outcome.shortfall = TransferShortfall::NoUnit;
        return outcome;
    }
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
    // The paths the log shows are those the system's own tools show.
    toSystemPath(gpxFolder);
    toSystemPath(imageFolder);
    setError("Folders created");

    UnitTransfer transfer(gpxFolder, imageFolder, memory.refs);
    const bool created = transfer.begin(true);
    setError(transfer.gpxPath());
    if (!created) {
        setError1("writeGPXFile", "Error creating file", transfer.gpxPath());
        return {1, true};
    }
    bool unitFull = false;
    const int written = writeGeocache(transfer, first, text, memory, control, &unitFull);
    return {written > 0 ? 0 : 1, true,
            unitFull ? TransferShortfall::UnitFull : TransferShortfall::None};
}
#include "transfer/download_geocache.h"

#include <algorithm>

#include "device/folder_creation.h"
#include "device/partial_files.h"
#include "diag/log.h"
#include "platform/places.h"
#include "transfer/image_refs.h"
#include "transfer/unit_transfer.h"
#include "unit/unit_geocaches.h"

namespace {

// The longest path each folder's files take below the unit's root. Detection passes over a
// root that leaves less room than kLongestPathBelowRoot, so a unit it finds has room for
// every path of a transfer.
constexpr std::size_t kLongestGpxBelowRoot =
    sizeof "Geocaches/" - 1 + kLongestGpxFileName + kPartialSuffixLength;
constexpr std::size_t kLongestImageBelowRoot =
    std::max(sizeof "Images/geocaches/", sizeof "media/images/") - 1 + (kImageNameSize - 1) +
    kPartialSuffixLength;
static_assert(kLongestGpxBelowRoot <= kLongestPathBelowRoot &&
                  kLongestImageBelowRoot <= kLongestPathBelowRoot,
              "a unit that detection finds must have room for the transfer's paths");

// Ends the call before anything is made: message as the status and the log line.
TransferOutcome refuse(const char* message) {
    setError(message);
    return {1, false};
}

// The folder below root into folder, when it leaves room for its longest file below the root
// (longestBelowRoot bytes); otherwise the error is told.
bool unitFolder(const UnitPath& root, const char* below, std::size_t longestBelowRoot,
                UnitPath& folder) {
    folder = root;
    if (folder.append(below) && root.size() + longestBelowRoot <= UnitPath::kMaxLength)
        return true;
    setError1("DownloadGeocache", "Path too long", folder.c_str());
    return false;
}

} // namespace

TransferOutcome transferGeocache(TextSource& text, const TransferControl& control) {
    const std::optional<Unit> unit = detectUnit();
    if (!unit) {
        TransferOutcome outcome = refuse("Device not available!");
        outcome.shortfall = TransferShortfall::NoUnit;
        return outcome;
    }
    return transferToUnit(*unit, text, control);
}

TransferOutcome transferToUnit(const Unit& unit, TextSource& text, const TransferControl& control) {
    const std::string_view first = text.next();
    if (first.empty())
        return refuse("No text passed!");
    // The text is read where it arrives; what the call needs of its own is a block to write
    // through and the list of the images it references.
    WriterMemory memory;
    if (!memory.allocate())
        return refuse("No memory!");

    // Every path of the transfer starts from these two.
    UnitPath gpxFolder;
    UnitPath imageFolder;
    if (!unitFolder(unit.root, GPX_PATH, kLongestGpxBelowRoot, gpxFolder) ||
        !unitFolder(unit.root, unit.touch ? TOUCH_IMAGE_PATH : COMPASS_IMAGE_PATH,
                    kLongestImageBelowRoot, imageFolder))
        return {1, true};
    if (!createDirectory(gpxFolder.c_str()) || !createDirectory(imageFolder.c_str()))
        return {1, true};
    // The paths the log shows are those the system's own tools show.
    toSystemPath(gpxFolder.data());
    toSystemPath(imageFolder.data());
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
    // Only once the new file is named and on the disk may an earlier copy of it go.
    UnitFolders folders;
    if (written > 0 && control.replaceEarlier && unitFolders(unit, folders))
        static_cast<void>(replaceEarlierCopies(folders, transfer.gpxPath()));
    return {written > 0 ? 0 : 1, true,
            unitFull ? TransferShortfall::UnitFull : TransferShortfall::None};
}

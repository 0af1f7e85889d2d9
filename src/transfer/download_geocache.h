// The DownloadGeocache handler: one whole transfer of a geocache onto the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"
#include "platform/npapi.h"
#include "transfer/gpx_writer.h"
#include "transfer/image_fetch.h"

inline constexpr const char* TOUCH_IMAGE_PATH = "media/images/";
inline constexpr const char* COMPASS_IMAGE_PATH = "Images/geocaches/";

// Refuses a call whose arguments are wrong: "Arguments error!" as the status, "Arguments
// error" in the log.
void refuseArguments();

// What one transfer came to: the answer for the page (0: the geocache is on the unit), and
// whether the call got past its early checks (a unit, a text, memory for it).
struct TransferOutcome {
    int32_t answer;
    bool pastEarlyChecks;
};

// One transfer of the length bytes at text, the GPX text as the page passed it (every byte
// counts): detects the unit, makes the folders, writes a new GPX file with the images it
// references fetched and relinked, and reports each step to the log and the status as the
// DownloadGeocache handler does. progress, when given, hears of each image as it is tried.
TransferOutcome downloadGeocacheText(const char* text, std::size_t length,
                                     const TransferProgress* progress);

// The same for a text that may still be arriving: the unit is detected, the folders made and
// the file created at once, and what can be written is written as the text comes. A text
// that breaks off leaves no file.
TransferOutcome downloadGeocacheFrom(TextSource& text, const TransferProgress* progress);

extern "C" {
// Writes the GPX text of the one string argument to a new file on the unit and fetches the
// images it references. Int32 0 into result when the GPX file was written, 1 otherwise.
// Returns false when the call stopped at one of its early checks.
NPQ_EXPORT bool downloadGeocache(const NPVariant* args, uint32_t argCount, NPVariant* result);
}

// Finding the unit: reads its identification file and tells where it is mounted and whether
// it is a touch model.
#pragma once

#include <cstddef>
#include <optional>

#include "base/unit_path.h"
#include "platform/export.h"

// The most bytes a transfer adds to the unit's root: its longest folder, the longest file name
// in it and the partial files' suffix. A root that leaves less room than this in a UnitPath is
// no unit that files could be written to, and is passed over; the transfer's own paths are
// held to the same figure when it is compiled.
inline constexpr std::size_t kLongestPathBelowRoot = 64;
inline constexpr std::size_t kLongestUnitRoot = UnitPath::kMaxLength - kLongestPathBelowRoot;

// Room for a unit's root and its terminating zero.
inline constexpr std::size_t kDevicePathSize = kLongestUnitRoot + 1;

// Where a unit keeps what a transfer puts on it, below its root: the GPX files, and the
// images, which a touch model keeps in a folder of its own.
inline constexpr const char* GPX_PATH = "Geocaches/";
inline constexpr const char* TOUCH_IMAGE_PATH = "media/images/";
inline constexpr const char* COMPASS_IMAGE_PATH = "Images/geocaches/";

// A unit found by a detection.
struct Unit {
    UnitPath root; // where it is mounted, ending in its separator
    bool touch;    // a touch model: its images go to another folder
};

// The process-wide record of the latest detection: the unit's root after a successful one,
// empty otherwise; and whether that unit is a touch model. Nothing outside the build reads
// them (the plug-in does not export them); the transfer takes its unit from detectUnit()'s
// answer. Written only by the thread that makes the page's calls, one call at a time.
extern char devicePath[kDevicePathSize];
extern bool isTouchDevice;

// One detection, as IsDeviceAvailable makes it: logs "isDeviceAvailabe", forgets the unit
// found before and reads the identification file. The unit found, which devicePath and
// isTouchDevice then describe too, or none. Leaves its status text in DEBUG_STATUS.
std::optional<Unit> detectUnit();

// The same search, without a word to the log or the status and without touching the
// process-wide record: for a question about the unit that is no page's call.
std::optional<Unit> lookForUnit();

// What a detection that cannot even start does: logs "isDeviceAvailabe", forgets the unit
// found before, and reports "Arguments error!".
void refuseDetection();

extern "C" {
// True when the lower-cased line holds "id" and a unit-type code; marks touch codes in
// isTouchDevice.
NPQ_EXPORT bool checkDeviceID(const char* line);
}

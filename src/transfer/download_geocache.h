// One whole transfer of a geocache onto the unit, as the DownloadGeocache call makes it.
#pragma once

#include <cstdint>

#include "device/device_detection.h"
#include "transfer/image_fetch.h"
#include "transfer/text_source.h"

// Why a transfer answered 1, where the person at the page can do something about it: no unit
// was attached, or the unit had no room for the text.
enum class TransferShortfall { None, NoUnit, UnitFull };

// What one transfer came to: the answer for the page (0: the geocache is on the unit),
// whether the call got past its early checks (a unit, a text, memory for it), and why it
// failed where that is known.
struct TransferOutcome {
    int32_t answer;
    bool pastEarlyChecks;
    TransferShortfall shortfall = TransferShortfall::None;
};

// One transfer of the page's GPX text (every byte counts): detects the unit, makes the
// folders, writes a new GPX file with the images it references fetched and relinked, and
// reports each step to the log and the status as the DownloadGeocache handler does. The
// file is created once the first piece is there and written as the text comes; a text that
// breaks off, or a transfer that control stops, leaves nothing on the unit.
TransferOutcome transferGeocache(TextSource& text, const TransferControl& control);

// The same transfer onto unit, found already. A unit's folder too long for the names of its
// files ends the call before anything is made: 1, with "DownloadGeocache - Path too long: "
// and the folder's path, as far as it fits, as the status and the log line.
TransferOutcome transferToUnit(const Unit& unit, TextSource& text, const TransferControl& control);

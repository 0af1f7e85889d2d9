// The DownloadGeocache handler: one whole transfer of a geocache onto the unit.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/npapi.h"

inline constexpr const char* TOUCH_IMAGE_PATH = "media/images/";
inline constexpr const char* COMPASS_IMAGE_PATH = "Images/geocaches/";

extern "C" {
// Writes the GPX text of the one string argument to a new file on the unit and fetches the
// images it references. Int32 0 into result when the GPX file was written, 1 otherwise.
// Returns false when the call stopped at one of its early checks.
NPQ_EXPORT bool downloadGeocache(const NPVariant* args, uint32_t argCount, NPVariant* result);
}

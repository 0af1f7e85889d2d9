// Finding the unit: reads its identification file and records where it is mounted and
// whether it is a touch model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"
#include "platform/npapi.h"

inline constexpr std::size_t kDevicePathSize = 1024;

// "/volumes/QUENDRAL/" after a successful detection, empty otherwise.
extern char devicePath[kDevicePathSize];
// Becomes true once any detection in the process has matched a touch code; never goes back.
extern bool isTouchDevice;

extern "C" {
// The IsDeviceAvailable handler: Int32 0 into result when a unit is found, 1 when not.
// Arguments are ignored. Returns false only when result is absent.
NPQ_EXPORT bool isDeviceAvailabe(const NPVariant* args, uint32_t argCount, NPVariant* result);
// True when the lower-cased line holds "id" and a unit-type code; marks touch codes.
NPQ_EXPORT bool checkDeviceID(const char* line);
}

// Finding the unit: reads its identification file and records where it is mounted and
// whether it is a touch model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"
#include "platform/npapi.h"

inline constexpr std::size_t kDevicePathSize = 1024;

// The unit's mount root, ending in '/', after a successful detection; empty otherwise.
extern char devicePath[kDevicePathSize];
// Whether the unit found by the latest detection is a touch model; every detection decides
// it afresh.
extern bool isTouchDevice;

// One detection: logs "isDeviceAvailabe", empties devicePath and reads the identification
// file. True when a unit was found; devicePath and isTouchDevice then describe it. Leaves its
// status text in DEBUG_STATUS.
bool detectUnit();

extern "C" {
// The IsDeviceAvailable handler: Int32 0 into result when a unit is found, 1 when not.
// Arguments are ignored. Returns false only when result is absent.
NPQ_EXPORT bool isDeviceAvailabe(const NPVariant* args, uint32_t argCount, NPVariant* result);
// True when the lower-cased line holds "id" and a unit-type code; marks touch codes.
NPQ_EXPORT bool checkDeviceID(const char* line);
}

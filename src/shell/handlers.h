// The script's three methods: the dispatch makes each call through makeCall, and the plug-in
// exports a handler of each under its own name for the callers outside.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/npapi.h"
#include "transfer/calls.h"

// Makes the page's call id with the script's arguments and stores its Int32 answer in result
// when it has one. Only DownloadGeocache called with one argument reads it (as the text when
// it is a string); every other call looks at the count and the pointers alone. False when the call
// stopped at one of its early checks; the dispatch does not look at that.
bool makeCall(CallId id, const NPVariant* args, uint32_t argCount, NPVariant* result);

extern "C" {
// GetVersion: Int32 258 into result when called with no arguments; false otherwise.
NPQ_EXPORT bool getVersion(const NPVariant* args, uint32_t argCount, NPVariant* result);
// IsDeviceAvailable: Int32 0 into result when a unit is found, 1 when not. Arguments are
// ignored. Returns false only when result is absent.
NPQ_EXPORT bool isDeviceAvailabe(const NPVariant* args, uint32_t argCount, NPVariant* result);
// DownloadGeocache: writes the GPX text of the one string argument to a new file on the unit
// and fetches the images it references. Int32 0 into result when the GPX file was written,
// 1 otherwise. Returns false when the call stopped at one of its early checks.
NPQ_EXPORT bool downloadGeocache(const NPVariant* args, uint32_t argCount, NPVariant* result);
}

// The handlers of the script's three methods, under the names the plug-in exports: each
// converts the browser's values and makes the page's call (transfer/calls.h).
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/npapi.h"

// A script method handler: stores an Int32 answer in result when it has one. Its return
// value is not examined by the dispatch.
using ScriptHandler = bool (*)(const NPVariant* args, uint32_t argCount, NPVariant* result);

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

// The scriptable object that a page's script sees: its class record, the script-visible
// names and the dispatch of each method call to its handler.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/npapi.h"

// The script object record. The browser owns the header; nothing reads npp or window.
struct PluginObject {
    NPObject header;
    NPP npp;
    NPWindow* window;
};

// A script method handler: stores an Int32 answer in result when it has one. Its return
// value is not examined by the dispatch.
using ScriptHandler = bool (*)(const NPVariant* args, uint32_t argCount, NPVariant* result);

extern "C" {
// The class record from which NPP_New has the browser create each object.
NPQ_EXPORT NPClass* getPluginClass(void);
// The GetVersion handler: Int32 258 into result when called with no arguments.
NPQ_EXPORT bool getVersion(const NPVariant* args, uint32_t argCount, NPVariant* result);
}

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

extern "C" {
// The class record from which NPP_New has the browser create each object.
NPQ_EXPORT NPClass* getPluginClass(void);
}

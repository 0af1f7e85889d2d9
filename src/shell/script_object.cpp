#include "shell/script_object.h"

#include <iterator>
#include <new>

#include "device/device_detection.h"
#include "diag/log.h"
#include "platform/product.h"
#include "platform/script_value.h"
#include "shell/entry_points.h"
#include "transfer/download_geocache.h"

namespace {

enum MethodId {
    ID_GET_VERSION_METHOD,
    ID_IS_DEVICE_AVAILABLE_METHOD,
    ID_DOWNLOAD_GEOCACHE_METHOD,
    NUM_METHOD_IDENTIFIERS
};
enum PropertyId { ID_DEBUG_STATUS_PROPERTY, NUM_PROPERTY_IDENTIFIERS };

// The names are sized by what they hold and checked against the identifiers, so that a name
// missing from a table cannot compile.
const NPUTF8* pluginMethodIdentifierNames[] = {"GetVersion", "IsDeviceAvailable",
                                               "DownloadGeocache"};
const NPUTF8* pluginPropertyIdentifierNames[] = {"debugStatus"};
static_assert(std::size(pluginMethodIdentifierNames) == NUM_METHOD_IDENTIFIERS);
static_assert(std::size(pluginPropertyIdentifierNames) == NUM_PROPERTY_IDENTIFIERS);

// What the dispatch logs for each method, then the handler it calls; in the order of the names.
struct MethodEntry {
    const char* trace;
    ScriptHandler handler;
};
const MethodEntry pluginMethods[] = {
    {"ID_GET_VERSION_METHOD", getVersion},
    {"ID_IS_DEVICE_AVAILABLE_METHOD", isDeviceAvailabe},
    {"ID_DOWNLOAD_GEOCACHE_METHOD", downloadGeocache},
};
static_assert(std::size(pluginMethods) == NUM_METHOD_IDENTIFIERS);

// Fetched from the browser at the first allocation in the process, then shared by all objects.
NPIdentifier pluginMethodIdentifiers[NUM_METHOD_IDENTIFIERS];
NPIdentifier pluginPropertyIdentifiers[NUM_PROPERTY_IDENTIFIERS];
bool identifiersInitialized = false;

void initializeIdentifiers() {
    browser->getstringidentifiers(pluginPropertyIdentifierNames, NUM_PROPERTY_IDENTIFIERS,
                                  pluginPropertyIdentifiers);
    browser->getstringidentifiers(pluginMethodIdentifierNames, NUM_METHOD_IDENTIFIERS,
                                  pluginMethodIdentifiers);
}

NPObject* pluginAllocate(NPP npp, NPClass*) {
    resetLog();
    logTextLn("pluginAllocate");
    auto* object = new (std::nothrow) PluginObject{};
    if (!identifiersInitialized) {
        identifiersInitialized = true;
        initializeIdentifiers();
    }
    if (!object)
        return nullptr;
    object->npp = npp;
    return &object->header;
}

void pluginDeallocate(NPObject* npobj) {
    logTextLn("pluginDeallocate");
    delete reinterpret_cast<PluginObject*>(npobj);
}

void pluginInvalidate(NPObject*) {}

bool pluginHasMethod(NPObject*, NPIdentifier name) {
    for (NPIdentifier id : pluginMethodIdentifiers) {
        if (id == name) {
            logTextLn("pluginHasMethod - true");
            return true;
        }
    }
    logTextLn("pluginHasMethod - false");
    return false;
}

bool pluginInvoke(NPObject*, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                  NPVariant* result) {
    logTextLn("pluginInvoke");
    for (int id = 0; id < NUM_METHOD_IDENTIFIERS; ++id) {
        if (name == pluginMethodIdentifiers[id]) {
            logTextLn(pluginMethods[id].trace);
            pluginMethods[id].handler(args, argCount, result);
            return true;
        }
    }
    return false;
}

bool pluginInvokeDefault(NPObject*, const NPVariant*, uint32_t, NPVariant*) {
    logTextLn("pluginInvokeDefault");
    return false;
}

bool pluginHasProperty(NPObject*, NPIdentifier name) {
    logTextLn("pluginHasProperty");
    return name == pluginPropertyIdentifiers[ID_DEBUG_STATUS_PROPERTY];
}

bool pluginGetProperty(NPObject*, NPIdentifier, NPVariant*) {
    logTextLn("pluginGetProperty");
    return false;
}

bool pluginSetProperty(NPObject*, NPIdentifier, const NPVariant*) {
    logTextLn("pluginSetProperty");
    return false;
}

NPClass pluginClass = {
    NP_CLASS_STRUCT_VERSION,
    pluginAllocate,
    pluginDeallocate,
    pluginInvalidate,
    pluginHasMethod,
    pluginInvoke,
    pluginInvokeDefault,
    pluginHasProperty,
    pluginGetProperty,
    pluginSetProperty,
    nullptr, // removeProperty
    nullptr, // enumerate
    nullptr, // construct
};

} // namespace

NPClass* getPluginClass(void) {
    return &pluginClass;
}

bool getVersion(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (argCount != 0 || !args || !result)
        return false;
    setInt32(result, kPluginVersion);
    logText("getVersion - ");
    logNumber(kPluginVersion, true);
    return true;
}

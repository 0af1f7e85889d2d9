/*
 * Answers the browser's calls on the script object through one static NPClass record. The first
 * allocation turns the names in kPageCalls into browser identifiers, and lookups then compare
 * identifiers instead of strings. A method's position in pluginMethodIdentifiers is its CallId, so
 * pluginInvoke uses the matching index for both the trace line and makeCall. The identifier arrays
 * stay null until an object has been allocated.
 */
#include "shell/script_object.h"

#include <iterator>
#include <new>

#include "diag/log.h"
#include "shell/entry_points.h"
#include "shell/handlers.h"
#include "transfer/calls.h"

namespace {

enum PropertyId { ID_DEBUG_STATUS_PROPERTY, NUM_PROPERTY_IDENTIFIERS };
const NPUTF8* pluginPropertyIdentifierNames[] = {"debugStatus"};
static_assert(std::size(pluginPropertyIdentifierNames) == NUM_PROPERTY_IDENTIFIERS);

// Fetched from the browser at the first allocation in the process, then shared by all objects;
// the browser calls a plug-in's objects on its one thread for plug-ins only.
NPIdentifier pluginMethodIdentifiers[kCallCount];
NPIdentifier pluginPropertyIdentifiers[NUM_PROPERTY_IDENTIFIERS];
bool identifiersInitialized = false;

void initializeIdentifiers() {
    const NPUTF8* pluginMethodIdentifierNames[kCallCount];
    for (int id = 0; id < kCallCount; ++id)
        pluginMethodIdentifierNames[id] = kPageCalls[id].name;
    // The browser gives equal strings the same identifier, so a plain == is enough in the lookups.
    // The global browser table must be filled in before this runs.
    browser->getstringidentifiers(pluginPropertyIdentifierNames, NUM_PROPERTY_IDENTIFIERS,
                                  pluginPropertyIdentifiers);
    browser->getstringidentifiers(pluginMethodIdentifierNames, kCallCount, pluginMethodIdentifiers);
}

NPObject* pluginAllocate(NPP npp, NPClass*) {
    resetLog();
    logTextLn("pluginAllocate");
    auto* object = new (std::nothrow) PluginObject{};
    // Done even when the allocation above failed, so object is checked only afterwards and a later
    // attempt finds the identifiers ready.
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
    // header is the first member of PluginObject, so the address pluginAllocate returned is also
    // the object's own; moving header would break this cast.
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
    for (int id = 0; id < kCallCount; ++id) {
        if (name == pluginMethodIdentifiers[id]) {
            logTextLn(kPageCalls[id].trace);
            // The true below means that the name was known, not that the call succeeded:
            // DownloadGeocache refused for having two arguments still ends in true.
            makeCall(static_cast<CallId>(id), args, argCount, result);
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

// The entries are positional and must keep the order of NPClass's fields.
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

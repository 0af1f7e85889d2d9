/*
 * Connects the browser with the plug-in: the browser hands over its function table, gets the
 * plug-in's callbacks in return and drives each instance through them. The table has to be stored
 * in browser before an instance is created, since NPP_New and NPP_GetValue call through it.
 * NPP_New keeps the scriptable object in the instance's pdata, where NPP_SetWindow and
 * NPP_GetValue find it again. The stream, print, event and notification callbacks only give fixed
 * answers.
 */
#include "shell/entry_points.h"

#include <cstdlib>
#include <cstring>

#include "shell/script_object.h"

NPNetscapeFuncs* browser = nullptr;

namespace {

// Engines below this build number do not retain the object that NPP_GetValue hands out
// themselves, so the plug-in must not add a reference for them.
constexpr const char* webKitVersionPrefix = " AppleWebKit/";
constexpr uint32_t webKitVersionNumberWithRetainFix = 420;

// Decides from the user agent whether NPP_GetValue adds a reference. " AppleWebKit/419.3" reads as
// 419 and gives false, "420+" as 420 and gives true; an agent that is missing or names no WebKit
// gives true.
bool shouldRetainReturnedNPObjects(NPP instance) {
    const char* userAgent = browser->uagent(instance);
    if (!userAgent)
        return true;
    const char* prefix = std::strstr(userAgent, webKitVersionPrefix);
    if (!prefix)
        return true;
    // Read as atoi does; a negative build counts as a very large unsigned one.
    auto build =
        static_cast<int>(std::strtol(prefix + std::strlen(webKitVersionPrefix), nullptr, 10));
    // strtol also yields 0 when no digits follow the prefix, so an unreadable build is treated
    // like an unknown engine.
    if (build == 0)
        return true;
    return static_cast<uint32_t>(build) >= webKitVersionNumberWithRetainFix;
}

} // namespace

void fillPluginFuncs(NPPluginFuncs* pluginFuncs) {
    pluginFuncs->size = sizeof(NPPluginFuncs);
    pluginFuncs->version = kPluginTableVersion;
    pluginFuncs->newp = NPP_New;
    pluginFuncs->destroy = NPP_Destroy;
    pluginFuncs->setwindow = NPP_SetWindow;
    pluginFuncs->newstream = NPP_NewStream;
    pluginFuncs->destroystream = NPP_DestroyStream;
    pluginFuncs->asfile = NPP_StreamAsFile;
    pluginFuncs->writeready = NPP_WriteReady;
    pluginFuncs->write = NPP_Write;
    pluginFuncs->print = NPP_Print;
    pluginFuncs->event = NPP_HandleEvent;
    pluginFuncs->urlnotify = NPP_URLNotify;
    pluginFuncs->getvalue = NPP_GetValue;
    pluginFuncs->setvalue = NPP_SetValue;
}

#if defined(__APPLE__)
NPError NP_Initialize(NPNetscapeFuncs* browserFuncs) {
    browser = browserFuncs;
    return NPERR_NO_ERROR;
}
#else
NPError NP_Initialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs) {
    browser = browserFuncs;
    if (pluginFuncs)
        fillPluginFuncs(pluginFuncs);
    return NPERR_NO_ERROR;
}

// Colons part the type, the file extensions and the description; the empty middle field claims no
// extension.
const char* NP_GetMIMEDescription(void) {
    return NPQ_MIME_TYPE "::" NPQ_PLUGIN_DESCRIPTION;
}

NPError NP_GetValue(void*, NPPVariable variable, void* value) {
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char**>(value) = NPQ_PLUGIN_NAME;
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = NPQ_PLUGIN_DESCRIPTION;
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}
#endif

NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) {
    fillPluginFuncs(pluginFuncs);
    return NPERR_NO_ERROR;
}

void NP_Shutdown(void) {}

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
    // At version 13 pdata stays as it was; from 14 on it holds the new object.
    if (browser->version > kLastTableVersionWithoutScripting)
        instance->pdata = browser->createobject(instance, getPluginClass());
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP, NPSavedData**) {
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
    // pdata was stored as an NPObject pointer, so this cast needs PluginObject to start with its
    // NPObject.
    if (auto* object = static_cast<PluginObject*>(instance->pdata))
        object->window = window;
    return NPERR_NO_ERROR;
}

// NP_ASFILEONLY asks the browser to save the stream and pass its path to NPP_StreamAsFile, so no
// data is expected through NPP_Write.
NPError NPP_NewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t* stype) {
    *stype = NP_ASFILEONLY;
    return NPERR_NO_ERROR;
}

NPError NPP_DestroyStream(NPP, NPStream*, NPReason) {
    return NPERR_NO_ERROR;
}

void NPP_StreamAsFile(NPP, NPStream*, const char*) {}

int32_t NPP_WriteReady(NPP, NPStream*) {
    return 0;
}

int32_t NPP_Write(NPP, NPStream*, int32_t, int32_t, void*) {
    return 0;
}

void NPP_Print(NPP, NPPrint*) {}

// Zero tells the browser that the event was not handled.
int16_t NPP_HandleEvent(NPP, void*) {
    return 0;
}

void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    if (variable != NPPVpluginScriptableNPObject)
        return NPERR_GENERIC_ERROR;
    auto* object = static_cast<NPObject*>(instance->pdata);
    // The receiver releases the object it gets, so the added reference keeps the one in pdata
    // alive. A null object is handed out as null, still with success.
    if (object && shouldRetainReturnedNPObjects(instance))
        browser->retainobject(object);
    *static_cast<NPObject**>(value) = object;
    return NPERR_NO_ERROR;
}

NPError NPP_SetValue(NPP, NPNVariable, void*) {
    return NPERR_GENERIC_ERROR;
}

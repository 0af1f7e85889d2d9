// The plug-in's face to the browser: the exported entry points, the per-instance callbacks
// and the browser's function table that every other part of the shell calls through.
#pragma once

#include "platform/export.h"
#include "platform/npapi.h"
#include "platform/product.h"

extern "C" {

// The browser's table: its own (NP_Initialize) or a private copy (the legacy entry).
NPQ_EXPORT extern NPNetscapeFuncs* browser;

#if defined(__APPLE__)
NPQ_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browserFuncs);
#else
// Linux browsers never call NP_GetEntryPoints, so this form also fills pluginFuncs when given.
NPQ_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs);
NPQ_EXPORT const char* NP_GetMIMEDescription(void);
NPQ_EXPORT NPError NP_GetValue(void* future, NPPVariable variable, void* value);
#endif
NPQ_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs);
NPQ_EXPORT void NP_Shutdown(void);

NPQ_EXPORT NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                           char* argn[], char* argv[], NPSavedData* saved);
NPQ_EXPORT NPError NPP_Destroy(NPP instance, NPSavedData** save);
NPQ_EXPORT NPError NPP_SetWindow(NPP instance, NPWindow* window);
NPQ_EXPORT NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                 uint16_t* stype);
NPQ_EXPORT NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
NPQ_EXPORT void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname);
NPQ_EXPORT int32_t NPP_WriteReady(NPP instance, NPStream* stream);
NPQ_EXPORT int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                             void* buffer);
NPQ_EXPORT void NPP_Print(NPP instance, NPPrint* platformPrint);
NPQ_EXPORT int16_t NPP_HandleEvent(NPP instance, void* event);
NPQ_EXPORT void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData);
NPQ_EXPORT NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value);
NPQ_EXPORT NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value);
}

// Versions up to 13 of the browser's table offer no scripting functions.
inline constexpr uint16_t kLastTableVersionWithoutScripting = 13;
// The version of the plug-in table as this plug-in fills it: the callbacks up to setvalue.
inline constexpr uint16_t kPluginTableVersion = 11;

// Fills the plug-in's table with the instance callbacks, leaving javaClass and every field
// after setvalue as the browser passed them.
void fillPluginFuncs(NPPluginFuncs* pluginFuncs);

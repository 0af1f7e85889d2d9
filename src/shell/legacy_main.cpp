// The single entry of older browsers, which hand over their table and receive the plug-in's
// in one call. A C++ function cannot be named main with this signature, so it carries the
// symbol name main through an assembler label.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "shell/entry_points.h"

namespace {

// Browsers of this kind pass function references in a form of their own; on this platform
// both conversions leave the pointer as it is.
template <typename F> F functionPointerForTVector(F f) {
    return f;
}
template <typename F> F tVectorForFunctionPointer(F f) {
    return f;
}

// Copies the function slots from the field at offset first through the one at offset last.
void copySlots(NPNetscapeFuncs* to, const NPNetscapeFuncs* from, std::size_t first,
               std::size_t last) {
    for (std::size_t at = first; at <= last; at += sizeof(NPN_UntypedFuncPtr)) {
        NPN_UntypedFuncPtr slot;
        std::memcpy(&slot, reinterpret_cast<const char*>(from) + at, sizeof slot);
        slot = functionPointerForTVector(slot);
        std::memcpy(reinterpret_cast<char*>(to) + at, &slot, sizeof slot);
    }
}

} // namespace

#if defined(__APPLE__)
#define NPQ_MAIN_SYMBOL "_main" // Mach-O prefixes C names with an underscore
#else
#define NPQ_MAIN_SYMBOL "main"
#endif

extern "C" NPQ_EXPORT NPError legacyMain(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs,
                                         NPP_ShutdownProcPtr* shutdown) __asm__(NPQ_MAIN_SYMBOL);

NPError legacyMain(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs,
                   NPP_ShutdownProcPtr* shutdown) {
    // Kept for the rest of the process, like the browser's own table would be.
    auto* copy = static_cast<NPNetscapeFuncs*>(std::calloc(1, sizeof(NPNetscapeFuncs)));
    if (!copy)
        return NPERR_OUT_OF_MEMORY_ERROR;
    browser = copy;
    copy->size = browserFuncs->size;
    copy->version = browserFuncs->version;
    copySlots(copy, browserFuncs, offsetof(NPNetscapeFuncs, geturl),
              offsetof(NPNetscapeFuncs, reloadplugins));
    copySlots(copy, browserFuncs, offsetof(NPNetscapeFuncs, geturlnotify),
              offsetof(NPNetscapeFuncs, forceredraw));
    copySlots(copy, browserFuncs, offsetof(NPNetscapeFuncs, getJavaEnv),
              offsetof(NPNetscapeFuncs, getJavaPeer));
    if (copy->version > kLastTableVersionWithoutScripting)
        copySlots(copy, browserFuncs, offsetof(NPNetscapeFuncs, getstringidentifier),
                  offsetof(NPNetscapeFuncs, setexception));

    fillPluginFuncs(pluginFuncs);
    *shutdown = tVectorForFunctionPointer(NP_Shutdown);
    return NPERR_NO_ERROR;
}

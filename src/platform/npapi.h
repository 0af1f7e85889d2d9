/*
 * The records, constants and function types of the browser plug-in interface, declared
 * field by field after its published binary layout (plain C structs, default alignment).
 * Only what this plug-in and its host use is typed; the rest of the browser's table is
 * kept as untyped slots so that every typed field sits at its published offset.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t NPError;
typedef int16_t NPReason;
typedef uint8_t NPBool;
typedef char* NPMIMEType;
typedef char NPUTF8;
/* An opaque handle for a property or method name. The browser interns names, so equal names give
   equal pointers and can be compared with ==. */
typedef void* NPIdentifier;

enum {
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_INSTANCE_ERROR = 2,
    NPERR_OUT_OF_MEMORY_ERROR = 5,
};

/* A newstream function writes one of these through its stype argument to choose how the data
   arrives: through write calls, as a file, or both. */
enum { NP_NORMAL = 1, NP_SEEK = 2, NP_ASFILE = 3, NP_ASFILEONLY = 4 };

/* Goes into NPClass.structVersion. Version 3 promises that the class record reaches as far as
   construct, so a shorter record must not carry it. */
enum { NP_CLASS_STRUCT_VERSION = 3 };

/* Variables that belong to the plug-in. The numbers 14 and 15 recur in NPNVariable with other
   meanings, so a number is only clear together with its enum. */
typedef enum {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginNeedsXEmbed = 14,
    NPPVpluginScriptableNPObject = 15,
} NPPVariable;

typedef enum {
    NPNVSupportsXEmbedBool = 14,
    NPNVWindowNPObject = 15,
} NPNVariable;

typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 } NPWindowType;

/* One plug-in instance, shared by both sides. The plug-in keeps its own state in pdata and leaves
   ndata alone. */
typedef struct _NPP {
    void* pdata; /* the plug-in's */
    void* ndata; /* the browser's */
} NPP_t;
typedef NPP_t* NPP;

/* State that can outlive an instance: destroy hands it out and a later newp may receive it. The
   browser frees buf, so it has to come from memalloc. */
typedef struct _NPSavedData {
    int32_t len;
    void* buf;
} NPSavedData;

/* Edges, not sizes, with top before left: {10, 20, 110, 220} is 200 wide and 100 high. */
typedef struct _NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
} NPRect;

typedef struct _NPWindow {
    void* window;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
#if !defined(__APPLE__)
    /* Moves the next field: with 8-byte pointers type sits at offset 40 here, but at 32 on Apple
       systems. Host and plug-in must agree on this condition. */
    void* ws_info; /* X11 platforms only */
#endif
    NPWindowType type;
} NPWindow;

typedef struct _NPStream {
    void* pdata;
    void* ndata;
    const char* url;
    /* The expected length in bytes, or 0 when it is not known in advance. */
    uint32_t end;
    uint32_t lastmodified;
    void* notifyData;
    const char* headers;
} NPStream;

/* Left incomplete, so it can only be passed on by pointer. */
typedef struct _NPPrint NPPrint;

typedef struct _NPString {
    const NPUTF8* UTF8Characters;
    /* Copy or compare by this length; strlen could run past the end of the characters. */
    uint32_t UTF8Length; /* bytes, not zero-terminated */
} NPString;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

typedef enum {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
} NPVariantType;

/* The type says which union member may be read; Void and Null have none. A string or object result
   is owned by the variant until releasevariantvalue gives it up. */
typedef struct _NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
} NPVariant;

/* Lets a class allocate a record larger than NPObject. The browser fills in _class and the
   reference count afterwards. What allocate obtains, deallocate must free in the matching way. */
typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
/* Called when the instance goes away while references to the object remain. The memory must stay
   valid until deallocate. */
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
/* The arguments remain the caller's; the callee fills result and returns false on failure. Text
   put into result must come from memalloc, because the receiver releases it with the browser's
   allocator. */
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args,
                                           uint32_t argCount, NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                         const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
/* The callee allocates the identifier array with memalloc, and the caller frees it. */
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

/* The browser finds each operation by its position, so the order is fixed. With 8-byte pointers
   the version and its padding take 8 bytes, and the 12 pointers bring the record to 104. */
struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

/* The common head of every scriptable object. A plug-in's own object puts it first, so that one
   pointer serves as both types. */
struct NPObject {
    NPClass* _class;
    /* Changed through retainobject and releaseobject; createobject returns an object that already
       counts one reference for its caller. */
    uint32_t referenceCount;
};

/* A slot of the browser's table that the plug-in never calls. */
typedef void (*NPN_UntypedFuncPtr)(void);

typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
/* The size is 32 bits wide, so a larger size_t would be cut down silently. Memory that changes
   hands between browser and plug-in comes from here and goes back through memfree. */
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
/* The type behind value depends on the variable. For NPNVWindowNPObject it is an NPObject*, handed
   over with a reference the caller must release. */
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t nameCount,
                                                NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
/* Returns a copy that the caller frees with memfree. */
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName,
                                  const NPVariant* args, uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args,
                                         uint32_t argCount, NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
/* Releases the string or object inside the variant, not the NPVariant record itself. */
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);

/* Slots are found by offset alone. With 8-byte pointers the two 16-bit fields and padding take 8
   bytes, so uagent, the eighth slot, lies at 8 + 7 * 8 = 64. */
typedef struct _NPNetscapeFuncs {
    /* Bytes the browser really provides, which may be fewer than this record has. A slot may be
       read only if it ends within them: setexception needs at least 328 with 8-byte pointers. */
    uint16_t size;
    uint16_t version;
    NPN_UntypedFuncPtr geturl;
    NPN_UntypedFuncPtr posturl;
    NPN_UntypedFuncPtr requestread;
    NPN_UntypedFuncPtr newstream;
    NPN_UntypedFuncPtr write;
    NPN_UntypedFuncPtr destroystream;
    NPN_UntypedFuncPtr status;
    NPN_UserAgentProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_UntypedFuncPtr memflush;
    NPN_UntypedFuncPtr reloadplugins;
    NPN_UntypedFuncPtr getJavaEnv;
    NPN_UntypedFuncPtr getJavaPeer;
    NPN_UntypedFuncPtr geturlnotify;
    NPN_UntypedFuncPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_UntypedFuncPtr invalidaterect;
    NPN_UntypedFuncPtr invalidateregion;
    NPN_UntypedFuncPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_GetIntIdentifierProcPtr getintidentifier;
    NPN_IdentifierIsStringProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_IntFromIdentifierProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_SetExceptionProcPtr setexception;
    /* From here to the end the slots are untyped; they only give the record its full length. */
    NPN_UntypedFuncPtr pushpopupsenabledstate;
    NPN_UntypedFuncPtr poppopupsenabledstate;
    NPN_UntypedFuncPtr enumerate;
    NPN_UntypedFuncPtr pluginthreadasynccall;
    NPN_UntypedFuncPtr construct;
    NPN_UntypedFuncPtr getvalueforurl;
    NPN_UntypedFuncPtr setvalueforurl;
    NPN_UntypedFuncPtr getauthenticationinfo;
    NPN_UntypedFuncPtr scheduletimer;
    NPN_UntypedFuncPtr unscheduletimer;
    NPN_UntypedFuncPtr popupcontextmenu;
    NPN_UntypedFuncPtr convertpoint;
    NPN_UntypedFuncPtr handleevent;
    NPN_UntypedFuncPtr unfocusinstance;
    NPN_UntypedFuncPtr urlredirectresponse;
} NPNetscapeFuncs;

/* argn and argv are parallel arrays of argc names and values. They belong to the browser, so
   whatever is needed after the call must be copied. */
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                  char* argn[], char* argv[], NPSavedData* saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
/* Can be called repeatedly for one instance, as when the window is resized or moved. */
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream,
                                        NPBool seekable, uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
/* Returns how many bytes were consumed, which may be fewer than len; a negative result ends the
   stream. */
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                                    void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason,
                                     void* notifyData);
/* The variable enums cross over: a plug-in is asked for NPPVariable values and told NPNVariable
   ones, the reverse of the browser's getvalue and setvalue. */
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef void (*NPP_UntypedFuncPtr)(void);
typedef void (*NPP_ShutdownProcPtr)(void);

/* Filled in by the plug-in and called by the browser, again by offset alone. */
typedef struct _NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    /* A data pointer among function pointers; it holds its place so that getvalue and those after
       it keep their offsets. */
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
    NPP_UntypedFuncPtr gotfocus;
    NPP_UntypedFuncPtr lostfocus;
    NPP_UntypedFuncPtr urlredirectnotify;
    NPP_UntypedFuncPtr clearsitedata;
    NPP_UntypedFuncPtr getsiteswithdata;
    NPP_UntypedFuncPtr didComposite;
} NPPluginFuncs;

/* Entry-point signatures, as a host looks them up in the loaded library. */
typedef NPError (*NP_InitializeMacFunc)(NPNetscapeFuncs* browserFuncs);
/* Takes both tables in one call, whereas the Mac form gets only the browser's and leaves the
   plug-in's to NP_GetEntryPointsFunc. */
typedef NPError (*NP_InitializeUnixFunc)(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs);
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs* pluginFuncs);
typedef void (*NP_ShutdownFunc)(void);
/* A single entry point that also hands back the shutdown function, through its third argument. */
typedef NPError (*NP_MainFunc)(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs,
                               NPP_ShutdownProcPtr* shutdown);
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

#ifdef __cplusplus
} /* extern "C" */

#if defined(__LP64__)
/* 4 bytes of type, 4 of padding and 16 for the union, whose largest member, NPString, is a
   pointer, a 32-bit length and padding. */
static_assert(sizeof(NPVariant) == 24, "NPVariant: type, padding, 16-byte union");
/* Comes to 448 bytes. A slot added or dropped stops the build, but two slots swapped keep the size
   and pass unnoticed. */
static_assert(sizeof(NPNetscapeFuncs) == 8 + 55 * sizeof(void*), "browser table: 55 slots");
static_assert(sizeof(NPPluginFuncs) == 8 + 20 * sizeof(void*), "plug-in table: 20 slots");
static_assert(sizeof(NPClass) == 8 + 12 * sizeof(void*), "class: version and 12 operations");
#endif
#endif

/*
 * Loads a plug-in library, runs its entry points and then drives it as a browser would. Host::load
 * fills the browser table with Browser's static functions, which reach their host through the
 * pointer current. From then on calls go both ways: Host calls the plug-in's function table and
 * its objects' classes, and the plug-in calls back into Browser for memory, identifiers and
 * objects. Identifiers live as long as the host, while objects are recorded from creation until
 * they are deallocated. The destructor undoes this in a fixed order: instances, remaining objects,
 * then the plug-in's shutdown function.
 */
#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace nphost {

namespace {

// Several callbacks, such as getstringidentifier and releaseobject, get no argument that could
// name their host, so they find it here. load sets it before the plug-in's entry point runs and
// the destructor clears it, so only one host may be in use at a time.
Host* current = nullptr;

// Copies the library to a file of its own in TMPDIR, so that the dynamic loader maps a fresh
// instance.
std::string privateCopyOf(const std::string& path, std::string& error) {
    // An unset and an empty TMPDIR both lead to /tmp.
    const char* folder = std::getenv("TMPDIR");
    std::string name =
        std::string(folder && *folder ? folder : "/tmp") + "/nphost-plugin-XXXXXX.so";
    // mkstemps replaces the six X characters inside name itself; the 3 is the length of the ".so"
    // that must stay at the end.
    const int fd = mkstemps(name.data(), 3);
    if (fd < 0) {
        error = "cannot make a private copy of " + path;
        return {};
    }
    // Only the unique name is needed. The file now exists, so no one else is given that name
    // before the stream opens it again.
    close(fd);
    std::ifstream from(path, std::ios::binary);
    std::ofstream to(name, std::ios::binary | std::ios::trunc);
    // Inserting no characters at all sets the failure state of the output stream, so an empty
    // library is reported as a failed copy too.
    to << from.rdbuf();
    if (!from || !to) {
        unlink(name.c_str());
        error = "cannot copy " + path;
        return {};
    }
    return name;
}

} // namespace

// The browser functions a scripted plug-in calls, carried out as a browser does.
struct Browser {
    // The plug-in gets a pointer into the host's own string, which it must not free and which
    // holds only until setUserAgent replaces the text.
    static const char* userAgent(NPP) {
        ++current->calls_.userAgent;
        return current->userAgent_ ? current->userAgent_->c_str() : nullptr;
    }
    // This pair is malloc and free, and other functions rely on that: releaseVariantValue frees
    // strings with free, and utf8FromIdentifier returns a strdup copy that the plug-in gives back
    // through memFree.
    static void* memAlloc(uint32_t size) { return std::malloc(size); }
    static void memFree(void* p) { std::free(p); }
    static NPError getValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }
    static NPError setValue(NPP, NPPVariable, void*) { return NPERR_GENERIC_ERROR; }

    // The same name gives the same pointer each time, so a plug-in can look up its identifiers
    // once and compare pointers later. The map owns each Identifier through a unique_ptr, so its
    // address stays put as more names are added.
    static NPIdentifier stringIdentifier(const NPUTF8* name) {
        auto& slot = current->stringIds_[name];
        if (!slot)
            slot.reset(new Host::Identifier{true, name, 0});
        return slot.get();
    }
    static void stringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
        // Counts calls and not names: a request for ten names adds 1, and single lookups through
        // stringIdentifier add nothing.
        ++current->calls_.getStringIdentifiers;
        for (int32_t i = 0; i < count; ++i)
            ids[i] = stringIdentifier(names[i]);
    }
    // Numbers have a map of their own, so the number 5 and the string "5" are different
    // identifiers.
    static NPIdentifier intIdentifier(int32_t n) {
        auto& slot = current->intIds_[n];
        if (!slot)
            slot.reset(new Host::Identifier{false, {}, n});
        return slot.get();
    }
    static bool identifierIsString(NPIdentifier id) {
        return static_cast<Host::Identifier*>(id)->isString;
    }
    static NPUTF8* utf8FromIdentifier(NPIdentifier id) {
        auto* identifier = static_cast<Host::Identifier*>(id);
        return identifier->isString ? strdup(identifier->name.c_str()) : nullptr;
    }
    static int32_t intFromIdentifier(NPIdentifier id) {
        auto* identifier = static_cast<Host::Identifier*>(id);
        // A string identifier yields -1, which the number -1 yields as well; identifierIsString
        // tells them apart.
        return identifier->isString ? -1 : identifier->number;
    }

    static NPObject* createObject(NPP npp, NPClass* aClass) {
        ++current->calls_.createObject;
        // A class without allocate gets a plain NPObject from malloc, which deallocate hands to
        // free when the class has no deallocate either.
        NPObject* object = aClass->allocate ? aClass->allocate(npp, aClass)
                                            : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
        // The class and the count are set here, after allocate, so allocate need not set them. The
        // count of 1 belongs to the caller: one retain makes it 2, and two releases then bring it
        // to 0. A null from allocate is returned unrecorded.
        if (object) {
            object->_class = aClass;
            object->referenceCount = 1;
            current->objects_.push_back(object);
        }
        return object;
    }
    static NPObject* retainObject(NPObject* object) {
        ++current->calls_.retainObject;
        if (object)
            ++object->referenceCount;
        return object;
    }
    static void releaseObject(NPObject* object) {
        ++current->calls_.releaseObject;
        if (object && --object->referenceCount == 0)
            deallocate(object);
    }
    // The object leaves the list before its memory goes. A class's deallocate may release further
    // objects and so come back here, and it then finds a list without the object being destroyed.
    static void deallocate(NPObject* object) {
        auto& objects = current->objects_;
        objects.erase(std::remove(objects.begin(), objects.end(), object), objects.end());
        if (object->_class->deallocate)
            object->_class->deallocate(object);
        else
            std::free(object);
    }
    static void releaseVariantValue(NPVariant* v) {
        if (v->type == NPVariantType_String)
            std::free(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
        else if (v->type == NPVariantType_Object)
            releaseObject(v->value.objectValue);
        // With the type set to void, releasing the same variant again does nothing.
        v->type = NPVariantType_Void;
    }
    static void setException(NPObject*, const NPUTF8*) {}
};

std::unique_ptr<Host> Host::load(const std::string& path, const HostOptions& options,
                                 std::string& error) {
    std::unique_ptr<Host> host(new Host);
    host->userAgent_ = options.userAgent;

    std::string loadPath = path;
    if (options.privateCopy) {
        loadPath = privateCopyOf(path, error);
        if (loadPath.empty())
            return nullptr;
    }
    // RTLD_NOW makes an unresolved symbol fail here, with a message, and not at some later call.
    // RTLD_LOCAL keeps the plug-in's symbols from serving other libraries.
    host->library_ = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The name can go as soon as dlopen returns, since a mapped file stays usable without it. This
    // comes before the failure check, so a copy that did not load is removed too.
    if (options.privateCopy)
        unlink(loadPath.c_str());
    if (!host->library_) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    // Must come before the entry points below, because a plug-in may call browser functions while
    // it initialises.
    current = host.get();

    NPNetscapeFuncs& b = host->browserFuncs_;
    // The size and version tell the plug-in how much of the table it may use. Functions not
    // assigned below stay null.
    b.size = sizeof b;
    b.version = options.tableVersion;
    b.uagent = Browser::userAgent;
    b.memalloc = Browser::memAlloc;
    b.memfree = Browser::memFree;
    b.getvalue = Browser::getValue;
    b.setvalue = Browser::setValue;
    b.getstringidentifier = Browser::stringIdentifier;
    b.getstringidentifiers = Browser::stringIdentifiers;
    b.getintidentifier = Browser::intIdentifier;
    b.identifierisstring = Browser::identifierIsString;
    b.utf8fromidentifier = Browser::utf8FromIdentifier;
    b.intfromidentifier = Browser::intFromIdentifier;
    b.createobject = Browser::createObject;
    b.retainobject = Browser::retainObject;
    b.releaseobject = Browser::releaseObject;
    b.releasevariantvalue = Browser::releaseVariantValue;
    b.setexception = Browser::setException;

    NPPluginFuncs& p = host->pluginFuncs_;
    p.size = sizeof p;
    auto missing = [&](const char* name) {
        error = path + " has no entry point " + name;
        return nullptr;
    };
    NPError status = NPERR_NO_ERROR;
    switch (options.entry) {
    case EntryStyle::Linux:
    case EntryStyle::MacOS: {
        auto initialize = reinterpret_cast<NP_InitializeUnixFunc>(host->symbol("NP_Initialize"));
        if (!initialize)
            return missing("NP_Initialize");
        // Both systems use the one function type with two tables. On Linux a single call fills the
        // plug-in's table; on macOS the second argument is null and NP_GetEntryPoints fills the
        // table, asked only after initialisation succeeded.
        if (options.entry == EntryStyle::Linux) {
            status = initialize(&b, &p);
            break;
        }
        auto getEntryPoints =
            reinterpret_cast<NP_GetEntryPointsFunc>(host->symbol("NP_GetEntryPoints"));
        if (!getEntryPoints)
            return missing("NP_GetEntryPoints");
        status = initialize(&b, nullptr);
        if (status == NPERR_NO_ERROR)
            status = getEntryPoints(&p);
        break;
    }
    case EntryStyle::Legacy: {
        auto legacyMain = reinterpret_cast<NP_MainFunc>(host->symbol("main"));
        if (!legacyMain)
            return missing("main");
        // The old entry has no separate shutdown symbol, so it hands its shutdown function back
        // through the third argument, and the destructor calls it from there.
        status = legacyMain(&b, &p, &host->legacyShutdown_);
        break;
    }
    }
    if (status != NPERR_NO_ERROR) {
        error = path + " failed to initialise (error " + std::to_string(status) + ")";
        return nullptr;
    }
    // A plug-in can report success and still leave its table empty. newInstance and
    // scriptableObject call these two without checking them again.
    if (!p.newp || !p.getvalue) {
        error = path + " filled no instance callbacks";
        return nullptr;
    }
    return host;
}

Host::~Host() {
    // The plug-in calls browser functions during teardown as well, so the pointer must name this
    // host until the end.
    current = this;
    if (library_) {
        for (auto& instance : instances_)
            pluginFuncs_.destroy(instance.get(), nullptr);
        // Takes the last object afresh in each turn, because destroying one may release others and
        // change the list. invalidate comes first, while the object's memory is still there.
        while (!objects_.empty()) {
            NPObject* object = objects_.back();
            if (object->_class->invalidate)
                object->_class->invalidate(object);
            Browser::deallocate(object);
        }
        if (legacyShutdown_)
            legacyShutdown_();
        else if (auto shutdown = reinterpret_cast<NP_ShutdownFunc>(symbol("NP_Shutdown")))
            shutdown();
        // The library stays mapped: objects that the plug-in handed out may outlive the host.
    }
    current = nullptr;
}

// Null when the library has no such symbol; load and the destructor check for that before calling.
void* Host::symbol(const char* name) const {
    return dlsym(library_, name);
}

// The handle is returned even when the plug-in refuses the instance, so a caller that needs to
// know must pass error. Each NPP_t is allocated on its own, so earlier handles stay valid as the
// vector grows.
NPP Host::newInstance(NPError* error) {
    instances_.push_back(std::make_unique<NPP_t>());
    NPP instance = instances_.back().get();
    instance->ndata = this;
    const NPError status =
        pluginFuncs_.newp(const_cast<char*>(kMimeType), instance, 1, 0, nullptr, nullptr, nullptr);
    if (error)
        *error = status;
    return instance;
}

// By the interface's convention the plug-in retains the object for its caller, who gives it back
// with releaseObject.
NPObject* Host::scriptableObject(NPP instance, NPError* error) {
    NPObject* object = nullptr;
    const NPError status = pluginFuncs_.getvalue(instance, NPPVpluginScriptableNPObject, &object);
    if (error)
        *error = status;
    return status == NPERR_NO_ERROR ? object : nullptr;
}

NPIdentifier Host::identifier(const std::string& name) {
    return Browser::stringIdentifier(name.c_str());
}

bool Host::invoke(NPObject* object, const std::string& method, const std::vector<NPVariant>& args,
                  NPVariant* result) {
    NPClass* cls = object->_class;
    const NPIdentifier id = identifier(method);
    // A false from here leaves result untouched: the method is unknown or the class cannot be
    // called. A false from the plug-in's own invoke looks the same to the caller.
    if (!cls->hasMethod || !cls->hasMethod(object, id) || !cls->invoke)
        return false;
    // Browsers hand over an argument array even for a call without arguments.
    NPVariant noArguments[1] = {};
    // The count passed on is still 0 for an empty list; only the pointer is replaced, since data()
    // of an empty vector may be null.
    return cls->invoke(object, id, args.empty() ? noArguments : args.data(),
                       static_cast<uint32_t>(args.size()), result);
}

bool Host::hasProperty(NPObject* object, const std::string& name) {
    return object->_class->hasProperty && object->_class->hasProperty(object, identifier(name));
}

bool Host::getProperty(NPObject* object, const std::string& name, NPVariant* result) {
    // The plug-in is asked for the value only after it has confirmed the name, so result stays
    // untouched for an unknown property.
    return hasProperty(object, name) && object->_class->getProperty &&
           object->_class->getProperty(object, identifier(name), result);
}

void Host::releaseObject(NPObject* object) {
    Browser::releaseObject(object);
}

NPVariant stringVariant(std::string_view text) {
    NPVariant v{};
    v.type = NPVariantType_String;
    // The text need not end in a null character; the length alone marks its end. Such a variant
    // must not go to releaseVariantValue, which would free the caller's string.
    v.value.stringValue.UTF8Characters = text.data();
    v.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
    return v;
}

NPVariant int32Variant(int32_t n) {
    NPVariant v{};
    v.type = NPVariantType_Int32;
    v.value.intValue = n;
    return v;
}

NPVariant voidVariant() {
    // Zeroed fields are enough, since NPVariantType_Void is 0.
    return NPVariant{};
}

} // namespace nphost

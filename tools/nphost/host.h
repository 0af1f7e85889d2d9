// A small browser-side host of the plug-in interface: it loads a plug-in library, hands it a
// browser function table that does what a real browser does for the functions a scripted
// plug-in calls, creates instances and calls methods on their scriptable objects. The
// nphost command and the tests share it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/npapi.h"
#include "platform/product.h"

namespace nphost {

enum class EntryStyle {
    Linux,  // NP_Initialize(browser, plugin) fills both tables
    MacOS,  // NP_Initialize(browser), then NP_GetEntryPoints(plugin)
    Legacy, // the single entry main(browser, plugin, &shutdown)
};

inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/602.1 (KHTML, like Gecko) nphost Safari/602.1";
inline constexpr const char* kMimeType = NPQ_MIME_TYPE;

struct HostOptions {
    EntryStyle entry = EntryStyle::Linux;
    std::optional<std::string> userAgent = std::string(kDefaultUserAgent); // none: null agent
    uint16_t tableVersion = 27;
    // Load a private copy of the library, so that its process-wide state starts afresh.
    bool privateCopy = false;
};

// What the plug-in asked of the browser, for tests to check.
struct BrowserCalls {
    int userAgent = 0;
    int getStringIdentifiers = 0;
    int createObject = 0;
    int retainObject = 0;
    int releaseObject = 0;
};

class Host {
  public:
    // Loads and initialises the plug-in; null with a message in error when that fails.
    static std::unique_ptr<Host> load(const std::string& path, const HostOptions& options,
                                      std::string& error);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // A new instance (NPP_New); its handle lives as long as the host.
    NPP newInstance(NPError* error = nullptr);
    // The instance's scriptable object through NPP_GetValue, or null.
    NPObject* scriptableObject(NPP instance, NPError* error = nullptr);
    // Calls a method the way a page's script does: hasMethod, then invoke.
    bool invoke(NPObject* object, const std::string& method, const std::vector<NPVariant>& args,
                NPVariant* result);
    bool hasProperty(NPObject* object, const std::string& name);
    bool getProperty(NPObject* object, const std::string& name, NPVariant* result);
    void releaseObject(NPObject* object);

    NPIdentifier identifier(const std::string& name);
    void* symbol(const char* name) const;
    const NPNetscapeFuncs& browserFuncs() const { return browserFuncs_; }
    const NPPluginFuncs& pluginFuncs() const { return pluginFuncs_; }
    const BrowserCalls& calls() const { return calls_; }
    // The user agent handed to the plug-in from now on (none: a null agent).
    void setUserAgent(std::optional<std::string> userAgent) { userAgent_ = std::move(userAgent); }

  private:
    friend struct Browser; // the browser functions, reached through the one host of the process
    Host() = default;

    std::optional<std::string> userAgent_;
    BrowserCalls calls_;
    struct Identifier {
        bool isString;
        std::string name;
        int32_t number;
    };
    std::map<std::string, std::unique_ptr<Identifier>> stringIds_;
    std::map<int32_t, std::unique_ptr<Identifier>> intIds_;

    void* library_ = nullptr;
    NPNetscapeFuncs browserFuncs_{};
    NPPluginFuncs pluginFuncs_{};
    NPP_ShutdownProcPtr legacyShutdown_ = nullptr;
    std::vector<std::unique_ptr<NPP_t>> instances_;
    // Objects made for the plug-in and not yet deallocated; what outlives the instances goes
    // with them, whatever its reference count, as it does in a browser.
    std::vector<NPObject*> objects_;
};

// Script values that own nothing: they point into strings that the caller keeps.
NPVariant stringVariant(std::string_view text);
NPVariant int32Variant(int32_t n);
NPVariant voidVariant();

} // namespace nphost

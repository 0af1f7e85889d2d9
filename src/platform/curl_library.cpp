/*
 * Loads libcurl while the program runs and hands out a table of its functions, or null when it
 * cannot be used. The first call does all the work in order: open the library, find every
 * function, check the version, initialise. Any step that fails leaves the table withheld, and
 * later calls give the same result without trying again.
 */
#include "platform/curl_library.h"

#include "platform/library.h"

namespace {

#if defined(__APPLE__)
constexpr const char* kLibraryName = "libcurl.4.dylib";
#else
constexpr const char* kLibraryName = "libcurl.so.4";
#endif

// CURLOPT_PROTOCOLS_STR, which keeps transfers to http and https, came with 7.85.
constexpr unsigned kOldestVersion = 0x075500;

class LoadedCurl {
  public:
    LoadedCurl() {
        library_ = loadLibrary(kLibraryName);
        if (!library_)
            return;
        decltype(&::curl_version_info) versionInfo = nullptr;
        decltype(&::curl_global_init) globalInit = nullptr;
        CurlLibrary& c = functions_;
        // The chain stops at the first name not found; a partly filled table is never handed out.
        const bool bound =
            bindSymbol(library_, "curl_version_info", versionInfo) &&
            bindSymbol(library_, "curl_global_init", globalInit) &&
            bindSymbol(library_, "curl_global_cleanup", c.global_cleanup) &&
            bindSymbol(library_, "curl_easy_init", c.easy_init) &&
            bindSymbol(library_, "curl_easy_reset", c.easy_reset) &&
            bindSymbol(library_, "curl_easy_cleanup", c.easy_cleanup) &&
            bindSymbol(library_, "curl_easy_setopt", c.easy_setopt) &&
            bindSymbol(library_, "curl_easy_getinfo", c.easy_getinfo) &&
            bindSymbol(library_, "curl_multi_init", c.multi_init) &&
            bindSymbol(library_, "curl_multi_setopt", c.multi_setopt) &&
            bindSymbol(library_, "curl_multi_cleanup", c.multi_cleanup) &&
            bindSymbol(library_, "curl_multi_add_handle", c.multi_add_handle) &&
            bindSymbol(library_, "curl_multi_remove_handle", c.multi_remove_handle) &&
            bindSymbol(library_, "curl_multi_perform", c.multi_perform) &&
            bindSymbol(library_, "curl_multi_poll", c.multi_poll) &&
            bindSymbol(library_, "curl_multi_info_read", c.multi_info_read) &&
            bindSymbol(library_, "curl_url", c.url) &&
            bindSymbol(library_, "curl_url_dup", c.url_dup) &&
            bindSymbol(library_, "curl_url_set", c.url_set) &&
            bindSymbol(library_, "curl_url_get", c.url_get) &&
            bindSymbol(library_, "curl_url_cleanup", c.url_cleanup) &&
            bindSymbol(library_, "curl_free", c.free);
        if (!bound)
            return;
        const curl_version_info_data* version = versionInfo(CURLVERSION_NOW);
        // The version has one byte for each part: 7.85.0 is 0x075500, while 7.84.0 is 0x075400 and
        // is refused.
        if (!version || version->version_num < kOldestVersion)
            return;
        // Last of all, so that ready_ means every pointer is set and the global cleanup is owed.
        ready_ = globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }
    ~LoadedCurl() {
        // The library stays mapped: the process may still hold what it made.
        if (ready_)
            functions_.global_cleanup();
    }
    const CurlLibrary* get() const { return ready_ ? &functions_ : nullptr; }

  private:
    void* library_ = nullptr;
    CurlLibrary functions_{};
    bool ready_ = false;
};

} // namespace

const CurlLibrary* curlLibrary() {
    // The language runs this construction once, even when several threads call first together. The
    // table lives until the process's static objects are destroyed, so callers must not use it
    // after that.
    static LoadedCurl curl;
    return curl.get();
}

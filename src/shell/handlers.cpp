#include "shell/handlers.h"

#include <optional>

#include "shell/script_value.h"

namespace {

// Whether the call reads its one argument, the text. Only DownloadGeocache takes one; the
// other calls never look at what args points to, which a browser or any other caller may
// pass however it likes, nor does DownloadGeocache when it is called with another count.
bool readsText(CallId id, const NPVariant* args, uint32_t argCount, const NPVariant* result) {
    return id == kDownloadGeocache && args && argCount == 1 && result;
}

} // namespace

// The plug-in's calls hold the browser's thread, and tell no progress.
bool makeCall(CallId id, const NPVariant* args, uint32_t argCount, NPVariant* result) {
    std::optional<WholeText> text;
    if (readsText(id, args, argCount, result) && args[0].type == NPVariantType_String) {
        const NPString& string = args[0].value.stringValue;
        text.emplace(string.UTF8Characters, string.UTF8Length);
    }
    CallArguments arguments;
    arguments.listGiven = args != nullptr;
    arguments.answerWanted = result != nullptr;
    arguments.count = argCount;
    arguments.text = text ? &*text : nullptr;
    const CallAnswer answer = kPageCalls[id].make(arguments);
    if (answer.given && result)
        setInt32(result, answer.value);
    return answer.accepted;
}

bool getVersion(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    return makeCall(kGetVersion, args, argCount, result);
}

bool isDeviceAvailabe(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    return makeCall(kIsDeviceAvailable, args, argCount, result);
}

bool downloadGeocache(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    return makeCall(kDownloadGeocache, args, argCount, result);
}

/*
 * Checks each call's arguments, runs the call and packs what came of it into a CallAnswer.
 * Refusals differ: GetVersion and IsDeviceAvailable give no answer, while DownloadGeocache answers
 * 1 if the caller has a place for it.
 */
#include "transfer/calls.h"

#include <iterator>

#include "device/device_detection.h"
#include "diag/log.h"
#include "platform/product.h"
#include "transfer/download_geocache.h"

namespace {

CallAnswer getVersion(const CallArguments& a) {
    // Arguments, or none passed at all, leave the answer as the caller had it.
    if (a.count != 0 || !a.listGiven || !a.answerWanted)
        return {};
    logText("getVersion - ");
    logNumber(kPluginVersion, true);
    return {true, kPluginVersion, true};
}

CallAnswer isDeviceAvailable(const CallArguments& a) {
    // The arguments themselves are never looked at.
    if (!a.answerWanted) {
        refuseDetection();
        return {};
    }
    return {true, detectUnit() ? 0 : 1, true};
}

CallAnswer downloadGeocache(const CallArguments& a) {
    logTextLn("downloadGeocache");
    if (a.count != 1 || !a.listGiven || !a.answerWanted || !a.text) {
        refuseArguments();
        // With two arguments, for example, the page gets 1 and accepted is false; without a place
        // for the answer, given is false as well.
        return {a.answerWanted, 1, false};
    }
    const TransferOutcome outcome = transferGeocache(*a.text, a.control);
    return {true, outcome.answer, outcome.pastEarlyChecks, outcome.shortfall};
}

} // namespace

// Rows must stay in CallId order, because the script object's dispatch uses the id as the index
// here.
const PageCall kPageCalls[kCallCount] = {
    {"GetVersion", "ID_GET_VERSION_METHOD", getVersion},
    {"IsDeviceAvailable", "ID_IS_DEVICE_AVAILABLE_METHOD", isDeviceAvailable},
    {"DownloadGeocache", "ID_DOWNLOAD_GEOCACHE_METHOD", downloadGeocache},
};

const PageCall* pageCallNamed(std::string_view name) {
    for (const PageCall& call : kPageCalls) {
        if (name == call.name)
            return &call;
    }
    return nullptr;
}

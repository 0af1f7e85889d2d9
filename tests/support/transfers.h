// Transfers made in the test's own process: the calls' work once their arguments are
// accepted, without the call's own log line.
#pragma once

#include <string>

#include "transfer/calls.h"
#include "transfer/download_geocache.h"

namespace testing_support {

// The IsDeviceAvailable call: its answer.
inline int32_t detectionAnswer() {
    return kPageCalls[kIsDeviceAvailable].make(CallArguments{}).value;
}

// A transfer of the whole text, as the plug-in makes one (bounded as it is, unless control
// says otherwise).
inline TransferOutcome transferText(const std::string& text, const TransferControl& control = {}) {
    WholeText whole(text.data(), text.size());
    return transferGeocache(whole, control);
}

} // namespace testing_support

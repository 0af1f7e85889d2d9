// The page's three calls, in one table through which both shells make them: the plug-in's
// script object and the extension's native host. Each call takes its arguments as plain
// values and gives the Int32 answer the page sees, writing the log lines and status texts
// of the call itself; the shells add their own lines around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transfer/download_geocache.h"
#include "transfer/image_fetch.h"
#include "transfer/text_source.h"

// A call's arguments as the shell received them.
struct CallArguments {
    // The caller passed a list of arguments (the browser may pass none at all).
    bool listGiven = true;
    // The caller has a place for the answer.
    bool answerWanted = true;
    std::size_t count = 0;
    // The first argument, when it is a string (the GPX text of DownloadGeocache).
    TextSource* text = nullptr;
    TransferControl control;
};

// A call's answer: none at all (given false), as the plug-in stores none for a call it
// refuses that way, or the Int32. accepted: the call got past its checks (the plug-in's
// handlers return it; its dispatch ignores it). shortfall: why a transfer answered 1, where
// known (the host tells it; the plug-in's answer is the same 1).
struct CallAnswer {
    bool given = false;
    int32_t value = 1;
    bool accepted = false;
    TransferShortfall shortfall = TransferShortfall::None;
};

struct PageCall {
    const char* name;  // as the page's script calls it
    const char* trace; // the line the dispatch logs before it makes the call
    CallAnswer (*make)(const CallArguments& arguments);
};

enum CallId { kGetVersion, kIsDeviceAvailable, kDownloadGeocache, kCallCount };

// The calls, by CallId; the script object's identifiers are fetched in this order.
extern const PageCall kPageCalls[kCallCount];

// The call with that script name, or null.
const PageCall* pageCallNamed(std::string_view name);

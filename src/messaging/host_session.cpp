#include "messaging/host_session.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "device/device_detection.h"
#include "diag/log.h"
#include "platform/product.h"

namespace {

const char* methodLine(Method method) {
    switch (method) {
    case Method::GetVersion:
        return "ID_GET_VERSION_METHOD";
    case Method::IsDeviceAvailable:
        return "ID_IS_DEVICE_AVAILABLE_METHOD";
    case Method::DownloadGeocache:
        return "ID_DOWNLOAD_GEOCACHE_METHOD";
    }
    return "";
}

struct ProgressTarget {
    HostSession* session;
    int64_t id;
};

void reportProgress(void* context, std::size_t done, std::size_t total) {
    const auto* target = static_cast<const ProgressTarget*>(context);
    char json[160];
    const int n = std::snprintf(json, sizeof json,
                                "{\"id\":%" PRId64 ",\"progress\":{\"images_done\":%zu,"
                                "\"images_total\":%zu}}",
                                target->id, done, total);
    if (n > 0)
        target->session->send(json, static_cast<std::size_t>(n));
}

} // namespace

HostSession::HostSession(int out) : out_(out) {
    resetLog();
    logTextLn("hostConnect");
}

HostSession::~HostSession() {
    if (transfer_.joinable()) {
        text_.breakOff();
        transfer_.join();
    }
}

void HostSession::send(const char* json, std::size_t length) {
    // A page that went away does not stop a transfer: the unit still gets its geocache.
    std::lock_guard hold(sending_);
    writeMessage(out_, json, length);
}

void HostSession::handle(const MessageBuffer& message) {
    Request request;
    const RequestError error = reader_.read(message, request);
    if (error.message) {
        refuse(error.message, error.hasId, request.id);
        return;
    }
    const bool piece = request.method == Method::DownloadGeocache && request.hasText;
    if (collecting_ && (request.id != collectingId_ || !piece)) {
        // Pieces of two calls mixed: neither can be trusted to be whole.
        const int64_t earlier = collectingId_;
        finishArriving(false);
        refuse("the text of another call is still coming", true, earlier);
        refuse("the text of another call was still coming", true, request.id);
        return;
    }
    if (!piece) {
        call(request);
        return;
    }
    if (!collecting_) {
        if (!request.more) {
            call(request);
            return;
        }
        startDownload(request);
        return;
    }
    if (!text_.append(request.text)) {
        finishArriving(false);
        refuse("the text is too large", true, request.id);
        return;
    }
    if (!request.more) {
        const TransferOutcome outcome = finishArriving(true);
        answer(request.id, outcome.answer == 0 ? "0" : "1");
    }
}

void HostSession::call(const Request& request) {
    logTextLn("hostInvoke");
    logTextLn(methodLine(request.method));
    switch (request.method) {
    case Method::GetVersion:
        // The plug-in stores no answer for a call with arguments.
        if (request.argCount != 0) {
            answer(request.id, "null");
            return;
        }
        logText("getVersion - ");
        logNumber(kPluginVersion, true);
        answer(request.id, "258");
        return;
    case Method::IsDeviceAvailable:
        answer(request.id, detectUnit() ? "0" : "1");
        return;
    case Method::DownloadGeocache:
        downloadGeocache(request);
        return;
    }
}

// The first of several pieces: the call is made now, and its transfer goes on beside the
// reading of the other pieces.
void HostSession::startDownload(const Request& request) {
    collecting_ = true;
    collectingId_ = request.id;
    if (!text_.append(request.text)) {
        finishArriving(false);
        refuse("the text is too large", true, request.id);
        return;
    }
    logTextLn("hostInvoke");
    logTextLn(methodLine(request.method));
    logTextLn("downloadGeocache");
    if (!text_.streams())
        return; // the whole text is gathered first, and transferred at its last piece
    const int64_t id = request.id;
    transfer_ = std::thread([this, id] {
        ProgressTarget target{this, id};
        const TransferProgress progress{reportProgress, &target};
        outcome_ = downloadGeocacheFrom(text_, &progress);
    });
}

TransferOutcome HostSession::finishArriving(bool whole) {
    collecting_ = false;
    if (whole)
        text_.finish();
    else
        text_.breakOff();
    TransferOutcome outcome{1, false};
    if (transfer_.joinable()) {
        transfer_.join();
        outcome = outcome_;
    } else if (whole) {
        ProgressTarget target{this, collectingId_};
        const TransferProgress progress{reportProgress, &target};
        outcome = downloadGeocacheFrom(text_, &progress);
    }
    text_.clear();
    return outcome;
}

void HostSession::downloadGeocache(const Request& request) {
    logTextLn("downloadGeocache");
    const char* text = request.text.data();
    std::size_t length = request.text.size();
    if (!request.hasText) {
        if (!request.hasArgs || request.argCount != 1 || !request.firstArgIsString) {
            refuseArguments();
            answer(request.id, "1");
            return;
        }
        text = request.firstArg.data();
        length = request.firstArg.size();
    }
    ProgressTarget target{this, request.id};
    const TransferProgress progress{reportProgress, &target};
    const TransferOutcome outcome = downloadGeocacheText(text, length, &progress);
    answer(request.id, outcome.answer == 0 ? "0" : "1");
}

void HostSession::end(ReadResult how) {
    if (collecting_)
        finishArriving(false);
    if (how == ReadResult::TooLong)
        refuse("a message longer than 8 MiB: the stream cannot be followed", false, 0);
    if (how == ReadResult::End)
        logTextLn("hostDisconnect");
}

void HostSession::answer(int64_t id, const char* result) {
    char json[96];
    const int n =
        std::snprintf(json, sizeof json, "{\"id\":%" PRId64 ",\"result\":%s}", id, result);
    if (n > 0)
        send(json, static_cast<std::size_t>(n));
}

void HostSession::refuse(const char* why, bool hasId, int64_t id) {
    char json[256];
    const int n =
        hasId ? std::snprintf(json, sizeof json, "{\"id\":%" PRId64 ",\"error\":\"%s\"}", id, why)
              : std::snprintf(json, sizeof json, "{\"error\":\"%s\"}", why);
    if (n > 0)
        send(json, static_cast<std::size_t>(n));
}

#include "messaging/host_session.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/device_detection.h"
#include "diag/log.h"
#include "platform/product.h"
#include "transfer/download_geocache.h"

namespace {

// A text may be as long as a script string that the plug-in takes: 32-bit.
constexpr std::size_t kMaxTextBytes = UINT32_MAX;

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
    int out;
    int64_t id;
};

void reportProgress(void* context, std::size_t done, std::size_t total) {
    const auto* target = static_cast<const ProgressTarget*>(context);
    char json[160];
    const int n = std::snprintf(json, sizeof json,
                                "{\"id\":%" PRId64 ",\"progress\":{\"images_done\":%zu,"
                                "\"images_total\":%zu}}",
                                target->id, done, total);
    // A page that went away does not stop the transfer: the unit still gets its geocache.
    if (n > 0)
        writeMessage(target->out, json, static_cast<std::size_t>(n));
}

} // namespace

HostSession::HostSession(int out) : out_(out) {
    resetLog();
    logTextLn("hostConnect");
}

HostSession::~HostSession() {
    std::free(text_);
}

void HostSession::handle(const MessageBuffer& message) {
    Request request;
    const RequestError error = reader_.read(message, request);
    if (error.message) {
        refuse(error.message, error.hasId, request.id);
        return;
    }
    if (collecting_ && (request.id != collectingId_ || request.method != Method::DownloadGeocache ||
                        !request.hasText)) {
        // Pieces of two calls mixed: neither can be trusted to be whole.
        refuse("the text of another call is still coming", true, collectingId_);
        dropText();
        refuse("the text of another call was still coming", true, request.id);
        return;
    }
    if (request.method == Method::DownloadGeocache && request.hasText) {
        if (!appendText(request.text)) {
            dropText();
            refuse("the text is too large", true, request.id);
            return;
        }
        if (request.more) {
            collecting_ = true;
            collectingId_ = request.id;
            return;
        }
        collecting_ = false;
    }
    call(request);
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

void HostSession::downloadGeocache(const Request& request) {
    logTextLn("downloadGeocache");
    const char* text = text_;
    std::size_t length = textLength_;
    if (!request.hasText) {
        if (!request.hasArgs || request.argCount != 1 || !request.firstArgIsString) {
            refuseArguments();
            answer(request.id, "1");
            return;
        }
        text = request.firstArg.data();
        length = request.firstArg.size();
    }
    ProgressTarget target{out_, request.id};
    const TransferProgress progress{reportProgress, &target};
    const TransferOutcome outcome = downloadGeocacheText(text, length, &progress);
    dropText();
    answer(request.id, outcome.answer == 0 ? "0" : "1");
}

void HostSession::end(ReadResult how) {
    dropText();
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
        writeMessage(out_, json, static_cast<std::size_t>(n));
}

void HostSession::refuse(const char* why, bool hasId, int64_t id) {
    char json[256];
    const int n =
        hasId ? std::snprintf(json, sizeof json, "{\"id\":%" PRId64 ",\"error\":\"%s\"}", id, why)
              : std::snprintf(json, sizeof json, "{\"error\":\"%s\"}", why);
    if (n > 0)
        writeMessage(out_, json, static_cast<std::size_t>(n));
}

bool HostSession::appendText(std::string_view piece) {
    if (piece.size() > kMaxTextBytes - textLength_)
        return false;
    if (textLength_ + piece.size() > textCapacity_) {
        std::size_t capacity = textCapacity_ ? textCapacity_ : 1u << 20;
        while (capacity < textLength_ + piece.size())
            capacity *= 2;
        char* grown = static_cast<char*>(std::realloc(text_, capacity));
        if (!grown)
            return false;
        text_ = grown;
        textCapacity_ = capacity;
    }
    std::memcpy(text_ + textLength_, piece.data(), piece.size());
    textLength_ += piece.size();
    return true;
}

void HostSession::dropText() {
    collecting_ = false;
    textLength_ = 0;
    // A large text's memory goes back at once; the host may live on for the page.
    if (textCapacity_ > (1u << 20)) {
        std::free(text_);
        text_ = nullptr;
        textCapacity_ = 0;
    }
}

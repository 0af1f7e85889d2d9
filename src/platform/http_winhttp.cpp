// The HTTP layer on WinHTTP, Windows' own client: it checks certificates against Windows'
// store, follows the system's proxy settings and is kept up to date with Windows. One
// asynchronous session serves every transfer of the process, and WinHTTP keeps the
// connections to each server in it for the next request. WinHTTP reports on threads of its
// own; those reports are queued, and the receivers are called on the thread that runs the
// batch, as they are on the other systems.
#include "platform/http.h"

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "base/ascii.h"
#include "platform/http_errors_windows.h"

namespace {

// How much one read asks of WinHTTP, and so the largest piece a receiver is handed: large
// pieces make few writes to the unit.
constexpr DWORD kReadSize = 256 * 1024;
// The longest host name the layer fetches from (DNS allows 253 characters).
constexpr std::size_t kMaxHost = 256;

// An address read once: what WinHTTP is asked for, and the text for the log.
struct ParsedUrl {
    bool secure = false;
    INTERNET_PORT port = 0;
    wchar_t host[kMaxHost] = {};
    // The request target (path and query), every byte above 127 percent-encoded.
    std::unique_ptr<wchar_t[]> target;
    // "Authorization: Basic ..." for an address that carries a user, or empty.
    std::unique_ptr<wchar_t[]> authorization;
    // The address as given, and where its password lies in it (none when passwordEnd is 0).
    std::unique_ptr<char[]> text;
    std::size_t passwordBegin = 0;
    std::size_t passwordEnd = 0;
};

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = asciiLower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The bytes of from..to with %XX decoded, appended to out (room for to-from bytes).
std::size_t percentDecoded(const char* from, const char* to, char* out) {
    std::size_t n = 0;
    while (from < to) {
        if (*from == '%' && to - from >= 3 && hexValue(from[1]) >= 0 && hexValue(from[2]) >= 0) {
            out[n++] = static_cast<char>(hexValue(from[1]) * 16 + hexValue(from[2]));
            from += 3;
        } else {
            out[n++] = *from++;
        }
    }
    return n;
}

// The header that sends the address's user and password, as a browser or libcurl does (a
// user without a password has an empty one).
std::unique_ptr<wchar_t[]> basicAuthorization(const char* user, const char* userEnd) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr wchar_t kName[] = L"Authorization: Basic ";
    const auto length = static_cast<std::size_t>(userEnd - user);
    std::unique_ptr<char[]> plain(new (std::nothrow) char[length + 2]);
    if (!plain)
        return nullptr;
    std::size_t n = percentDecoded(user, userEnd, plain.get());
    if (!std::memchr(user, ':', length))
        plain[n++] = ':';
    const std::size_t nameLength = std::size(kName) - 1;
    std::unique_ptr<wchar_t[]> header(new (std::nothrow) wchar_t[nameLength + (n + 2) / 3 * 4 + 1]);
    if (!header)
        return nullptr;
    std::wmemcpy(header.get(), kName, nameLength);
    wchar_t* out = header.get() + nameLength;
    const auto* bytes = reinterpret_cast<const unsigned char*>(plain.get());
    for (std::size_t i = 0; i < n; i += 3) {
        const unsigned a = bytes[i];
        const unsigned b = i + 1 < n ? bytes[i + 1] : 0;
        const unsigned c = i + 2 < n ? bytes[i + 2] : 0;
        *out++ = static_cast<wchar_t>(kDigits[a >> 2]);
        *out++ = static_cast<wchar_t>(kDigits[((a & 3) << 4) | (b >> 4)]);
        *out++ = i + 1 < n ? static_cast<wchar_t>(kDigits[((b & 15) << 2) | (c >> 6)]) : L'=';
        *out++ = i + 2 < n ? static_cast<wchar_t>(kDigits[c & 63]) : L'=';
    }
    *out = L'\0';
    return header;
}

// Reads url; null when it is no http or https URL that can be requested. A URL holds no
// blank and no control character, and its host is a name or an address.
std::unique_ptr<ParsedUrl> parseUrl(const char* url, char* server, std::size_t serverSize) {
    const std::size_t length = std::strlen(url);
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c == 0x7F)
            return nullptr;
    }
    const char* colon = std::strchr(url, ':');
    if (!colon || colon == url || std::strncmp(colon, "://", 3) != 0)
        return nullptr;
    char scheme[6] = {};
    const auto schemeLength = static_cast<std::size_t>(colon - url);
    if (schemeLength >= sizeof scheme)
        return nullptr;
    for (std::size_t i = 0; i < schemeLength; ++i) {
        if (!isAsciiLetter(url[i]))
            return nullptr;
        scheme[i] = asciiLower(url[i]);
    }
    const bool secure = std::strcmp(scheme, "https") == 0;
    if (!secure && std::strcmp(scheme, "http") != 0)
        return nullptr;
    std::unique_ptr<ParsedUrl> parsed(new (std::nothrow) ParsedUrl);
    if (!parsed)
        return nullptr;
    parsed->secure = secure;

    const char* authority = colon + 3;
    const char* authorityEnd = authority + std::strcspn(authority, "/?#");
    const char* hostBegin = authority;
    for (const char* p = authorityEnd; p > authority; --p) {
        if (p[-1] == '@') {
            hostBegin = p;
            break;
        }
    }
    if (hostBegin != authority) {
        const char* userEnd = hostBegin - 1;
        const char* passwordColon =
            static_cast<const char*>(std::memchr(authority, ':', userEnd - authority));
        if (passwordColon) {
            parsed->passwordBegin = static_cast<std::size_t>(passwordColon + 1 - url);
            parsed->passwordEnd = static_cast<std::size_t>(userEnd - url);
        }
        parsed->authorization = basicAuthorization(authority, userEnd);
        if (!parsed->authorization)
            return nullptr;
    }

    // The host: a name, an IPv4 address, or an IPv6 address in brackets; then the port.
    const char* hostEnd = nullptr;
    const char* portBegin = nullptr;
    const char* nameBegin = hostBegin;
    const char* nameEnd = nullptr;
    if (hostBegin < authorityEnd && *hostBegin == '[') {
        const char* close =
            static_cast<const char*>(std::memchr(hostBegin, ']', authorityEnd - hostBegin));
        if (!close)
            return nullptr;
        nameBegin = hostBegin + 1;
        nameEnd = close;
        hostEnd = close + 1;
        for (const char* p = nameBegin; p < nameEnd; ++p) {
            if (hexValue(*p) < 0 && *p != ':' && *p != '.')
                return nullptr;
        }
    } else {
        hostEnd = hostBegin;
        while (hostEnd < authorityEnd && *hostEnd != ':')
            ++hostEnd;
        nameEnd = hostEnd;
        for (const char* p = nameBegin; p < nameEnd; ++p) {
            if (!isAsciiLetter(*p) && !(*p >= '0' && *p <= '9') && *p != '-' && *p != '.' &&
                *p != '_')
                return nullptr;
        }
    }
    const auto hostLength = static_cast<std::size_t>(nameEnd - nameBegin);
    if (hostLength == 0 || hostLength >= kMaxHost)
        return nullptr;
    for (std::size_t i = 0; i < hostLength; ++i)
        parsed->host[i] = static_cast<wchar_t>(asciiLower(nameBegin[i]));
    unsigned long port = secure ? 443 : 80;
    if (hostEnd < authorityEnd) {
        if (*hostEnd != ':')
            return nullptr;
        portBegin = hostEnd + 1;
        if (portBegin < authorityEnd) {
            if (authorityEnd - portBegin > 5)
                return nullptr;
            port = 0;
            for (const char* p = portBegin; p < authorityEnd; ++p) {
                if (*p < '0' || *p > '9')
                    return nullptr;
                port = port * 10 + static_cast<unsigned long>(*p - '0');
            }
            if (port == 0 || port > 65535)
                return nullptr;
        }
    }
    parsed->port = static_cast<INTERNET_PORT>(port);

    // The target goes out as written, up to the fragment, which stays with the client.
    const char* target = authorityEnd;
    const char* targetEnd = target + std::strcspn(target, "#");
    std::size_t targetLength = 1; // the "/" of an empty path
    for (const char* p = target; p < targetEnd; ++p)
        targetLength += static_cast<unsigned char>(*p) > 0x7F ? 3 : 1;
    parsed->target.reset(new (std::nothrow) wchar_t[targetLength + 1]);
    parsed->text.reset(new (std::nothrow) char[length + 1]);
    if (!parsed->target || !parsed->text)
        return nullptr;
    std::memcpy(parsed->text.get(), url, length + 1);
    wchar_t* out = parsed->target.get();
    if (target == targetEnd || *target != '/')
        *out++ = L'/';
    for (const char* p = target; p < targetEnd; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c > 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            *out++ = L'%';
            *out++ = static_cast<wchar_t>(kHex[c >> 4]);
            *out++ = static_cast<wchar_t>(kHex[c & 15]);
        } else {
            *out++ = static_cast<wchar_t>(c);
        }
    }
    *out = L'\0';

    char host[kMaxHost];
    for (std::size_t i = 0; i <= hostLength; ++i)
        host[i] = static_cast<char>(parsed->host[i]);
    const int n = std::snprintf(server, serverSize, "%s://%s:%lu", scheme, host, port);
    if (n <= 0 || static_cast<std::size_t>(n) >= serverSize)
        return nullptr;
    return parsed;
}

// What WinHTTP reported for a transfer, waiting to be taken up on the batch's thread.
enum class Report { None, Sent, Headers, Read, Failed };

// One transfer, from its request to the moment WinHTTP lets go of its handle. WinHTTP may
// report on it after the batch is done with it, so it lives on the heap until then.
struct Transfer {
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    const HttpAddress* address = nullptr;
    HttpReceiver* receiver = nullptr;
    std::unique_ptr<char[]> buffer;
    uint64_t received = 0;
    // The announced length of the body, when there is one.
    bool lengthKnown = false;
    uint64_t length = 0;
    // Bytes since the start of the stall window, and when it started.
    uint64_t windowBytes = 0;
    SteadyTime windowStart;
    bool ended = false;
    // An operation was started and has not reported yet: WinHTTP may still write to buffer.
    bool pending = false;
    // Written by WinHTTP's threads under the queue's lock.
    Report report = Report::None;
    DWORD readBytes = 0;
    DWORD error = 0;
    DWORD secureFlags = 0;
    bool queued = false;
    bool closed = false;
    Transfer* next = nullptr;
    // The list that the batch's thread took, which WinHTTP's threads never touch.
    Transfer* nextTaken = nullptr;
};

// The reports of WinHTTP's threads, in the order they came.
class ReportQueue {
  public:
    // Called on WinHTTP's threads.
    void post(Transfer* t, Report report, DWORD bytes, DWORD error) {
        {
            std::lock_guard hold(lock_);
            if (report != Report::None) {
                t->report = report;
                t->readBytes = bytes;
                t->error = error;
            }
            enqueue(t);
        }
        posted_.notify_one();
    }
    void secureFailure(Transfer* t, DWORD flags) {
        std::lock_guard hold(lock_);
        t->secureFlags |= flags;
    }
    void closing(Transfer* t) {
        {
            std::lock_guard hold(lock_);
            t->closed = true;
            enqueue(t);
        }
        posted_.notify_one();
    }
    // The transfers with news, waiting up to wait for the first.
    Transfer* take(std::chrono::milliseconds wait) {
        std::unique_lock hold(lock_);
        posted_.wait_for(hold, wait, [&] { return head_ != nullptr; });
        Transfer* taken = head_;
        head_ = tail_ = nullptr;
        for (Transfer* t = taken; t; t = t->next) {
            t->queued = false;
            t->nextTaken = t->next;
        }
        return taken;
    }
    // What a taken transfer reported, read once.
    void read(Transfer* t, Report& report, DWORD& bytes, DWORD& error, DWORD& flags, bool& closed) {
        std::lock_guard hold(lock_);
        report = std::exchange(t->report, Report::None);
        bytes = t->readBytes;
        error = t->error;
        flags = t->secureFlags;
        // A transfer whose handle closed after it was taken is in the queue again; it goes
        // when it is taken from there, so that no list still holds it.
        closed = t->closed && !t->queued;
    }

  private:
    void enqueue(Transfer* t) {
        if (t->queued)
            return;
        t->queued = true;
        t->next = nullptr;
        if (tail_)
            tail_->next = t;
        else
            head_ = t;
        tail_ = t;
    }

    std::mutex lock_;
    std::condition_variable posted_;
    Transfer* head_ = nullptr;
    Transfer* tail_ = nullptr;
};

// Never destroyed: WinHTTP may report on a transfer of a batch long done, at any time.
ReportQueue* reports() {
    static ReportQueue* const queue = new ReportQueue;
    return queue;
}

void CALLBACK onWinHttp(HINTERNET, DWORD_PTR context, DWORD status, void* information,
                        DWORD length) {
    auto* t = reinterpret_cast<Transfer*>(context);
    if (!t)
        return; // the session's or a connection's own handle
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        reports()->post(t, Report::Sent, 0, 0);
        break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        reports()->post(t, Report::Headers, 0, 0);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        reports()->post(t, Report::Read, length, 0);
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        reports()->post(t, Report::Failed, 0,
                        static_cast<const WINHTTP_ASYNC_RESULT*>(information)->dwError);
        break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (information && length >= sizeof(DWORD))
            reports()->secureFailure(t, *static_cast<const DWORD*>(information));
        break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        reports()->closing(t);
        break;
    default:
        break;
    }
}

// The process's WinHTTP session, opened at the first transfer and kept: its connections are
// the ones reused.
HINTERNET session() {
    static const HINTERNET opened = [] {
        // The system's proxy settings where Windows has them (8.1 and later), the configured
        // default proxy before.
        HINTERNET s =
            WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (!s)
            s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (!s)
            return HINTERNET{nullptr};
        DWORD perServer = kMaxTransfersPerServer;
        WinHttpSetOption(s, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &perServer, sizeof perServer);
        WinHttpSetOption(s, WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, &perServer, sizeof perServer);
        // TLS 1.2 and 1.3 where the system has them; older systems keep their own choice.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        if (!WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
        }
        // HTTP/2 where the system offers it (Windows 10 and later).
        DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
        WinHttpSetOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
        const DWORD notify = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                             WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
        if (WinHttpSetStatusCallback(s, onWinHttp, notify, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            WinHttpCloseHandle(s);
            return HINTERNET{nullptr};
        }
        return s;
    }();
    return opened;
}

bool isSuccess(DWORD status) {
    return status >= 200 && status <= 299;
}

HttpOutcome failed(int32_t type, int32_t code) {
    return {false, false, {type, code}};
}

HttpOutcome failedTransfer(DWORD error, DWORD secureFlags) {
    return failed(kHttpErrorTransfer, transferErrorFor(error, secureFlags));
}

// The transfers of one runHttpBatch call.
class Batch final : public HttpServerRoom {
  public:
    Batch(HttpJobs& jobs, const HttpBatchLimits& limits)
        : jobs_(jobs), timeouts_(limits.transferLimits()) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void admit() {
        admitHttpJobs(jobs_, *this, active_,
                      [this](const HttpAddress* address, HttpReceiver* receiver) {
                          begin(address, receiver);
                      });
    }
    bool hasRoom(const HttpAddress& address) const override {
        int on = 0;
        for (const Transfer* t : slots_)
            on += t && t->address->sameServer(address);
        return on < kMaxTransfersPerServer;
    }
    int active() const { return active_; }
    // When the batch started, or last received a body byte.
    SteadyTime lastByte() const { return lastByte_; }

    // Takes up what WinHTTP reported, waiting up to wait for it.
    void process(std::chrono::milliseconds wait) {
        Transfer* next = nullptr;
        for (Transfer* t = reports()->take(wait); t; t = next) {
            next = t->nextTaken;
            Report report;
            DWORD bytes = 0;
            DWORD error = 0;
            DWORD flags = 0;
            bool closed = false;
            reports()->read(t, report, bytes, error, flags, closed);
            if (closed) {
                delete t;
                continue;
            }
            if (report != Report::None)
                t->pending = false;
            if (!t->ended)
                advance(*t, report, bytes, error, flags);
            else if (!t->pending)
                t->buffer.reset(); // the last operation has reported: nothing writes to it
        }
    }

    // Ends the transfers that moved fewer bytes than the stall limit asks for.
    void giveUpStalled(SteadyTime now) {
        const HttpTransferLimits& timeouts = timeouts_;
        const auto window = std::chrono::milliseconds(timeouts.stallMs);
        const auto least =
            static_cast<uint64_t>(timeouts.minimumBytesPerSecond) * (timeouts.stallMs / 1000);
        for (Transfer* t : slots_) {
            if (!t || now - t->windowStart < window)
                continue;
            if (t->windowBytes < std::max<uint64_t>(least, 1)) {
                finish(*t, failed(kHttpErrorTransfer, kHttpTimedOut));
                continue;
            }
            t->windowBytes = 0;
            t->windowStart = now;
        }
    }

    void abandon(HttpError error) {
        for (Transfer* t : slots_) {
            if (t)
                finish(*t, {false, false, error});
        }
    }

  private:
    void begin(const HttpAddress* address, HttpReceiver* receiver) {
        auto* url = static_cast<const ParsedUrl*>(address->handle());
        HINTERNET s = session();
        Transfer** slot = std::find(std::begin(slots_), std::end(slots_), nullptr);
        Transfer* t = s ? new (std::nothrow) Transfer : nullptr;
        if (t)
            t->buffer.reset(new (std::nothrow) char[kReadSize]);
        if (!t || !t->buffer) {
            delete t;
            // The session is opened once: a later batch has no error of its own to tell.
            receiver->ended(failed(kHttpErrorTransfer, s ? transferErrorFor(ERROR_OUTOFMEMORY, 0)
                                                         : kTransferFailedInit));
            return;
        }
        t->address = address;
        t->receiver = receiver;
        t->windowStart = steadyNow();
        *slot = t;
        ++active_;
        const wchar_t* accept[] = {L"*/*", nullptr};
        t->connection = WinHttpConnect(s, url->host, url->port, 0);
        HINTERNET request = nullptr;
        if (t->connection)
            request = WinHttpOpenRequest(
                t->connection, L"GET", url->target.get(), nullptr, WINHTTP_NO_REFERER, accept,
                WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                    (url->secure ? WINHTTP_FLAG_SECURE : 0));
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(t);
        if (!request ||
            !WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
            const DWORD error = GetLastError();
            if (request)
                WinHttpCloseHandle(request);
            finish(*t, failedTransfer(error, 0));
            return;
        }
        // From here on WinHTTP reports on the transfer, until its handle closes.
        t->request = request;
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        const HttpTransferLimits& timeouts = timeouts_;
        const int connectMs = static_cast<int>(timeouts.connectMs);
        // WinHTTP's own bounds on a send or a read are the stall limit's; the limit itself,
        // an average over a window, is kept by the batch.
        const int stallMs = static_cast<int>(std::max(timeouts.stallMs, 1000L));
        const bool configured =
            WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) &&
            WinHttpSetTimeouts(request, connectMs, connectMs, stallMs, stallMs);
        const wchar_t* headers =
            url->authorization ? url->authorization.get() : WINHTTP_NO_ADDITIONAL_HEADERS;
        t->pending = configured;
        if (!configured ||
            !WinHttpSendRequest(request, headers, headers ? static_cast<DWORD>(-1L) : 0,
                                WINHTTP_NO_REQUEST_DATA, 0, 0, context)) {
            t->pending = false;
            finish(*t, failedTransfer(GetLastError(), 0));
        }
    }

    void advance(Transfer& t, Report report, DWORD bytes, DWORD error, DWORD flags) {
        switch (report) {
        case Report::None:
            return;
        case Report::Failed:
            finish(t, failedTransfer(error, flags));
            return;
        case Report::Sent:
            t.pending = true;
            if (!WinHttpReceiveResponse(t.request, nullptr)) {
                t.pending = false;
                finish(t, failedTransfer(GetLastError(), flags));
            }
            return;
        case Report::Headers: {
            DWORD status = 0;
            DWORD size = sizeof status;
            if (!WinHttpQueryHeaders(
                    t.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                    WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
                finish(t, failedTransfer(ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0));
                return;
            }
            if (!isSuccess(status)) {
                finish(t, failed(kHttpErrorStatus, static_cast<int32_t>(status)));
                return;
            }
            // The length is kept to tell a body cut short from a whole one: WinHTTP ends both
            // with a read of nothing.
            wchar_t length[32] = {};
            size = sizeof length;
            if (WinHttpQueryHeaders(t.request, WINHTTP_QUERY_CONTENT_LENGTH,
                                    WINHTTP_HEADER_NAME_BY_INDEX, length, &size,
                                    WINHTTP_NO_HEADER_INDEX)) {
                wchar_t* end = nullptr;
                t.length = std::wcstoull(length, &end, 10);
                t.lengthKnown = end != length && *end == L'\0';
            }
            read(t);
            return;
        }
        case Report::Read:
            if (bytes == 0) {
                if (t.lengthKnown && t.received < t.length)
                    finish(t, failed(kHttpErrorTransfer, kTransferPartialFile));
                else
                    finish(t, {true, false, {kHttpErrorNone, 0}});
                return;
            }
            t.received += bytes;
            t.windowBytes += bytes;
            lastByte_ = steadyNow();
            if (!t.receiver->body(t.buffer.get(), bytes)) {
                finish(t, {false, true, {kHttpErrorNone, 0}});
                return;
            }
            read(t);
            return;
        }
    }

    void read(Transfer& t) {
        t.pending = true;
        if (!WinHttpReadData(t.request, t.buffer.get(), kReadSize, nullptr)) {
            t.pending = false;
            finish(t, failedTransfer(GetLastError(), 0));
        }
    }

    // Frees the transfer's slot, closes its handles (WinHTTP reports the closing later, and
    // closes a connection whose answer was not read to its end) and tells its receiver. The
    // transfer itself goes when WinHTTP has let go of it; its buffer as soon as no operation
    // can write to it.
    void finish(Transfer& t, const HttpOutcome& outcome) {
        Transfer** slot = std::find(std::begin(slots_), std::end(slots_), &t);
        if (slot != std::end(slots_))
            *slot = nullptr;
        --active_;
        t.ended = true;
        HttpReceiver* receiver = t.receiver;
        const bool reported = t.request != nullptr;
        if (t.request)
            WinHttpCloseHandle(t.request);
        if (t.connection)
            WinHttpCloseHandle(t.connection);
        if (!reported)
            delete &t;
        else if (!t.pending)
            t.buffer.reset();
        receiver->ended(outcome);
    }

    HttpJobs& jobs_;
    HttpTransferLimits timeouts_;
    Transfer* slots_[kMaxTransfers] = {};
    int active_ = 0;
    SteadyTime lastByte_ = steadyNow();
};

} // namespace

HttpAddress::HttpAddress(const char* url) {
    char key[kServerKeySize];
    std::unique_ptr<ParsedUrl> parsed = parseUrl(url, key, sizeof key);
    if (parsed && keepServer(key))
        url_ = parsed.release();
}

void HttpAddress::release(void* url) {
    delete static_cast<ParsedUrl*>(url);
}

bool HttpAddress::maskedForm(char* out, std::size_t size) const {
    const auto* url = static_cast<const ParsedUrl*>(url_);
    if (!url || url->passwordEnd == 0)
        return false;
    // The address as given, its password replaced.
    const char* text = url->text.get();
    std::snprintf(out, size, "%.*s***%s", static_cast<int>(url->passwordBegin), text,
                  text + url->passwordEnd);
    return true;
}

void runHttpBatch(HttpJobs& jobs, const HttpBatchLimits& limits) {
    // The stall limit of each transfer is looked at between waits no longer than this.
    constexpr long kCheckMs = 100;
    Batch batch(jobs, limits);
    if (limits.allowsStarts())
        batch.admit();
    while (batch.active() > 0) {
        const HttpBatchCheck check = limits.check(batch.lastByte());
        if (check.ends) {
            batch.abandon(check.error);
            break;
        }
        batch.giveUpStalled(steadyNow());
        batch.process(std::chrono::milliseconds(std::min(check.waitMs, kCheckMs)));
        if (limits.allowsStarts())
            batch.admit();
    }
}

// The HTTP layer on libcurl. One multi handle serves every transfer of the process, so that
// its connection cache keeps the connections to each server for the next request, and a
// small pool of easy handles is reused from one transfer to the next. Body data goes from
// libcurl's buffer to the receiver: as it comes while a body is small, gathered into large
// pieces once it is large.
#include "platform/http.h"

#include "platform/clock.h"
#include "platform/curl_library.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace {

// libcurl's functions, once curlLibrary() has loaded them.
const CurlLibrary& curl() {
    return *curlLibrary();
}

// How much libcurl receives from the socket at once, and the largest piece a receiver is
// handed: large pieces make few writes to the unit. libcurl passes the body on in pieces of
// at most CURL_MAX_WRITE_SIZE (16 KiB) whatever its buffer, so a body that grows past
// kReceiveBufferSize is gathered into pieces of that size; small bodies, which most
// transfers carry, take no memory for it.
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr std::size_t kGatherSize = kReceiveBufferSize;

// The process's transfer handles, made at the first transfer and cleaned up at unload. Used
// by one transfer at a time, whichever thread runs it: the plug-in's calls hold the browser's
// thread, and the host starts a transfer only once the one before it has ended.
class CurlSession {
  public:
    static CurlSession* get() {
        if (!curlLibrary())
            return nullptr;
        static CurlSession session;
        return session.multi_ ? &session : nullptr;
    }
    CURLM* multi() const { return multi_; }
    // An easy handle in its initial state, or null without memory.
    CURL* takeEasy() { return pooled_ > 0 ? pool_[--pooled_] : curl().easy_init(); }
    // Takes back a handle that is in no multi handle; it forgets the transfer it made.
    void giveBack(CURL* easy) {
        curl().easy_reset(easy);
        if (pooled_ < kMaxTransfers)
            pool_[pooled_++] = easy;
        else
            curl().easy_cleanup(easy);
    }

  private:
    CurlSession() {
        CURLM* multi = curl().multi_init();
        if (!multi)
            return;
        // The cache holds a connection for every transfer that may be under way, so that no
        // server in play loses its connection to another.
        const bool configured =
            curl().multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                                static_cast<long>(kMaxTransfersPerServer)) == CURLM_OK &&
            curl().multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                                static_cast<long>(kMaxTransfers)) == CURLM_OK &&
            curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxTransfers)) ==
                CURLM_OK &&
            curl().multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK;
        if (!configured) {
            curl().multi_cleanup(multi);
            return;
        }
        multi_ = multi;
    }
    ~CurlSession() {
        for (int i = 0; i < pooled_; ++i)
            curl().easy_cleanup(pool_[i]);
        if (multi_)
            curl().multi_cleanup(multi_);
    }

    CURLM* multi_ = nullptr;
    CURL* pool_[kMaxTransfers] = {};
    int pooled_ = 0;
};

// One transfer under way.
struct Transfer {
    CURL* easy = nullptr;
    const HttpAddress* address = nullptr;
    HttpReceiver* receiver = nullptr;
    // When any transfer of the batch last received body bytes.
    SteadyTime* lastByte = nullptr;
    bool statusChecked = false;
    bool refusedByReceiver = false;
    uint64_t bodyBytes = 0;
    // Body bytes not yet handed to the receiver, once the body has outgrown kGatherSize.
    std::unique_ptr<char[]> gathered;
    std::size_t gatheredBytes = 0;
    // Why the body callback stopped the transfer, when it did for a reason of its own.
    HttpError stop{kHttpErrorNone, 0};
};

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

// Hands body bytes to the transfer's receiver; false when it refused them.
bool handOver(Transfer& t, const char* data, std::size_t length) {
    if (length > 0 && !t.receiver->body(data, length)) {
        t.refusedByReceiver = true;
        return false;
    }
    return true;
}

// Hands the gathered bytes to the receiver; false when it refused them.
bool handOverGathered(Transfer& t) {
    const std::size_t n = std::exchange(t.gatheredBytes, 0);
    return n == 0 || handOver(t, t.gathered.get(), n);
}

// Passes body bytes on: at once while the body is small (or no memory is to be had for
// gathering), in pieces of kGatherSize once it is large. False when the receiver refused.
bool deliver(Transfer& t, const char* data, std::size_t length) {
    t.bodyBytes += length;
    if (!t.gathered && t.bodyBytes > kGatherSize)
        t.gathered.reset(new (std::nothrow) char[kGatherSize]);
    if (!t.gathered)
        return handOver(t, data, length);
    if (t.gatheredBytes + length > kGatherSize && !handOverGathered(t))
        return false;
    if (length >= kGatherSize)
        return handOver(t, data, length);
    std::memcpy(t.gathered.get() + t.gatheredBytes, data, length);
    t.gatheredBytes += length;
    return t.gatheredBytes < kGatherSize || handOverGathered(t);
}

size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t length = size * count;
    if (!transfer->statusChecked) {
        transfer->statusChecked = true;
        long status = 0;
        const CURLcode known = curl().easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        if (known != CURLE_OK) {
            transfer->stop = {kHttpErrorTransfer, static_cast<int32_t>(known)};
            return 0;
        }
        if (!isSuccess(status)) {
            // A short count aborts the transfer before any byte is delivered.
            transfer->stop = {kHttpErrorStatus, static_cast<int32_t>(status)};
            return 0;
        }
    }
    if (length > 0)
        *transfer->lastByte = steadyNow();
    return deliver(*transfer, data, length) ? length : 0;
}

// Sets every option of one GET; false when libcurl refuses one.
bool configure(Transfer& t, const HttpTransferLimits& timeouts) {
    CURL* easy = t.easy;
    return curl().easy_setopt(easy, CURLOPT_CURLU, t.address->handle()) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS) == CURLE_OK &&
           // Over TLS the server may offer HTTP/2: wait for the first connection to know, rather
           // than open another one at once. Plain HTTP is HTTP/1.1, which cannot multiplex.
           curl().easy_setopt(easy, CURLOPT_PIPEWAIT, t.address->secure() ? 1L : 0L) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connectMs) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, timeouts.minimumBytesPerSecond) ==
               CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                              std::max(1L, timeouts.stallMs / 1000)) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
           curl().easy_setopt(easy, CURLOPT_PRIVATE, &t) == CURLE_OK;
}

// The transfers of one runHttpBatch call. A transfer keeps its slot from start to end, since
// libcurl holds its address.
class Batch final : public HttpServerRoom {
  public:
    Batch(CurlSession* session, HttpJobs& jobs, const HttpBatchLimits& limits)
        : session_(session), jobs_(jobs), timeouts_(limits.transferLimits()) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Starts GETs while the bounds allow and jobs has some for servers with room.
    void admit() {
        admitHttpJobs(jobs_, *this, active_,
                      [this](const HttpAddress* address, HttpReceiver* receiver) {
                          begin(address, receiver);
                      });
    }
    bool hasRoom(const HttpAddress& address) const override {
        return onServer(address) < kMaxTransfersPerServer;
    }
    int active() const { return active_; }
    // When the batch started, or last received a body byte.
    SteadyTime lastByte() const { return lastByte_; }

    // Ends the transfers that libcurl reports done.
    void collect() {
        int queued = 0;
        while (CURLMsg* message = curl().multi_info_read(session_->multi(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            for (Transfer& t : slots_) {
                if (t.easy == message->easy_handle)
                    finish(t, resultOf(t, message->data.result));
            }
        }
    }

    // Ends every transfer still under way with error.
    void abandon(HttpError error) {
        for (Transfer& t : slots_) {
            if (t.easy)
                finish(t, {false, false, error});
        }
    }

  private:
    int onServer(const HttpAddress& address) const {
        return static_cast<int>(
            std::count_if(std::begin(slots_), std::end(slots_), [&](const Transfer& t) {
                return t.easy && t.address->sameServer(address);
            }));
    }

    void begin(const HttpAddress* address, HttpReceiver* receiver) {
        Transfer* t = std::find_if(std::begin(slots_), std::end(slots_),
                                   [](const Transfer& slot) { return !slot.easy; });
        if (!session_) {
            receiver->ended({false, false, {kHttpErrorTransfer, CURLE_FAILED_INIT}});
            return;
        }
        CURL* easy = session_->takeEasy();
        if (!easy) {
            receiver->ended({false, false, {kHttpErrorTransfer, CURLE_OUT_OF_MEMORY}});
            return;
        }
        *t = Transfer{};
        t->easy = easy;
        t->address = address;
        t->receiver = receiver;
        t->lastByte = &lastByte_;
        if (!configure(*t, timeouts_) ||
            curl().multi_add_handle(session_->multi(), easy) != CURLM_OK) {
            *t = Transfer{};
            session_->giveBack(easy);
            receiver->ended({false, false, {kHttpErrorTransfer, CURLE_FAILED_INIT}});
            return;
        }
        ++active_;
    }

    static HttpOutcome resultOf(const Transfer& t, CURLcode code) {
        if (t.refusedByReceiver)
            return {false, true, {kHttpErrorNone, 0}};
        if (t.stop.type != kHttpErrorNone)
            return {false, false, t.stop};
        if (code != CURLE_OK)
            return {false, false, {kHttpErrorTransfer, static_cast<int32_t>(code)}};
        // An answer without a body never reached the body callback: its status is read here.
        long status = 0;
        const CURLcode known = curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (known != CURLE_OK)
            return {false, false, {kHttpErrorTransfer, static_cast<int32_t>(known)}};
        if (!isSuccess(status))
            return {false, false, {kHttpErrorStatus, static_cast<int32_t>(status)}};
        return {true, false, {kHttpErrorNone, 0}};
    }

    // Takes the transfer off the multi handle (which closes its connection when it has not
    // completed), frees its slot and tells its receiver, once it has every byte that arrived.
    void finish(Transfer& t, HttpOutcome outcome) {
        if (!handOverGathered(t) && outcome.complete)
            outcome = {false, true, {kHttpErrorNone, 0}};
        CURL* easy = t.easy;
        HttpReceiver* receiver = t.receiver;
        if (curl().multi_remove_handle(session_->multi(), easy) == CURLM_OK)
            session_->giveBack(easy);
        else
            curl().easy_cleanup(easy);
        t = Transfer{};
        --active_;
        receiver->ended(outcome);
    }

    CurlSession* session_;
    HttpJobs& jobs_;
    HttpTransferLimits timeouts_;
    Transfer slots_[kMaxTransfers];
    int active_ = 0;
    SteadyTime lastByte_ = steadyNow();
};

} // namespace

HttpAddress::HttpAddress(const char* url) {
    // Without libcurl no address is fetched, so none is accepted.
    CURLU* parsed = curlLibrary() ? curl().url() : nullptr;
    if (!parsed)
        return;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // The path is sent as written, dot segments included.
    if (curl().url_set(parsed, CURLUPART_URL, url, CURLU_PATH_AS_IS) == CURLUE_OK &&
        curl().url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0) &&
        curl().url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl().url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        char key[kServerKeySize];
        const int n = std::snprintf(key, sizeof key, "%s://%s:%s", scheme, host, port);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof key && keepServer(key)) {
            url_ = parsed;
            parsed = nullptr;
        }
    }
    curl().free(scheme);
    curl().free(host);
    curl().free(port);
    curl().url_cleanup(parsed);
}

void HttpAddress::release(void* url) {
    curl().url_cleanup(static_cast<CURLU*>(url));
}

bool HttpAddress::maskedForm(char* out, std::size_t size) const {
    auto* url = static_cast<CURLU*>(url_);
    char* password = nullptr;
    if (!url || curl().url_get(url, CURLUPART_PASSWORD, &password, 0) != CURLUE_OK)
        return false;
    curl().free(password);
    // The form shown is libcurl's own writing of the address it fetches, password replaced.
    bool masked = false;
    CURLU* copy = curl().url_dup(url);
    char* shown = nullptr;
    if (copy && curl().url_set(copy, CURLUPART_PASSWORD, "***", 0) == CURLUE_OK &&
        curl().url_get(copy, CURLUPART_URL, &shown, 0) == CURLUE_OK) {
        std::snprintf(out, size, "%s", shown);
        masked = true;
    } else if (size > 0) {
        // Nothing of the address is shown rather than its password.
        std::snprintf(out, size, "***");
        masked = true;
    }
    curl().free(shown);
    curl().url_cleanup(copy);
    return masked;
}

void runHttpBatch(HttpJobs& jobs, const HttpBatchLimits& limits) {
    CurlSession* session = CurlSession::get();
    Batch batch(session, jobs, limits);
    if (limits.allowsStarts())
        batch.admit();
    while (batch.active() > 0) {
        const HttpBatchCheck check = limits.check(batch.lastByte());
        if (check.ends) {
            batch.abandon(check.error);
            break;
        }
        int running = 0;
        if (curl().multi_perform(session->multi(), &running) != CURLM_OK) {
            batch.abandon({kHttpErrorTransfer, CURLE_RECV_ERROR});
            break;
        }
        batch.collect();
        if (limits.allowsStarts())
            batch.admit();
        if (batch.active() == 0)
            break;
        // A poll that fails would otherwise make the loop spin until the time-outs.
        if (curl().multi_poll(session->multi(), nullptr, 0, static_cast<int>(check.waitMs),
                              nullptr) != CURLM_OK) {
            batch.abandon({kHttpErrorTransfer, CURLE_RECV_ERROR});
            break;
        }
    }
}

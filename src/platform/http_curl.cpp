// The HTTP layer on libcurl. One easy handle in one multi handle serves every stream of the
// process, so that the connection cache lets consecutive images from one server share a
// connection. libcurl pushes body data into a callback; read() turns that into pulls: what
// one round of libcurl's work brings beyond the caller's block waits in a fixed spill
// buffer, and only when that is full too is the transfer paused.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

HttpTimeouts timeouts = kDefaultHttpTimeouts;

// How much libcurl receives from the socket at once, and so what a round can spill.
constexpr long kReceiveBufferSize = 256 * 1024;

// The process's transfer handles, made at the first request and cleaned up at unload.
class CurlSession {
  public:
    static CurlSession* get() {
        static CurlSession session;
        return session.ready() ? &session : nullptr;
    }
    CURLM* multi() const { return multi_; }
    CURL* easy() const { return easy_; }
    // The one stream's spill buffer of kReceiveBufferSize bytes, or null without memory.
    char* spill() {
        if (!spill_)
            spill_.reset(new (std::nothrow) char[kReceiveBufferSize]);
        return spill_.get();
    }

  private:
    CurlSession() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return;
        globalDone_ = true;
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
    }
    ~CurlSession() {
        if (easy_)
            curl_easy_cleanup(easy_);
        if (multi_)
            curl_multi_cleanup(multi_);
        if (globalDone_)
            curl_global_cleanup();
    }
    bool ready() const { return multi_ && easy_; }

    bool globalDone_ = false;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    std::unique_ptr<char[]> spill_;
};

// Only addresses that a page may have its visitor's browser fetch.
bool isWebAddress(const char* url) {
    CURLU* parsed = curl_url();
    if (!parsed)
        return false;
    bool accepted = false;
    char* scheme = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        accepted = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
    }
    curl_free(scheme);
    curl_url_cleanup(parsed);
    return accepted;
}

class CurlStream final : public HttpStream {
  public:
    explicit CurlStream(CurlSession* session) : session_(session) {}
    ~CurlStream() override;

    bool start(const char* url);
    long read(char* buffer, std::size_t capacity) override;
    HttpError error() const override { return error_; }

  private:
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    size_t takeBody(const char* data, size_t length);
    void finish(CURLcode code);

    CurlSession* session_;
    bool attached_ = false;
    bool paused_ = false;
    bool done_ = false;
    bool failed_ = false;
    bool statusChecked_ = false;
    long refusedStatus_ = 0;
    HttpError error_{0, 0};
    // The caller's block during a read.
    char* block_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    // Body bytes that arrived beyond the caller's block, handed out by the next reads.
    char* spill_ = nullptr;
    std::size_t spillStart_ = 0;
    std::size_t spillEnd_ = 0;
};

CurlStream::~CurlStream() {
    // Removing a transfer that has not completed closes its connection.
    if (attached_)
        curl_multi_remove_handle(session_->multi(), session_->easy());
}

bool CurlStream::start(const char* url) {
    CURL* easy = session_->easy();
    curl_easy_reset(easy);
    const bool configured =
        curl_easy_setopt(easy, CURLOPT_URL, url) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connectMs) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, timeouts.minimumBytesPerSecond) ==
            CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         timeouts.stallMs < 1000 ? 1L : timeouts.stallMs / 1000) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlStream::onBody) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
    if (!configured)
        return false;
    if (curl_multi_add_handle(session_->multi(), easy) != CURLM_OK)
        return false;
    attached_ = true;
    return true;
}

size_t CurlStream::onBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<CurlStream*>(self)->takeBody(data, size * count);
}

size_t CurlStream::takeBody(const char* data, size_t length) {
    if (!statusChecked_) {
        statusChecked_ = true;
        long status = 0;
        curl_easy_getinfo(session_->easy(), CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            refusedStatus_ = status;
            return 0; // a short count aborts the transfer before any byte is delivered
        }
    }
    // A piece is taken whole or not at all: into the rest of the block, and what does not fit
    // there into the spill buffer, after what already waits in it. A piece that fits in
    // neither waits, paused, for the next read.
    if (!spill_)
        spill_ = session_->spill();
    const std::size_t blockRoom = spillEnd_ == 0 && block_ ? capacity_ - filled_ : 0;
    const std::size_t spillRoom = spill_ ? kReceiveBufferSize - spillEnd_ : 0;
    if (length > blockRoom + spillRoom) {
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t intoBlock = std::min(length, blockRoom);
    if (intoBlock > 0) {
        std::memcpy(block_ + filled_, data, intoBlock);
        filled_ += intoBlock;
    }
    if (intoBlock < length) {
        std::memcpy(spill_ + spillEnd_, data + intoBlock, length - intoBlock);
        spillEnd_ += length - intoBlock;
    }
    return length;
}

void CurlStream::finish(CURLcode code) {
    done_ = true;
    curl_multi_remove_handle(session_->multi(), session_->easy());
    attached_ = false;
    if (refusedStatus_ != 0) {
        failed_ = true;
        error_ = {kHttpErrorStatus, static_cast<int32_t>(refusedStatus_)};
    } else if (code != CURLE_OK) {
        failed_ = true;
        error_ = {kHttpErrorTransfer, static_cast<int32_t>(code)};
    }
}

long CurlStream::read(char* buffer, std::size_t capacity) {
    // Reads smaller than libcurl's largest piece could never take a paused piece.
    if (capacity < CURL_MAX_WRITE_SIZE) {
        failed_ = true;
        error_ = {kHttpErrorTransfer, CURLE_BAD_FUNCTION_ARGUMENT};
        return -1;
    }
    // What waits in the spill buffer comes first.
    if (spillStart_ < spillEnd_) {
        const std::size_t n = std::min(capacity, spillEnd_ - spillStart_);
        std::memcpy(buffer, spill_ + spillStart_, n);
        spillStart_ += n;
        if (spillStart_ == spillEnd_)
            spillStart_ = spillEnd_ = 0;
        return static_cast<long>(n);
    }
    block_ = buffer;
    capacity_ = capacity;
    filled_ = 0;
    if (paused_) {
        paused_ = false;
        curl_easy_pause(session_->easy(), CURLPAUSE_CONT);
    }
    while (filled_ == 0 && !done_ && !paused_) {
        int running = 0;
        if (curl_multi_perform(session_->multi(), &running) != CURLM_OK) {
            finish(CURLE_RECV_ERROR);
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(session_->multi(), &queued)) {
            if (message->msg == CURLMSG_DONE)
                finish(message->data.result);
        }
        if (filled_ == 0 && !done_ && !paused_)
            curl_multi_poll(session_->multi(), nullptr, 0, 1000, nullptr);
    }
    block_ = nullptr;
    if (filled_ > 0)
        return static_cast<long>(filled_);
    return failed_ ? -1 : 0;
}

} // namespace

void setHttpTimeouts(HttpTimeouts t) {
    timeouts = t;
}

std::unique_ptr<HttpStream> openHttpGet(const char* url) {
    CurlSession* session = CurlSession::get();
    if (!session || !isWebAddress(url))
        return nullptr;
    std::unique_ptr<CurlStream> stream(new (std::nothrow) CurlStream(session));
    if (!stream || !stream->start(url))
        return nullptr;
    return stream;
}

// The HTTP layer: GET requests, several under way at once, each answer's body handed to its
// receiver as it arrives. Only http and https addresses are fetched, certificates are
// verified, redirects are not followed, and only a success answer (2xx) delivers body
// bytes. Connections stay open for the next request to the same server, also across calls,
// and HTTP/2 carries several requests on one connection where the server offers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/clock.h"

// Why a transfer stopped: a category and a number within it.
struct HttpError {
    int32_t type;
    int32_t code;
};

enum HttpErrorType : int32_t {
    kHttpErrorNone = 0,
    kHttpErrorTransfer = 1, // code: the transfer library's error number
    kHttpErrorStatus = 2,   // code: the HTTP status of an answer that is not a success
};

// The transfer library's numbers (libcurl's, which the log has always shown) for a transfer
// that ran out of time, and for one stopped because its call was.
inline constexpr int32_t kHttpTimedOut = 28;
inline constexpr int32_t kHttpStopped = 42;

// Servers are told apart by scheme, host and port; this holds the longest such key.
inline constexpr std::size_t kServerKeySize = 320;

// An address as the HTTP layer reads it. The same reading decides what a fetch sends, so the
// log can show exactly what goes out.
class HttpAddress {
  public:
    HttpAddress() = default;
    // Reads url byte for byte; a text that is no http or https URL is not accepted.
    explicit HttpAddress(const char* url);
    HttpAddress(HttpAddress&& other) noexcept;
    HttpAddress& operator=(HttpAddress&& other) noexcept;
    HttpAddress(const HttpAddress&) = delete;
    HttpAddress& operator=(const HttpAddress&) = delete;
    ~HttpAddress();

    // True for an http or https URL that a fetch will request.
    bool accepted() const { return url_ != nullptr; }
    // When the address carries a password: its form for the log, with "***" in place of the
    // password, into out (size bytes), and true. False when there is nothing to hide.
    bool maskedForm(char* out, std::size_t size) const;
    // True when both addresses name the same server.
    bool sameServer(const HttpAddress& other) const;
    // True for an https address.
    bool secure() const { return std::strncmp(server_, "https:", 6) == 0; }
    // The library's own handle of the address, for the HTTP layer.
    void* handle() const { return url_; }

  private:
    // The backend's own: gives the library's handle of an address back.
    static void release(void* url);
    // Takes key as the address's server (false when it does not fit), with its hash.
    bool keepServer(const char* key);

    void* url_ = nullptr;
    // The server's key, and a hash of it that tells most servers apart at once.
    char server_[kServerKeySize] = {};
    uint64_t serverHash_ = 0;
};

// How a transfer ended.
struct HttpOutcome {
    bool complete;          // the whole body of a success answer has arrived
    bool refusedByReceiver; // the receiver would not take bytes and stopped it
    HttpError error;        // otherwise, why it stopped (type kHttpErrorNone when complete)
};

// Takes one answer's body as it arrives.
class HttpReceiver {
  public:
    // Body bytes of a success answer, in order; false stops the transfer.
    virtual bool body(const char* data, std::size_t length) = 0;
    // The transfer has ended; nothing more arrives.
    virtual void ended(const HttpOutcome& outcome) = 0;

  protected:
    ~HttpReceiver() = default;
};

// Which servers can take another transfer now.
class HttpServerRoom {
  public:
    virtual bool hasRoom(const HttpAddress& address) const = 0;

  protected:
    ~HttpServerRoom() = default;
};

// The GETs to make.
class HttpJobs {
  public:
    // A GET to start now, on a server that room says has room: its accepted address, which
    // stays valid until its receiver has ended, and its receiver. False when none can start
    // now: there are none left, or none for a server with room.
    virtual bool take(const HttpServerRoom& room, const HttpAddress*& address,
                      HttpReceiver*& receiver) = 0;

  protected:
    ~HttpJobs() = default;
};

// What a backend runs at once: so many transfers, and so many connections to one server, as a
// browser does. The session's connection cache and handle pools are sized for them.
inline constexpr int kMaxTransfers = 64;
inline constexpr int kMaxTransfersPerServer = 6;

// Starts the GETs that jobs has for servers with room, for as long as fewer than
// kMaxTransfers run: each goes to begin(address, receiver), which makes it one of the active
// ones. The one admission of both HTTP backends.
template <typename Begin>
void admitHttpJobs(HttpJobs& jobs, const HttpServerRoom& room, const int& active, Begin begin) {
    const HttpAddress* address = nullptr;
    HttpReceiver* receiver = nullptr;
    while (active < kMaxTransfers && jobs.take(room, address, receiver))
        begin(address, receiver);
}

// The waiting limits of each transfer, which the backend hands its library: the connection
// must be made within connectMs, and a transfer that moves fewer than minimumBytesPerSecond on
// average for stallMs is given up.
struct HttpTransferLimits {
    long connectMs;
    long stallMs;
    long minimumBytesPerSecond;
};

// Where a batch stands against its limits: either it ends, and its transfers with error; or
// it may wait for its transfers for at most waitMs.
struct HttpBatchCheck {
    bool ends;
    HttpError error;
    long waitMs;
};

// The limits of one batch of transfers, which the layer above decides (net/http_limits.h).
class HttpBatchLimits {
  public:
    virtual HttpTransferLimits transferLimits() const = 0;
    // Where the batch stands now, given when it last received a body byte (on steadyNow()).
    virtual HttpBatchCheck check(SteadyTime lastByte) const = 0;
    // Whether the batch may start more transfers now.
    virtual bool allowsStarts() const = 0;

  protected:
    ~HttpBatchLimits() = default;
};

// Makes the GETs that jobs supplies, several at once, as long as fewer than kMaxTransfers are
// under way and fewer than kMaxTransfersPerServer on the server of the next, and starts them
// only while limits allow. Every started transfer ends through its receiver before this
// returns: complete, failed, or with limits' error when they end the batch. Returns when
// nothing is under way and jobs has nothing more to start, or when limits ended the batch;
// what jobs still holds then was never started.
void runHttpBatch(HttpJobs& jobs, const HttpBatchLimits& limits);

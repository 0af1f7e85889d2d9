// The HTTP layer: one GET request per stream, whose response body is read block by block.
// Only http and https addresses are fetched, certificates are verified, redirects are not
// followed, and only a success answer (2xx) yields body bytes. Connections to a server are
// kept alive from one stream to the next where the server allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// What a failed read reports: a category and a number within it.
struct HttpError {
    int32_t type;
    int32_t code;
};

enum HttpErrorType : int32_t {
    kHttpErrorTransfer = 1, // code: the transfer library's error number
    kHttpErrorStatus = 2,   // code: the HTTP status of an answer that is not a success
};

class HttpStream {
  public:
    virtual ~HttpStream() = default;
    // Blocks until it can report how many body bytes (at most capacity) it placed in buffer,
    // 0 at the end of the body, or a negative value on an error, including a failed start.
    virtual long read(char* buffer, std::size_t capacity) = 0;
    // The error behind the last negative read.
    virtual HttpError error() const = 0;
};

// Starts a GET of url, byte for byte as given. Null when the address is not accepted as an
// http or https URL or no request can be made. Closing the stream ends the transfer.
std::unique_ptr<HttpStream> openHttpGet(const char* url);

// Waiting limits of every transfer, which holds the browser's thread: the connection must be
// made within connectMs, and a transfer that moves fewer than minimumBytesPerSecond on
// average for stallMs is given up, so that a server trickling bytes holds the thread no
// longer than a silent one. Tests shorten them.
struct HttpTimeouts {
    long connectMs;
    long stallMs;
    long minimumBytesPerSecond;
};
inline constexpr HttpTimeouts kDefaultHttpTimeouts{30'000, 60'000, 512};
void setHttpTimeouts(HttpTimeouts timeouts);

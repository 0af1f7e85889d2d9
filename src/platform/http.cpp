// What the HTTP layer's backends (http_curl.cpp, http_winhttp.cpp) share: an address's
// server and its moves.
#include "platform/http.h"

#include <cstdio>
#include <utility>

bool HttpAddress::keepServer(const char* key) {
    const int n = std::snprintf(server_, sizeof server_, "%s", key);
    // snprintf returns the length the whole key needs, so 319 characters fit and 320 do not. An
    // empty key is refused as well. The text is then cleared, since two long keys cut at the same
    // place would compare equal.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof server_) {
        server_[0] = '\0';
        return false;
    }
    // FNV-1a: cheap and spreads host names well.
    serverHash_ = 14695981039346656037ull;
    for (int i = 0; i < n; ++i)
        serverHash_ = (serverHash_ ^ static_cast<unsigned char>(server_[i])) * 1099511628211ull;
    return true;
}

// Leaves other with a null url_, so that a single destructor releases the handle; other is then no
// longer accepted().
HttpAddress::HttpAddress(HttpAddress&& other) noexcept
    : url_(std::exchange(other.url_, nullptr)), serverHash_(other.serverHash_) {
    std::memcpy(server_, other.server_, sizeof server_);
}

HttpAddress& HttpAddress::operator=(HttpAddress&& other) noexcept {
    // Without this test a self-move would release the handle and then store the same pointer
    // again.
    if (this != &other) {
        if (url_)
            release(url_);
        url_ = std::exchange(other.url_, nullptr);
        serverHash_ = other.serverHash_;
        std::memcpy(server_, other.server_, sizeof server_);
    }
    return *this;
}

HttpAddress::~HttpAddress() {
    if (url_)
        release(url_);
}

bool HttpAddress::sameServer(const HttpAddress& other) const {
    // Different keys can share a hash, so the text has the last word.
    return serverHash_ == other.serverHash_ && std::strcmp(server_, other.server_) == 0;
}

// What the HTTP layer's backends (http_curl.cpp, http_winhttp.cpp) share: an address's
// server and its moves, and the waiting limits.
#include "platform/http.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

HttpTimeouts timeouts = kDefaultHttpTimeouts;

} // namespace

bool HttpAddress::keepServer(const char* key) {
    const int n = std::snprintf(server_, sizeof server_, "%s", key);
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

HttpAddress::HttpAddress(HttpAddress&& other) noexcept
    : url_(std::exchange(other.url_, nullptr)), serverHash_(other.serverHash_) {
    std::memcpy(server_, other.server_, sizeof server_);
}

HttpAddress& HttpAddress::operator=(HttpAddress&& other) noexcept {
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
    return serverHash_ == other.serverHash_ && std::strcmp(server_, other.server_) == 0;
}

HttpLimitCheck checkHttpLimits(const HttpRunLimits& limits,
                               std::chrono::steady_clock::time_point lastByte) {
    // A stop is looked at between waits no longer than this; without one, a wait is bounded
    // all the same, so that a batch never sleeps past what changes.
    constexpr long kStopCheckMs = 100;
    constexpr long kLongestWaitMs = 1000;
    if (limits.stop && limits.stop->load())
        return {true, {kHttpErrorTransfer, kHttpStopped}, 0};
    auto until = limits.deadline;
    if (limits.idleMs > 0)
        until = std::min(until, lastByte + std::chrono::milliseconds(limits.idleMs));
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                               until - std::chrono::steady_clock::now())
                               .count();
    if (left <= 0)
        return {true, {kHttpErrorTransfer, kHttpTimedOut}, 0};
    const long most = limits.stop ? kStopCheckMs : kLongestWaitMs;
    return {false, {kHttpErrorNone, 0}, static_cast<long>(std::min<long long>(left, most))};
}

bool httpLimitsAllowStarts(const HttpRunLimits& limits) {
    return std::chrono::steady_clock::now() < limits.deadline &&
           !(limits.stop && limits.stop->load());
}

// Set before a transfer starts (by the tests, to shorten them), read by the transfer's thread:
// never both at once.
void setHttpTimeouts(HttpTimeouts t) {
    timeouts = t;
}

HttpTimeouts httpTimeouts() {
    return timeouts;
}

#include "net/http_limits.h"

#include <algorithm>

namespace {

HttpTimeouts timeouts = kDefaultHttpTimeouts;

// The limits of one runHttpJobs call, as the HTTP layer asks for them.
class RunLimits final : public HttpBatchLimits {
  public:
    explicit RunLimits(const HttpRunLimits& limits) : limits_(limits) {}
    HttpTransferLimits transferLimits() const override {
        const HttpTimeouts t = httpTimeouts();
        return {t.connectMs, t.stallMs, t.minimumBytesPerSecond};
    }
    HttpBatchCheck check(SteadyTime lastByte) const override {
        return checkHttpLimits(limits_, lastByte);
    }
    bool allowsStarts() const override { return httpLimitsAllowStarts(limits_); }

  private:
    const HttpRunLimits& limits_;
};

} // namespace

void setHttpTimeouts(HttpTimeouts t) {
    timeouts = t;
}

HttpTimeouts httpTimeouts() {
    return timeouts;
}

void runHttpJobs(HttpJobs& jobs, const HttpRunLimits& limits) {
    runHttpBatch(jobs, RunLimits(limits));
}

HttpBatchCheck checkHttpLimits(const HttpRunLimits& limits, SteadyTime lastByte) {
    // A stop is looked at between waits no longer than this; without one, a wait is bounded
    // all the same, so that a batch never sleeps past what changes.
    constexpr long kStopCheckMs = 100;
    constexpr long kLongestWaitMs = 1000;
    if (limits.stop && limits.stop->load())
        return {true, {kHttpErrorTransfer, kHttpStopped}, 0};
    auto until = limits.deadline;
    if (limits.idleMs > 0)
        until = std::min(until, lastByte + std::chrono::milliseconds(limits.idleMs));
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - steadyNow()).count();
    if (left <= 0)
        return {true, {kHttpErrorTransfer, kHttpTimedOut}, 0};
    const long most = limits.stop ? kStopCheckMs : kLongestWaitMs;
    return {false, {kHttpErrorNone, 0}, static_cast<long>(std::min<long long>(left, most))};
}

bool httpLimitsAllowStarts(const HttpRunLimits& limits) {
    return steadyNow() < limits.deadline && !(limits.stop && limits.stop->load());
}

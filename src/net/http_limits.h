// How long the image transfers of a call may take: the waiting limits of each transfer, and
// when a batch of them ends before its jobs are done. The HTTP layer below runs the batch;
// these rules decide it, on the steady clock of platform/clock.h.
#pragma once

#include <atomic>

#include "platform/clock.h"
#include "platform/http.h"

// Waiting limits of every transfer: the connection must be made within connectMs, and a
// transfer that moves fewer than minimumBytesPerSecond on average for stallMs is given up, so
// that a server trickling bytes holds a call no longer than a silent one. A call that holds
// the browser's thread (the plug-in's) gives all its image transfers callMs together; every
// call ends when no byte of any image has come for stallMs. Tests shorten them.
struct HttpTimeouts {
    long connectMs;
    long stallMs;
    long minimumBytesPerSecond;
    long callMs;
};
inline constexpr HttpTimeouts kDefaultHttpTimeouts{30'000, 60'000, 512, 120'000};
// Set before a transfer starts (by the tests, to shorten them), read by the transfer's thread:
// never both at once.
void setHttpTimeouts(HttpTimeouts timeouts);
HttpTimeouts httpTimeouts();

// When a batch of transfers ends before its jobs are done: at the deadline; when no body
// byte of any transfer has arrived for idleMs (0: never); when stop is set, from any thread.
struct HttpRunLimits {
    SteadyTime deadline = SteadyTime::max();
    long idleMs = 0;
    const std::atomic<bool>* stop = nullptr;
};

// Runs the batch of jobs (runHttpBatch) under limits and the transfer limits of
// httpTimeouts(). When a limit ends the batch, its transfers end with error kHttpTimedOut
// (deadline, idle) or kHttpStopped (stop); a stop is seen within about 100 ms.
void runHttpJobs(HttpJobs& jobs, const HttpRunLimits& limits);

// Where a batch under limits stands now, given when it last received a body byte.
HttpBatchCheck checkHttpLimits(const HttpRunLimits& limits, SteadyTime lastByte);
// Whether a batch under limits may start more transfers now: before the deadline and not
// stopped.
bool httpLimitsAllowStarts(const HttpRunLimits& limits);

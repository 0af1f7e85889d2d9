/*
 * Answers what time it is, from the system's clocks or from a test's function when one is set, and
 * splits the UTC time into calendar fields.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>

namespace {

TestClock testClock = nullptr;
// Set by a test while no transfer is under way, read by the transfer's threads.
std::atomic<TestSteadyClock> testSteadyClock{nullptr};

} // namespace

void setTestClock(TestClock clock) {
    testClock = clock;
}

UtcTime currentUtcTime() {
    if (testClock)
        return testClock();
    using namespace std::chrono;
    // Read once, so that the date and the time of day belong to the same moment even around
    // midnight.
    const auto now = system_clock::now();
    const auto today = floor<days>(now);
    const year_month_day date{today};
    const hh_mm_ss<nanoseconds> time{duration_cast<nanoseconds>(now - today)};
    return UtcTime{
        static_cast<int32_t>(int{date.year()}),
        static_cast<int8_t>(unsigned{date.month()}),
        static_cast<int8_t>(unsigned{date.day()}),
        static_cast<int8_t>(time.hours().count()),
        static_cast<int8_t>(time.minutes().count()),
        static_cast<double>(time.seconds().count()) +
            static_cast<double>(time.subseconds().count()) / 1e9,
    };
}

void setTestSteadyClock(TestSteadyClock clock) {
    testSteadyClock.store(clock);
}

SteadyTime steadyNow() {
    // Loaded once, so that the pointer checked is the one called.
    const TestSteadyClock clock = testSteadyClock.load(std::memory_order_relaxed);
    return clock ? clock() : std::chrono::steady_clock::now();
}

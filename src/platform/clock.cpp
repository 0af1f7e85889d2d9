#include "platform/clock.h"

#include <chrono>

namespace {

TestClock testClock = nullptr;

} // namespace

void setTestClock(TestClock clock) {
    testClock = clock;
}

UtcTime currentUtcTime() {
    if (testClock)
        return testClock();
    using namespace std::chrono;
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

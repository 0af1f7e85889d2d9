// The system's clocks: the current time as a Gregorian date in UTC, the way file names on the
// unit are made, and the steady clock that every time limit of ours is measured on. Tests may
// put a clock of their own in place of either.
#pragma once

#include <chrono>
#include <cstdint>

struct UtcTime {
    int32_t year;
    int8_t month;
    int8_t day;
    int8_t hour;
    int8_t minute;
    double second; // with its fraction
};

// The current UTC time, or the test clock's when one is set.
UtcTime currentUtcTime();

// Whole seconds: the seconds truncated toward zero.
inline int32_t wholeSeconds(const UtcTime& t) {
    return static_cast<int32_t>(t.second);
}
// Milliseconds: the seconds times 1000 truncated toward zero, modulo 1000; never rounded up.
inline int32_t milliseconds(const UtcTime& t) {
    return static_cast<int32_t>(t.second * 1000.0) % 1000;
}

// For tests in the same process: a function that answers in place of the system clock, or
// nullptr for the system clock again.
using TestClock = UtcTime (*)();
void setTestClock(TestClock clock);

// A moment on the steady clock.
using SteadyTime = std::chrono::steady_clock::time_point;

// Now on the steady clock, or on the test's steady clock when one is set.
SteadyTime steadyNow();

// For tests: a function that answers in place of the system's steady clock, or nullptr for the
// system's again. It is asked from whichever thread measures a limit, so it must be safe to
// call from any.
using TestSteadyClock = SteadyTime (*)();
void setTestSteadyClock(TestSteadyClock clock);

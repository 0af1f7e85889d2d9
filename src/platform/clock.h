// The current time as a Gregorian date in UTC, the way file names on the unit are made.
#pragma once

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

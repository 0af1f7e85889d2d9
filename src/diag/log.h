// The two diagnostic outlets: the log file /Temp/log1.txt, to which every call appends and
// which it closes again, and the status buffer DEBUG_STATUS holding the latest message.
// None of these operations reports a failure: a log that cannot be opened is simply not
// written, and the status operations still replace DEBUG_STATUS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

inline constexpr std::size_t kDebugStatusSize = 10000;

extern "C" {

// The latest status or error text, zero-terminated; always ends in a zero within its size.
NPQ_EXPORT extern char DEBUG_STATUS[kDebugStatusSize];

// Empties the log file (creating it when missing); an unopenable log keeps its content.
NPQ_EXPORT void resetLog(void);
// Appends text unchanged, without a line end. The text is never read as a format.
NPQ_EXPORT void logText(const char* text);
// Appends text and one line feed.
NPQ_EXPORT void logTextLn(const char* text);
// Appends n in plain decimal, then a line feed when newline is true.
NPQ_EXPORT void logNumber(int32_t n, bool newline);
// Appends "true" or "false", then a line feed when newline is true.
NPQ_EXPORT void logBool(bool b, bool newline);
// Replaces DEBUG_STATUS with message, then logs it as one line.
NPQ_EXPORT void setError(const char* message);
// Replaces DEBUG_STATUS with "source - message", then logs it as one line.
NPQ_EXPORT void setError0(const char* source, const char* message);
// Replaces DEBUG_STATUS with "source - message: detail", then logs it as one line.
NPQ_EXPORT void setError1(const char* source, const char* message, const char* detail);
}

// Copies text into DEBUG_STATUS, cut to the buffer with its terminating zero. Writes no log.
void setStatus(const char* text);
// Formats into DEBUG_STATUS, cut to the buffer with its terminating zero. Writes no log.
void setStatusf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/*
 * Sends diagnostics to two places: the log file, reopened for each append so that no handle is
 * kept between calls, and the DEBUG_STATUS buffer. The error setters format into DEBUG_STATUS
 * first and log from it, so their log line is cut where the status is. LogLines gathers text in
 * memory without touching the status and sends it through the same append in one piece.
 */
#include "diag/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/places.h"

char DEBUG_STATUS[kDebugStatusSize];

namespace {

// Appends the bytes, and a line feed when newline is true, in one write; a log that cannot
// be opened is skipped silently, and so is a write that fails.
void append(const char* bytes, std::size_t length, bool newline) {
    UniqueFile log = openLogFile(logFilePath(), LogOpening::Append);
    if (!log)
        return;
    const std::string_view pieces[] = {{bytes, length}, {"\n", 1}};
    static_cast<void>(writeAll(log.get(), pieces, newline ? 2 : 1));
}

void append(const char* text, bool newline) {
    append(text, std::strlen(text), newline);
}

} // namespace

void resetLog(void) {
    // A log that cannot be opened or emptied keeps its content.
    static_cast<void>(openLogFile(logFilePath(), LogOpening::Empty));
}

void logText(const char* text) {
    append(text, false);
}

void logTextLn(const char* text) {
    append(text, true);
}

void logNumber(int32_t n, bool newline) {
    // The longest value, -2147483648, takes 11 characters and the terminating zero.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", n);
    append(digits, newline);
}

void logBool(bool b, bool newline) {
    append(b ? "true" : "false", newline);
}

void setStatus(const char* text) {
    std::snprintf(DEBUG_STATUS, sizeof DEBUG_STATUS, "%s", text);
}

// No argument may point into DEBUG_STATUS: vsnprintf reading from the buffer it writes is
// undefined.
void setStatusf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(DEBUG_STATUS, sizeof DEBUG_STATUS, format, args);
    va_end(args);
}

void setError(const char* message) {
    setStatus(message);
    logTextLn(DEBUG_STATUS);
}

void refuseArguments() {
    setStatus("Arguments error!");
    logTextLn("Arguments error");
}

void setError0(const char* source, const char* message) {
    setStatusf("%s - %s", source, message);
    logTextLn(DEBUG_STATUS);
}

void setError1(const char* source, const char* message, const char* detail) {
    setStatusf("%s - %s: %s", source, message, detail);
    logTextLn(DEBUG_STATUS);
}

char* LogLines::room(std::size_t count) {
    char* at = text_.extend(count);
    // Only the first loss is recorded. Later lines may still find room, but write() drops them too
    // unless truncate() forgets the loss.
    if (!at && lostAt_ == kNothingLost)
        lostAt_ = text_.size();
    return at;
}

void LogLines::add(std::string_view line) {
    if (char* at = room(line.size() + 1)) {
        std::memcpy(at, line.data(), line.size());
        at[line.size()] = '\n';
    }
}

void LogLines::addEscaped(std::string_view text) {
    std::size_t escaped = 0;
    // Counting first lets the line take its room in one step, so it is added complete or not at
    // all: a, tab, b needs 1 + 4 + 1 bytes and the line feed, 7.
    for (const char c : text)
        escaped += isControlByte(c) ? 4 : 1;
    char* at = room(escaped + 1);
    if (!at)
        return;
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        if (!isControlByte(c)) {
            *at++ = c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        *at++ = '\\';
        *at++ = 'x';
        *at++ = kHex[byte >> 4];
        *at++ = kHex[byte & 0xf];
    }
    *at = '\n';
}

void LogLines::take(LogLines& other) {
    // Done before the copy, while text_.size() is still where the other text will begin: 100 bytes
    // here and a loss at 20 there give 120.
    if (other.lostAt_ != kNothingLost && lostAt_ == kNothingLost)
        lostAt_ = text_.size() + other.lostAt_;
    // Nothing to take makes no room: an empty buffer has none to point to.
    if (!other.text_.empty()) {
        if (char* at = room(other.text_.size()))
            std::memcpy(at, other.text_.data(), other.text_.size());
    }
    other.text_.release();
    other.lostAt_ = kNothingLost;
}

void LogLines::truncate(std::size_t size) {
    text_.truncate(size);
    // A line lost right after the caller noted 50 bytes has lostAt_ 50, so equality must count as
    // dropped.
    if (lostAt_ != kNothingLost && lostAt_ >= size)
        lostAt_ = kNothingLost;
}

void LogLines::write() {
    if (lostAt_ == kNothingLost && !text_.empty())
        append(text_.data(), text_.size(), false);
    text_.clear();
    lostAt_ = kNothingLost;
}

#include "diag/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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

LogLines::~LogLines() {
    std::free(text_);
}

LogLines::LogLines(LogLines&& other) noexcept
    : text_(other.text_), length_(other.length_), capacity_(other.capacity_), lost_(other.lost_) {
    other.text_ = nullptr;
    other.length_ = other.capacity_ = 0;
}

LogLines& LogLines::operator=(LogLines&& other) noexcept {
    if (this != &other) {
        std::free(text_);
        text_ = other.text_;
        length_ = other.length_;
        capacity_ = other.capacity_;
        lost_ = other.lost_;
        other.text_ = nullptr;
        other.length_ = other.capacity_ = 0;
    }
    return *this;
}

char* LogLines::room(std::size_t count) {
    if (lost_)
        return nullptr;
    if (length_ + count > capacity_) {
        std::size_t capacity = capacity_ ? capacity_ : 128;
        while (capacity < length_ + count)
            capacity *= 2;
        auto* grown = static_cast<char*>(std::realloc(text_, capacity));
        if (!grown) {
            // Without memory the lines are dropped, as a log that cannot be opened is.
            lost_ = true;
            return nullptr;
        }
        text_ = grown;
        capacity_ = capacity;
    }
    char* at = text_ + length_;
    length_ += count;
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
    if (other.lost_)
        lost_ = true;
    else if (char* at = room(other.length_))
        std::memcpy(at, other.text_, other.length_);
    other.length_ = 0;
    std::free(std::exchange(other.text_, nullptr));
    other.capacity_ = 0;
}

void LogLines::write() {
    if (!lost_ && length_ > 0)
        append(text_, length_, false);
    length_ = 0;
}

#include "diag/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/owned_file.h"

char DEBUG_STATUS[kDebugStatusSize];

namespace {

constexpr const char* fileNameLog = "/Temp/log1.txt";

// Opens the log for writing, created as fopen would create it. /Temp may be writable by
// others, so the log is never reached through a symbolic link, and anything but a regular
// file (a pipe nobody reads, a device) is left alone rather than waited for: the calls must
// never block on their diagnostics.
UniqueFd openLog(int flags) {
    UniqueFd fd(::open(fileNameLog,
                       flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return UniqueFd();
    return fd;
}

// Writes every byte of the pieces; gives up silently on an error.
void writeAll(int fd, iovec* pieces, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(fd, pieces, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
}

// Appends the bytes, and a line feed when newline is true, in one open; a log that cannot
// be opened is skipped silently.
void append(const char* bytes, std::size_t length, bool newline) {
    UniqueFd log = openLog(O_APPEND);
    if (!log)
        return;
    char lineFeed = '\n';
    iovec pieces[2] = {{const_cast<char*>(bytes), length}, {&lineFeed, 1}};
    writeAll(log.get(), pieces, newline ? 2 : 1);
}

void append(const char* text, bool newline) {
    append(text, std::strlen(text), newline);
}

} // namespace

void resetLog(void) {
    // A log that cannot be cut keeps its content, as one that cannot be opened does.
    UniqueFd log = openLog(0);
    if (log && ::ftruncate(log.get(), 0) != 0)
        return;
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

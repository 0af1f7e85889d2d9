#include "diag/log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

char DEBUG_STATUS[kDebugStatusSize];

namespace {

constexpr const char* fileNameLog = "/Temp/log1.txt";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

LogFile openLog(const char* mode) {
    return LogFile(std::fopen(fileNameLog, mode));
}

// Appends the pieces in one open; a log that cannot be opened is skipped silently.
void append(const char* text, bool newline) {
    LogFile log = openLog("at");
    if (!log)
        return;
    std::fputs(text, log.get());
    if (newline)
        std::fputc('\n', log.get());
}

} // namespace

void resetLog(void) {
    openLog("wt");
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

// The two diagnostic outlets: the log file (/Temp/log1.txt; on Windows \Temp\log1.txt on the
// system drive), to which every call appends and which it closes again, and the status buffer
// DEBUG_STATUS holding the latest message.
// None of these operations reports a failure: a log that cannot be opened is simply not
// written, and the status operations still replace DEBUG_STATUS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/growable_buffer.h"
#include "platform/export.h"

inline constexpr std::size_t kDebugStatusSize = 10000;

extern "C" {

// The latest status or error text, zero-terminated; always ends in a zero within its size.
// Written only by the page's calls, which never run two at a time: the plug-in makes them on
// the browser's thread, and the host makes each after the one before it has ended (a call
// waits for the transfer under way), whichever thread it runs on. Hosts such as nphost read
// it between calls.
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

// A call refused for its arguments: "Arguments error!" as the status, "Arguments error" in the
// log.
void refuseArguments();

// Lines gathered first and appended to the log in one piece, so that the lines of one thing
// stay together however many things are under way. When a line finds no memory, the other
// lines of the same write go with it (a log that shows only part of what happened misleads;
// one that shows none of it does not); the lines gathered after that write are kept again.
class LogLines {
  public:
    // Lines that hold at most most bytes between two writes; those beyond are lost.
    explicit LogLines(std::size_t most = kMostBytes) : text_(most) {}

    // Adds line and a line feed.
    void add(std::string_view line);
    // Adds text with every control byte written as \xHH, and a line feed: text from outside
    // stays one line of the log, whatever it holds.
    void addEscaped(std::string_view text);
    // Adds the lines of other, which is emptied (and gives its memory back).
    void take(LogLines& other);
    // How many bytes the lines hold.
    std::size_t size() const { return text_.size(); }
    // Drops what was added after the lines held size bytes; a line lost among them is
    // forgotten with them.
    void truncate(std::size_t size);
    // Appends what was added to the log, unless a line of it was lost, and empties the lines.
    void write();

  private:
    // No bound but the memory's: the lines of one image or of one batch are a few kilobytes.
    static constexpr std::size_t kMostBytes = static_cast<std::size_t>(-1) / 2;
    // Room for count more bytes, or null when a line is lost.
    char* room(std::size_t count);
    GrowableBuffer text_;
    // Where the first line that found no memory would have stood, or kNothingLost.
    static constexpr std::size_t kNothingLost = static_cast<std::size_t>(-1);
    std::size_t lostAt_ = kNothingLost;
};

inline bool isControlByte(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// Copies text into DEBUG_STATUS, cut to the buffer with its terminating zero. Writes no log.
void setStatus(const char* text);
// Formats into DEBUG_STATUS, cut to the buffer with its terminating zero. Writes no log.
void setStatusf(const char* format, ...) __attribute__((format(printf, 1, 2)));

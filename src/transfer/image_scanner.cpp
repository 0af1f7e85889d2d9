#include "transfer/image_scanner.h"

#include <cstdint>
#include <cstring>

#include "base/ascii.h"
#include "transfer/byte_vectors.h"

namespace {

constexpr std::size_t kEntityLength = 6;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether the entity stands at text, which has left bytes, ignoring ASCII letter case; a text
// that ends before the entity does counts as unequal.
bool entityAt(const char* text, std::size_t left, const char* entity) {
    return left >= kEntityLength && startsWithIgnoringCase(text, entity, kEntityLength);
}

} // namespace

std::size_t findSrc(const char* text, std::size_t length) {
    std::size_t at = 0;
    // Places where an 's' stands two bytes before a 'c', 32 at a time, are rare; only they
    // are looked at closer.
    for (; at + 34 <= length; at += 32) {
        const Bytes16 low = (load16(text + at) == 's') & (load16(text + at + 2) == 'c');
        const Bytes16 high = (load16(text + at + 16) == 's') & (load16(text + at + 18) == 'c');
        if (!anyByteSet(low | high))
            continue;
        for (std::size_t i = 0; i < 32; ++i) {
            if (text[at + i] == 's' && text[at + i + 1] == 'r' && text[at + i + 2] == 'c')
                return at + i;
        }
    }
    for (; at + 3 <= length; ++at) {
        if (text[at] == 's' && text[at + 1] == 'r' && text[at + 2] == 'c')
            return at;
    }
    return length;
}

bool findNextImage(const char* text, std::size_t length, std::size_t& start, std::size_t& end) {
    std::size_t cursor = 0;
    for (;;) {
        const std::size_t name = cursor + findSrc(text + cursor, length - cursor);
        if (name == length)
            return false;
        cursor = name + 3;
        while (cursor < length && isBlank(text[cursor]))
            ++cursor;
        if (cursor == length)
            return false;
        if (text[cursor] == '=')
            break;
        // The search goes on from this very byte: "srcsrc=" finds the second "src".
    }
    ++cursor;
    while (cursor < length && isBlank(text[cursor]))
        ++cursor;
    if (cursor == length)
        return false;

    char closingChar = '\0';
    const char* closingEntity = nullptr;
    if (text[cursor] == '\'' || text[cursor] == '"') {
        closingChar = text[cursor++];
    } else if (entityAt(text + cursor, length - cursor, "&apos;")) {
        closingEntity = "&apos;";
        cursor += kEntityLength;
    } else if (entityAt(text + cursor, length - cursor, "&quot;")) {
        closingEntity = "&quot;";
        cursor += kEntityLength;
    }
    start = cursor;

    if (closingChar) {
        const void* close = std::memchr(text + cursor, closingChar, length - cursor);
        if (!close)
            return false;
        end = static_cast<std::size_t>(static_cast<const char*>(close) - text);
    } else if (closingEntity) {
        // Only the entity that opened the value closes it; any other '&' is part of it.
        for (;; ++cursor) {
            const void* amp = std::memchr(text + cursor, '&', length - cursor);
            if (!amp)
                return false;
            cursor = static_cast<std::size_t>(static_cast<const char*>(amp) - text);
            if (entityAt(text + cursor, length - cursor, closingEntity))
                break;
        }
        end = cursor;
    } else {
        while (cursor < length && !isBlank(text[cursor]))
            ++cursor;
        end = cursor;
    }
    return true;
}

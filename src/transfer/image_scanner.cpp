#include "transfer/image_scanner.h"

#include <cstring>

#include "platform/ascii.h"

namespace {

constexpr std::size_t kEntityLength = 6;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* skipBlanks(const char* p) {
    while (isBlank(*p))
        ++p;
    return p;
}

int32_t distance(const char* from, const char* to) {
    return static_cast<int32_t>(to - from);
}

} // namespace

bool findNextImage(const char* text, int32_t& start, int32_t& end) {
    const char* cursor = text;
    for (;;) {
        const char* name = std::strstr(cursor, "src");
        if (!name)
            return false;
        cursor = skipBlanks(name + 3);
        if (*cursor == '\0')
            return false;
        if (*cursor == '=')
            break;
        // The search goes on from this very byte: "srcsrc=" finds the second "src".
    }
    cursor = skipBlanks(cursor + 1);
    if (*cursor == '\0')
        return false;

    char closingChar = '\0';
    const char* closingEntity = nullptr;
    if (*cursor == '\'' || *cursor == '"') {
        closingChar = *cursor++;
    } else if (startsWithIgnoringCase(cursor, "&apos;", kEntityLength)) {
        closingEntity = "&apos;";
        cursor += kEntityLength;
    } else if (startsWithIgnoringCase(cursor, "&quot;", kEntityLength)) {
        closingEntity = "&quot;";
        cursor += kEntityLength;
    }
    start = distance(text, cursor);

    if (closingChar) {
        const char* close = std::strchr(cursor, closingChar);
        if (!close)
            return false;
        end = distance(text, close);
    } else if (closingEntity) {
        // Only the entity that opened the value closes it; any other '&' is part of it.
        for (;; ++cursor) {
            cursor = std::strchr(cursor, '&');
            if (!cursor)
                return false;
            if (startsWithIgnoringCase(cursor, closingEntity, kEntityLength))
                break;
        }
        end = distance(text, cursor);
    } else {
        const char* p = cursor;
        while (*p && !isBlank(*p))
            ++p;
        end = distance(text, p);
    }
    return true;
}

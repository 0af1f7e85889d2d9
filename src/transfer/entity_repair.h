// The repair of the doubly escaped entities of a GPX text, on the fly: "&amp;lt" is written
// "&lt" and "&amp;gt" is written "&gt". It gives what replaceString() for "&amp;lt" and then
// for "&amp;gt" gives: neither pattern can start inside the other, and neither "&lt" nor
// "&gt" can make or complete an occurrence of the other pattern. An occurrence holds no
// blank, quote or second '&', so it never reaches across the start or end of an image
// reference's value: the text can be repaired piece by piece around the references.
#pragma once

#include <cstddef>
#include <cstring>

// The length of an escaped entity, and what its repair drops: the "amp;" after its '&'.
inline constexpr std::size_t kEscapedEntityLength = 7;
inline constexpr std::size_t kDroppedByRepair = 4;

inline bool isEscapedEntity(const char* at, std::size_t left) {
    return left >= kEscapedEntityLength && std::memcmp(at + 1, "amp;", 4) == 0 &&
           (at[5] == 'l' || at[5] == 'g') && at[6] == 't';
}

// Calls put(bytes, count) for the stretches that make up the repaired form of the length
// bytes at text, in order; put returns false to stop. False when put stopped.
template <typename Put> bool forEachRepairedPiece(const char* text, std::size_t length, Put&& put) {
    std::size_t kept = 0;
    std::size_t at = 0;
    while (at < length) {
        const void* amp = std::memchr(text + at, '&', length - at);
        if (!amp)
            break;
        at = static_cast<std::size_t>(static_cast<const char*>(amp) - text);
        if (!isEscapedEntity(text + at, length - at)) {
            ++at;
            continue;
        }
        // Keep everything up to and including the '&', then drop the "amp;" behind it.
        if (!put(text + kept, at + 1 - kept))
            return false;
        kept = at + 1 + kDroppedByRepair;
        at += kEscapedEntityLength;
    }
    return kept == length || put(text + kept, length - kept);
}

// The repair of the doubly escaped entities of a GPX text, on the fly: "&amp;lt" is written
// "&lt" and "&amp;gt" "&gt", as replaceString() for the one and then the other writes them
// (neither pattern can start inside the other, nor can a repair make one). An occurrence holds
// no blank, quote, "src" or second '&', so the text can be repaired piece by piece around its
// image references, and cut anywhere but inside an occurrence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transfer/byte_vectors.h"

// The length of an escaped entity, and what its repair drops: the "amp;" after its '&'.
inline constexpr std::size_t kEscapedEntityLength = 7;
inline constexpr std::size_t kDroppedByRepair = 4;

inline bool isEscapedEntity(const char* at, std::size_t left) {
    return left >= kEscapedEntityLength && std::memcmp(at + 1, "amp;", 4) == 0 &&
           (at[5] == 'l' || at[5] == 'g') && at[6] == 't';
}

// Copies the repaired form of the bytes from in up to end to out, as far as the room up to
// outEnd allows; in and out are left where the copy stopped. The copy runs 16 bytes at a time
// between the '&'s, without a call for each stretch.
inline void copyRepaired(const char*& in, const char* end, char*& out, char* outEnd) {
    for (;;) {
        if (end - in >= 16 && outEnd - out >= 16) {
            const Bytes16 v = load16(in);
            std::memcpy(out, &v, sizeof v);
            const std::size_t at = firstSet(v == '&');
            if (at == 16) {
                in += 16;
                out += 16;
                continue;
            }
            in += at;
            out += at;
        } else if (in == end || out == outEnd) {
            return;
        } else if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        // At a '&', which is kept; the "amp;" of an escaped entity behind it is not.
        *out++ = '&';
        in += isEscapedEntity(in, static_cast<std::size_t>(end - in)) ? 1 + kDroppedByRepair : 1;
    }
}

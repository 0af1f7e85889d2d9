// Letter case of ASCII bytes only, whatever locale the browser process runs in.
#pragma once

#include <cstddef>

inline char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the n bytes at text equal those of word, ignoring ASCII letter case. Stops at a
// zero byte in text, which then counts as unequal; word holds at least n bytes.
inline bool startsWithIgnoringCase(const char* text, const char* word, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] == '\0' || asciiLower(text[i]) != asciiLower(word[i]))
            return false;
    }
    return true;
}

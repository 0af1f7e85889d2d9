// Finding image references in GPX text: the values that follow "src" and an equals sign.
#pragma once

#include <cstddef>

// Finds the next src value in the length bytes at text; every byte counts, a zero byte as
// any other. On true, the value runs from start up to, not including, end, both counted
// from text, with end >= start >= 4. False when no complete value follows, including one
// whose quote is never closed; start may then have been set, end has not.
bool findNextImage(const char* text, std::size_t length, std::size_t& start, std::size_t& end);

// The position of the first "src" in the length bytes at text, or length when there is none.
std::size_t findSrc(const char* text, std::size_t length);

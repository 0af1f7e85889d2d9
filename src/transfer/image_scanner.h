// Finding image references in GPX text: the values that follow "src" and an equals sign.
#pragma once

#include <cstdint>

// Finds the next src value at or after text (zero-terminated). On true, the value runs
// from start up to, not including, end, both counted from text, with end >= start >= 4.
// False when no complete value follows, including one whose quote is never closed.
bool findNextImage(const char* text, int32_t& start, int32_t& end);

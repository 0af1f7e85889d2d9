// The repair against the plain algorithm it stands for: find, replace, search on right
// behind the replacement.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transfer/gpx_writer.h"

namespace {

std::string plainReplace(std::string text, const std::string& pattern, const std::string& put) {
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + put.size()))
        text.replace(at, pattern.size(), put);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first bytes choose the pattern and the replacement; the rest is the text.
    if (size < 2)
        return 0;
    const std::size_t patternLength = 1 + data[0] % 8;
    const std::size_t putLength = data[1] % 10;
    if (size < 2 + patternLength + putLength)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    std::string pattern(bytes, patternLength);
    std::string put(bytes + patternLength, putLength);
    std::string text(bytes + patternLength + putLength, size - 2 - patternLength - putLength);
    // All three are zero-terminated texts: only what comes before a zero counts.
    pattern = pattern.c_str();
    put = put.c_str();
    text = text.c_str();
    if (pattern.empty())
        return 0;

    char* buffer = strdup(text.c_str());
    char* result = replaceString(&buffer, pattern.c_str(), put.c_str());
    if (result != buffer || plainReplace(text, pattern, put) != buffer)
        __builtin_trap();
    std::free(buffer);

    // The writer's one-pass repair of both entities equals the two replacements in turn.
    buffer = strdup(text.c_str());
    const std::size_t length = repairEscapedEntities(&buffer);
    const std::string twice = plainReplace(plainReplace(text, "&amp;lt", "&lt"), "&amp;gt", "&gt");
    if (twice != buffer || length != twice.size())
        __builtin_trap();
    std::free(buffer);
    return 0;
}

// The replacements against the plain algorithm they stand for (find, replace, search on right
// behind the replacement): replaceString for any pattern, and the repair on the fly of the
// GPX writer for its two entities.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/gpx_exports.h"
#include "transfer/entity_repair.h"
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
    const std::string whole(bytes + patternLength + putLength,
                            size - 2 - patternLength - putLength);
    // replaceString works on zero-terminated texts: only what comes before a zero counts.
    pattern = pattern.c_str();
    put = put.c_str();
    const std::string text = whole.c_str();
    if (!pattern.empty()) {
        char* buffer = strdup(text.c_str());
        char* result = replaceString(&buffer, pattern.c_str(), put.c_str());
        if (result != buffer || plainReplace(text, pattern, put) != buffer)
            __builtin_trap();
        std::free(buffer);
    }

    // The repair on the fly, over every byte, into room of any size, equals the two
    // replacements in turn.
    const std::size_t room = 1 + data[1] % 40;
    std::string repaired;
    std::string buffer(room, '\0');
    const char* in = whole.data();
    while (in != whole.data() + whole.size()) {
        char* to = buffer.data();
        copyRepaired(in, whole.data() + whole.size(), to, buffer.data() + room);
        repaired.append(buffer.data(), static_cast<std::size_t>(to - buffer.data()));
    }
    if (repaired != plainReplace(plainReplace(whole, "&amp;lt", "&lt"), "&amp;gt", "&gt"))
        __builtin_trap();
    return 0;
}

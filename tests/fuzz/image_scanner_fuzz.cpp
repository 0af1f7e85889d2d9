// The scanner over arbitrary text: every value it finds lies inside the text, after "src=",
// and moving on by its end always advances.
#include <cstdint>
#include <cstring>
#include <string>

#include "transfer/image_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t length = std::strlen(text.c_str());
    std::size_t at = 0;
    int32_t start = 0;
    int32_t end = 0;
    while (findNextImage(text.c_str() + at, start, end)) {
        if (start < 4 || end < start || at + static_cast<std::size_t>(end) > length)
            __builtin_trap();
        at += static_cast<std::size_t>(end);
    }
    return 0;
}

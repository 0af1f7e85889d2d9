// The scanner over arbitrary bytes: every value it finds lies inside the text, after "src=",
// and moving on by its end always advances. The text is an exact-size copy, so that a read
// past its end is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transfer/image_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* text = static_cast<char*>(std::malloc(size ? size : 1));
    std::memcpy(text, data, size);
    std::size_t at = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    while (findNextImage(text + at, size - at, start, end)) {
        if (start < 4 || end < start || at + end > size)
            __builtin_trap();
        at += end;
    }
    std::free(text);
    return 0;
}

// Image types from arbitrary references: one of the four type words or none, read only
// within the zero-terminated text that holds the reference.
#include <cstdint>
#include <cstring>
#include <string>

#include "transfer/image_fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte cuts the reference short of the text, as the scanner's values are.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t length = std::strlen(text.c_str());
    const std::size_t cut = length == 0 ? 0 : data[0] % (length + 1);
    // A copy of exactly the text's bytes, so that a read past its zero is caught.
    char* exact = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(exact, text.c_str(), length + 1);
    const char* type = getFileExt(exact, static_cast<int32_t>(length - cut));
    if (type && std::strcmp(type, "gif") && std::strcmp(type, "png") && std::strcmp(type, "bmp") &&
        std::strcmp(type, "jpg"))
        __builtin_trap();
    std::free(exact);
    return 0;
}

// Image types from arbitrary references: one of the four type words or none, read only
// within the reference.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transfer/image_fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    // An exact-size copy, so that a read past the reference's end is caught.
    char* ref = static_cast<char*>(std::malloc(size ? size : 1));
    std::memcpy(ref, data, size);
    const char* type = getFileExt(ref, static_cast<int32_t>(size));
    if (type && std::strcmp(type, "gif") && std::strcmp(type, "png") && std::strcmp(type, "bmp") &&
        std::strcmp(type, "jpg"))
        __builtin_trap();
    std::free(ref);
    return 0;
}

// Arbitrary bytes given to the picture fitting as a JPEG, PNG, GIF or BMP: the header checks
// and the decoders behind them never read outside the bytes, and whatever is fitted decodes
// again as its own type within the side asked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fit/picture_fitting.h"
#include "platform/image_fitting.h"

// libvips keeps worker threads and its types for the life of the process, and the leak check,
// which stops every thread to scan it, crashes on them; the address checks stay on.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

constexpr ImageType kTypes[] = {ImageType::Jpeg, ImageType::Png, ImageType::Gif, ImageType::Bmp};
// A few megapixels at most, so that each run stays short; the checks are those of any size.
constexpr uint64_t kFuzzPixels = 4'000'000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || imageFittingUnavailable())
        return 0;
    // The first byte picks the type, the second the longest side (8 to 263 pixels).
    const ImageType type = kTypes[data[0] % 4];
    const uint32_t side = 8u + data[1];
    // An exact-size copy, so that a read past the picture's end is caught.
    const size_t length = size - 2;
    auto* bytes = static_cast<unsigned char*>(std::malloc(length ? length : 1));
    std::memcpy(bytes, data + 2, length);
    ImageHeader header;
    FitLimits limits;
    limits.longestSide = side;
    limits.maxPixels = kFuzzPixels;
    if (readImageHeader(bytes, length, type, header) == ImageStep::Done &&
        checkHeader(header, type, limits) == FitResult::Fitted) {
        std::vector<unsigned char> fitted;
        if (fitImage(bytes, length, type, side, fitted) == ImageStep::Done) {
            ImageHeader again;
            if (fitted.empty() ||
                readImageHeader(fitted.data(), fitted.size(), type, again) != ImageStep::Done ||
                again.width > side || again.height > side || again.frames != 1)
                __builtin_trap();
        }
    }
    std::free(bytes);
    return 0;
}

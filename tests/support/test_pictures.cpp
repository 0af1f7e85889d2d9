/*
 * Makes pictures in memory with libvips and turns encoded pictures back into numbers a test can
 * compare. The JPEG, PNG and GIF makers share the pixels that noise() draws and differ in the
 * encoder. Decoding goes through libvips too, while the JPEG segments are parsed from the bytes by
 * hand. Images are held by an owner that drops their reference, and encoder buffers are copied and
 * freed in one place.
 */
#include "test_pictures.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <vips/vips.h>

namespace testing_support {

namespace {

struct Unref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// The static local makes the library start once, on the first call, even when several threads
// arrive together.
void started() {
    static const bool ready = VIPS_INIT("npquendral-tests") == 0;
    static_cast<void>(ready);
}

Image own(VipsImage* image) {
    return Image(image);
}

// Noise over horizontal and vertical gradients, bands samples a pixel, 8 bits each.
Image noise(int width, int height, int bands, int seed) {
    started();
    VipsImage* out = nullptr;
    VipsImage* pieces[4] = {};
    // Each band gets its own seed, so their grains differ. pieces has room for four, so bands must
    // be 1 to 4.
    for (int band = 0; band < bands; ++band) {
        VipsImage* grain = nullptr;
        VipsImage* ramp = nullptr;
        VipsImage* sum = nullptr;
        vips_gaussnoise(&grain, width, height, "sigma", 28.0, "mean", 0.0, "seed", seed + band,
                        nullptr);
        vips_xyz(&ramp, width, height, nullptr);
        Image g = own(grain), r = own(ramp);
        VipsImage* coordinate = nullptr;
        // vips_xyz puts x in band 0 and y in band 1, so even bands brighten to the right and odd
        // ones downwards.
        vips_extract_band(r.get(), &coordinate, band % 2, nullptr);
        Image c = own(coordinate);
        VipsImage* scaled = nullptr;
        // Gradients far below the bright block, so that the block is the brightest quarter.
        const double scale = 80.0 / (band % 2 ? height : width);
        // The ramp climbs by 80 across the picture from 50 + 10 * band: band 2 goes from 70 to
        // just under 150 before the grain is added.
        vips_linear1(c.get(), &scaled, scale, 50.0 + 10 * band, nullptr);
        Image s = own(scaled);
        vips_add(g.get(), s.get(), &sum, nullptr);
        pieces[band] = sum;
    }
    // The joined image holds its own references to its inputs, so the plain ones in pieces can be
    // dropped right after.
    vips_bandjoin(pieces, &out, bands, nullptr);
    for (int band = 0; band < bands; ++band)
        g_object_unref(pieces[band]);
    Image joined = own(out);
    VipsImage* cast = nullptr;
    // Grain can carry a sum below 0 or above 255; the cast clips it to the 8-bit range.
    vips_cast_uchar(joined.get(), &cast, nullptr);
    Image pixels = own(cast);
    // The bright block, a quarter of the width and height, at the top left.
    VipsImage* bright = nullptr;
    // Drawing changes the image in place, so no new reference comes out of it.
    vips_draw_rect1(pixels.get(), 255.0, 0, 0, width / 4, height / 4, "fill", TRUE, nullptr);
    bright = pixels.release();
    VipsImage* interpreted = nullptr;
    vips_copy(bright, &interpreted, "interpretation",
              bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, nullptr);
    g_object_unref(bright);
    return own(interpreted);
}

// The buffer is the caller's to free, and with g_free, as GLib allocated it.
std::string bytesOf(void* buffer, size_t length) {
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

} // namespace

std::string photoJpeg(int width, int height, int quality, bool progressive, int seed) {
    Image image = noise(width, height, 3, seed);
    void* buffer = nullptr;
    size_t length = 0;
    vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", quality, "interlace", progressive,
                         "strip", TRUE, nullptr);
    return bytesOf(buffer, length);
}

std::string noisePng(int width, int height, int bands) {
    Image image = noise(width, height, bands, 7);
    void* buffer = nullptr;
    size_t length = 0;
    vips_pngsave_buffer(image.get(), &buffer, &length, "compression", 3, nullptr);
    return bytesOf(buffer, length);
}

std::string noiseGif(int width, int height, int frames) {
    // libvips holds an animation as one tall image with page-height telling where to cut: 3 frames
    // of 40 rows are 120 rows. The bright block is a quarter of the whole strip, here 30 rows of
    // the first frame.
    Image image = noise(width, height * frames, 3, 11);
    VipsImage* paged = nullptr;
    vips_copy(image.get(), &paged, nullptr);
    Image p = own(paged);
    if (frames > 1)
        vips_image_set_int(p.get(), "page-height", height);
    void* buffer = nullptr;
    size_t length = 0;
    vips_gifsave_buffer(p.get(), &buffer, &length, nullptr);
    return bytesOf(buffer, length);
}

DecodedPicture decodePicture(const std::string& bytes) {
    started();
    DecodedPicture decoded;
    VipsImage* loaded = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!loaded) {
        // The message is dropped so that it does not turn up in the text of a later libvips error.
        vips_error_clear();
        return decoded;
    }
    Image image = own(loaded);
    decoded.width = vips_image_get_width(image.get());
    decoded.height = vips_image_get_height(image.get());
    decoded.bands = vips_image_get_bands(image.get());
    // Halves round down: at width 5 each quarter is 2 wide and the last column counts in none.
    const int w = decoded.width / 2, h = decoded.height / 2;
    for (int i = 0; i < 4; ++i) {
        VipsImage* area = nullptr;
        // i counts row by row: 2 gives x 0 and y h, the bottom left. A quarter that cannot be cut
        // out, as in a picture one pixel wide, keeps its mean of 0.
        if (vips_extract_area(image.get(), &area, (i % 2) * w, (i / 2) * h, w, h, nullptr))
            continue;
        Image a = own(area);
        vips_avg(a.get(), &decoded.quarters[i], nullptr);
    }
    return decoded;
}

std::vector<JpegSegment> jpegSegments(const std::string& jpeg) {
    std::vector<JpegSegment> segments;
    // Skips the two bytes of the start-of-image marker, which has no length or body.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xff) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        // The length is big-endian and counts its own two bytes: 00 10 is 16, so the body has 14
        // bytes and the next marker lies 18 bytes on.
        const std::size_t length = static_cast<unsigned char>(jpeg[at + 2]) * 256u +
                                   static_cast<unsigned char>(jpeg[at + 3]);
        segments.push_back({marker, jpeg.substr(at + 4, length - 2)});
        // Compressed data follows the scan header, not further segments with a length, so the walk
        // ends with that header as the last entry.
        if (marker == 0xda)
            break;
        at += 2 + length;
    }
    return segments;
}

} // namespace testing_support

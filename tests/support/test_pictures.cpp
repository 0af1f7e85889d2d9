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
    for (int band = 0; band < bands; ++band) {
        VipsImage* grain = nullptr;
        VipsImage* ramp = nullptr;
        VipsImage* sum = nullptr;
        vips_gaussnoise(&grain, width, height, "sigma", 28.0, "mean", 0.0, "seed", seed + band,
                        nullptr);
        vips_xyz(&ramp, width, height, nullptr);
        Image g = own(grain), r = own(ramp);
        VipsImage* coordinate = nullptr;
        vips_extract_band(r.get(), &coordinate, band % 2, nullptr);
        Image c = own(coordinate);
        VipsImage* scaled = nullptr;
        // Gradients far below the bright block, so that the block is the brightest quarter.
        const double scale = 80.0 / (band % 2 ? height : width);
        vips_linear1(c.get(), &scaled, scale, 50.0 + 10 * band, nullptr);
        Image s = own(scaled);
        vips_add(g.get(), s.get(), &sum, nullptr);
        pieces[band] = sum;
    }
    vips_bandjoin(pieces, &out, bands, nullptr);
    for (int band = 0; band < bands; ++band)
        g_object_unref(pieces[band]);
    Image joined = own(out);
    VipsImage* cast = nullptr;
    vips_cast_uchar(joined.get(), &cast, nullptr);
    Image pixels = own(cast);
    // The bright block, a quarter of the width and height, at the top left.
    VipsImage* bright = nullptr;
    vips_draw_rect1(pixels.get(), 255.0, 0, 0, width / 4, height / 4, "fill", TRUE, nullptr);
    bright = pixels.release();
    VipsImage* interpreted = nullptr;
    vips_copy(bright, &interpreted, "interpretation",
              bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, nullptr);
    g_object_unref(bright);
    return own(interpreted);
}

std::string bytesOf(void* buffer, size_t length) {
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v & 0xffff));
    put16(out, static_cast<uint16_t>(v >> 16));
}
// One IFD entry: tag, type (2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL), count, value or offset.
void entry(std::string& out, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(out, tag);
    put16(out, type);
    put32(out, count);
    put32(out, value);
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

std::string withCameraExif(const std::string& jpeg, int orientation) {
    // A little-endian TIFF block: IFD0 at 8 with the orientation, the make, the serial number
    // (as the camera's body serial) and the GPS IFD's offset; then the GPS IFD; then the
    // values too long to stand in an entry.
    constexpr uint32_t kIfd0 = 8, kIfd0Entries = 4;
    constexpr uint32_t kGps = kIfd0 + 2 + kIfd0Entries * 12 + 4, kGpsEntries = 2;
    constexpr uint32_t kValues = kGps + 2 + kGpsEntries * 12 + 4;
    const std::string make = "QuendralTestCam";
    const std::string serial = "SN-0042-SECRET";
    std::string tiff = "II";
    put16(tiff, 42);
    put32(tiff, kIfd0);
    put16(tiff, kIfd0Entries);
    const uint32_t makeAt = kValues, serialAt = makeAt + make.size() + 1;
    const uint32_t latitudeAt = serialAt + serial.size() + 1;
    entry(tiff, 0x010f, 2, make.size() + 1, makeAt);
    entry(tiff, 0x0112, 3, 1, static_cast<uint32_t>(orientation));
    entry(tiff, 0x8825, 4, 1, kGps);
    entry(tiff, 0xa431, 2, serial.size() + 1, serialAt);
    put32(tiff, 0);
    put16(tiff, kGpsEntries);
    entry(tiff, 0x0001, 2, 2, 'N');
    entry(tiff, 0x0002, 5, 3, latitudeAt);
    put32(tiff, 0);
    tiff += make + '\0' + serial + '\0';
    for (uint32_t part : {48u, 51u, 29u}) {
        put32(tiff, part);
        put32(tiff, 1);
    }
    const std::string body = std::string("Exif\0\0", 6) + tiff;
    const size_t length = body.size() + 2;
    std::string app1 = "\xff\xe1";
    app1 += static_cast<char>(length >> 8);
    app1 += static_cast<char>(length & 0xff);
    return jpeg.substr(0, 2) + app1 + body + jpeg.substr(2);
}

std::string noisePng(int width, int height, int bands) {
    Image image = noise(width, height, bands, 7);
    void* buffer = nullptr;
    size_t length = 0;
    vips_pngsave_buffer(image.get(), &buffer, &length, "compression", 3, nullptr);
    return bytesOf(buffer, length);
}

std::string noiseGif(int width, int height, int frames) {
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
        vips_error_clear();
        return decoded;
    }
    Image image = own(loaded);
    decoded.width = vips_image_get_width(image.get());
    decoded.height = vips_image_get_height(image.get());
    decoded.bands = vips_image_get_bands(image.get());
    const int w = decoded.width / 2, h = decoded.height / 2;
    for (int i = 0; i < 4; ++i) {
        VipsImage* area = nullptr;
        if (vips_extract_area(image.get(), &area, (i % 2) * w, (i / 2) * h, w, h, nullptr))
            continue;
        Image a = own(area);
        vips_avg(a.get(), &decoded.quarters[i], nullptr);
    }
    return decoded;
}

} // namespace testing_support

#include "camera_exif.h"

#include <cstdint>

namespace testing_support {

namespace {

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

std::string withCameraExif(const std::string& jpeg, int orientation) {
    // A little-endian TIFF block: IFD0 at 8 with the orientation, the make, the serial number
    // (as the camera's body serial) and the GPS IFD's offset; then the GPS IFD; then the
    // values too long to stand in an entry.
    constexpr uint32_t kIfd0 = 8, kIfd0Entries = 4;
    constexpr uint32_t kGps = kIfd0 + 2 + kIfd0Entries * 12 + 4, kGpsEntries = 2;
    constexpr uint32_t kValues = kGps + 2 + kGpsEntries * 12 + 4;
    const std::string make = "QuendralTestCam";
    const std::string serial = "SN-0042-SECRET";
    const auto makeLength = static_cast<uint32_t>(make.size() + 1);
    const auto serialLength = static_cast<uint32_t>(serial.size() + 1);
    std::string tiff = "II";
    put16(tiff, 42);
    put32(tiff, kIfd0);
    put16(tiff, kIfd0Entries);
    const uint32_t makeAt = kValues, serialAt = makeAt + makeLength;
    const uint32_t latitudeAt = serialAt + serialLength;
    entry(tiff, 0x010f, 2, makeLength, makeAt);
    entry(tiff, 0x0112, 3, 1, static_cast<uint32_t>(orientation));
    entry(tiff, 0x8825, 4, 1, kGps);
    entry(tiff, 0xa431, 2, serialLength, serialAt);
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

} // namespace testing_support

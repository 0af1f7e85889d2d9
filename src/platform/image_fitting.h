// Pictures decoded, scaled and encoded again by the system's own image library: libvips on
// Linux (loaded while the process runs, so that the plug-in runs without it), the Windows
// Imaging Component on Windows, ImageIO on macOS. One implementation per system; the rules for
// which pictures are fitted and when a fitted form is kept live above it (src/fit/).
// Everything here works on bytes in memory, so that no library ever opens a file of the unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The picture types that are fitted. Each is decoded only by its own decoder: bytes of another
// type under a picture's name fail to decode rather than reaching some other decoder.
enum class ImageType { Jpeg, Png, Gif, Bmp };

// What a picture's header tells before any pixel is decoded.
struct ImageHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frames = 1;          // more than one: an animation
    uint32_t bands = 3;           // samples per pixel, alpha included
    uint32_t bytesPerSample = 1;  // 2 for 16-bit PNGs
    bool needsWholeImage = false; // progressive JPEG or interlaced PNG: decoded all at once
    bool chromaQuartered = false; // a JPEG's colour planes at half width and height (4:2:0)
};

// How a step of the library ended.
enum class ImageStep {
    Done,
    Unavailable,  // the library is missing or cannot decode this type on this system
    NotDecodable, // the bytes are not a picture of that type, or are damaged
    Failed,       // the library failed otherwise (encoding, memory)
};

// Null when pictures can be fitted here; otherwise why not, in words for a person (which
// library is missing). The library is loaded at the first call.
const char* imageFittingUnavailable();

// Reads the header of the picture of that type in bytes[0, size) into header, decoding no
// pixel.
ImageStep readImageHeader(const unsigned char* bytes, std::size_t size, ImageType type,
                          ImageHeader& header);

// Decodes the still picture in bytes[0, size) (shrinking while decoding where the decoder
// can), turns it upright by its orientation tag, scales it to fit a square of longestSide
// pixels and encodes it into fitted in the same type with no metadata: a JPEG baseline at
// quality 80 with 4:2:0 chroma, a PNG, GIF or BMP as such. The caller has checked the header
// against its limits. fitted is left empty unless Done.
ImageStep fitImage(const unsigned char* bytes, std::size_t size, ImageType type,
                   uint32_t longestSide, std::vector<unsigned char>& fitted);

// How many cores this process may run on (its affinity, where the system has one); at least 1.
unsigned usableCores();

// Sets what the whole process needs for fitting pictures (how its allocator gives memory
// back); the host's main calls it before any thread starts.
void prepareProcessForFitting();

// Frees what the library keeps for the calling thread; a thread that fitted pictures calls it
// before it ends.
void endImageFittingThread();

// Puts the file at from in the place of the file at to, in one step: whoever opens to sees
// either the old file or the new one, never none. False when it cannot (from is then left);
// on Windows it cannot while another handle holds the file at to open.
bool replaceFileWith(const char* from, const char* to);

// Pictures made for the fitting tests and benchmarks with libvips (linked here, by the tests
// alone), and read back to check what fitting made of them.
#pragma once

#include <string>
#include <vector>

#include "camera_exif.h"

namespace testing_support {

// A photo-like JPEG: noise over gradients, so that it does not compress away, with a bright
// block in the top-left quarter of its stored pixels to tell its orientation by.
std::string photoJpeg(int width, int height, int quality = 92, bool progressive = false,
                      int seed = 1);
// A PNG of noise with bands samples a pixel (4: with alpha).
std::string noisePng(int width, int height, int bands);
// A GIF of frames frames (more than one: an animation), each width x height.
std::string noiseGif(int width, int height, int frames);

// What a picture decodes to: its size, samples a pixel, and the mean brightness of each
// quarter (top left, top right, bottom left, bottom right). Zero width when it does not decode.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    int bands = 0;
    double quarters[4] = {};
};
DecodedPicture decodePicture(const std::string& bytes);

// The header segments of a JPEG up to the start of its scan: each marker and its body.
struct JpegSegment {
    unsigned char marker;
    std::string body;
};
std::vector<JpegSegment> jpegSegments(const std::string& jpeg);

} // namespace testing_support

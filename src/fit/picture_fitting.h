// Pictures fitted to the unit: a photo of the web is a few megabytes at 4000x3000 pixels, and a
// handheld's screen shows a few hundred. Once a picture's bytes have arrived under its partial
// name, fitImageFile() decodes it, scales it to the size the setting asks for and writes it
// back in its own type with no metadata, so that a listing's photos take a tenth of the room
// and carry no camera position. Whatever cannot be fitted is stored as downloaded: fitting
// never makes a picture fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"
#include "platform/image_fitting.h"

// The longest sides a person can choose for pictures on the unit; 1024 unless they choose.
inline constexpr uint32_t kLongestSideChoices[] = {640, 1024, 1600};
inline constexpr uint32_t kDefaultLongestSide = 1024;
// Pictures as they are on the web, not fitted.
inline constexpr uint32_t kPicturesAsOnTheWeb = 0;

// Bounds on what one picture may cost. A header that claims more pixels is refused before any
// pixel is decoded: 100 MP is twice the largest phone sensor of today.
inline constexpr uint64_t kMaxPixels = 100'000'000;
// The pixels a decoder holds at once for one picture (a whole GIF frame, the coefficients of a
// progressive JPEG, an interlaced PNG): enough for a 40 MP progressive photo with 4:2:0
// chroma, or 20 MP without.
inline constexpr uint64_t kMaxDecodeBytes = 128u << 20;
// The downloaded file is read whole into memory; pictures of a listing are a few megabytes.
inline constexpr uint64_t kMaxFileBytes = 64u << 20;

// What all the pictures being fitted at once may hold together: a picture waits for its share
// before it is decoded, so that many side by side never hold more than this (one alone may
// take up to kMaxDecodeBytes and its file).
inline constexpr uint64_t kFittingMemoryBudget = 96u << 20;

// What fitting a picture may cost and what it aims at.
struct FitLimits {
    uint32_t longestSide = kDefaultLongestSide; // kPicturesAsOnTheWeb: fitting is off
    uint64_t maxPixels = kMaxPixels;
    uint64_t maxDecodeBytes = kMaxDecodeBytes;
    uint64_t maxFileBytes = kMaxFileBytes;
};

// What became of a picture.
enum class FitResult {
    Fitted,       // the fitted form now stands under the partial name
    Off,          // pictures are stored as on the web
    OtherType,    // not a JPEG, PNG, GIF or BMP
    Unavailable,  // the system's image library is missing or cannot read this type
    WithinLimit,  // no side is longer than the limit
    Animated,     // an animated GIF: scaling would lose its frames
    TooLarge,     // its header claims more pixels, or the file more bytes, than allowed
    NotDecodable, // not a picture of its type, or damaged
    NotSmaller,   // the fitted form would save less than a tenth
    NotWritten,   // the fitted form could not be written beside it or put in its place
};

// What fitImageFile() did. When Fitted, file is the fitted file, open, at the partial path:
// the caller publishes it as it would have published the original (whose handle no longer
// names the file there). Otherwise file is none and the original is untouched.
struct FitOutcome {
    FitResult result = FitResult::Off;
    uint64_t bytesBefore = 0;
    uint64_t bytesAfter = 0; // equal to bytesBefore unless Fitted
    UniqueFile file;
};

// True for the longest sides a person can choose (and for kPicturesAsOnTheWeb).
constexpr bool isLongestSideChoice(uint32_t longestSide) {
    if (longestSide == kPicturesAsOnTheWeb)
        return true;
    for (uint32_t choice : kLongestSideChoices)
        if (choice == longestSide)
            return true;
    return false;
}

// The picture type fitted for a file's type word (as in its name, without the dot, any case);
// false for every other type.
bool fittedImageType(const char* ext, ImageType& type);

// True when a fitted form of after bytes is worth storing in place of before bytes: at least
// a tenth smaller.
bool worthReplacing(uint64_t before, uint64_t after);

// Why a picture with this header is not fitted under limits (Fitted when it is to be): the
// checks made before any pixel is decoded.
FitResult checkHeader(const ImageHeader& header, ImageType type, const FitLimits& limits);

// The bytes fitting a picture with this header holds at its peak: its file, what the decoder
// keeps at once, and the scaled picture with its encoding.
uint64_t fittingMemory(const ImageHeader& header, ImageType type, uint64_t fileBytes,
                       uint32_t longestSide);

// Fits the complete picture at partialPath, whose name ends in its type word ext: its fitted
// form is written to a second partial file beside it and then put in its place, so that a
// cut-off file never bears a name the unit shows. Never fails the picture: anything but
// Fitted leaves the original as downloaded. Windows cannot put a file in the place of one
// that is open, so there the download closes its handle on the original before the call
// (NotWritten otherwise); elsewhere it may keep it open until it publishes outcome.file.
FitOutcome fitImageFile(const char* partialPath, const char* ext, const FitLimits& limits);

// A few words on a result, for the log and the popup.
const char* describeFitResult(FitResult result);

// What counts as an image reference in a GPX text: a src value (found by the scanner) that,
// with its entities repaired, is an address of at most kMaxImageAddressLength characters
// naming an image type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/plain_array.h"
#include "base/unit_path.h"

// The longest address fetched, in characters.
inline constexpr std::size_t kMaxImageAddressLength = 2047;
// Room for an address and its terminating zero.
inline constexpr std::size_t kImageAddressSize = kMaxImageAddressLength + 1;
// A reference must have this many characters for its type to be looked at: "a/b.gif" is
// refused, "a/bc.gif" is not.
inline constexpr int32_t kShortestTypedReference = 8;
// Room for the longest generated image name and its terminating zero.
inline constexpr std::size_t kImageNameSize = 33;

// "gif", "png", "bmp" or "jpg" from what follows the last dot of the len characters at ref,
// or null when the address names none of them. Compares no further than the reference's
// end: what follows a value in the text (a blank, a quote, an entity's '&' or the text's
// end) never continues a type word.
const char* getFileExt(const char* ref, int32_t len);

// One reference of a GPX text that names an image, and what became of it.
struct ImageRef {
    std::size_t start; // the value, as positions in the text it was found in
    std::size_t end;
    const char* ext; // its type word
    bool done;       // tried, fetched or not
    bool stored;     // fetched whole into the partial file of the name below
    char name[kImageNameSize];
    // The bytes of its file once stored; those that came before the unit was full when the
    // fetch failed for want of room (what decides the order of the second tries).
    uint64_t bytes;
};
using ImageRefs = PlainArray<ImageRef>;

// True when the value from start up to end in text, once its entities are repaired, names an
// image type in at most kMaxImageAddressLength characters: an image to fetch. ref then
// describes it, not yet tried.
bool isImageRef(const char* text, std::size_t start, std::size_t end, ImageRef& ref);

// The repaired form of ref's value in text into out (kImageAddressSize bytes), zero-terminated;
// its length, or kImageAddressSize when it is longer than an address may be.
std::size_t repairedAddress(const char* text, const ImageRef& ref, char* out);

// The path of ref's image file in folder (which ends in its separator) into out, and that of
// its partial file; false when it does not fit.
bool imageFilePath(const UnitPath& folder, const ImageRef& ref, UnitPath& out);
bool imagePartialPath(const UnitPath& folder, const ImageRef& ref, UnitPath& out);

// Adds to refs, in document order, the image references in the length bytes at text: every
// value for which isImageRef() is true. False when there is no memory for the list.
bool findImageRefs(const char* text, std::size_t length, ImageRefs& refs);

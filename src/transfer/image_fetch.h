// Naming and fetching the images of a GPX text: which references name an image, a new file
// name for each from the UTC time and a process-wide counter, and the fetches into the
// unit's image folder, several at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/plain_array.h"
#include "platform/storage.h"

// The longest address fetched, in characters.
inline constexpr std::size_t kMaxImageAddressLength = 2047;
// A reference must have this many characters for its type to be looked at: "a/b.gif" is
// refused, "a/bc.gif" is not.
inline constexpr int32_t kShortestTypedReference = 8;
// Room for the longest generated name and its terminating zero.
inline constexpr std::size_t kImageNameSize = 33;

// Counts the names made in this process; the first name carries 1.
extern int32_t fileNo;

// "gif", "png", "bmp" or "jpg" from what follows the last dot of the len characters at ref,
// or null when the address names none of them. Compares no further than the reference's
// end: what follows a value in the text (a blank, a quote, an entity's '&' or the text's
// end) never continues a type word.
const char* getFileExt(const char* ref, int32_t len);

// Advances fileNo and writes the name for ext made from the current UTC time and fileNo
// into out (size bytes, at least kImageNameSize).
void generateFileNameFromCurrentTime(char* out, std::size_t size, const char* ext);

// One reference of a GPX text that names an image, and what became of it.
struct ImageRef {
    std::size_t start; // the value, as positions in the page's text
    std::size_t end;
    const char* ext; // its type word
    bool done;       // tried, fetched or not
    bool stored;     // fetched whole into the file named below
    char name[kImageNameSize];
    FileIdentity identity;
};
using ImageRefs = PlainArray<ImageRef>;

// True when the value from start up to end in text, once its entities are repaired, names an
// image type in at most kMaxImageAddressLength characters: an image to fetch. ref then
// describes it, not yet tried.
bool isImageRef(const char* text, std::size_t start, std::size_t end, ImageRef& ref);

// Collects, in document order, the image references in the length bytes at text: every
// value for which isImageRef() is true. False when there is no memory for the list.
bool findImageRefs(const char* text, std::size_t length, ImageRefs& refs);

// Reports each image that has been tried: how many of how many.
struct TransferProgress {
    void (*report)(void* context, std::size_t done, std::size_t total);
    void* context;
};

// Fetches every reference of refs (found in text) into a new file in imageFolder, which ends
// in '/'. Names are made and files created in document order, each when its fetch starts;
// an existing file is never replaced (a name that is taken gives way to the next counter).
// Several fetches run at once; each image's log lines are written together and in document
// order. All fetches together get the call's time limit; what is still unfinished then is
// given up. Afterwards every reference is done, and stored when its file holds its image.
// progress, when given, hears of each image as it is tried.
void fetchImages(const char* text, ImageRefs& refs, const char* imageFolder,
                 const TransferProgress* progress);

// Pictures fitted with ImageIO, part of macOS: a thumbnail of the largest size asked for,
// decoded at that size where the codec can and turned upright by its orientation, then
// encoded by an image destination. The few CoreFoundation and ImageIO functions used are
// declared here.
#include "platform/image_fitting.h"

#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

extern "C" {
using CFTypeRef = const void*;
using CFIndex = long;
using Boolean = unsigned char;
using CFAllocatorRef = const struct __CFAllocator*;
using CFDataRef = const struct __CFData*;
using CFMutableDataRef = struct __CFData*;
using CFDictionaryRef = const struct __CFDictionary*;
using CFStringRef = const struct __CFString*;
using CFNumberRef = const struct __CFNumber*;
using CFBooleanRef = const struct __CFBoolean*;
using CGImageSourceRef = struct CGImageSource*;
using CGImageDestinationRef = struct CGImageDestination*;
using CGImageRef = struct CGImage*;
// Left incomplete on purpose: the code only passes the addresses of the two callback tables below,
// so their layout is not needed here.
struct CFDictionaryKeyCallBacks;
struct CFDictionaryValueCallBacks;

// As a deallocator this one frees nothing, which lets a CFData sit over memory that belongs to
// somebody else.
extern const CFAllocatorRef kCFAllocatorNull;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
// Ownership follows the CoreFoundation naming rule: what a function with Create or Copy in its
// name returns must be released by the caller, while what a Get function returns is borrowed and
// lives only as long as the object it came from. No header checks these declarations, so each must
// match the system's own signature exactly.
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef allocator, const uint8_t* bytes,
                                      CFIndex length, CFAllocatorRef deallocator);
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef allocator, CFIndex capacity);
const uint8_t* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFIndex type, const void* value);
Boolean CFNumberGetValue(CFNumberRef number, CFIndex type, void* value);
Boolean CFBooleanGetValue(CFBooleanRef boolean);
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      uint32_t encoding);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
void CFRelease(CFTypeRef object);

extern const CFStringRef kCGImagePropertyPixelWidth;
extern const CFStringRef kCGImagePropertyPixelHeight;
extern const CFStringRef kCGImagePropertyHasAlpha;
extern const CFStringRef kCGImagePropertyDepth;
extern const CFStringRef kCGImagePropertyJFIFDictionary;
extern const CFStringRef kCGImagePropertyJFIFIsProgressive;
extern const CFStringRef kCGImageSourceShouldCache;
extern const CFStringRef kCGImageSourceCreateThumbnailFromImageAlways;
extern const CFStringRef kCGImageSourceCreateThumbnailWithTransform;
extern const CFStringRef kCGImageSourceThumbnailMaxPixelSize;
extern const CFStringRef kCGImageDestinationLossyCompressionQuality;
CGImageSourceRef CGImageSourceCreateWithData(CFDataRef data, CFDictionaryRef options);
CFStringRef CGImageSourceGetType(CGImageSourceRef source);
size_t CGImageSourceGetCount(CGImageSourceRef source);
CFDictionaryRef CGImageSourceCopyPropertiesAtIndex(CGImageSourceRef source, size_t index,
                                                   CFDictionaryRef options);
CGImageRef CGImageSourceCreateThumbnailAtIndex(CGImageSourceRef source, size_t index,
                                               CFDictionaryRef options);
CGImageDestinationRef CGImageDestinationCreateWithData(CFMutableDataRef data, CFStringRef type,
                                                       size_t count, CFDictionaryRef options);
void CGImageDestinationAddImage(CGImageDestinationRef destination, CGImageRef image,
                                CFDictionaryRef properties);
bool CGImageDestinationFinalize(CGImageDestinationRef destination);
void CGImageRelease(CGImageRef image);
}

// CoreFoundation's own codes for number types. The code passed must match the C type behind the
// pointer, int32_t for the first and double for the second, because the call sees only a void
// pointer.
constexpr CFIndex kNumberSInt32 = 3;
constexpr CFIndex kNumberFloat64 = 6;
constexpr uint32_t kEncodingUtf8 = 0x08000100;

// A CoreFoundation object, released when it goes.
template <typename T> class Owned {
  public:
    // Takes over one reference without adding another, so give it only results of Create or Copy
    // functions; a borrowed Get result would be released once too often. Null is allowed and
    // stands for a failed creation.
    explicit Owned(T object = nullptr) : object_(object) {}
    // A copy would release the same reference a second time.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        // CFRelease crashes on null, so a failed creation has to be skipped.
        if (object_)
            CFRelease(object_);
    }
    T get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T object_;
};

// The type identifier ImageIO gives each picture type.
const char* typeIdentifier(ImageType type) {
    switch (type) {
    case ImageType::Jpeg:
        return "public.jpeg";
    case ImageType::Png:
        return "public.png";
    case ImageType::Gif:
        return "com.compuserve.gif";
    case ImageType::Bmp:
        return "com.microsoft.bmp";
    }
    return "";
}

// A source over bytes (not copied) that ImageIO recognises as a picture of type, and nothing
// else: bytes of another type never reach its decoder.
CGImageSourceRef sourceOf(const unsigned char* bytes, std::size_t size, CFStringRef identifier) {
    // The data object goes at the end of this function, but the source holds its own reference to
    // it. The bytes themselves are never copied, so the caller must keep them alive and unchanged
    // until the source is released.
    Owned<CFDataRef> data(
        CFDataCreateWithBytesNoCopy(nullptr, bytes, static_cast<CFIndex>(size), kCFAllocatorNull));
    if (!data)
        return nullptr;
    // Asks ImageIO not to keep decoded pixels with the source, as each source here serves a single
    // call.
    const void* keys[] = {kCGImageSourceShouldCache};
    const void* values[] = {kCFBooleanFalse};
    Owned<CFDictionaryRef> options(CFDictionaryCreate(nullptr, keys, values, 1,
                                                      &kCFTypeDictionaryKeyCallBacks,
                                                      &kCFTypeDictionaryValueCallBacks));
    CGImageSourceRef source = CGImageSourceCreateWithData(data.get(), options.get());
    if (!source)
        return nullptr;
    // Borrowed from the source, so not released here; null when ImageIO does not recognise the
    // bytes.
    const CFStringRef found = CGImageSourceGetType(source);
    // Compares the text, since the two strings are different objects. PNG bytes passed as
    // ImageType::Jpeg give "public.png" against "public.jpeg" and are turned away here, before any
    // pixel is decoded.
    if (!found || !CFEqual(found, identifier)) {
        // The source is a plain pointer at this point, so this early return has to release it by
        // hand.
        CFRelease(source);
        return nullptr;
    }
    // The caller owns the result; both callers put it straight into an Owned.
    return source;
}

// Gives 0 for a missing key, a negative number or one that does not fit in 32 signed bits, so
// callers treat 0 as "not known".
uint32_t numberIn(CFDictionaryRef dictionary, CFStringRef key) {
    const auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, key));
    int32_t value = 0;
    if (!number || !CFNumberGetValue(number, kNumberSInt32, &value) || value < 0)
        return 0;
    return static_cast<uint32_t>(value);
}

// A missing key counts as false.
bool truthIn(CFDictionaryRef dictionary, CFStringRef key) {
    const auto truth = static_cast<CFBooleanRef>(CFDictionaryGetValue(dictionary, key));
    return truth && CFBooleanGetValue(truth);
}

} // namespace

const char* imageFittingUnavailable() {
    return nullptr;
}

ImageStep readImageHeader(const unsigned char* bytes, std::size_t size, ImageType type,
                          ImageHeader& header) {
    Owned<CFStringRef> identifier(
        CFStringCreateWithCString(nullptr, typeIdentifier(type), kEncodingUtf8));
    Owned<CGImageSourceRef> source(sourceOf(bytes, size, identifier.get()));
    if (!source)
        return ImageStep::NotDecodable;
    Owned<CFDictionaryRef> properties(CGImageSourceCopyPropertiesAtIndex(source.get(), 0, nullptr));
    if (!properties)
        return ImageStep::NotDecodable;
    // Width and height are written before they are checked, so header may be changed even when the
    // result is NotDecodable; read it only after Done.
    header.width = numberIn(properties.get(), kCGImagePropertyPixelWidth);
    header.height = numberIn(properties.get(), kCGImagePropertyPixelHeight);
    if (header.width == 0 || header.height == 0)
        return ImageStep::NotDecodable;
    const std::size_t frames = CGImageSourceGetCount(source.get());
    header.frames = frames > 0 ? static_cast<uint32_t>(frames) : 1;
    // Only alpha is looked at: a grey picture without alpha is counted as 3 bands as well.
    header.bands = truthIn(properties.get(), kCGImagePropertyHasAlpha) ? 4 : 3;
    // The depth is in bits per sample: 8 gives 1 byte, 16 gives 2, and a missing depth reads as 0
    // and gives 1.
    header.bytesPerSample = numberIn(properties.get(), kCGImagePropertyDepth) > 8 ? 2 : 1;
    // Borrowed from properties, so it is not put into an Owned. It is null when the picture has no
    // JFIF properties, and must be tested before the lookup inside it.
    const auto jfif = static_cast<CFDictionaryRef>(
        CFDictionaryGetValue(properties.get(), kCGImagePropertyJFIFDictionary));
    header.needsWholeImage = jfif && truthIn(jfif, kCGImagePropertyJFIFIsProgressive);
    return ImageStep::Done;
}

ImageStep fitImage(const unsigned char* bytes, std::size_t size, ImageType type,
                   uint32_t longestSide, std::vector<unsigned char>& fitted) {
    // Cleared first, so that every early return leaves it empty.
    fitted.clear();
    Owned<CFStringRef> identifier(
        CFStringCreateWithCString(nullptr, typeIdentifier(type), kEncodingUtf8));
    Owned<CGImageSourceRef> source(sourceOf(bytes, size, identifier.get()));
    if (!source)
        return ImageStep::NotDecodable;
    const int32_t side = static_cast<int32_t>(longestSide);
    Owned<CFNumberRef> maxSize(CFNumberCreate(nullptr, kNumberSInt32, &side));
    // Keys and values pair up by position, and the count given below must match. The first key has
    // the thumbnail made from the picture itself even if the file embeds a small preview; the
    // second applies the orientation; the third bounds the longer side with the proportions kept,
    // so 4000 by 3000 with a longestSide of 1000 becomes 1000 by 750.
    const void* keys[] = {kCGImageSourceCreateThumbnailFromImageAlways,
                          kCGImageSourceCreateThumbnailWithTransform,
                          kCGImageSourceThumbnailMaxPixelSize, kCGImageSourceShouldCache};
    const void* values[] = {kCFBooleanTrue, kCFBooleanTrue, maxSize.get(), kCFBooleanFalse};
    Owned<CFDictionaryRef> options(CFDictionaryCreate(nullptr, keys, values, 4,
                                                      &kCFTypeDictionaryKeyCallBacks,
                                                      &kCFTypeDictionaryValueCallBacks));
    // Held as a plain pointer, not in an Owned: every return after the null check must come after
    // a CGImageRelease.
    CGImageRef thumbnail = CGImageSourceCreateThumbnailAtIndex(source.get(), 0, options.get());
    if (!thumbnail)
        return ImageStep::NotDecodable;
    // A capacity of 0 means the data may grow without a set limit. It is declared before the
    // destination that writes into it, so it is destroyed after it.
    Owned<CFMutableDataRef> encoded(CFDataCreateMutable(nullptr, 0));
    Owned<CGImageDestinationRef> destination(
        encoded ? CGImageDestinationCreateWithData(encoded.get(), identifier.get(), 1, nullptr)
                : nullptr);
    if (!destination) {
        CGImageRelease(thumbnail);
        return ImageStep::Failed;
    }
    // The thumbnail carries no metadata, and none is added: only the quality for a JPEG,
    // whose encoder writes baseline unless asked for progressive.
    const double quality = 0.8;
    Owned<CFNumberRef> qualityNumber(CFNumberCreate(nullptr, kNumberFloat64, &quality));
    const void* propertyKeys[] = {kCGImageDestinationLossyCompressionQuality};
    const void* propertyValues[] = {qualityNumber.get()};
    // Null for the other types, which are then encoded with ImageIO's defaults.
    Owned<CFDictionaryRef> properties(
        type == ImageType::Jpeg
            ? CFDictionaryCreate(nullptr, propertyKeys, propertyValues, 1,
                                 &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)
            : nullptr);
    CGImageDestinationAddImage(destination.get(), thumbnail, properties.get());
    // The encoded bytes are complete only once this succeeds, so encoded must not be read before
    // it.
    const bool done = CGImageDestinationFinalize(destination.get());
    // Released before the result is looked at, so that success and failure both pass through here.
    CGImageRelease(thumbnail);
    if (!done)
        return ImageStep::Failed;
    // The pointer is into encoded, which goes when the function returns, hence the copy into
    // fitted.
    const uint8_t* begin = CFDataGetBytePtr(encoded.get());
    fitted.assign(begin, begin + CFDataGetLength(encoded.get()));
    return ImageStep::Done;
}

unsigned usableCores() {
    // The standard library may answer 0 when it cannot tell the number, which would leave a caller
    // that divides by it or starts that many threads with nothing.
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

void prepareProcessForFitting() {
    // The system's allocator returns a picture's buffers of its own accord.
}

// Each call above releases the objects it made before it returns, and nothing here is stored per
// thread.
void endImageFittingThread() {}

bool replaceFileWith(const char* from, const char* to) {
    // On macOS rename replaces an existing file in one step, but only within one file system;
    // across two it fails, and from stays where it was. A process that already has the old file
    // open goes on reading the old contents.
    return std::rename(from, to) == 0;
}

// Pictures fitted with libvips, loaded at the first picture rather than linked: the plug-in
// and the host run without it, and a machine that has it fits pictures. Only the C functions
// below are called, declared here; libvips's own headers are not needed to build.
#include "platform/image_fitting.h"

#include <malloc.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/library.h"

namespace {

// libvips's types, as far as this file uses them: images are opaque, options go as name and
// value pairs ended by a null name, truth values are ints.
struct VipsImage;
using Truth = int;
constexpr const char* kEnd = nullptr;

// Values of libvips's option enumerations.
constexpr int kAccessSequential = 1; // VipsAccess: decode top to bottom, a few lines at a time
constexpr int kFailOnTruncated = 1;  // VipsFailOn: a cut-off picture is an error, not grey
constexpr int kSubsampleOn = 1;      // VipsForeignSubsample: 4:2:0 chroma

constexpr const char* kLibraryName = "libvips.so.42";
// Allocations from this size on get mappings of their own, returned when freed.
constexpr int kOwnMappingBytes = 1 << 20;
// GLib's G_LOG_LEVEL_WARNING.
constexpr int kLogLevelWarning = 1 << 4;

void ignoreMessage(const char*, int, const char*, void*) {}
// The release that can block the loaders not meant for outside input.
constexpr int kOldestMajor = 8;
constexpr int kOldestMinor = 13;

// The loaders a downloaded picture may reach; every other loader (TIFF, SVG, PDF, HEIF,
// ImageMagick, ...) is blocked, so that no bytes of another type reach a decoder nobody meant
// to expose.
constexpr const char* kAllowedLoaders[] = {"VipsForeignLoadJpeg", "VipsForeignLoadPng",
                                           "VipsForeignLoadNsgif"};

struct VipsFunctions {
    int (*init)(const char* argv0);
    int (*version)(int flag);
    void (*block_untrusted_set)(Truth state);
    void (*operation_block_set)(const char* name, Truth state);
    void (*concurrency_set)(int concurrency);
    void (*cache_set_max)(int max);
    void (*thread_shutdown)();
    void (*error_clear)();
    int (*jpegload_buffer)(void* buf, std::size_t len, VipsImage** out, ...);
    int (*pngload_buffer)(void* buf, std::size_t len, VipsImage** out, ...);
    int (*gifload_buffer)(void* buf, std::size_t len, VipsImage** out, ...);
    int (*jpegsave_buffer)(VipsImage* in, void** buf, std::size_t* len, ...);
    int (*pngsave_buffer)(VipsImage* in, void** buf, std::size_t* len, ...);
    int (*gifsave_buffer)(VipsImage* in, void** buf, std::size_t* len, ...);
    int (*resize)(VipsImage* in, VipsImage** out, double scale, ...);
    int (*autorot)(VipsImage* in, VipsImage** out, ...);
    VipsImage* (*image_copy_memory)(VipsImage* image);
    int (*image_get_width)(const VipsImage* image);
    int (*image_get_height)(const VipsImage* image);
    int (*image_get_bands)(const VipsImage* image);
    int (*image_get_format)(const VipsImage* image);
    int (*image_get_n_pages)(VipsImage* image);
    int (*image_get_int)(const VipsImage* image, const char* name, int* out);
    int (*image_get_string)(const VipsImage* image, const char* name, const char** out);
    void (*object_unref)(void* object);
    unsigned (*log_set_handler)(const char* domain, int levels,
                                void (*handler)(const char*, int, const char*, void*), void* data);
    void (*free)(void* memory);
};

class LoadedVips {
  public:
    LoadedVips() {
        void* library = loadLibrary(kLibraryName);
        if (!library) {
            reason_ = "libvips is not installed (the package libvips42), so pictures are stored "
                      "as downloaded";
            return;
        }
        VipsFunctions& v = functions_;
        const bool bound = bindSymbol(library, "vips_init", v.init) &&
                           bindSymbol(library, "vips_version", v.version) &&
                           bindSymbol(library, "vips_block_untrusted_set", v.block_untrusted_set) &&
                           bindSymbol(library, "vips_operation_block_set", v.operation_block_set) &&
                           bindSymbol(library, "vips_concurrency_set", v.concurrency_set) &&
                           bindSymbol(library, "vips_cache_set_max", v.cache_set_max) &&
                           bindSymbol(library, "vips_thread_shutdown", v.thread_shutdown) &&
                           bindSymbol(library, "vips_error_clear", v.error_clear) &&
                           bindSymbol(library, "vips_jpegload_buffer", v.jpegload_buffer) &&
                           bindSymbol(library, "vips_pngload_buffer", v.pngload_buffer) &&
                           bindSymbol(library, "vips_gifload_buffer", v.gifload_buffer) &&
                           bindSymbol(library, "vips_jpegsave_buffer", v.jpegsave_buffer) &&
                           bindSymbol(library, "vips_pngsave_buffer", v.pngsave_buffer) &&
                           bindSymbol(library, "vips_gifsave_buffer", v.gifsave_buffer) &&
                           bindSymbol(library, "vips_resize", v.resize) &&
                           bindSymbol(library, "vips_autorot", v.autorot) &&
                           bindSymbol(library, "vips_image_copy_memory", v.image_copy_memory) &&
                           bindSymbol(library, "vips_image_get_width", v.image_get_width) &&
                           bindSymbol(library, "vips_image_get_height", v.image_get_height) &&
                           bindSymbol(library, "vips_image_get_bands", v.image_get_bands) &&
                           bindSymbol(library, "vips_image_get_format", v.image_get_format) &&
                           bindSymbol(library, "vips_image_get_n_pages", v.image_get_n_pages) &&
                           bindSymbol(library, "vips_image_get_int", v.image_get_int) &&
                           bindSymbol(library, "vips_image_get_string", v.image_get_string) &&
                           bindSymbol(library, "g_object_unref", v.object_unref) &&
                           bindSymbol(library, "g_log_set_handler", v.log_set_handler) &&
                           bindSymbol(library, "g_free", v.free);
        if (!bound) {
            reason_ = "the installed libvips lacks functions that fitting needs, so pictures are "
                      "stored as downloaded";
            return;
        }
        const int major = v.version(0);
        const int minor = v.version(1);
        if (major < kOldestMajor || (major == kOldestMajor && minor < kOldestMinor)) {
            reason_ = "the installed libvips is older than 8.13, so pictures are stored as "
                      "downloaded";
            return;
        }
        if (v.init("npquendral") != 0) {
            reason_ = "libvips failed to start, so pictures are stored as downloaded";
            return;
        }
        // A damaged picture is told by the result; libvips's warnings about it would only
        // fill the host's error output, which the browser keeps.
        v.log_set_handler("VIPS", kLogLevelWarning, ignoreMessage, nullptr);
        v.block_untrusted_set(1);
        v.operation_block_set("VipsForeignLoad", 1);
        for (const char* loader : kAllowedLoaders)
            v.operation_block_set(loader, 0);
        // Each picture is fitted on one thread, as many side by side as the caller runs; a
        // cache of earlier operations would only hold their memory.
        v.concurrency_set(1);
        v.cache_set_max(0);
        ready_ = true;
    }
    const VipsFunctions* get() const { return ready_ ? &functions_ : nullptr; }
    const char* reason() const { return ready_ ? nullptr : reason_; }

  private:
    VipsFunctions functions_{};
    const char* reason_ = nullptr;
    bool ready_ = false;
};

const LoadedVips& loadedVips() {
    static LoadedVips vips;
    return vips;
}

// An image of libvips's, unreferenced when it goes.
class Image {
  public:
    explicit Image(const VipsFunctions& v) : v_(v) {}
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() {
        if (image_)
            v_.object_unref(image_);
    }
    VipsImage** out() { return &image_; }
    VipsImage* get() const { return image_; }

  private:
    const VipsFunctions& v_;
    VipsImage* image_ = nullptr;
};

// Loads the header of bytes with the one loader of type, decoding lines as they are asked for
// and giving up on a cut-off picture; shrink (JPEG only) decodes at 1/shrink of the size.
bool load(const VipsFunctions& v, const unsigned char* bytes, std::size_t size, ImageType type,
          int shrink, Image& image) {
    // libvips only reads the bytes, through a pointer its C interface does not mark as such.
    void* data = const_cast<unsigned char*>(bytes);
    int failed = -1;
    switch (type) {
    case ImageType::Jpeg:
        failed = v.jpegload_buffer(data, size, image.out(), "access", kAccessSequential, "fail_on",
                                   kFailOnTruncated, "shrink", shrink, kEnd);
        break;
    case ImageType::Png:
        failed = v.pngload_buffer(data, size, image.out(), "access", kAccessSequential, "fail_on",
                                  kFailOnTruncated, kEnd);
        break;
    case ImageType::Gif:
        failed = v.gifload_buffer(data, size, image.out(), "access", kAccessSequential, "fail_on",
                                  kFailOnTruncated, kEnd);
        break;
    case ImageType::Bmp:
        break;
    }
    if (failed)
        v.error_clear();
    return failed == 0 && image.get();
}

// The largest JPEG shrink-on-load factor that keeps the picture's longest side at least
// longestSide, so that scaling afterwards only ever reduces, and its shortest side at least one
// pixel: the loader rounds each side down and aborts the process on a picture of no height or
// width (a strip of 120x1 asked for at half size), where an error would be its right answer.
int jpegShrink(uint32_t longest, uint32_t shortest, uint32_t longestSide) {
    for (uint32_t shrink : {8u, 4u, 2u})
        if (longest / shrink >= longestSide && shortest >= shrink)
            return static_cast<int>(shrink);
    return 1;
}

} // namespace

const char* imageFittingUnavailable() {
    return loadedVips().reason();
}

ImageStep readImageHeader(const unsigned char* bytes, std::size_t size, ImageType type,
                          ImageHeader& header) {
    const VipsFunctions* v = loadedVips().get();
    // libvips reads BMP only through ImageMagick, whose hundreds of decoders are blocked.
    if (!v || type == ImageType::Bmp)
        return ImageStep::Unavailable;
    Image image(*v);
    if (!load(*v, bytes, size, type, 1, image))
        return ImageStep::NotDecodable;
    const int width = v->image_get_width(image.get());
    const int height = v->image_get_height(image.get());
    if (width <= 0 || height <= 0)
        return ImageStep::NotDecodable;
    header.width = static_cast<uint32_t>(width);
    header.height = static_cast<uint32_t>(height);
    const int pages = v->image_get_n_pages(image.get());
    header.frames = pages > 0 ? static_cast<uint32_t>(pages) : 1;
    const int bands = v->image_get_bands(image.get());
    header.bands = bands > 0 ? static_cast<uint32_t>(bands) : 1;
    // VipsBandFormat: 0 and 1 are 8-bit, 2 and 3 16-bit, the rest wider.
    const int format = v->image_get_format(image.get());
    header.bytesPerSample = format <= 1 ? 1 : format <= 3 ? 2 : 4;
    int interlaced = 0;
    header.needsWholeImage =
        v->image_get_int(image.get(), "interlaced", &interlaced) == 0 && interlaced != 0;
    const char* subsampling = nullptr;
    header.chromaQuartered =
        v->image_get_string(image.get(), "jpeg-chroma-subsample", &subsampling) == 0 &&
        subsampling && std::strcmp(subsampling, "4:2:0") == 0;
    v->error_clear();
    return ImageStep::Done;
}

ImageStep fitImage(const unsigned char* bytes, std::size_t size, ImageType type,
                   uint32_t longestSide, std::vector<unsigned char>& fitted) {
    fitted.clear();
    const VipsFunctions* v = loadedVips().get();
    if (!v || type == ImageType::Bmp)
        return ImageStep::Unavailable;
    int shrink = 1;
    if (type == ImageType::Jpeg) {
        ImageHeader header;
        const ImageStep read = readImageHeader(bytes, size, type, header);
        if (read != ImageStep::Done)
            return read;
        const bool wide = header.width > header.height;
        shrink = jpegShrink(wide ? header.width : header.height,
                            wide ? header.height : header.width, longestSide);
    }
    Image loaded(*v);
    if (!load(*v, bytes, size, type, shrink, loaded))
        return ImageStep::NotDecodable;
    // Scaled as it streams from the decoder (a whole-picture step such as a thumbnail's
    // would hold the decoded picture), so that the longest side is longestSide; each side
    // keeps at least a pixel. Turned upright afterwards, on the small picture alone.
    const int width = v->image_get_width(loaded.get());
    const int height = v->image_get_height(loaded.get());
    const int longest = width > height ? width : height;
    if (width <= 0 || height <= 0)
        return ImageStep::NotDecodable;
    const double scale = static_cast<double>(longestSide) / longest;
    auto sideScale = [scale](int side) { return side * scale < 1 ? 1.0 / side : scale; };
    Image scaled(*v);
    Image small(*v);
    Image upright(*v);
    // Turning reads the picture in another order than the decoder gives it: the small one is
    // held whole for it.
    if (v->resize(loaded.get(), scaled.out(), sideScale(width), "vscale", sideScale(height),
                  kEnd) ||
        !(*small.out() = v->image_copy_memory(scaled.get())) ||
        v->autorot(small.get(), upright.out(), kEnd)) {
        v->error_clear();
        return ImageStep::NotDecodable;
    }
    void* encoded = nullptr;
    std::size_t length = 0;
    int failed = -1;
    switch (type) {
    case ImageType::Jpeg:
        failed = v->jpegsave_buffer(upright.get(), &encoded, &length, "Q", 80, "interlace", 0,
                                    "subsample_mode", kSubsampleOn, "optimize_coding", 1, "strip",
                                    1, kEnd);
        break;
    case ImageType::Png:
        failed = v->pngsave_buffer(upright.get(), &encoded, &length, "strip", 1, kEnd);
        break;
    case ImageType::Gif:
        failed = v->gifsave_buffer(upright.get(), &encoded, &length, "strip", 1, kEnd);
        break;
    case ImageType::Bmp:
        break;
    }
    if (failed || !encoded) {
        v->error_clear();
        if (encoded)
            v->free(encoded);
        // Decoding happens while encoding: a picture damaged past its header fails here.
        return ImageStep::NotDecodable;
    }
    const auto* begin = static_cast<const unsigned char*>(encoded);
    fitted.assign(begin, begin + length);
    v->free(encoded);
    return ImageStep::Done;
}

unsigned usableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cores));
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

void prepareProcessForFitting() {
    // A picture's buffers of a few megabytes each go back to the system when it is done:
    // otherwise the allocator raises its threshold after the first and keeps every later one
    // in its heaps, and the host's memory grows with each picture fitted.
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    // Each thread that fits would otherwise get a heap of its own, each keeping what its
    // pictures freed: one heap for all keeps the host's memory to what is in use.
    mallopt(M_ARENA_MAX, 1);
}

void endImageFittingThread() {
    if (const VipsFunctions* v = loadedVips().get())
        v->thread_shutdown();
}

bool replaceFileWith(const char* from, const char* to) {
    return std::rename(from, to) == 0;
}

// Pictures fitted with the Windows Imaging Component, part of Windows: the decoder of the
// picture's own type (named, never chosen by the bytes), a scaler, the photo turned upright
// by its orientation tag in memory, and the encoder of the same type writing into memory. The WIC
// interfaces used are declared here, each with only the methods this file calls and the
// slots before them; IUnknown, IStream and IPropertyBag2 are the system's own.
#include "platform/image_fitting.h"

#include <windows.h>

#include <objbase.h>
#include <ocidl.h>

#include <cstring>
#include <thread>

#include "platform/wide_path_windows.h"

namespace wic {

// A rectangle of pixels.
struct Rect {
    INT x, y, width, height;
};
using PixelFormat = GUID;

} // namespace wic

namespace {

using wic::PixelFormat;

constexpr GUID kFactoryClass = {
    0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
constexpr GUID kFactoryInterface = {
    0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};
constexpr GUID kJpegContainer = {
    0x19e4a5aa, 0x5662, 0x4fc5, {0xa0, 0xc0, 0x17, 0x58, 0x02, 0x8e, 0x10, 0x57}};
constexpr GUID kPngContainer = {
    0x1b7cfaf4, 0x713f, 0x473c, {0xbb, 0xcd, 0x61, 0x37, 0x42, 0x5f, 0xae, 0xaf}};
constexpr GUID kGifContainer = {
    0x1f8a5601, 0x7d4d, 0x4cbd, {0x9c, 0x82, 0x1b, 0xc8, 0xd4, 0xee, 0xb9, 0xa5}};
constexpr GUID kBmpContainer = {
    0x0af1d87e, 0xfcfe, 0x4188, {0xbd, 0xeb, 0xa7, 0x90, 0x64, 0x71, 0xcb, 0xe3}};
// Pixel formats: 8-bit palette, 24-bit BGR, 32-bit BGRA. They differ in the last byte.
constexpr PixelFormat pixelFormat(unsigned char last) {
    return {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, last}};
}
constexpr PixelFormat kIndexed8 = pixelFormat(0x04);
constexpr PixelFormat kBgr24 = pixelFormat(0x0c);
constexpr PixelFormat kBgra32 = pixelFormat(0x0f);

// Option values of WIC's enumerations.
constexpr DWORD kMetadataOnDemand = 0;       // WICDecodeMetadataCacheOnDemand
constexpr DWORD kInterpolationFant = 3;      // WICBitmapInterpolationModeFant
constexpr DWORD kEncoderNoCache = 2;         // WICBitmapEncoderNoCache
constexpr DWORD kDitherNone = 0;             // WICBitmapDitherTypeNone
constexpr DWORD kPaletteCustom = 0;          // WICBitmapPaletteTypeCustom
constexpr DWORD kPaletteMedianCut = 1;       // WICBitmapPaletteTypeMedianCut
constexpr unsigned char kSubsampling420 = 1; // WICJpegYCrCbSubsampling420

} // namespace

// The interfaces stand outside the unnamed namespace: the compiler would otherwise take them
// for this file's own types, which nothing here implements, and turn calls into traps.
namespace wic {

struct Palette;

// COM objects end through Release(), never through a destructor of ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

struct BitmapSource : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPixelFormat(PixelFormat* format) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResolution(double* x, double* y) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyPalette(Palette* palette) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyPixels(const Rect* rect, UINT stride, UINT size,
                                                 BYTE* pixels) = 0;
};

struct FrameDecode : BitmapSource {};

struct Scaler : BitmapSource {
    virtual HRESULT STDMETHODCALLTYPE Initialize(BitmapSource* source, UINT width, UINT height,
                                                 DWORD mode) = 0;
};

struct FormatConverter : BitmapSource {
    virtual HRESULT STDMETHODCALLTYPE Initialize(BitmapSource* source, const PixelFormat& format,
                                                 DWORD dither, Palette* palette,
                                                 double alphaThreshold, DWORD paletteType) = 0;
};

struct Palette : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE InitializePredefined(DWORD type, BOOL addTransparent) = 0;
    virtual HRESULT STDMETHODCALLTYPE InitializeCustom(const UINT* colors, UINT count) = 0;
    virtual HRESULT STDMETHODCALLTYPE InitializeFromBitmap(BitmapSource* source, UINT count,
                                                           BOOL addTransparent) = 0;
};

struct Decoder : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryCapability(IStream* stream, DWORD* capability) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, DWORD options) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDecoderInfo(IUnknown** info) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyPalette(Palette* palette) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IUnknown** reader) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPreview(BitmapSource** preview) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetColorContexts(UINT count, IUnknown** contexts,
                                                       UINT* actual) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetThumbnail(BitmapSource** thumbnail) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFrame(UINT index, FrameDecode** frame) = 0;
};

struct FrameEncode : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(IPropertyBag2* options) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSize(UINT width, UINT height) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetResolution(double x, double y) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPixelFormat(PixelFormat* format) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetColorContexts(UINT count, IUnknown** contexts) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPalette(Palette* palette) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetThumbnail(BitmapSource* thumbnail) = 0;
    virtual HRESULT STDMETHODCALLTYPE WritePixels(UINT lines, UINT stride, UINT size,
                                                  BYTE* pixels) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteSource(BitmapSource* source, Rect* rect) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
};

struct Encoder : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, DWORD cache) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEncoderInfo(IUnknown** info) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetColorContexts(UINT count, IUnknown** contexts) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPalette(Palette* palette) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetThumbnail(BitmapSource* thumbnail) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPreview(BitmapSource* preview) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateNewFrame(FrameEncode** frame,
                                                     IPropertyBag2** options) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
};

struct Factory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateDecoderFromFilename(const WCHAR*, const GUID*, DWORD,
                                                                DWORD, Decoder**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateDecoderFromStream(IStream*, const GUID*, DWORD,
                                                              Decoder**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateDecoderFromFileHandle(ULONG_PTR, const GUID*, DWORD,
                                                                  Decoder**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateComponentInfo(const GUID&, IUnknown**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateDecoder(const GUID& container, const GUID* vendor,
                                                    Decoder** decoder) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateEncoder(const GUID& container, const GUID* vendor,
                                                    Encoder** encoder) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreatePalette(Palette** palette) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateFormatConverter(FormatConverter** converter) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBitmapScaler(Scaler** scaler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBitmapClipper(IUnknown** clipper) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBitmapFlipRotator(IUnknown** rotator) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateStream(IUnknown** stream) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateColorContext(IUnknown** context) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateColorTransformer(IUnknown** transformer) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBitmap(UINT, UINT, const PixelFormat&, DWORD,
                                                   BitmapSource**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBitmapFromSource(BitmapSource*, DWORD,
                                                             BitmapSource**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBitmapFromSourceRect(BitmapSource*, UINT, UINT, UINT,
                                                                 UINT, BitmapSource**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBitmapFromMemory(UINT width, UINT height,
                                                             const PixelFormat& format, UINT stride,
                                                             UINT size, BYTE* pixels,
                                                             BitmapSource** bitmap) = 0;
};

#pragma GCC diagnostic pop

} // namespace wic

namespace {

using namespace wic;

// A COM object held and released.
template <typename T> class Held {
  public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (object_)
            object_->Release();
    }
    T** out() { return &object_; }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

// COM for the calling thread, started at its first picture and ended with it.
thread_local bool comStarted = false;

bool startCom() {
    if (!comStarted) {
        const HRESULT started = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // A thread that has COM already (in another mode) uses it as it is.
        comStarted = SUCCEEDED(started);
        if (FAILED(started) && started != RPC_E_CHANGED_MODE)
            return false;
    }
    return true;
}

bool createFactory(Held<Factory>& factory) {
    return startCom() &&
           SUCCEEDED(CoCreateInstance(kFactoryClass, nullptr, CLSCTX_INPROC_SERVER,
                                      kFactoryInterface, reinterpret_cast<void**>(factory.out())));
}

const GUID& containerOf(ImageType type) {
    switch (type) {
    case ImageType::Jpeg:
        return kJpegContainer;
    case ImageType::Png:
        return kPngContainer;
    case ImageType::Gif:
        return kGifContainer;
    case ImageType::Bmp:
        break;
    }
    return kBmpContainer;
}

// A stream over a copy of bytes in memory that moves with the stream.
bool memoryStream(const unsigned char* bytes, std::size_t size, Held<IStream>& stream) {
    if (size > 0x7fffffff)
        return false;
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size ? size : 1);
    if (!memory)
        return false;
    void* at = GlobalLock(memory);
    if (at)
        std::memcpy(at, bytes, size);
    GlobalUnlock(memory);
    if (!at || FAILED(CreateStreamOnHGlobal(memory, TRUE, stream.out()))) {
        GlobalFree(memory);
        return false;
    }
    ULARGE_INTEGER length;
    length.QuadPart = size;
    return SUCCEEDED(stream->SetSize(length));
}

// The first frame of bytes decoded by the decoder of type alone.
struct Decoded {
    Held<Factory> factory;
    Held<IStream> stream;
    Held<Decoder> decoder;
    Held<FrameDecode> frame;
    UINT frames = 0;
};
ImageStep decode(const unsigned char* bytes, std::size_t size, ImageType type, Decoded& d) {
    if (!createFactory(d.factory))
        return ImageStep::Unavailable;
    if (!memoryStream(bytes, size, d.stream))
        return ImageStep::Failed;
    if (FAILED(d.factory->CreateDecoder(containerOf(type), nullptr, d.decoder.out())))
        return ImageStep::Unavailable;
    if (FAILED(d.decoder->Initialize(d.stream.get(), kMetadataOnDemand)) ||
        FAILED(d.decoder->GetFrameCount(&d.frames)) || d.frames == 0 ||
        FAILED(d.decoder->GetFrame(0, d.frame.out())))
        return ImageStep::NotDecodable;
    return ImageStep::Done;
}

// The orientation tag (1 to 8) of the JPEG in bytes[0, size), read from its EXIF block: 1 when
// there is none. Read here rather than through WIC's metadata readers, which not every WIC
// has for JPEG; every offset is checked against the block it points into.
unsigned jpegOrientation(const unsigned char* bytes, std::size_t size) {
    auto big16 = [bytes](std::size_t at) { return unsigned(bytes[at]) << 8 | bytes[at + 1]; };
    if (size < 4 || bytes[0] != 0xff || bytes[1] != 0xd8)
        return 1;
    for (std::size_t at = 2; at + 4 <= size && bytes[at] == 0xff;) {
        const unsigned marker = bytes[at + 1];
        const std::size_t length = big16(at + 2);
        if (marker == 0xda || marker == 0xd9 || length < 2 || length > size - at - 2)
            return 1;
        const unsigned char* tiff = bytes + at + 10;
        const std::size_t tiffSize = length >= 8 ? length - 8 : 0;
        if (marker == 0xe1 && tiffSize >= 8 && std::memcmp(bytes + at + 4, "Exif\0\0", 6) == 0) {
            const bool little = tiff[0] == 'I' && tiff[1] == 'I';
            if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
                return 1;
            auto get16 = [tiff, little](std::size_t i) {
                return little ? unsigned(tiff[i]) | unsigned(tiff[i + 1]) << 8
                              : unsigned(tiff[i]) << 8 | unsigned(tiff[i + 1]);
            };
            auto get32 = [&get16, little](std::size_t i) {
                return little ? std::size_t(get16(i)) | std::size_t(get16(i + 2)) << 16
                              : std::size_t(get16(i)) << 16 | std::size_t(get16(i + 2));
            };
            const std::size_t ifd = get32(4);
            if (ifd > tiffSize - 2)
                return 1;
            const std::size_t entries = get16(ifd);
            for (std::size_t i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= tiffSize; ++i) {
                const std::size_t entry = ifd + 2 + 12 * i;
                // SHORT (type 3), one of them, standing in the entry itself.
                if (get16(entry) == 0x0112 && get16(entry + 2) == 3) {
                    const unsigned value = get16(entry + 8);
                    return value >= 1 && value <= 8 ? value : 1;
                }
            }
            return 1;
        }
        at += 2 + length;
    }
    return 1;
}

// Pixels in memory, rows of width * bytes each, top to bottom.
struct Pixels {
    UINT width = 0, height = 0, bytes = 0;
    std::vector<BYTE> data;
};

// from turned as the orientation tag asks, so that it shows upright: mirrored (2, 4), turned
// half round (3), a quarter right (6) or left (8), or both (5, 7).
Pixels upright(const Pixels& from, unsigned orientation) {
    if (orientation < 2 || orientation > 8)
        return from;
    const bool across = orientation >= 5;
    Pixels to;
    to.width = across ? from.height : from.width;
    to.height = across ? from.width : from.height;
    to.bytes = from.bytes;
    to.data.resize(from.data.size());
    const UINT w = from.width, h = from.height;
    for (UINT y = 0; y < to.height; ++y)
        for (UINT x = 0; x < to.width; ++x) {
            // The stored pixel that shows at (x, y).
            UINT sx = x, sy = y;
            switch (orientation) {
            case 2:
                sx = w - 1 - x;
                break;
            case 3:
                sx = w - 1 - x;
                sy = h - 1 - y;
                break;
            case 4:
                sy = h - 1 - y;
                break;
            case 5:
                sx = y;
                sy = x;
                break;
            case 6:
                sx = y;
                sy = h - 1 - x;
                break;
            case 7:
                sx = w - 1 - y;
                sy = h - 1 - x;
                break;
            case 8:
                sx = w - 1 - y;
                sy = x;
                break;
            }
            std::memcpy(&to.data[(std::size_t(y) * to.width + x) * to.bytes],
                        &from.data[(std::size_t(sy) * w + sx) * from.bytes], from.bytes);
        }
    return to;
}

bool hasAlpha(const PixelFormat& format) {
    // WIC's formats with alpha among those its four decoders give: 32bppBGRA, 32bppPBGRA,
    // 64bppRGBA and the palettes (a GIF's or PNG's may hold a transparent colour).
    const PixelFormat withAlpha[] = {kBgra32,           pixelFormat(0x10), pixelFormat(0x16),
                                     pixelFormat(0x01), pixelFormat(0x02), pixelFormat(0x03),
                                     kIndexed8};
    for (const PixelFormat& f : withAlpha)
        if (IsEqualGUID(f, format))
            return true;
    return false;
}

// Writes one property of an encoder's options; false when the encoder does not know it.
bool writeOption(IPropertyBag2* options, const wchar_t* name, VARIANT& value) {
    PROPBAG2 option{};
    option.pstrName = const_cast<wchar_t*>(name);
    return SUCCEEDED(options->Write(1, &option, &value));
}

// The bytes of the HGLOBAL stream.
bool streamBytes(IStream* stream, std::vector<unsigned char>& bytes) {
    STATSTG stat{};
    HGLOBAL memory = nullptr;
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) ||
        FAILED(GetHGlobalFromStream(stream, &memory)))
        return false;
    const void* at = GlobalLock(memory);
    if (!at)
        return false;
    const auto* begin = static_cast<const unsigned char*>(at);
    bytes.assign(begin, begin + stat.cbSize.QuadPart);
    GlobalUnlock(memory);
    return true;
}

} // namespace

const char* imageFittingUnavailable() {
    static const char* const reason = [] {
        const char* why = nullptr;
        // Checked on a thread of its own, so that the caller's COM mode is not touched.
        std::thread([&why] {
            {
                Held<Factory> factory;
                if (!createFactory(factory))
                    why = "the Windows Imaging Component cannot be started, so pictures are "
                          "stored as downloaded";
            }
            endImageFittingThread();
        }).join();
        return why;
    }();
    return reason;
}

ImageStep readImageHeader(const unsigned char* bytes, std::size_t size, ImageType type,
                          ImageHeader& header) {
    Decoded d;
    const ImageStep decoded = decode(bytes, size, type, d);
    if (decoded != ImageStep::Done)
        return decoded;
    UINT width = 0, height = 0;
    PixelFormat format{};
    if (FAILED(d.frame->GetSize(&width, &height)) || width == 0 || height == 0 ||
        FAILED(d.frame->GetPixelFormat(&format)))
        return ImageStep::NotDecodable;
    header.width = width;
    header.height = height;
    header.frames = d.frames;
    header.bands = hasAlpha(format) ? 4 : 3;
    header.bytesPerSample = 1;
    header.needsWholeImage = false;
    return ImageStep::Done;
}

ImageStep fitImage(const unsigned char* bytes, std::size_t size, ImageType type,
                   uint32_t longestSide, std::vector<unsigned char>& fitted) {
    fitted.clear();
    Decoded d;
    const ImageStep decoded = decode(bytes, size, type, d);
    if (decoded != ImageStep::Done)
        return decoded;
    UINT width = 0, height = 0;
    PixelFormat sourceFormat{};
    if (FAILED(d.frame->GetSize(&width, &height)) || width == 0 || height == 0 ||
        FAILED(d.frame->GetPixelFormat(&sourceFormat)))
        return ImageStep::NotDecodable;
    // The stored pixels scaled to fit, then turned: turning the smaller picture is cheaper.
    const uint32_t longest = width > height ? width : height;
    const auto scaledWidth =
        static_cast<UINT>((uint64_t{width} * longestSide + longest / 2) / longest);
    const auto scaledHeight =
        static_cast<UINT>((uint64_t{height} * longestSide + longest / 2) / longest);
    Held<Scaler> scaler;
    if (FAILED(d.factory->CreateBitmapScaler(scaler.out())) ||
        FAILED(scaler->Initialize(d.frame.get(), scaledWidth ? scaledWidth : 1,
                                  scaledHeight ? scaledHeight : 1, kInterpolationFant)))
        return ImageStep::Failed;
    // The scaled picture in memory, in the colour format the encoder is given, turned
    // upright there: at most a few megabytes.
    const bool alpha = type != ImageType::Jpeg && hasAlpha(sourceFormat);
    const PixelFormat working = alpha ? kBgra32 : kBgr24;
    Held<FormatConverter> toWorking;
    Pixels scaled;
    scaled.width = scaledWidth ? scaledWidth : 1;
    scaled.height = scaledHeight ? scaledHeight : 1;
    scaled.bytes = alpha ? 4 : 3;
    scaled.data.resize(std::size_t(scaled.width) * scaled.height * scaled.bytes);
    // The decoder runs here: a picture damaged past its header fails now.
    if (FAILED(d.factory->CreateFormatConverter(toWorking.out())) ||
        FAILED(toWorking->Initialize(scaler.get(), working, kDitherNone, nullptr, 0.0,
                                     kPaletteCustom)) ||
        FAILED(toWorking->CopyPixels(nullptr, scaled.width * scaled.bytes,
                                     static_cast<UINT>(scaled.data.size()), scaled.data.data())))
        return ImageStep::NotDecodable;
    Pixels shown = upright(scaled, type == ImageType::Jpeg ? jpegOrientation(bytes, size) : 1);
    scaled.data = {};
    Held<BitmapSource> bitmap;
    if (FAILED(d.factory->CreateBitmapFromMemory(
            shown.width, shown.height, working, shown.width * shown.bytes,
            static_cast<UINT>(shown.data.size()), shown.data.data(), bitmap.out())))
        return ImageStep::Failed;

    Held<IStream> output;
    Held<Encoder> encoder;
    Held<FrameEncode> frame;
    Held<IPropertyBag2> options;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, output.out())) ||
        FAILED(d.factory->CreateEncoder(containerOf(type), nullptr, encoder.out())) ||
        FAILED(encoder->Initialize(output.get(), kEncoderNoCache)) ||
        FAILED(encoder->CreateNewFrame(frame.out(), options.out())))
        return ImageStep::Failed;
    if (type == ImageType::Jpeg) {
        VARIANT quality;
        VariantInit(&quality);
        quality.vt = VT_R4;
        quality.fltVal = 0.8f;
        if (!writeOption(options.get(), L"ImageQuality", quality))
            return ImageStep::Failed;
        // Known from Windows 8 on; earlier encoders use 4:2:0 by default.
        VARIANT subsampling;
        VariantInit(&subsampling);
        subsampling.vt = VT_UI1;
        subsampling.bVal = kSubsampling420;
        static_cast<void>(writeOption(options.get(), L"JpegYCrCbSubsampling", subsampling));
    }
    if (FAILED(frame->Initialize(options.get())) ||
        FAILED(frame->SetSize(shown.width, shown.height)))
        return ImageStep::Failed;

    // The encoder's pixel format: a GIF's palette made from the scaled picture, 24-bit
    // colour for a JPEG, and colour with alpha where the picture has it.
    Held<Palette> palette;
    PixelFormat format = type == ImageType::Gif                              ? kIndexed8
                         : type != ImageType::Jpeg && hasAlpha(sourceFormat) ? kBgra32
                                                                             : kBgr24;
    if (type == ImageType::Gif &&
        (FAILED(d.factory->CreatePalette(palette.out())) ||
         FAILED(palette->InitializeFromBitmap(bitmap.get(), 256, alpha)) ||
         FAILED(frame->SetPalette(palette.get()))))
        return ImageStep::Failed;
    if (FAILED(frame->SetPixelFormat(&format)))
        return ImageStep::Failed;
    Held<FormatConverter> converter;
    if (FAILED(d.factory->CreateFormatConverter(converter.out())) ||
        FAILED(converter->Initialize(bitmap.get(), format, kDitherNone, palette.get(), 0.0,
                                     palette ? kPaletteCustom : kPaletteMedianCut)))
        return ImageStep::Failed;
    if (FAILED(frame->WriteSource(converter.get(), nullptr)))
        return ImageStep::Failed;
    if (FAILED(frame->Commit()) || FAILED(encoder->Commit()) ||
        !streamBytes(output.get(), fitted)) {
        fitted.clear();
        return ImageStep::Failed;
    }
    return ImageStep::Done;
}

unsigned usableCores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
        unsigned count = 0;
        for (; process; process &= process - 1)
            ++count;
        return count;
    }
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

void prepareProcessForFitting() {
    // The system's allocator returns a picture's buffers of its own accord.
}

void endImageFittingThread() {
    if (comStarted) {
        CoUninitialize();
        comStarted = false;
    }
}

bool replaceFileWith(const char* from, const char* to) {
    // A file that another handle holds open cannot be replaced by name here: its holder
    // closes it first (see fitImageFile()).
    const WidePath wideFrom(from);
    const WidePath wideTo(to);
    return wideFrom && wideTo &&
           MoveFileExW(wideFrom.get(), wideTo.get(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

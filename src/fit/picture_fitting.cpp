#include "fit/picture_fitting.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/unit_path.h"
#include "device/partial_files.h"

namespace {

// Added to the downloaded name (before the partial suffix) for the fitted form beside it.
constexpr char kFittedMark[] = ".fit";

struct TypeWord {
    const char* word;
    ImageType type;
};
constexpr TypeWord kTypeWords[] = {
    {"jpg", ImageType::Jpeg}, {"jpeg", ImageType::Jpeg}, {"jpe", ImageType::Jpeg},
    {"png", ImageType::Png},  {"gif", ImageType::Gif},   {"bmp", ImageType::Bmp},
};

bool sameWord(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (asciiLower(*a) != asciiLower(*b))
            return false;
    return *a == *b;
}

// What the decoder holds at once when it cannot stream: a GIF's frame as RGBA, a BMP as read,
// an interlaced PNG, and a progressive JPEG's coefficients (two bytes a sample, its colour
// planes at a quarter of the pixels when they are stored so); 0 when it decodes a few lines
// at a time.
uint64_t wholeImageBytes(const ImageHeader& header, ImageType type) {
    const uint64_t pixels = uint64_t{header.width} * header.height;
    if (type == ImageType::Gif)
        return pixels * 4;
    if (type == ImageType::Jpeg && header.needsWholeImage) {
        const uint64_t colour = header.bands > 1 ? header.bands - 1 : 0;
        return 2 * (pixels + colour * (header.chromaQuartered ? pixels / 4 : pixels));
    }
    if (type == ImageType::Bmp || header.needsWholeImage)
        return pixels * header.bands * header.bytesPerSample;
    return 0;
}

// The share of kFittingMemoryBudget the pictures being fitted hold. A picture larger than the
// whole budget waits until it can have it all.
class MemoryBudget {
  public:
    uint64_t take(uint64_t bytes) {
        const uint64_t share = bytes < kFittingMemoryBudget ? bytes : kFittingMemoryBudget;
        std::unique_lock<std::mutex> lock(mutex_);
        returned_.wait(lock, [&] { return held_ + share <= kFittingMemoryBudget; });
        held_ += share;
        return share;
    }
    void giveBack(uint64_t share) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ -= share;
        }
        returned_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable returned_;
    uint64_t held_ = 0;
};

MemoryBudget& memoryBudget() {
    static MemoryBudget budget;
    return budget;
}

// A share of the budget, given back when it goes.
class BudgetShare {
  public:
    explicit BudgetShare(uint64_t bytes) : share_(memoryBudget().take(bytes)) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { memoryBudget().giveBack(share_); }

  private:
    const uint64_t share_;
};

// How reading a picture's file ended.
enum class Read { Whole, TooLong, Failed };

// The whole file at path into bytes, unless it is longer than limit (its size is then in
// size). The room for it is taken at once for the size the file has, so that a picture's bytes
// are held once, not in a buffer that doubled while it grew.
Read readWhole(const char* path, uint64_t limit, std::vector<unsigned char>& bytes,
               uint64_t& size) {
    UniqueFile file = openForReading(path);
    if (!file || !plainFileSize(path, size))
        return Read::Failed;
    if (size > limit)
        return Read::TooLong;
    constexpr std::size_t kPiece = 1 << 16;
    bytes.reserve(static_cast<std::size_t>(size) + kPiece);
    for (;;) {
        const std::size_t had = bytes.size();
        if (had > limit)
            return Read::TooLong;
        bytes.resize(had + kPiece);
        const std::ptrdiff_t got =
            readSome(file.get(), reinterpret_cast<char*>(bytes.data() + had), kPiece);
        if (got < 0)
            return Read::Failed;
        bytes.resize(had + static_cast<std::size_t>(got));
        size = bytes.size();
        if (got == 0)
            return size <= limit ? Read::Whole : Read::TooLong;
    }
}

// Writes bytes to a new partial file beside partialPath, its path into fittedPath, and puts it
// in partialPath's place. The file comes back open; none when any step failed, and then
// nothing of it is left.
UniqueFile writeInPlace(const char* partialPath, const std::vector<unsigned char>& bytes,
                        UnitPath& fittedPath) {
    const std::size_t length = std::strlen(partialPath);
    const bool partial =
        length > kPartialSuffixLength && std::memcmp(partialPath + length - kPartialSuffixLength,
                                                     kPartialSuffix, kPartialSuffixLength) == 0;
    if (!partial)
        return UniqueFile();
    UnitPath base(std::string_view(partialPath, length - kPartialSuffixLength));
    if (!base.append(kFittedMark))
        return UniqueFile();
    bool taken = false;
    UniqueFile file = createPartialFile(base.c_str(), fittedPath, &taken);
    if (!file)
        return UniqueFile();
    const bool written = writeAll(file.get(), reinterpret_cast<const char*>(bytes.data()),
                                  bytes.size()) == WriteResult::Done &&
                         flushFile(file.get());
    if (!written || !replaceFileWith(fittedPath.c_str(), partialPath)) {
        file.reset();
        static_cast<void>(removeFile(fittedPath.c_str()));
        return UniqueFile();
    }
    return file;
}

} // namespace

bool fittedImageType(const char* ext, ImageType& type) {
    for (const TypeWord& word : kTypeWords)
        if (sameWord(ext, word.word)) {
            type = word.type;
            return true;
        }
    return false;
}

bool worthReplacing(uint64_t before, uint64_t after) {
    // after <= 0.9 * before in whole bytes: before less a tenth of it, rounded up.
    return after <= before - (before + 9) / 10;
}

FitResult checkHeader(const ImageHeader& header, ImageType type, const FitLimits& limits) {
    const uint64_t pixels = uint64_t{header.width} * header.height;
    if (pixels > limits.maxPixels)
        return FitResult::TooLarge;
    if (header.frames > 1)
        return FitResult::Animated;
    const uint32_t longest = header.width > header.height ? header.width : header.height;
    if (longest <= limits.longestSide)
        return FitResult::WithinLimit;
    if (wholeImageBytes(header, type) > limits.maxDecodeBytes)
        return FitResult::TooLarge;
    return FitResult::Fitted;
}

uint64_t fittingMemory(const ImageHeader& header, ImageType type, uint64_t fileBytes,
                       uint32_t longestSide) {
    // The decoder's and encoder's own buffers, a few lines of pixels and tables.
    constexpr uint64_t kWorkingBytes = 4u << 20;
    const uint64_t scaled =
        uint64_t{longestSide} * longestSide * header.bands * header.bytesPerSample;
    // The file as read, the scaled picture and its encoding.
    return fileBytes + wholeImageBytes(header, type) + 2 * scaled + kWorkingBytes;
}

FitOutcome fitImageFile(const char* partialPath, const char* ext, const FitLimits& limits) {
    FitOutcome outcome;
    ImageType type{};
    if (limits.longestSide == kPicturesAsOnTheWeb)
        return outcome;
    outcome.result = FitResult::OtherType;
    if (!fittedImageType(ext, type))
        return outcome;
    outcome.result = FitResult::Unavailable;
    if (imageFittingUnavailable())
        return outcome;
    std::vector<unsigned char> original;
    uint64_t size = 0;
    const Read read = readWhole(partialPath, limits.maxFileBytes, original, size);
    outcome.bytesBefore = outcome.bytesAfter = size;
    if (read != Read::Whole) {
        outcome.result = read == Read::TooLong ? FitResult::TooLarge : FitResult::NotWritten;
        return outcome;
    }
    ImageHeader header;
    switch (readImageHeader(original.data(), original.size(), type, header)) {
    case ImageStep::Done:
        break;
    case ImageStep::Unavailable:
        outcome.result = FitResult::Unavailable;
        return outcome;
    case ImageStep::NotDecodable:
    case ImageStep::Failed:
        outcome.result = FitResult::NotDecodable;
        return outcome;
    }
    outcome.result = checkHeader(header, type, limits);
    if (outcome.result != FitResult::Fitted)
        return outcome;
    std::vector<unsigned char> fitted;
    const BudgetShare share(fittingMemory(header, type, original.size(), limits.longestSide));
    switch (fitImage(original.data(), original.size(), type, limits.longestSide, fitted)) {
    case ImageStep::Done:
        break;
    case ImageStep::Unavailable:
        outcome.result = FitResult::Unavailable;
        return outcome;
    case ImageStep::NotDecodable:
    case ImageStep::Failed:
        outcome.result = FitResult::NotDecodable;
        return outcome;
    }
    if (!worthReplacing(original.size(), fitted.size())) {
        outcome.result = FitResult::NotSmaller;
        return outcome;
    }
    original = {};
    UnitPath fittedPath;
    outcome.file = writeInPlace(partialPath, fitted, fittedPath);
    if (!outcome.file) {
        outcome.result = FitResult::NotWritten;
        return outcome;
    }
    outcome.bytesAfter = fitted.size();
    return outcome;
}

const char* describeFitResult(FitResult result) {
    switch (result) {
    case FitResult::Fitted:
        return "fitted";
    case FitResult::Off:
        return "stored as on the web";
    case FitResult::OtherType:
        return "not a JPEG, PNG, GIF or BMP picture";
    case FitResult::Unavailable:
        return "no image library to fit it";
    case FitResult::WithinLimit:
        return "small enough already";
    case FitResult::Animated:
        return "an animation";
    case FitResult::TooLarge:
        return "too large to decode safely";
    case FitResult::NotDecodable:
        return "not a readable picture";
    case FitResult::NotSmaller:
        return "fitting would save less than a tenth";
    case FitResult::NotWritten:
        return "the fitted picture could not be written";
    }
    return "";
}

// Pictures fitted to the unit: which are fitted, what a fitted photo is (size, orientation, no
// metadata, baseline 4:2:0), which are stored as downloaded and why, and that only partial
// names ever hold a fitted form on its way.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/partial_files.h"
#include "fit/fitting_workers.h"
#include "fit/picture_fitting.h"
#include "test_pictures.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

const std::string kFolder = kUnitRoot + "Pictures/";

// A downloaded picture, under its partial name in a fresh folder.
std::string arrived(const std::string& name, const std::string& bytes) {
    clearUnit();
    makeFolder(kFolder.c_str());
    const std::string path = kFolder + name + kPartialSuffix;
    writeFile(path, bytes);
    return path;
}

TEST(FittingRules, TypeWordsLongestSidesAndTheTenthThatMustBeSaved) {
    ImageType type{};
    for (const char* word : {"jpg", "JPEG", "jpe", "png", "Gif", "bmp"})
        EXPECT_TRUE(fittedImageType(word, type)) << word;
    for (const char* word : {"webp", "tif", "svg", "jpgx", "", "pn"})
        EXPECT_FALSE(fittedImageType(word, type)) << word;
    for (uint32_t side : {0u, 640u, 1024u, 1600u})
        EXPECT_TRUE(isLongestSideChoice(side)) << side;
    for (uint32_t side : {1u, 800u, 1023u, 4096u})
        EXPECT_FALSE(isLongestSideChoice(side)) << side;
    struct Sizes {
        uint64_t before, after;
        bool worth;
    };
    for (const Sizes& s : {Sizes{100, 90, true}, Sizes{100, 91, false}, Sizes{101, 90, true},
                           Sizes{101, 91, false}, Sizes{9, 8, true}, Sizes{9, 9, false},
                           Sizes{4'000'000, 3'600'000, true}, Sizes{4'000'000, 3'600'001, false}})
        EXPECT_EQ(worthReplacing(s.before, s.after), s.worth) << s.before << " to " << s.after;
}

TEST(FittingRules, HeadersAreCheckedBeforeAnyPixelIsDecoded) {
    struct Row {
        const char* name;
        ImageType type;
        ImageHeader header;
        FitResult result;
    };
    const Row rows[] = {
        {"a photo", ImageType::Jpeg, {4000, 3000, 1, 3, 1, false}, FitResult::Fitted},
        {"portrait", ImageType::Jpeg, {3000, 4000, 1, 3, 1, false}, FitResult::Fitted},
        {"at the limit", ImageType::Png, {1024, 700, 1, 3, 1, false}, FitResult::WithinLimit},
        {"one pixel over", ImageType::Png, {700, 1025, 1, 3, 1, false}, FitResult::Fitted},
        {"animated", ImageType::Gif, {2000, 2000, 3, 4, 1, false}, FitResult::Animated},
        {"100 MP", ImageType::Jpeg, {10000, 10000, 1, 3, 1, false}, FitResult::Fitted},
        {"over 100 MP", ImageType::Jpeg, {10000, 10001, 1, 3, 1, false}, FitResult::TooLarge},
        {"a header of 4 GP", ImageType::Png, {65535, 65535, 1, 3, 1, false}, FitResult::TooLarge},
        {"progressive 20 MP", ImageType::Jpeg, {5472, 3648, 1, 3, 1, true}, FitResult::Fitted},
        {"progressive 24 MP", ImageType::Jpeg, {6000, 4000, 1, 3, 1, true}, FitResult::TooLarge},
        {"progressive 4:2:0 40 MP",
         ImageType::Jpeg,
         {7728, 5152, 1, 3, 1, true, true},
         FitResult::Fitted},
        {"progressive 4:2:0 48 MP",
         ImageType::Jpeg,
         {8000, 6000, 1, 3, 1, true, true},
         FitResult::TooLarge},
        {"interlaced 16-bit", ImageType::Png, {6000, 4000, 1, 4, 2, true}, FitResult::TooLarge},
        {"streamed 16-bit", ImageType::Png, {6000, 4000, 1, 4, 2, false}, FitResult::Fitted},
        {"GIF frame of 36 MP", ImageType::Gif, {6000, 6000, 1, 4, 1, false}, FitResult::TooLarge},
        {"BMP of 12 MP", ImageType::Bmp, {4000, 3000, 1, 3, 1, false}, FitResult::Fitted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(checkHeader(row.header, row.type, FitLimits{}), row.result);
    }
}

class Fitting : public testing::Test {
  protected:
    void SetUp() override {
        if (const char* why = imageFittingUnavailable())
            GTEST_SKIP() << why;
    }
};

TEST_F(Fitting, APhotoIsScaledTurnedUprightAndStrippedInPlace) {
    struct Row {
        const char* name;
        int orientation;
        bool progressive;
        uint32_t longestSide;
        int width, height;
        int brightQuarter; // where the block stored at the top left must show
    };
    const Row rows[] = {
        {"upright", 1, false, 1024, 1024, 768, 0},
        {"progressive", 1, true, 1024, 1024, 768, 0},
        {"turned half round", 3, false, 1024, 1024, 768, 3},
        {"to be turned right", 6, false, 1024, 768, 1024, 1},
        {"to be turned left", 8, false, 1024, 768, 1024, 2},
        {"mirrored", 2, false, 1024, 1024, 768, 1},
        {"to 640", 1, false, 640, 640, 480, 0},
        {"to 1600", 6, true, 1600, 1200, 1600, 1},
    };
    const std::string plain = photoJpeg(4000, 3000);
    const std::string progressive = photoJpeg(4000, 3000, 92, true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string original =
            withCameraExif(row.progressive ? progressive : plain, row.orientation);
        const std::string path = arrived("photo.jpg", original);
        FitLimits limits;
        limits.longestSide = row.longestSide;
        const FitOutcome outcome = fitImageFile(path.c_str(), "jpg", limits);
        ASSERT_EQ(outcome.result, FitResult::Fitted) << describeFitResult(outcome.result);
        const std::string fitted = readFile(path);
        EXPECT_EQ(outcome.bytesBefore, original.size());
        EXPECT_EQ(outcome.bytesAfter, fitted.size());
        EXPECT_LT(fitted.size() * 4, original.size());
        // The fitted form stands under the partial name, open for the caller; nothing else
        // is left beside it.
        EXPECT_TRUE(outcome.file && stillAt(outcome.file.get(), path.c_str()));
        EXPECT_EQ(filesBelow(kFolder), std::vector<std::string>{path});

        const DecodedPicture picture = decodePicture(fitted);
        EXPECT_EQ(picture.width, row.width);
        EXPECT_EQ(picture.height, row.height);
        const double* q = picture.quarters;
        EXPECT_EQ(std::max_element(q, q + 4) - q, row.brightQuarter);

        // Baseline, 4:2:0, and no segment but the JPEG's own: no EXIF, GPS, serial, comment.
        const std::vector<JpegSegment> segments = jpegSegments(fitted);
        ASSERT_FALSE(segments.empty());
        bool baselineFrame = false;
        for (const JpegSegment& s : segments) {
            EXPECT_FALSE(s.marker >= 0xe1 && s.marker <= 0xef) << "APP" << (s.marker - 0xe0);
            EXPECT_NE(s.marker, 0xfe) << "a comment";
            EXPECT_NE(s.marker, 0xc2) << "a progressive frame";
            if (s.marker == 0xc0) {
                baselineFrame = true;
                ASSERT_EQ(s.body.size(), 6u + 3 * 3);
                EXPECT_EQ(s.body[7], 0x22) << "luma sampled 2x2";
                EXPECT_EQ(s.body[10], 0x11);
                EXPECT_EQ(s.body[13], 0x11);
            }
        }
        EXPECT_TRUE(baselineFrame);
        for (const char* secret : {"Exif", "QuendralTestCam", "SN-0042"})
            EXPECT_EQ(fitted.find(secret), std::string::npos) << secret;
    }
}

TEST_F(Fitting, PngGifKeepTheirTypeAndAlpha) {
    struct Row {
        const char* name;
        std::string bytes;
        const char* ext;
        std::string magic;
        int width, height, bands;
    };
    const Row rows[] = {
        {"PNG with alpha", noisePng(2048, 1024, 4), "png", "\x89PNG", 1024, 512, 4},
        {"grey PNG", noisePng(1500, 3000, 1), "PNG", "\x89PNG", 512, 1024, 1},
        {"still GIF", noiseGif(1800, 1200, 1), "gif", "GIF8", 1024, 683, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = arrived(std::string("picture.") + row.ext, row.bytes);
        const FitOutcome outcome = fitImageFile(path.c_str(), row.ext, FitLimits{});
        ASSERT_EQ(outcome.result, FitResult::Fitted) << describeFitResult(outcome.result);
        const std::string fitted = readFile(path);
        EXPECT_EQ(fitted.substr(0, row.magic.size()), row.magic);
        const DecodedPicture picture = decodePicture(fitted);
        EXPECT_EQ(picture.width, row.width);
        EXPECT_EQ(picture.height, row.height);
        if (row.bands) {
            EXPECT_EQ(picture.bands, row.bands);
        }
    }
}

// A PNG header of 20000 x 20000 pixels (400 MP) over a few bytes of data.
std::string hugePngHeader() {
    auto crc = [](const std::string& bytes) {
        uint32_t c = 0xffffffffu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    auto big32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return big32(static_cast<uint32_t>(data.size())) + type + data + big32(crc(type + data));
    };
    const std::string ihdr = big32(20000) + big32(20000) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", std::string("\x78\x9c\x63\x00\x00", 5)) + chunk("IEND", "");
}

TEST_F(Fitting, WhatCannotOrNeedNotBeFittedIsStoredAsDownloaded) {
    const std::string photo = photoJpeg(1600, 1200, 92, false, 3);
    struct Row {
        const char* name;
        std::string bytes;
        const char* ext;
        FitLimits limits;
        FitResult result;
    };
    FitLimits off;
    off.longestSide = kPicturesAsOnTheWeb;
    const Row rows[] = {
        {"fitting off", photo, "jpg", off, FitResult::Off},
        {"another type", photo, "webp", FitLimits{}, FitResult::OtherType},
        {"small already", photoJpeg(1024, 700), "jpg", FitLimits{}, FitResult::WithinLimit},
        {"animated GIF", noiseGif(1500, 1100, 3), "gif", FitLimits{}, FitResult::Animated},
        {"cut in half", photo.substr(0, photo.size() / 2), "jpg", FitLimits{},
         FitResult::NotDecodable},
        {"not a picture", std::string(5000, 'x'), "jpg", FitLimits{}, FitResult::NotDecodable},
        {"a PNG named .jpg", noisePng(1500, 1500, 3), "jpg", FitLimits{}, FitResult::NotDecodable},
        {"a JPEG named .png", photo, "png", FitLimits{}, FitResult::NotDecodable},
        {"a header of 400 MP", hugePngHeader(), "png", FitLimits{}, FitResult::TooLarge},
        // Already compressed hard, just over the limit: quality 80 would not save a tenth.
        {"compressed hard", photoJpeg(1100, 800, 15), "jpg", FitLimits{}, FitResult::NotSmaller},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = arrived(std::string("picture.") + row.ext, row.bytes);
        const FitOutcome outcome = fitImageFile(path.c_str(), row.ext, row.limits);
        EXPECT_EQ(outcome.result, row.result) << describeFitResult(outcome.result);
        EXPECT_FALSE(outcome.file);
        EXPECT_EQ(outcome.bytesAfter, outcome.bytesBefore);
        EXPECT_TRUE(readFile(path) == row.bytes);
        EXPECT_EQ(filesBelow(kFolder), std::vector<std::string>{path});
    }
}

TEST_F(Fitting, AFileTooLongToReadOrWithoutItsPartialNameIsLeftAlone) {
    const std::string photo = photoJpeg(2000, 1500);
    std::string path = arrived("photo.jpg", photo);
    FitLimits small;
    small.maxFileBytes = photo.size() - 1;
    EXPECT_EQ(fitImageFile(path.c_str(), "jpg", small).result, FitResult::TooLarge);
    // A name the unit shows is never written over.
    clearUnit();
    makeFolder(kFolder.c_str());
    path = kFolder + "photo.jpg";
    writeFile(path, photo);
    EXPECT_EQ(fitImageFile(path.c_str(), "jpg", FitLimits{}).result, FitResult::NotWritten);
    EXPECT_TRUE(readFile(path) == photo);
    EXPECT_EQ(filesBelow(kFolder), std::vector<std::string>{path});
}

// A JPEG loader asked to shrink while decoding rounds each side down, and a side of none ends
// the process; a strip is decoded at full size instead, and the inputs the fuzzer found such
// aborts with are stored as downloaded.
TEST_F(Fitting, StripsAndTheFuzzersFindingsNeverEndTheProcess) {
    struct Row {
        const char* name;
        int width, height;
        uint32_t longestSide;
        int fittedWidth, fittedHeight;
    };
    const Row rows[] = {
        {"one pixel high", 4000, 1, 640, 640, 1},
        {"one pixel wide", 1, 4000, 1024, 1, 1024},
        {"narrower than an eighth", 6000, 7, 640, 640, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string original = photoJpeg(row.width, row.height);
        const std::string path = arrived("strip.jpg", original);
        FitLimits limits;
        limits.longestSide = row.longestSide;
        const FitOutcome outcome = fitImageFile(path.c_str(), "jpg", limits);
        ASSERT_EQ(outcome.result, FitResult::Fitted) << describeFitResult(outcome.result);
        const DecodedPicture picture = decodePicture(readFile(path));
        EXPECT_EQ(picture.width, row.fittedWidth);
        EXPECT_EQ(picture.height, row.fittedHeight);
    }
    // A finding is the fuzzer's input: a byte for the type, one for the longest side, then the
    // picture.
    constexpr const char* kTypeWords[] = {"jpg", "png", "gif", "bmp"};
    const std::vector<std::string> findings = filesBelow(NPQ_FIT_FINDINGS_DIR);
    ASSERT_FALSE(findings.empty());
    for (const std::string& finding : findings) {
        SCOPED_TRACE(finding);
        const std::string input = readFile(finding);
        ASSERT_GE(input.size(), 2u);
        const std::string picture = input.substr(2);
        const char* ext = kTypeWords[static_cast<unsigned char>(input[0]) % 4];
        const std::string path = arrived(std::string("found.") + ext, picture);
        FitLimits limits;
        limits.longestSide = 8u + static_cast<unsigned char>(input[1]);
        const FitOutcome outcome = fitImageFile(path.c_str(), ext, limits);
        if (outcome.result != FitResult::Fitted) {
            EXPECT_TRUE(readFile(path) == picture) << describeFitResult(outcome.result);
        }
        EXPECT_EQ(filesBelow(kFolder), std::vector<std::string>{path});
    }
}

// The download that wrote the picture still holds its partial file open when fitting puts the
// fitted form in its place; the download then publishes the fitted file.
TEST_F(Fitting, APictureStillHeldByItsDownloadIsReplacedAndPublished) {
    clearUnit();
    makeFolder(kFolder.c_str());
    const std::string photo = photoJpeg(2000, 1500);
    const std::string finalPath = kFolder + "held.jpg";
    UnitPath partialPath;
    bool taken = false;
    UniqueFile download = createPartialFile(finalPath.c_str(), partialPath, &taken);
    ASSERT_TRUE(download);
    ASSERT_EQ(writeAll(download.get(), photo.data(), photo.size()), WriteResult::Done);
    FitOutcome outcome = fitImageFile(partialPath.c_str(), "jpg", FitLimits{});
    ASSERT_EQ(outcome.result, FitResult::Fitted) << describeFitResult(outcome.result);
    download.reset();
    // A clean-up meanwhile leaves the fitted file alone: it is held as work as well.
    removeAbandonedPartialFiles(kFolder.c_str());
    EXPECT_EQ(publishPartialFile(outcome.file.get(), partialPath.c_str(), finalPath.c_str()),
              RenameResult::Done);
    outcome.file.reset();
    EXPECT_EQ(filesBelow(kFolder), std::vector<std::string>{finalPath});
    EXPECT_EQ(readFile(finalPath).size(), outcome.bytesAfter);
}

TEST(FittingWorkersTest, RunEveryJobOnNoMoreThreadsThanTheBound) {
    std::atomic<int> running{0}, most{0}, done{0};
    {
        FittingWorkers workers(3);
        for (int i = 0; i < 40; ++i)
            workers.submit([&] {
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --running;
                ++done;
            });
        workers.wait();
        EXPECT_EQ(done.load(), 40);
        EXPECT_LE(workers.threads(), 3u);
        EXPECT_LE(most.load(), 3);
        // Jobs handed after a wait run as well, and the last ones run before the workers end.
        for (int i = 0; i < 5; ++i)
            workers.submit([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 45);
    EXPECT_GE(fittingParallelism(), 1u);
}

} // namespace

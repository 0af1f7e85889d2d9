// Pictures fitted with the Windows Imaging Component, on a drive that wine-run lays out as R:\:
// a photo scaled, turned upright by its EXIF tag, baseline with no metadata; PNG, GIF and BMP
// in their own type; and what is stored as downloaded.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_exif.h"
#include "device/partial_files.h"
#include "fit/fitting_workers.h"
#include "fit/picture_fitting.h"
#include "platform/files.h"
#include "unit_files.h"

namespace {

using testing_support::readFile;
using testing_support::withCameraExif;
using testing_support::writeFile;

// NPQ_TESTDATA_DIR has to be a string or string literal from the build, since it starts this
// expression. The trailing slash lets the tests append a bare file name.
const std::string kImages = std::string(NPQ_TESTDATA_DIR) + "/images/";

// Each test works in a folder named after itself, so the pictures of one test cannot meet those of
// another. From the end of SetUp on, folder_ ends in a backslash and the tests append file names
// directly.
class WicFitting : public testing::Test {
  protected:
    void SetUp() override {
        // A non-null answer is the reason why fitting cannot run. GTEST_FAIL returns from SetUp at
        // once, and a fatal failure there keeps the test body from running.
        if (const char* why = imageFittingUnavailable())
            GTEST_FAIL() << why;
        folder_ =
            "R:\\" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder is made from the path without its final backslash, which is added only
        // afterwards. For the last test that is R:\WorkersFitSideBySide first, then the same with
        // a backslash.
        ASSERT_TRUE(makeFolder(folder_.c_str()));
        folder_ += "\\";
    }
    // A downloaded picture under its partial name.
    std::string arrived(const std::string& name, const std::string& bytes) {
        const std::string path = folder_ + name + kPartialSuffix;
        // Rows of one test may reuse a name, as the eight rows of the photo test do, so the file
        // of the row before can still be there. On the first row there is nothing to remove, which
        // is why the result is ignored.
        static_cast<void>(removeFile(path.c_str()));
        writeFile(path, bytes);
        return path;
    }
    std::string folder_;
};

// Uses EXPECT_EQ because ASSERT_EQ needs a function that returns void. After a failed read the
// caller still gets a header and goes on to its own checks.
ImageHeader headerOf(const std::string& bytes, ImageType type) {
    ImageHeader header;
    EXPECT_EQ(readImageHeader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                              type, header),
              ImageStep::Done);
    return header;
}

// The markers of a JPEG's segments up to its scan, with the frame's sampling factors.
struct JpegFrame {
    std::vector<unsigned char> markers;
    std::string frame;
};
// Walks the segments by their length fields: 0xff, the marker, then a two-byte big-endian length
// that counts itself but not the marker. A three-component frame has length 17, so its payload is
// the 15 bytes from at + 4, and the next segment starts 19 bytes on.
JpegFrame jpegFrame(const std::string& jpeg) {
    JpegFrame found;
    // The first two bytes are the start-of-image marker, which has no length field.
    std::size_t at = 2;
    // The bound covers the four bytes read in each turn, so input that ends early ends the loop.
    // Even a length of 0 moves the position on by 2, so the walk cannot stand still.
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xff) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise count as
        // negative.
        const std::size_t length = static_cast<unsigned char>(jpeg[at + 2]) * 256u +
                                   static_cast<unsigned char>(jpeg[at + 3]);
        found.markers.push_back(marker);
        if (marker == 0xc0 || marker == 0xc2)
            found.frame = jpeg.substr(at + 4, length - 2);
        // Compressed data without a length field follows the scan header, so the walk cannot go
        // past it.
        if (marker == 0xda)
            break;
        at += 2 + length;
    }
    return found;
}

// A 24-bit bottom-up BMP of width x height, a gradient with a bright block.
std::string gradientBmp(int width, int height) {
    // BMP rows are padded to a multiple of 4 bytes. A width of 5 needs 15 bytes and gets (15 + 3)
    // / 4 * 4 = 16; a width of 1500 needs 4500 and gets no padding.
    const int row = (width * 3 + 3) / 4 * 4;
    // The pixels follow 14 bytes of file header and 40 of info header. Filling with zeros also
    // sets the row padding and the header fields not written below, among them the compression
    // field, where 0 means uncompressed.
    std::string bmp(54 + std::size_t(row) * height, '\0');
    // Writes the lowest byte first, as BMP fields are stored: 54 in four bytes becomes 36 00 00 00
    // in hexadecimal.
    auto put = [&bmp](std::size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            bmp[at + i] = static_cast<char>(v >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put(2, static_cast<uint32_t>(bmp.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<uint32_t>(width), 4);
    // A positive height is what declares the rows to be stored bottom-up, matching the row order
    // used below.
    put(22, static_cast<uint32_t>(height), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Turns the rows over: y = 0, the top row, is written last, and y = height - 1
            // directly after the headers.
            const std::size_t at = 54 + std::size_t(height - 1 - y) * row + std::size_t(x) * 3;
            // The block is the top left quarter of each side, 375 x 250 in a 1500 x 1000 picture.
            // The gradient stays below 200, so 255 sets the block apart in all three channels.
            const bool block = x < width / 4 && y < height / 4;
            for (int c = 0; c < 3; ++c)
                bmp[at + c] = static_cast<char>(block ? 255 : (x + y * c) % 200);
        }
    return bmp;
}

TEST_F(WicFitting, APhotoIsScaledTurnedUprightAndStripped) {
    struct Row {
        const char* name;
        const char* file;
        int orientation;
        uint32_t longestSide;
        uint32_t width, height;
    };
    // Orientations 5 to 8 swap the sides, so the expected size is 768 x 1024 where 1 to 3 give
    // 1024 x 768. The limit holds for the longer side either way: with 640 the last row expects
    // 480 x 640.
    const Row rows[] = {
        {"upright", "photo.jpg", 1, 1024, 1024, 768},
        {"progressive", "photo-progressive.jpg", 1, 1024, 1024, 768},
        {"mirrored", "photo.jpg", 2, 1024, 1024, 768},
        {"half round", "photo.jpg", 3, 1024, 1024, 768},
        {"transposed", "photo.jpg", 5, 1024, 768, 1024},
        {"to be turned right", "photo.jpg", 6, 1024, 768, 1024},
        {"transversed", "photo.jpg", 7, 1024, 768, 1024},
        {"to be turned left", "photo-progressive.jpg", 8, 640, 480, 640},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string original = withCameraExif(readFile(kImages + row.file), row.orientation);
        const std::string path = arrived("photo.jpg", original);
        FitLimits limits;
        limits.longestSide = row.longestSide;
        const FitOutcome outcome = fitImageFile(path.c_str(), "jpg", limits);
        // Fatal, because the checks below read the file as a fitted picture and would mean nothing
        // after another result.
        ASSERT_EQ(outcome.result, FitResult::Fitted) << describeFitResult(outcome.result);
        const std::string fitted = readFile(path);
        EXPECT_EQ(outcome.bytesAfter, fitted.size());
        EXPECT_LT(fitted.size(), original.size());
        // No file with .fit in its name may be left beside the picture once fitting has ended.
        EXPECT_FALSE(pathTaken((folder_ + "photo.jpg.fit" + kPartialSuffix).c_str()));
        const ImageHeader header = headerOf(fitted, ImageType::Jpeg);
        EXPECT_EQ(header.width, row.width);
        EXPECT_EQ(header.height, row.height);
        const JpegFrame frame = jpegFrame(fitted);
        for (unsigned char marker : frame.markers) {
            // Rejects APP1 to APP15, where EXIF, XMP and colour profiles are kept. APP0, the JFIF
            // header, is allowed.
            EXPECT_FALSE(marker >= 0xe1 && marker <= 0xef) << "APP" << (marker - 0xe0);
            EXPECT_NE(marker, 0xc2) << "a progressive frame";
        }
        // Six bytes of precision, height, width and component count, then three for each of three
        // components, 15 in all. The check is fatal because index 7 is read next: the first
        // component's sampling byte, one nibble for each direction.
        ASSERT_EQ(frame.frame.size(), 6u + 3 * 3);
        EXPECT_EQ(frame.frame[7], 0x22) << "luma sampled 2x2";
        // Searches the whole file, so text that survived outside the APP segments is found as
        // well.
        for (const char* secret : {"Exif", "QuendralTestCam", "SN-0042"})
            EXPECT_EQ(fitted.find(secret), std::string::npos) << secret;
    }
}

TEST_F(WicFitting, PngGifAndBmpKeepTheirType) {
    struct Row {
        const char* name;
        std::string bytes;
        const char* ext;
        ImageType type;
        std::string magic;
        uint32_t width, height, bands;
    };
    // FitLimits{} is expected to limit the longer side to 1024: for the BMP, 1000 * 1024 / 1500 =
    // 682.67, rounded to 683. A bands value of 0 means that the count is not checked for that row.
    const Row rows[] = {
        {"PNG with alpha", readFile(kImages + "alpha.png"), "png", ImageType::Png, "\x89PNG", 1024,
         293, 4},
        {"still GIF", readFile(kImages + "still.gif"), "gif", ImageType::Gif, "GIF8", 1024, 465, 0},
        {"BMP", gradientBmp(1500, 1000), "bmp", ImageType::Bmp, "BM", 1024, 683, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = arrived(std::string("picture.") + row.ext, row.bytes);
        const FitOutcome outcome = fitImageFile(path.c_str(), row.ext, FitLimits{});
        ASSERT_EQ(outcome.result, FitResult::Fitted) << describeFitResult(outcome.result);
        const std::string fitted = readFile(path);
        EXPECT_EQ(fitted.substr(0, row.magic.size()), row.magic);
        // Reads the header as the row's own type, so a file turned into another format fails here
        // even if its size is right.
        const ImageHeader header = headerOf(fitted, row.type);
        EXPECT_EQ(header.width, row.width);
        EXPECT_EQ(header.height, row.height);
        if (row.bands) {
            EXPECT_EQ(header.bands, row.bands);
        }
    }
}

TEST_F(WicFitting, WhatCannotBeFittedIsStoredAsDownloaded) {
    const std::string photo = readFile(kImages + "photo.jpg");
    struct Row {
        const char* name;
        std::string bytes;
        const char* ext;
        FitResult result;
    };
    // The extension decides how a file is read: alpha.png is fitted as png in the test above but
    // refused as jpg here. The half photo still begins like a whole one, and must be refused
    // rather than fitted in part.
    const Row rows[] = {
        {"animated GIF", readFile(kImages + "animated.gif"), "gif", FitResult::Animated},
        {"small already", gradientBmp(300, 200), "bmp", FitResult::WithinLimit},
        {"not a picture", std::string(5000, 'x'), "jpg", FitResult::NotDecodable},
        {"a PNG named .jpg", readFile(kImages + "alpha.png"), "jpg", FitResult::NotDecodable},
        {"a JPEG named .gif", photo, "gif", FitResult::NotDecodable},
        {"cut in half", photo.substr(0, photo.size() / 2), "jpg", FitResult::NotDecodable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = arrived(std::string("picture.") + row.ext, row.bytes);
        const FitOutcome outcome = fitImageFile(path.c_str(), row.ext, FitLimits{});
        EXPECT_EQ(outcome.result, row.result) << describeFitResult(outcome.result);
        // Without a fitted form there is no open file to hand to the caller.
        EXPECT_FALSE(outcome.file);
        // Compared inside EXPECT_TRUE, so that a failure does not print the bytes of both
        // pictures.
        EXPECT_TRUE(readFile(path) == row.bytes);
    }
}

// Windows cannot replace a file that is open: while the download holds the partial file, the
// picture stays as downloaded; once it has closed it, the fitted form takes its place and the
// download publishes that.
TEST_F(WicFitting, APictureIsReplacedOnceItsDownloadClosedIt) {
    const std::string photo = readFile(kImages + "photo.jpg");
    const std::string finalPath = folder_ + "held.jpg";
    UnitPath partialPath;
    bool taken = false;
    UniqueFile download = createPartialFile(finalPath.c_str(), partialPath, &taken);
    ASSERT_TRUE(download);
    ASSERT_EQ(writeAll(download.get(), photo.data(), photo.size()), WriteResult::Done);
    // The download handle is still open here, so the replacement must fail with NotWritten,
    // leaving neither a changed picture nor a .fit file behind.
    EXPECT_EQ(fitImageFile(partialPath.c_str(), "jpg", FitLimits{}).result, FitResult::NotWritten);
    EXPECT_TRUE(readFile(partialPath.c_str()) == photo);
    EXPECT_FALSE(pathTaken((folder_ + "held.jpg.fit" + kPartialSuffix).c_str()));
    // Closing is the only thing that changes between the two fitting calls, so the different
    // results can be put down to the open handle.
    ASSERT_TRUE(download.close());
    FitOutcome outcome = fitImageFile(partialPath.c_str(), "jpg", FitLimits{});
    ASSERT_EQ(outcome.result, FitResult::Fitted) << describeFitResult(outcome.result);
    // Publishing uses the handle that fitting returned, since the download's own handle is closed
    // by now. It has to stay open until this call is done.
    EXPECT_EQ(publishPartialFile(outcome.file.get(), partialPath.c_str(), finalPath.c_str()),
              RenameResult::Done);
    // Gives up the fitted file's handle before the published file is opened for reading;
    // bytesAfter stays usable.
    outcome.file.reset();
    EXPECT_EQ(readFile(finalPath).size(), outcome.bytesAfter);
    EXPECT_FALSE(pathTaken(partialPath.c_str()));
}

TEST_F(WicFitting, WorkersFitSideBySide) {
    const std::string photo = readFile(kImages + "photo.jpg");
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(folder_ + "p" + std::to_string(i) + ".jpg" + kPartialSuffix);
        writeFile(paths.back(), photo);
    }
    // Off is not the expected result, so a job that never ran shows up as a failure.
    std::vector<FitResult> results(paths.size(), FitResult::Off);
    {
        FittingWorkers workers(3);
        // Each job takes its own copy of i and writes only its own element, so the results need no
        // lock. Both vectors are captured by reference and must not be resized or destroyed before
        // wait() returns.
        for (std::size_t i = 0; i < paths.size(); ++i)
            workers.submit(
                [&, i] { results[i] = fitImageFile(paths[i].c_str(), "jpg", FitLimits{}).result; });
        // The results are read only after this wait and after the workers are destroyed at the end
        // of the block.
        workers.wait();
    }
    for (FitResult result : results)
        EXPECT_EQ(result, FitResult::Fitted) << describeFitResult(result);
}

} // namespace

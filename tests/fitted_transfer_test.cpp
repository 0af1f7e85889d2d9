// A geocache sent through the host with its pictures fitted to the unit, as the extension sends
// it: a camera's 12 MP photo, turned by its EXIF and carrying a GPS position, lands upright,
// within the longest side, baseline and without metadata; the GPX file references only whole
// images; and pictures as on the web are stored byte for byte.
#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "test_pictures.h"
#include "test_server.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

const std::string kImages = "/volumes/QUENDRAL/Images/geocaches/";

// libvips keeps threads and its types for the life of the host, and the sanitizers' leak check,
// which stops every thread to scan it, fails on them; the address checks stay on.
const std::string kSanitizerOptions = "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1";

std::string downloadCall(const std::string& gpx, const std::string& pictures) {
    std::string text = "\"";
    for (const char c : gpx) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return frame("{\"id\":1,\"method\":\"DownloadGeocache\",\"text\":" + text + "\"" + pictures +
                 "}");
}

// The number after "name": in a progress answer.
uint64_t field(const std::string& answer, const std::string& name) {
    const std::size_t at = answer.find("\"" + name + "\":");
    return at == std::string::npos ? UINT64_MAX : std::stoull(answer.substr(at + name.size() + 3));
}

// Sends gpx with the given pictures field to a host with environment and returns the last
// progress before the result, which must be 0.
std::string send(const std::string& gpx, const std::string& pictures,
                 std::vector<std::string> environment = {}) {
    environment.push_back(kSanitizerOptions);
    HostProcess host(environment);
    host.send(downloadCall(gpx, pictures));
    std::string last;
    for (std::string answer; !(answer = host.next(std::chrono::seconds(60))).empty();) {
        if (answer.find("\"progress\"") == std::string::npos) {
            EXPECT_EQ(answer, "{\"id\":1,\"result\":0}");
            break;
        }
        last = answer;
    }
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    return last;
}

// The names the GPX file on the unit references, each of which must be a whole image there.
std::vector<std::string> referencedNames() {
    const std::vector<std::string> gpx = filesBelow("/volumes/QUENDRAL/Geocaches");
    EXPECT_EQ(gpx.size(), 1u);
    if (gpx.empty())
        return {};
    const std::string text = readFile(gpx[0]);
    static const std::regex kSrc("src='([^']*)'");
    std::vector<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), kSrc), end; it != end; ++it)
        names.push_back((*it)[1]);
    return names;
}

class FittedTransfer : public testing::Test {
  protected:
    void SetUp() override {
        makeUnit("Unit ID=147\r\n");
        photo_ = withCameraExif(photoJpeg(4000, 3000), 6);
        small_ = noisePng(300, 200, 3);
        server_.route("/photo.jpg", answer(200, photo_));
        server_.route("/small.png", answer(200, small_));
        gpx_ = "<gpx><img src='" + server_.url("/photo.jpg") + "'/><img src='" +
               server_.url("/small.png") + "'/></gpx>";
    }

    TestServer server_;
    std::string photo_;
    std::string small_;
    std::string gpx_;
};

TEST_F(FittedTransfer, APhotoLandsFittedUprightAndWithoutItsPosition) {
    const std::string progress = send(gpx_, ",\"pictures\":1024");
    const std::vector<std::string> names = referencedNames();
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(filesBelow(kImages).size(), 2u) << "no partial or fitted file is left";
    const std::string fitted = readFile(kImages + names[0]);
    EXPECT_TRUE(names[0].ends_with(".jpg")) << "the fitted photo keeps its type word";
    EXPECT_TRUE(readFile(kImages + names[1]) == small_) << "a picture within the limit stays";

    // Turned right by its orientation: the stored top-left block shows at the top right.
    const DecodedPicture picture = decodePicture(fitted);
    EXPECT_EQ(picture.width, 768);
    EXPECT_EQ(picture.height, 1024);
    const double* q = picture.quarters;
    EXPECT_EQ(std::max_element(q, q + 4) - q, 1);
    const std::vector<JpegSegment> segments = jpegSegments(fitted);
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [](const JpegSegment& s) {
        return s.marker == 0xc0;
    })) << "a baseline frame";
    for (const JpegSegment& s : segments) {
        EXPECT_FALSE(s.marker >= 0xe1 && s.marker <= 0xef) << "APP" << (s.marker - 0xe0);
        EXPECT_NE(s.marker, 0xc2) << "a progressive frame";
    }
    for (const char* secret : {"Exif", "GPS", "QuendralTestCam", "SN-0042"})
        EXPECT_EQ(fitted.find(secret), std::string::npos) << secret;

    // The room saved is told with the last progress.
    EXPECT_EQ(field(progress, "images_stored"), 2u);
    EXPECT_EQ(field(progress, "bytes_saved"), photo_.size() - fitted.size());
    EXPECT_LT(fitted.size() * 10, photo_.size());
}

TEST_F(FittedTransfer, PicturesAsOnTheWebAreStoredByteForByte) {
    for (const char* pictures : {",\"pictures\":0", ""}) {
        SCOPED_TRACE(pictures);
        makeUnit("Unit ID=147\r\n");
        const std::string progress = send(gpx_, pictures);
        const std::vector<std::string> names = referencedNames();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_TRUE(readFile(kImages + names[0]) == photo_);
        EXPECT_TRUE(readFile(kImages + names[1]) == small_);
        EXPECT_EQ(field(progress, "bytes_saved"), 0u);
    }
}

// A computer without libvips: the pictures are stored as downloaded, and the extension's
// question about the unit tells why.
TEST_F(FittedTransfer, WithoutTheImageLibraryPicturesAreStoredAsDownloaded) {
    const std::vector<std::string> environment = {"LD_LIBRARY_PATH=" NPQ_NO_VIPS_DIR,
                                                  kSanitizerOptions};
    const std::string progress = send(gpx_, ",\"pictures\":1024", environment);
    const std::vector<std::string> names = referencedNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(readFile(kImages + names[0]) == photo_);
    EXPECT_EQ(field(progress, "bytes_saved"), 0u);

    HostProcess host(environment);
    host.send(frame("{\"id\":3,\"method\":\"DescribeUnit\"}"));
    const std::string described = host.next();
    EXPECT_NE(described.find("\"fitting_unavailable\":\"the installed libvips lacks functions"),
              std::string::npos)
        << described;
}

} // namespace

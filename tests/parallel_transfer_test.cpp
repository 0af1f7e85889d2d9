// Images fetched together: what lands on the unit and in the log is what fetching them one
// after the other in document order gives, whatever order they arrive in.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/log.h"
#include "net/http_limits.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "test_server.h"
#include "transfer/download_geocache.h"
#include "transfer/image_fetch.h"
#include "transfer/image_names.h"
#include "transfers.h"
#include "unit_files.h"

using namespace testing_support;
using Kind = Response::Kind;

namespace {

UtcTime fixedClock() {
    return {2026, 12, 18, 9, 30, 15.25};
}
// The name the image with this counter gets under the fixed clock.
std::string nameOf(int counter, const char* ext) {
    // The fixed clock's date, hour without a leading zero, minute, second and milliseconds come
    // before the counter: 9:30:15.25 and counter 1 give 20261218_930152501.png.
    return "20261218_93015250" + std::to_string(counter) + "." + ext;
}

const std::string kImages = "/volumes/QUENDRAL/Images/geocaches/";

// One image of the document: how its server behaves, which decides what the unit, the GPX text and
// the log must hold afterwards.
struct Image {
    enum class Fate { Fast, Slow, Missing, Silent, NotAnImage };
    Fate fate;
    int server; // which of the servers answers it
};

std::string errorLine(int type, int code) {
    return "\n\nError: type=" + std::to_string(type) + ", code=" + std::to_string(code) + "\n\n";
}

// A progress report kept in the std::vector<ImageCounts> the context points at.
void keepCounts(void* context, const ImageCounts& counts) {
    // The context must point at a vector that outlives the download. It is not locked, so reports
    // must come one at a time.
    static_cast<std::vector<ImageCounts>*>(context)->push_back(counts);
}

class ParallelTransfer : public testing::Test {
  protected:
    void SetUp() override {
        makeUnit("Unit ID=147\r\n");
        resetLog();
        setTestClock(fixedClock);
        // The image counter outlives a transfer. Starting it at 0 gives the first image of each
        // test number 1, as nameOf expects.
        fileNo = 0;
        // Silent images are given up after the stall limit of 2 s.
        setHttpTimeouts({1000, 2000, 512, 20'000});
        servers_.emplace_back(new TestServer(0, "127.0.0.1"));
        servers_.emplace_back(new TestServer(0, "127.0.0.2"));
        servers_.emplace_back(new TestServer(0, "127.0.0.3"));
    }
    void TearDown() override {
        // The clock and the timeouts are shared by the whole process, so they are put back for the
        // tests that follow.
        setTestClock(nullptr);
        setHttpTimeouts(kDefaultHttpTimeouts);
    }

    // Runs one whole transfer and returns its answer, 0 for success. Without a progress pointer no
    // reports are asked for.
    int32_t download(const std::string& gpx, const TransferProgress* progress = nullptr) {
        TransferControl control;
        control.progress = progress;
        return transferText(gpx, control).answer;
    }
    std::vector<std::unique_ptr<TestServer>> servers_;
};

TEST_F(ParallelTransfer, SameBytesFilesAndLogAsOneAfterTheOther) {
    using Fate = Image::Fate;
    // Slow images stand before fast ones so that arrival order differs from document order: image
    // 1 overtakes image 0, which waits 400 ms, yet image 0 must still get counter 1.
    const std::vector<Image> images = {
        {Fate::Slow, 0},   {Fate::Fast, 1},    {Fate::Missing, 2}, {Fate::Fast, 0},
        {Fate::Silent, 1}, {Fate::Slow, 2},    {Fate::Fast, 2},    {Fate::NotAnImage, 0},
        {Fate::Fast, 1},   {Fate::Missing, 0}, {Fate::Slow, 1},    {Fate::Fast, 0},
    };
    std::string gpx = "<gpx>";
    std::string expectedGpx = "<gpx>";
    std::string expectedLog;
    std::vector<std::string> expectedFiles;
    std::vector<std::pair<std::string, std::string>> expectedImages; // file, bytes
    int counter = 0;
    // Builds the expected text, log and files in document order, as a transfer without any overlap
    // would produce them.
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Image& image = images[i];
        const std::string target = "/" + std::to_string(i) + ".png";
        const std::string url = servers_[image.server]->url(target);
        // The body carries the image's index, so bytes stored under another image's name are
        // noticed.
        Response response = answer(200, "image " + std::to_string(i));
        switch (image.fate) {
        case Fate::Slow:
            response.delayMs = 400;
            break;
        case Fate::Missing:
            response = answer(404, "not here");
            break;
        case Fate::Silent:
            response.kind = Kind::Stall;
            break;
        default:
            break;
        }
        servers_[image.server]->route(target, response);
        // The added .txt makes the address no image: it stays in the text, gets no log line and
        // uses no counter.
        const std::string reference = image.fate == Fate::NotAnImage ? url + ".txt" : url;
        gpx += "&lt;img src=&quot;" + reference + "&quot;&gt;\n";
        if (image.fate == Fate::NotAnImage) {
            expectedGpx += "&lt;img src=&quot;" + reference + "&quot;&gt;\n";
            continue;
        }
        // The counter moves for failed fetches too. Image 2 is missing but takes number 3, so
        // image 3 gets number 4.
        const std::string name = nameOf(++counter, "png");
        const bool stored = image.fate == Fate::Fast || image.fate == Fate::Slow;
        // A stored image is referred to by its bare file name, a failed one keeps its full
        // address.
        expectedGpx += "&lt;img src=&quot;" + (stored ? name : reference) + "&quot;&gt;\n";
        expectedLog += reference + "\n";
        if (image.fate == Fate::Missing)
            expectedLog += errorLine(2, 404) + "\n";
        if (image.fate == Fate::Silent)
            expectedLog += errorLine(1, kHttpTimedOut) + "\n";
        expectedLog += stored ? "totalBytes > 0\n" : "totalBytes == 0\n";
        if (stored) {
            expectedFiles.push_back(kImages + name);
            expectedImages.emplace_back(kImages + name, "image " + std::to_string(i));
        }
    }
    gpx += "</gpx>";
    expectedGpx += "</gpx>";
    // Text order is not counter order: the name ending in 10 sorts before the one ending in 2.
    std::sort(expectedFiles.begin(), expectedFiles.end());

    // Missing and silent images do not make the transfer fail.
    EXPECT_EQ(download(gpx), 0);
    const auto gpxFiles = filesBelow("/volumes/QUENDRAL/Geocaches");
    ASSERT_EQ(gpxFiles.size(), 1u);
    EXPECT_EQ(readFile(gpxFiles[0]), expectedGpx);
    EXPECT_EQ(filesBelow(kImages), expectedFiles);
    for (const auto& [file, bytes] : expectedImages)
        EXPECT_EQ(readFile(file), bytes) << file;
    const std::string log = readFile(kLogPath);
    // The GPX file's name is taken from the unit, since the log must name the file that was really
    // written.
    const std::string head =
        "isDeviceAvailabe\n/volumes/QUENDRAL/\nFolders created\n" + gpxFiles[0] + "\n";
    EXPECT_EQ(log, head + expectedLog);
}

TEST_F(ParallelTransfer, NoMoreThanSixConnectionsToOneServer) {
    TestServer& server = *servers_[0];
    std::string gpx;
    for (int i = 0; i < 12; ++i) {
        // The delay keeps fetches overlapping. With instant answers a few connections, or even
        // one, could serve all twelve images, and the check for at least 2 would prove little.
        Response slow = answer(200, "image");
        slow.delayMs = 200;
        server.route("/" + std::to_string(i) + ".gif", slow);
        gpx += "<img src='" + server.url("/" + std::to_string(i) + ".gif") + "'>";
    }
    EXPECT_EQ(download(gpx), 0);
    EXPECT_EQ(filesBelow(kImages).size(), 12u);
    EXPECT_EQ(server.requests().size(), 12u);
    EXPECT_LE(server.connections(), kMaxTransfersPerServer);
    EXPECT_GE(server.connections(), 2) << "the images were not fetched one after the other";
}

TEST_F(ParallelTransfer, ProgressHearsOfEveryImage) {
    std::string gpx;
    // Five references use only three addresses: servers 0 and 1 are each named twice. Repeated
    // addresses still count as separate images, hence 5 stored and, at one byte each, 5 bytes.
    for (int i = 0; i < 5; ++i) {
        servers_[i % 3]->route("/p.png", answer(200, "p"));
        gpx += "<img src='" + servers_[i % 3]->url("/p.png") + "'>";
    }
    gpx += "<img src='relative/not/fetched.png'>";
    std::vector<ImageCounts> heard;
    TransferProgress progress{keepCounts, &heard};
    EXPECT_EQ(download(gpx, &progress), 0);
    // A report after each image, then the final counts once the geocache is on the unit;
    // between them, on a loaded machine, reports while bytes arrive.
    ASSERT_GE(heard.size(), 7u);
    // Keeps each value of done once, as several reports may carry the same one. The result must
    // rise by one per image, without gaps.
    std::vector<std::size_t> done;
    for (const ImageCounts& counts : heard) {
        // The total is fixed from the first report on and includes the relative address, which is
        // never fetched.
        EXPECT_EQ(counts.total, 6u);
        EXPECT_EQ(counts.stored + counts.kept + counts.full, counts.done);
        if (done.empty() || counts.done != done.back())
            done.push_back(counts.done);
    }
    // Reports made while bytes arrive, before any image is done, start the list with 0. Whether
    // they occur depends on timing.
    if (done.front() == 0)
        done.erase(done.begin());
    EXPECT_EQ(done, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
    const ImageCounts& last = heard.back();
    EXPECT_EQ(last.done, 6u);
    EXPECT_EQ(last.stored, 5u);
    EXPECT_EQ(last.kept, 1u) << "the relative address is not fetched";
    EXPECT_EQ(last.full, 0u);
    EXPECT_EQ(last.bytes, 5u);
}

// Images that come slowly, side by side: the counts tell their bytes while they arrive, not
// only once each is whole, and the bytes never go back.
TEST_F(ParallelTransfer, ProgressMovesWhileBytesArrive) {
    std::string gpx;
    for (int i = 0; i < 2; ++i) {
        Response slow = answer(200);
        slow.kind = Response::Kind::Trickle;
        // 40 bytes in pieces of 2 every 50 ms take about a second, long enough for reports on the
        // way, while the short pauses stay under the stall limit of 2 s. Both images together give
        // the 80 bytes checked below.
        slow.generatedSize = 40;
        slow.trickleBytes = 2;
        slow.trickleMs = 50;
        servers_[i]->route("/slow.png", slow);
        gpx += "<img src='" + servers_[i]->url("/slow.png") + "'>";
    }
    std::vector<ImageCounts> heard;
    TransferProgress progress{keepCounts, &heard};
    EXPECT_EQ(download(gpx, &progress), 0);
    ASSERT_FALSE(heard.empty());
    // Bytes counted while no image is done can only come from an image still arriving.
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [](const ImageCounts& counts) {
        return counts.done == 0 && counts.bytes > 0;
    })) << "no report before the first image was whole";
    for (std::size_t i = 1; i < heard.size(); ++i)
        EXPECT_GE(heard[i].bytes, heard[i - 1].bytes);
    EXPECT_EQ(heard.back().bytes, 80u);
    EXPECT_EQ(heard.back().stored, 2u);
}

// Run on a unit of 1 MiB: room for the text, not for every image.
TEST(SmallUnit, TheTextLandsAndTheImagesThatDidNotFitKeepTheirAddresses) {
    makeUnit("Unit ID=147\r\n");
    TestServer server;
    // The text takes 300,000 bytes and the six images 1,200,000, more than the 1,048,576 of the
    // unit. Beside the text 748,576 bytes remain, so at most three images fit.
    std::string gpx = "<gpx>" + std::string(300'000, 't');
    for (int i = 0; i < 6; ++i) {
        server.route("/" + std::to_string(i) + ".jpg", answer(200, std::string(200'000, 'j')));
        gpx += "<img src='" + server.url("/" + std::to_string(i) + ".jpg") + "'>";
    }
    gpx += "</gpx>";
    ImageCounts told;
    // Each report overwrites the one before, so told ends with the final counts.
    TransferProgress progress{[](void* context, const ImageCounts& counts) {
                                  *static_cast<ImageCounts*>(context) = counts;
                              },
                              &told};
    TransferControl control;
    control.progress = &progress;
    // A full unit is no failure as long as the text itself lands.
    EXPECT_EQ(transferText(gpx, control).answer, 0);
    const auto files = filesBelow("/volumes/QUENDRAL/Geocaches");
    ASSERT_EQ(files.size(), 1u);
    const std::string written = readFile(files[0]);
    const auto images = filesBelow(kImages);
    EXPECT_GE(images.size(), 1u);
    EXPECT_LT(images.size(), 6u);
    for (const std::string& image : images)
        EXPECT_EQ(readFile(image).size(), 200'000u) << "every image left is whole";
    // Counts the addresses still in the text. Each image must be either a file or an address,
    // never both or neither: with three files, three addresses remain.
    int kept = 0;
    for (int i = 0; i < 6; ++i)
        kept += written.find(server.url("/" + std::to_string(i) + ".jpg")) != std::string::npos;
    EXPECT_EQ(kept + static_cast<int>(images.size()), 6);
    // The final counts tell the images that did not fit as such, not as failed fetches.
    EXPECT_EQ(told.stored, images.size());
    EXPECT_EQ(told.full, 6 - images.size());
    EXPECT_EQ(told.kept, 0u);
}

} // namespace

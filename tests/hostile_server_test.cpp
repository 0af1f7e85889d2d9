// Servers that misbehave while a geocache is transferred: the call comes back within the
// time limits with the right answer, and the unit holds no incomplete image. On a unit with
// room, the limits of our own run on a test clock that each test advances; libcurl's (the
// connect and low-speed limits) run on real time.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_detection.h"
#include "diag/log.h"
#include "net/http_limits.h"
#include "platform/http.h"
#include "test_server.h"
#include "test_steady_clock.h"
#include "transfer/download_geocache.h"
#include "transfers.h"
#include "unit_files.h"

using namespace testing_support;
using Kind = Response::Kind;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kImages = "/volumes/QUENDRAL/Images/geocaches";

// Limits short enough for tests: connect 1 s, stall 2 s, the whole call callMs.
void shortLimits(long callMs = kDefaultHttpTimeouts.callMs) {
    setHttpTimeouts({1000, 2000, 512, callMs});
}

// Never set: a transfer that may be stopped looks at its limits every 100 ms, so that it soon
// sees the test clock advanced.
const std::atomic<bool> neverStopped{false};

// As the plug-in transfers (bounded by the call's limit), or as the host does.
TransferControl plugIn() {
    TransferControl control;
    control.stop = &neverStopped;
    return control;
}
TransferControl host() {
    TransferControl control = plugIn();
    control.holdsThePage = false;
    return control;
}

// Transfers a geocache that references the given images; returns the answer and leaves the
// GPX file's text in written.
int32_t transfer(const std::vector<std::string>& images, std::string& written,
                 const TransferControl& control = {}) {
    makeUnit("Unit ID=147\n");
    std::string gpx = "<gpx>";
    for (const std::string& image : images)
        gpx += "<img src='" + image + "'/>";
    gpx += "</gpx>";
    const TransferOutcome outcome = transferText(gpx, control);
    const auto files = filesBelow("/volumes/QUENDRAL/Geocaches");
    written = files.size() == 1 ? readFile(files[0]) : "";
    return outcome.answer;
}

class ShortLimits : public testing::Test {
  protected:
    void SetUp() override { shortLimits(); }
    void TearDown() override { setHttpTimeouts(kDefaultHttpTimeouts); }
};

// Each test moves the clock on as far as the limit it looks at.
class HostileServer : public ShortLimits {
  protected:
    TestSteadyClockInUse clock;
};

// The same limits on a unit of little room, whose fills and cuts take real time: the clock is
// the system's.
class SmallUnit : public ShortLimits {};

TEST_F(HostileServer, CallComesBackAndKeepsTheAddress) {
    struct Case {
        const char* name;
        Kind kind;
        uint64_t size;
        // Whether the silence is ours to time: the clock then passes the stall limit once the
        // good image is in. A trickle is libcurl's to end, in real time.
        bool silence;
    };
    const Case cases[] = {
        {"head, then silence", Kind::StallAfterHead, 100, true},
        {"silence before the head", Kind::Stall, 100, true},
        {"a byte every 100 ms", Kind::Trickle, 1000, false},
        {"closes in the middle of the head", Kind::CloseMidHead, 0, false},
        {"a 300 KB header field", Kind::HugeHead, 300'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        Response hostile = answer(200);
        hostile.kind = c.kind;
        hostile.generatedSize = c.size;
        hostile.trickleMs = 100;
        server.route("/hostile.png", hostile);
        server.route("/good.png", answer(200, "good png"));
        std::string written;
        const auto began = Clock::now();
        {
            // Twice: the fetches may note their last byte after the first step on a busy
            // machine, and then only the second one takes them past the limit.
            AdvanceWhenFilesArrive silence(
                kImages, c.silence ? 1 : 1000, 8,
                {std::chrono::milliseconds(2100), std::chrono::milliseconds(2100)});
            EXPECT_EQ(
                transfer({server.url("/hostile.png"), server.url("/good.png")}, written, plugIn()),
                0);
        }
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(c.silence ? 2 : 8));
        EXPECT_NE(written.find(server.url("/hostile.png")), std::string::npos);
        const auto images = filesBelow(kImages);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(readFile(images[0]), "good png");
        EXPECT_NE(written.find(images[0].substr(kImages.size() + 1)), std::string::npos);
    }
}

// 1,000 bytes a second is above the stall limit: only the bound on the whole call ends it,
// and not before it is reached.
TEST_F(HostileServer, SteadyTrickleEndsWithTheCall) {
    setHttpTimeouts({1000, 60'000, 512, 3000});
    TestServer server;
    Response trickle = answer(200);
    trickle.kind = Kind::Trickle;
    trickle.generatedSize = uint64_t{1} << 40;
    trickle.trickleBytes = 100;
    trickle.trickleMs = 100;
    server.route("/forever.png", trickle);
    server.route("/good.png", answer(200, "good png"));
    resetLog();
    std::string written;
    const auto began = Clock::now();
    // Once both images have bytes on the unit: the clock goes to 100 ms before the bound, then
    // past it.
    AdvanceWhenFilesArrive bound(kImages, 2, 8,
                                 {std::chrono::milliseconds(2900), std::chrono::milliseconds(200)});
    EXPECT_EQ(transfer({server.url("/good.png"), server.url("/forever.png")}, written, plugIn()),
              0);
    bound.returned();
    bound.wait();
    EXPECT_FALSE(bound.returnedBefore(1)) << "the call ended before its bound";
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
    EXPECT_NE(written.find(server.url("/forever.png")), std::string::npos);
    EXPECT_EQ(filesBelow(kImages).size(), 1u) << "the endless image left no file";
    EXPECT_NE(readFile(kLogPath).find(server.url("/forever.png") +
                                      "\n\n\nError: type=1, code=28\n\n\ntotalBytes == 0\n"),
              std::string::npos);
}

// The host holds no page: an image that keeps coming, if slowly, is waited for beyond the
// plug-in's bound on the whole call; when no image sends anything for the stall limit, the
// call ends all the same.
TEST_F(HostileServer, TheHostWaitsForASlowImageButNotForSilence) {
    shortLimits(1000);
    TestServer server;
    Response slow = answer(200);
    slow.kind = Kind::Trickle;
    slow.generatedSize = 600;
    slow.trickleBytes = 100;
    slow.trickleMs = 100;
    server.route("/slow.png", slow);
    Response silent = answer(200);
    silent.kind = Kind::Stall;
    server.route("/silent.png", silent);
    struct Case {
        const char* name;
        TransferControl control;
        std::string image;
        // Once the image's file holds so many bytes, the clock moves on by so much: past the
        // call's bound, short of the stall limit; or past the stall limit.
        uint64_t bytes;
        std::chrono::milliseconds advance;
        bool stored;
    };
    const Case cases[] = {
        {"a slow image through the plug-in", plugIn(), server.url("/slow.png"), 100,
         std::chrono::milliseconds(1500), false},
        {"a slow image through the host", host(), server.url("/slow.png"), 100,
         std::chrono::milliseconds(1500), true},
        {"a silent image through the host", host(), server.url("/silent.png"), 0,
         std::chrono::milliseconds(2500), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeUnit("Unit ID=147\n");
        const auto began = Clock::now();
        {
            AdvanceWhenFilesArrive later(kImages, 1, c.bytes, {c.advance});
            EXPECT_EQ(transferText("<img src='" + c.image + "'/>", c.control).answer, 0);
        }
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
        EXPECT_EQ(filesBelow(kImages).size(), c.stored ? 1u : 0u);
    }
}

// Silent images would each hold the browser for the stall limit; together they get the
// call's bound, and the geocache lands with every other image relinked.
TEST_F(HostileServer, ManySilentImagesTogetherGetTheCallsBound) {
    setHttpTimeouts({1000, 60'000, 512, 3000});
    TestServer silentServer;
    TestServer goodServer(0, "127.0.0.2");
    Response silent = answer(200);
    silent.kind = Kind::Stall;
    std::vector<std::string> images;
    for (int i = 0; i < 20; ++i) {
        const std::string target = "/silent" + std::to_string(i) + ".png";
        silentServer.route(target, silent);
        images.push_back(silentServer.url(target));
        goodServer.route("/good" + std::to_string(i) + ".png", answer(200, "good"));
        images.push_back(goodServer.url("/good" + std::to_string(i) + ".png"));
    }
    std::string written;
    const auto began = Clock::now();
    {
        // Once the good images are in, the clock passes the call's bound.
        AdvanceWhenFilesArrive bound(kImages, 20, 4, {std::chrono::milliseconds(3100)});
        EXPECT_EQ(transfer(images, written, plugIn()), 0);
    }
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(filesBelow(kImages).size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(written.find(silentServer.url("/silent" + std::to_string(i) + ".png")),
                  std::string::npos);
    EXPECT_EQ(written.find(goodServer.url("/")), std::string::npos) << "every good one relinked";
}

// On server, an image of nearly 8 MiB that breaks off after 1.5 s at /large.png, and one of
// 400 KB that starts answering after 0.5 s at /small.png.
void routeLargeAndSmall(TestServer& server) {
    Response large = answer(200);
    large.kind = Kind::CutAfter;
    large.generatedSize = 10'000'000;
    large.cutAfter = 8'200'000;
    large.closeAfterMs = 1500;
    server.route("/large.png", large);
    Response small = answer(200, std::string(400'000, 's'));
    small.delayMs = 500;
    server.route("/small.png", small);
}

// Run on a unit of 8 MiB: a large image holds nearly all of it while a small one arrives,
// which finds no room; then the large one breaks off and its file goes. The small one is
// tried again once the large one is over, and stored.
TEST_F(SmallUnit, AnImageThatLackedRoomOnlyForAnotherIsTriedAgain) {
    resetLog();
    TestServer server;
    routeLargeAndSmall(server);
    std::string written;
    EXPECT_EQ(transfer({server.url("/large.png"), server.url("/small.png")}, written), 0);
    const auto images = filesBelow(kImages);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(readFile(images[0]).size(), 400'000u);
    EXPECT_NE(written.find(images[0].substr(kImages.size() + 1)), std::string::npos);
    EXPECT_NE(written.find(server.url("/large.png")), std::string::npos);
    // The small image's lines tell only of the try that stored it.
    EXPECT_NE(readFile(kLogPath).find(server.url("/small.png") + "\ntotalBytes > 0\n"),
              std::string::npos);
}

// Run on a unit of 8 MiB: as above, the small image lacks room while the large one holds it,
// but meanwhile a server that never answers holds more images than can wait, and the silence
// ends the call. No second try comes then, and every image, those never reached included,
// has its lines in the log and keeps its address.
TEST_F(SmallUnit, ACallEndedBySilenceGivesEveryImageItsLines) {
    resetLog();
    TestServer server;
    TestServer silentServer(0, "127.0.0.2");
    routeLargeAndSmall(server);
    Response silent = answer(200);
    silent.kind = Kind::Stall;
    std::vector<std::string> images = {server.url("/large.png"), server.url("/small.png")};
    // More than the fetches under way and those waiting for their server together.
    constexpr int kSilent = 300;
    for (int i = 0; i < kSilent; ++i) {
        const std::string target = "/silent" + std::to_string(i) + ".png";
        silentServer.route(target, silent);
        images.push_back(silentServer.url(target));
    }
    std::string written;
    EXPECT_EQ(transfer(images, written), 0);
    EXPECT_EQ(filesBelow(kImages).size(), 0u);
    const std::string log = readFile(kLogPath);
    std::size_t ends = 0;
    for (std::size_t at = 0; (at = log.find("\ntotalBytes ", at)) != std::string::npos; ++at)
        ++ends;
    EXPECT_EQ(ends, images.size());
    EXPECT_NE(log.find(images.back() + "\n"), std::string::npos);
    EXPECT_NE(written.find(images.back() + "'"), std::string::npos);
    EXPECT_NE(written.find(server.url("/small.png")), std::string::npos);
}

// Run on a unit of 8 MiB: an endless body and an image of 2 MB arrive together and fill the
// unit, and either may find it full; whichever ends last, every image that lacked room gets
// its second try once the first round has given its room back, and the image is stored.
TEST_F(SmallUnit, EveryImageThatFoundTheUnitFullIsTriedAgain) {
    TestServer server;
    Response endless = answer(200);
    endless.kind = Kind::Endless;
    endless.chunkSize = 16384;
    server.route("/endless.png", endless);
    Response image = answer(200);
    image.generatedSize = 2'000'000;
    server.route("/image.png", image);
    // The two fail in either order, or only one of them does: a few rounds meet more cases.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::string written;
        EXPECT_EQ(transfer({server.url("/endless.png"), server.url("/image.png")}, written), 0);
        const auto images = filesBelow(kImages);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(readFile(images[0]).size(), 2'000'000u);
        EXPECT_NE(written.find(server.url("/endless.png")), std::string::npos);
        EXPECT_EQ(written.find(server.url("/image.png")), std::string::npos);
    }
}

// Run on a unit of 8 MiB: an endless body fills it, and the geocache must still fit. (The
// endless body starts once the good image is in, which it would otherwise crowd out.)
TEST_F(SmallUnit, EndlessBodyDoesNotCrowdOutTheGeocache) {
    TestServer server;
    Response endless = answer(200);
    endless.kind = Kind::Endless;
    endless.chunkSize = 16384;
    endless.delayMs = 300;
    server.route("/endless.png", endless);
    server.route("/good.png", answer(200, "good png"));
    std::string written;
    EXPECT_EQ(transfer({server.url("/endless.png"), server.url("/good.png")}, written), 0);
    EXPECT_NE(written.find(server.url("/endless.png")), std::string::npos);
    const auto images = filesBelow(kImages);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(readFile(images[0]), "good png");
}

} // namespace

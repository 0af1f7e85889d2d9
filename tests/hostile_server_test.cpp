// Servers that misbehave while a geocache is transferred: the call comes back within the
// time-outs with the right answer, and the unit holds no incomplete image.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_detection.h"
#include "diag/log.h"
#include "platform/http.h"
#include "test_server.h"
#include "transfer/download_geocache.h"
#include "unit_files.h"

using namespace testing_support;
using Kind = Response::Kind;

namespace {

const std::string kImages = "/volumes/QUENDRAL/Images/geocaches";

// Transfers a geocache that references the hostile image and a good one; returns the answer.
int32_t transfer(TestServer& server, const std::string& hostile, std::string& written) {
    makeUnit("Unit ID=147\n");
    server.route("/good.png", answer(200, "good png"));
    const std::string gpx = "<gpx><img src='" + server.url(hostile) + "'/><img src='" +
                            server.url("/good.png") + "'/></gpx>";
    NPVariant args[1]{};
    args[0].type = NPVariantType_String;
    args[0].value.stringValue = {gpx.data(), static_cast<uint32_t>(gpx.size())};
    NPVariant result{};
    downloadGeocache(args, 1, &result);
    const auto files = filesBelow("/volumes/QUENDRAL/Geocaches");
    written = files.size() == 1 ? readFile(files[0]) : "";
    return result.value.intValue;
}

class HostileServer : public testing::Test {
  protected:
    void SetUp() override { setHttpTimeouts({1000, 2000, 512}); }
    void TearDown() override { setHttpTimeouts(kDefaultHttpTimeouts); }
};

TEST_F(HostileServer, CallComesBackAndKeepsTheAddress) {
    struct Case {
        const char* name;
        Kind kind;
        uint64_t size;
    };
    const Case cases[] = {
        {"head, then silence", Kind::StallAfterHead, 100},
        {"silence before the head", Kind::Stall, 100},
        {"a byte every 100 ms", Kind::Trickle, 1000},
        {"closes in the middle of the head", Kind::CloseMidHead, 0},
        {"a 300 KB header field", Kind::HugeHead, 300'000},
    };
    for (const Case& c : cases) {
        TestServer server;
        Response hostile = answer(200);
        hostile.kind = c.kind;
        hostile.generatedSize = c.size;
        hostile.trickleMs = 100;
        server.route("/hostile.png", hostile);
        std::string written;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(transfer(server, "/hostile.png", written), 0) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8)) << c.name;
        EXPECT_NE(written.find(server.url("/hostile.png")), std::string::npos) << c.name;
        const auto images = filesBelow(kImages);
        ASSERT_EQ(images.size(), 1u) << c.name;
        EXPECT_EQ(readFile(images[0]), "good png") << c.name;
        EXPECT_NE(written.find(images[0].substr(kImages.size() + 1)), std::string::npos);
    }
}

// Run on a unit of 8 MiB: an endless body fills it, and the geocache must still fit.
TEST(SmallUnit, EndlessBodyDoesNotCrowdOutTheGeocache) {
    setHttpTimeouts({1000, 2000, 512});
    TestServer server;
    Response endless = answer(200);
    endless.kind = Kind::Endless;
    endless.chunkSize = 16384;
    server.route("/endless.png", endless);
    std::string written;
    EXPECT_EQ(transfer(server, "/endless.png", written), 0);
    EXPECT_NE(written.find(server.url("/endless.png")), std::string::npos);
    const auto images = filesBelow(kImages);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(readFile(images[0]), "good png");
    setHttpTimeouts(kDefaultHttpTimeouts);
}

} // namespace

// A unit mounted where a Linux desktop mounts volumes (/media/USER/QUENDRAL) rather than at
// /volumes/QUENDRAL. Each suite runs in a sandbox laid out for it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_detection.h"
#include "diag/log.h"
#include "test_server.h"
#include "transfer/download_geocache.h"
#include "transfers.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

struct Detection {
    int32_t answer;
    std::string path;
    bool touch;
};

Detection detect() {
    const int32_t answer = detectionAnswer();
    return {answer, devicePath, isTouchDevice};
}

// Run with a touch unit mounted at /media/someone/QUENDRAL and nothing at /volumes.
TEST(DesktopMount, TheUnitIsFoundAndWrittenWhereItIsMounted) {
    resetLog();
    const Detection d = detect();
    EXPECT_EQ(d.answer, 0);
    EXPECT_EQ(d.path, "/media/someone/QUENDRAL/");
    EXPECT_TRUE(d.touch);
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"isDeviceAvailabe", "/media/someone/QUENDRAL/"}));

    TestServer server;
    server.route("/a.png", answer(200, "png"));
    const std::string gpx = "<img src='" + server.url("/a.png") + "'/>";
    resetLog();
    EXPECT_EQ(transferText(gpx).answer, 0);
    const auto gpxFiles = filesBelow("/media/someone/QUENDRAL/Geocaches");
    ASSERT_EQ(gpxFiles.size(), 1u);
    EXPECT_EQ(filesBelow("/media/someone/QUENDRAL/media/images").size(), 1u);
    EXPECT_EQ(std::string(DEBUG_STATUS), gpxFiles[0]);
    const auto log = logLines();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[1], "/media/someone/QUENDRAL/");
    EXPECT_EQ(log[3], gpxFiles[0]);
}

// Run with a compass unit at "/media/some one/QUENDRAL": mountinfo writes the blank as \040.
TEST(BlankInTheName, ThePathIsDecoded) {
    const Detection d = detect();
    EXPECT_EQ(d.answer, 0);
    EXPECT_EQ(d.path, "/media/some one/QUENDRAL/");
    EXPECT_FALSE(d.touch);
}

// Run with a volume named QUENDRAL that holds no identification file.
TEST(NoIdentification, NoUnit) {
    resetLog();
    const Detection d = detect();
    EXPECT_EQ(d.answer, 1);
    EXPECT_EQ(d.path, "");
    EXPECT_STREQ(DEBUG_STATUS, "No DAT file!");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"isDeviceAvailabe", "No DAT file!"}));
}

// Run with /media/a/QUENDRAL (no identification file), then /media/b/QUENDRAL (a unit).
TEST(SeveralVolumes, TheFirstWithAnIdentificationFile) {
    EXPECT_EQ(detect().path, "/media/b/QUENDRAL/");
}

// Run with a compass unit at /volumes/QUENDRAL and a touch unit at /media/someone/QUENDRAL.
TEST(VolumesFirst, TheFixedRootWins) {
    const Detection d = detect();
    EXPECT_EQ(d.answer, 0);
    EXPECT_EQ(d.path, "/volumes/QUENDRAL/");
    EXPECT_FALSE(d.touch);
}

// Run with a unit whose mount point leaves no room for the unit's paths, then a short one.
TEST(TooLong, IsSkipped) {
    EXPECT_EQ(detect().path, "/media/short/QUENDRAL/");
}

} // namespace

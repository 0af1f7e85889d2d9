// Transfers onto a FAT-family file system whose driver gives a file a new number whenever the
// kernel forgot it (run by tests/fat/run, which mounts one at the unit's place and makes the
// kernel forget the unit's files while the images come): every image stored is linked, and
// every file on the unit is one the GPX file references.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_server.h"
#include "transfers.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

const std::string kRoot = "/volumes/QUENDRAL/";
const std::string kImages = kRoot + "Images/geocaches";

TEST(FatUnit, EveryImageStoredIsLinkedAndEveryFileReferenced) {
    TestServer server;
    constexpr int kImageCount = 50;
    std::string gpx = "<gpx>";
    for (int i = 0; i < kImageCount; ++i) {
        Response image = answer(200);
        image.generatedSize = 20'000 + static_cast<uint64_t>(i);
        // Spread over a few seconds, so that the kernel forgets files while others come.
        image.delayMs = 100 + 40 * (i % 10);
        const std::string target = "/" + std::to_string(i) + ".jpg";
        server.route(target, image);
        gpx += "<img src='" + server.url(target) + "'/>";
    }
    gpx += "</gpx>";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const TransferOutcome outcome = transferText(gpx);
        EXPECT_EQ(outcome.answer, 0);
        const auto images = filesBelow(kImages);
        const auto gpxFiles = filesBelow(kRoot + "Geocaches");
        ASSERT_EQ(gpxFiles.size(), static_cast<std::size_t>(round + 1));
        EXPECT_EQ(images.size(), static_cast<std::size_t>(kImageCount * (round + 1)));
        std::string all;
        for (const std::string& file : gpxFiles)
            all += readFile(file);
        EXPECT_EQ(all.find("src='http"), std::string::npos) << "every image relinked";
        for (const std::string& path : images) {
            const std::string name = path.substr(kImages.size() + 1);
            EXPECT_NE(all.find("src='" + name + "'"), std::string::npos) << name;
            EXPECT_EQ(readFile(path).size() / 1000, 20u) << name;
        }
    }
}

} // namespace

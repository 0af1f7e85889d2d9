// Transfers that start at the same moment on a unit that has none of the transfer's folders
// yet, as when a visitor sends geocaches from several tabs at once: each is a host process of
// its own, as each tab's extension page gets one, and every one of them must land.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

constexpr char kCompassId[] = "QUENDRAL USB transfer\r\nUnit ID=147\r\n";

// The geocache that host k sends in round r: each its own, so that each can be found.
std::string geocache(int round, int k) {
    return "<gpx><wpt><name>round " + std::to_string(round) + ", host " + std::to_string(k) +
           "</name></wpt></gpx>";
}

TEST(TransfersAtOnce, EveryOneLandsOnAFreshUnit) {
    constexpr int kHosts = 8;
    constexpr int kRounds = 25;
    // Every host is up and past its first call (which empties the log) before any is sent a
    // geocache, so that the transfers start as close together as the system lets them; the
    // hosts stay, as the tabs' ports do, from round to round.
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int k = 0; k < kHosts; ++k) {
        hosts.push_back(std::make_unique<HostProcess>());
        ASSERT_TRUE(hosts.back()->started());
        hosts.back()->send(frame("{\"id\":0,\"method\":\"GetVersion\"}"));
    }
    for (const auto& host : hosts)
        ASSERT_EQ(host->nextFinal(), "{\"id\":0,\"result\":258}");
    for (int round = 1; round <= kRounds && !testing::Test::HasFailure(); ++round) {
        makeUnit(kCompassId);
        writeFile(kLogPath, "");
        const std::string id = std::to_string(round);
        for (int k = 0; k < kHosts; ++k) {
            hosts[k]->send(frame("{\"id\":" + id + ",\"method\":\"DownloadGeocache\",\"text\":\"" +
                                 geocache(round, k) + "\"}"));
        }
        std::vector<std::string> answers;
        for (const auto& host : hosts)
            answers.push_back(host->nextFinal());

        std::string told;
        for (int k = 0; k < kHosts; ++k)
            told += "host " + std::to_string(k) + ": " + answers[k] + "\n";
        SCOPED_TRACE("round " + id + "\n" + told + "the log:\n" + readFile(kLogPath));
        for (const std::string& answer : answers)
            EXPECT_EQ(answer, "{\"id\":" + id + ",\"result\":0}");
        std::set<std::string> landed;
        std::vector<std::string> leftOver;
        for (const std::string& file : filesBelow(kUnitRoot)) {
            if (file.size() > 4 && file.compare(file.size() - 4, 4, ".gpx") == 0)
                landed.insert(readFile(file));
            else if (file != kUnitIdPath)
                leftOver.push_back(file);
        }
        std::set<std::string> sent;
        for (int k = 0; k < kHosts; ++k)
            sent.insert(geocache(round, k));
        EXPECT_EQ(landed, sent) << "every geocache in a GPX file of its own";
        EXPECT_EQ(leftOver, std::vector<std::string>{}) << "no file but the GPX files";
    }
}

} // namespace

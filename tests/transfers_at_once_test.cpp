// Transfers that start at the same moment on a unit that has none of the transfer's folders
// yet, as when a visitor sends geocaches from several tabs at once: each is a host process of
// its own, as each tab's extension page gets one, and every one of them must land.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit_files.h"

using namespace testing_support;

namespace {

constexpr char kCompassId[] = "QUENDRAL USB transfer\r\nUnit ID=147\r\n";

std::string frame(const std::string& json) {
    const auto length = static_cast<uint32_t>(json.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + json;
}

// A host started as a browser starts one, waiting for its first message.
struct Host {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

Host startHost() {
    int input[2];
    int output[2];
    Host host;
    // The test's ends are not inherited: a host ends when its own input is closed.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        return host;
    host.pid = fork();
    if (host.pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        for (const int fd : {input[0], input[1], output[0], output[1]})
            close(fd);
        execl(NPQ_HOST_PATH, NPQ_HOST_PATH, "chrome-extension://test/", nullptr);
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    host.in = input[1];
    host.out = output[0];
    return host;
}

bool sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* into, std::size_t count) {
    for (std::size_t got = 0; got < count;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 60000) <= 0)
            return false;
        const ssize_t n = read(fd, into + got, count - got);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The answer that ends the host's call (progress answers are passed over); "" when none came.
std::string finalAnswer(const Host& host) {
    for (;;) {
        uint32_t length = 0;
        if (!readAll(host.out, reinterpret_cast<char*>(&length), sizeof length))
            return "";
        std::string answer(length, '\0');
        if (!readAll(host.out, answer.data(), length))
            return "";
        if (answer.find("\"progress\"") == std::string::npos)
            return answer;
    }
}

void finish(Host& host) {
    close(host.in);
    close(host.out);
    int status = 0;
    waitpid(host.pid, &status, 0);
}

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
    std::vector<Host> hosts;
    for (int k = 0; k < kHosts; ++k) {
        hosts.push_back(startHost());
        ASSERT_GT(hosts.back().pid, 0);
        ASSERT_TRUE(sendAll(hosts.back().in, frame("{\"id\":0,\"method\":\"GetVersion\"}")));
    }
    for (const Host& host : hosts)
        ASSERT_EQ(finalAnswer(host), "{\"id\":0,\"result\":258}");
    for (int round = 1; round <= kRounds && !testing::Test::HasFailure(); ++round) {
        makeUnit(kCompassId);
        writeFile(kLogPath, "");
        const std::string id = std::to_string(round);
        for (int k = 0; k < kHosts; ++k) {
            ASSERT_TRUE(sendAll(hosts[k].in, frame("{\"id\":" + id +
                                                   ",\"method\":\"DownloadGeocache\",\"text\":\"" +
                                                   geocache(round, k) + "\"}")));
        }
        std::vector<std::string> answers;
        for (const Host& host : hosts)
            answers.push_back(finalAnswer(host));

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
    for (Host& host : hosts)
        finish(host);
}

} // namespace

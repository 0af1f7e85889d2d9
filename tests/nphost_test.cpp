// The nphost command as a user runs it, on a simulated compass unit.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "unit_files.h"

namespace {

struct Outcome {
    int status;
    std::string out;
};

// Runs nphost with the given arguments (shell words); standard error goes to /tmp.
Outcome nphost(const std::string& args) {
    const std::string command =
        std::string(NPQ_NPHOST_PATH) + " " + args + " 2>/tmp/nphost-test.err";
    FILE* pipe = popen(command.c_str(), "r");
    Outcome run{-1, {}};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

const std::string kPlugin = NPQ_PLUGIN_PATH;

TEST(Nphost, PrintsEachAnswerOnItsOwnLine) {
    for (const char* entry : {"linux", "macos", "legacy"}) {
        const Outcome run = nphost(std::string("--entry ") + entry + " " + kPlugin +
                                   " GetVersion + IsDeviceAvailable + DownloadGeocache");
        EXPECT_EQ(run.status, 0) << entry;
        EXPECT_EQ(run.out, "258\n0\n1\n") << entry;
    }
}

TEST(Nphost, ArgumentsAsStringsFilesAndNumbers) {
    testing_support::writeFile("/tmp/nphost-test.gpx", std::string("<gpx>\0tail</gpx>", 16));
    EXPECT_EQ(nphost(kPlugin + " GetVersion int:1").out, "(no answer)\n");
    EXPECT_EQ(nphost(kPlugin + " DownloadGeocache int:7").out, "1\n");
    EXPECT_EQ(nphost(kPlugin + " DownloadGeocache @/tmp/nphost-test.gpx").out, "0\n");
    const auto files = testing_support::filesBelow("/volumes/QUENDRAL/Geocaches");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(testing_support::readFile(files[0]), std::string("<gpx>\0tail</gpx>", 16));
}

TEST(Nphost, StatusTextAfterEachCall) {
    nphost("--status " + kPlugin + " IsDeviceAvailable + DownloadGeocache");
    EXPECT_EQ(testing_support::readFile("/tmp/nphost-test.err"),
              "status: DAT file found and ID 147 found too!\nstatus: Arguments error!\n");
}

TEST(Nphost, FailuresSayWhyAndExitNonZero) {
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {"", 64},
        {"--entry windows " + kPlugin + " GetVersion", 64},
        {kPlugin + " GetVersion +", 64},
        {kPlugin + " DownloadGeocache @/no/such/file", 64},
        {"/no/such/plugin.so GetVersion", 2},
        {std::string(NPQ_NO_ENTRY_PLUGIN) + " GetVersion", 2},
        {std::string("--entry legacy ") + NPQ_NO_ENTRY_PLUGIN + " GetVersion", 2},
        {std::string(NPQ_FAILING_PLUGIN) + " GetVersion", 2},
        {"--table-version 13 " + kPlugin + " GetVersion", 2},
        {kPlugin + " getversion", 3},
        {kPlugin + " GetVersion + NoSuchMethod", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nphost(c.args).status, c.status) << c.args;
        const std::string message = testing_support::readFile("/tmp/nphost-test.err");
        EXPECT_TRUE(message.rfind("nphost: ", 0) == 0 || message.rfind("usage: ", 0) == 0)
            << c.args << ": a message says why";
    }
    nphost(std::string(NPQ_NO_ENTRY_PLUGIN) + " GetVersion");
    EXPECT_NE(
        testing_support::readFile("/tmp/nphost-test.err").find("no entry point NP_Initialize"),
        std::string::npos);
    nphost(std::string(NPQ_FAILING_PLUGIN) + " GetVersion");
    EXPECT_NE(
        testing_support::readFile("/tmp/nphost-test.err").find("failed to initialise (error 1)"),
        std::string::npos);
    EXPECT_EQ(nphost(kPlugin + " GetVersion + NoSuchMethod").out, "258\n");
}

} // namespace

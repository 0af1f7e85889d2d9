// The nphost command as a user runs it, on a simulated compass unit.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "unit_files.h"

namespace {

using testing_support::filesBelow;
using testing_support::readFile;
using testing_support::writeFile;

// A folder of this test's own in TMPDIR.
const std::string& scratch() {
    // The static's initialiser runs once, at the first call, so every test of this process shares
    // one folder and each later call returns the same path. An empty TMPDIR counts as unset and
    // gives /tmp. The template must be a writable string, as mkdtemp puts the real name in place
    // of the X's.
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/nphost-test-XXXXXX";
        return std::string(mkdtemp(name.data())) + "/";
    }();
    return folder;
}

// status holds the exit code, or -1 if the process did not exit by itself, which equals none of
// the codes expected below.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs nphost with the given arguments (shell words).
Outcome nphost(const std::string& args) {
    // popen hands back standard output alone, so standard error goes to a file, which each run
    // overwrites.
    const std::string errors = scratch() + "stderr";
    const std::string command = std::string(NPQ_NPHOST_PATH) + " " + args + " 2>" + errors;
    FILE* pipe = popen(command.c_str(), "r");
    Outcome run{-1, {}, {}};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.out.append(buffer, n);
    // pclose waits for the command to end, so the error file is complete before it is read.
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = readFile(errors);
    return run;
}

const std::string kPlugin = NPQ_PLUGIN_PATH;

TEST(Nphost, PrintsEachAnswerOnItsOwnLine) {
    for (const char* entry : {"linux", "macos", "legacy"}) {
        SCOPED_TRACE(entry);
        const Outcome run = nphost(std::string("--entry ") + entry + " " + kPlugin +
                                   " GetVersion + IsDeviceAvailable + DownloadGeocache");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "258\n0\n1\n");
    }
}

TEST(Nphost, ArgumentsAsStringsFilesAndNumbers) {
    // The length is given because the literal holds a zero byte that would otherwise end the
    // string: 5 + 1 + 4 + 6 = 16 bytes.
    writeFile(scratch() + "zero.gpx", std::string("<gpx>\0tail</gpx>", 16));
    EXPECT_EQ(nphost(kPlugin + " GetVersion int:1").out, "(no answer)\n");
    EXPECT_EQ(nphost(kPlugin + " DownloadGeocache int:7").out, "1\n");
    EXPECT_EQ(nphost(kPlugin + " DownloadGeocache @" + scratch() + "zero.gpx").out, "0\n");
    const auto files = filesBelow("/volumes/QUENDRAL/Geocaches");
    // One file only: the int:7 call answered 1 and must have left nothing.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(files[0]), std::string("<gpx>\0tail</gpx>", 16));
}

TEST(Nphost, StatusTextAfterEachCall) {
    EXPECT_EQ(nphost("--status " + kPlugin + " IsDeviceAvailable + DownloadGeocache").err,
              "status: DAT file found and ID 147 found too!\nstatus: Arguments error!\n");
}

TEST(Nphost, CheckTurnsAnAnswerThatIsNoSuccessIntoExitOne) {
    struct Case {
        std::string calls;
        int status;
    };
    // Success is not simply zero: GetVersion answers 258 and still passes. One failing call is
    // enough, even after a call that succeeded.
    const Case cases[] = {
        {"GetVersion + IsDeviceAvailable", 0},
        {"GetVersion int:1", 1},
        {"DownloadGeocache", 1},
        {"IsDeviceAvailable + DownloadGeocache str:", 1},
        {"DownloadGeocache str:gpx", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls);
        EXPECT_EQ(nphost("--check " + kPlugin + " " + c.calls).status, c.status);
        // The same calls exit 0 without the option, so a failing answer alone does not change the
        // exit code.
        EXPECT_EQ(nphost(kPlugin + " " + c.calls).status, 0) << "without --check";
    }
}

TEST(Nphost, AnArgumentThatCannotBePreparedStopsBeforeTheFirstCall) {
    writeFile(scratch() + "ok.gpx", "<gpx/>");
    const std::string ok = "@" + scratch() + "ok.gpx";
    // Files of earlier tests would spoil the count of zero at the end.
    testing_support::clearUnit();
    writeFile(testing_support::kUnitIdPath, "Unit ID=147\n");
    // The first two calls are valid and would each print an answer. Empty output and an empty
    // folder show that the third argument was read before either ran.
    const Outcome run = nphost(kPlugin + " DownloadGeocache " + ok + " + DownloadGeocache " + ok +
                               " + DownloadGeocache @/no/such/file");
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("cannot read /no/such/file"), std::string::npos);
    EXPECT_EQ(filesBelow("/volumes/QUENDRAL/Geocaches").size(), 0u);
}

TEST(Nphost, FailuresSayWhyAndExitNonZero) {
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    // Exit codes by stage: 64 for a command line or argument that cannot be used, 2 for a plug-in
    // that cannot be loaded or started, 3 for a call it refuses. Method names are case-sensitive.
    const Case cases[] = {
        {"", 64, "no plug-in given"},
        {kPlugin, 64, "no method given"},
        {"--entry windows " + kPlugin + " GetVersion", 64, "--entry takes"},
        {kPlugin + " GetVersion +", 64, "must be followed by a method"},
        {kPlugin + " DownloadGeocache @/no/such/file", 64, "cannot read /no/such/file"},
        {"/no/such/plugin.so GetVersion", 2, "cannot load"},
        {std::string(NPQ_NO_ENTRY_PLUGIN) + " GetVersion", 2, "no entry point NP_Initialize"},
        {std::string("--entry legacy ") + NPQ_NO_ENTRY_PLUGIN + " GetVersion", 2,
         "no entry point main"},
        {std::string(NPQ_FAILING_PLUGIN) + " GetVersion", 2, "failed to initialise (error 1)"},
        {"--table-version 13 " + kPlugin + " GetVersion", 2, "made no scriptable object"},
        {kPlugin + " getversion", 3, "refused the call"},
        {kPlugin + " GetVersion + NoSuchMethod", 3, "NoSuchMethod: the plug-in refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome run = nphost(c.args);
        EXPECT_EQ(run.status, c.status);
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(run.err.rfind("nphost: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // Answers given before the refused call are still printed.
    EXPECT_EQ(nphost(kPlugin + " GetVersion + NoSuchMethod").out, "258\n");
}

} // namespace

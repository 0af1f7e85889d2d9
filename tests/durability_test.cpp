// What the page is told is on the unit has been flushed to it: the plug-in, loaded by nphost,
// with its flushes watched (and made to fail) by a library put in front of it.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_server.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

const std::string& scratch() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/durability-XXXXXX";
        return std::string(mkdtemp(name.data())) + "/";
    }();
    return folder;
}

struct Outcome {
    std::string answer;
    std::string notes;
};

// DownloadGeocache of gpx through nphost, with the flushes noted (and failing when asked).
Outcome transfer(const std::string& gpx, bool flushFails) {
    writeFile(scratch() + "geocache.gpx", gpx);
    std::remove((scratch() + "notes").c_str());
    // Under AddressSanitizer its runtime must come first; the spy comes in front of it.
    const std::string command =
        std::string(flushFails ? "NPQ_FLUSH_FAILS=1 " : "") +
        "ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 " + "NPQ_FLUSH_NOTES=" + scratch() +
        "notes LD_PRELOAD=" + NPQ_FLUSH_SPY + " " + NPQ_NPHOST_PATH + " " + NPQ_PLUGIN_PATH +
        " DownloadGeocache @" + scratch() + "geocache.gpx";
    Outcome run;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.answer.append(buffer, n);
    pclose(pipe);
    run.notes = readFile(scratch() + "notes");
    return run;
}

class Durability : public testing::Test {
  protected:
    void SetUp() override { makeUnit("Unit ID=147\n"); }
};

TEST_F(Durability, EverythingWrittenIsFlushedBeforeTheAnswer) {
    TestServer server;
    server.route("/a.png", answer(200, "png bytes"));
    const std::string gpx = "<gpx><img src='" + server.url("/a.png") + "'/></gpx>";
    const Outcome run = transfer(gpx, false);
    EXPECT_EQ(run.answer, "0\n");
    const auto gpxFiles = filesBelow("/volumes/QUENDRAL/Geocaches");
    const auto images = filesBelow("/volumes/QUENDRAL/Images/geocaches");
    ASSERT_EQ(gpxFiles.size(), 1u);
    ASSERT_EQ(images.size(), 1u);
    // At the first flush, both files held all they hold now under their partial names alone;
    // only then were they named, and the names flushed before the answer.
    const std::string gpxSize = std::to_string(readFile(gpxFiles[0]).size());
    const std::string part = ".quendral-part";
    EXPECT_EQ(run.notes, "syncfs\n" + gpxFiles[0] + part + " " + gpxSize + "\n" + images[0] + part +
                             " 9\nsyncfs\n" + gpxFiles[0] + " " + gpxSize + "\n" + images[0] +
                             " 9\n");
}

TEST_F(Durability, AFlushThatFailsIsAFailedWrite) {
    const Outcome run = transfer("<gpx>a geocache</gpx>", true);
    EXPECT_EQ(run.answer, "1\n");
    EXPECT_EQ(run.notes.rfind("syncfs\n", 0), 0u);
    EXPECT_EQ(filesBelow("/volumes/QUENDRAL/Geocaches").size(), 0u)
        << "no file the page thinks is not there";
    const std::string log = readFile(kLogPath);
    EXPECT_NE(log.find("\nwriteGPXFile - Error writing file: /volumes/QUENDRAL/Geocaches/"),
              std::string::npos)
        << log;
}

} // namespace

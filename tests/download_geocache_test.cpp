// The DownloadGeocache handler from end to end, on simulated units at the real fixed paths.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_detection.h"
#include "diag/log.h"
#include "platform/clock.h"
#include "test_server.h"
#include "transfer/calls.h"
#include "transfer/image_names.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

// The clock answers these times in turn, then stays at the last.
std::vector<UtcTime> times;
std::size_t nextTime = 0;
UtcTime sequenceClock() {
    const UtcTime t = times[std::min(nextTime, times.size() - 1)];
    ++nextTime;
    return t;
}
void setTimes(std::vector<UtcTime> sequence) {
    times = std::move(sequence);
    nextTime = 0;
    setTestClock(sequenceClock);
}

constexpr const char* kCompass = "Unit ID=147\r\n";
constexpr const char* kTouch = "Unit ID=148\r\n";

struct Call {
    bool returned;
    int32_t answer;
};

// The DownloadGeocache call as the shells make it, with the arguments they pass on.
Call download(const CallArguments& arguments) {
    const CallAnswer answer = kPageCalls[kDownloadGeocache].make(arguments);
    EXPECT_TRUE(answer.given);
    return {answer.accepted, answer.value};
}

// One string argument: the GPX text.
Call download(const std::string& gpx) {
    WholeText text(gpx.data(), gpx.size());
    CallArguments arguments;
    arguments.count = 1;
    arguments.text = &text;
    return download(arguments);
}

class DownloadGeocache : public testing::Test {
  protected:
    void SetUp() override {
        isTouchDevice = false;
        makeUnit(kCompass);
        resetLog();
        setTimes({{2011, 3, 7, 9, 5, 4.250}});
        fileNo = 0;
    }
    void TearDown() override { setTestClock(nullptr); }
    TestServer server;
};

TEST_F(DownloadGeocache, ArgumentsThatAreRefused) {
    const std::string gpx = "<gpx/>";
    WholeText text(gpx.data(), gpx.size());
    struct Case {
        const char* name;
        CallArguments arguments;
    };
    const auto with = [&](std::size_t count, TextSource* first, bool listGiven) {
        CallArguments a;
        a.count = count;
        a.text = first;
        a.listGiven = listGiven;
        return a;
    };
    const Case cases[] = {
        {"no arguments", with(0, nullptr, true)},
        {"two strings", with(2, &text, true)},
        {"one argument that is no string", with(1, nullptr, true)},
        {"no argument list", with(1, &text, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLog();
        const Call call = download(c.arguments);
        EXPECT_FALSE(call.returned);
        EXPECT_EQ(call.answer, 1);
        EXPECT_STREQ(DEBUG_STATUS, "Arguments error!");
        EXPECT_EQ(logLines(), (std::vector<std::string>{"downloadGeocache", "Arguments error"}));
    }
    CallArguments noAnswer = with(1, &text, true);
    noAnswer.answerWanted = false;
    const CallAnswer answer = kPageCalls[kDownloadGeocache].make(noAnswer);
    EXPECT_FALSE(answer.given);
    EXPECT_FALSE(answer.accepted);
    EXPECT_STREQ(DEBUG_STATUS, "Arguments error!");
    EXPECT_FALSE(fileExists("/volumes/QUENDRAL/Geocaches"));
}

TEST_F(DownloadGeocache, NoUnitOrNoText) {
    clearUnit();
    Call call = download("<gpx/>");
    EXPECT_FALSE(call.returned);
    EXPECT_EQ(call.answer, 1);
    EXPECT_STREQ(DEBUG_STATUS, "Device not available!");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"downloadGeocache", "isDeviceAvailabe",
                                                    "No DAT file!", "Device not available!"}));
    EXPECT_EQ(filesBelow("/volumes"), std::vector<std::string>{});

    makeUnit(kCompass);
    resetLog();
    call = download("");
    EXPECT_FALSE(call.returned);
    EXPECT_EQ(call.answer, 1);
    EXPECT_STREQ(DEBUG_STATUS, "No text passed!");
    EXPECT_EQ(logLines().back(), "No text passed!");
    EXPECT_FALSE(fileExists("/volumes/QUENDRAL/Geocaches"));
}

TEST_F(DownloadGeocache, WholeTransferOntoEachKindOfUnit) {
    server.route("/a.png", answer(200, "png bytes"));
    const std::string gpx =
        "<gpx><desc>&amp;lt;img src=&quot;" + server.url("/a.png") + "&quot;&amp;gt;</desc></gpx>";
    struct Case {
        const char* unit;
        std::string imageFolder;
    };
    for (const Case& c : {Case{kCompass, "/volumes/QUENDRAL/Images/geocaches/"},
                          Case{kTouch, "/volumes/QUENDRAL/media/images/"}}) {
        SCOPED_TRACE(c.imageFolder);
        makeUnit(c.unit);
        resetLog();
        fileNo = 0;
        const Call call = download(gpx);
        EXPECT_TRUE(call.returned);
        EXPECT_EQ(call.answer, 0);
        const std::string gpxPath = "/volumes/QUENDRAL/Geocaches/geocache201137_954250.gpx";
        EXPECT_EQ(std::string(DEBUG_STATUS), gpxPath);
        EXPECT_EQ(readFile(gpxPath),
                  "<gpx><desc>&lt;img src=&quot;201137_9542501.png&quot;&gt;</desc></gpx>");
        EXPECT_EQ(readFile(c.imageFolder + "201137_9542501.png"), "png bytes");
        EXPECT_EQ(logLines(),
                  (std::vector<std::string>{"downloadGeocache", "isDeviceAvailabe",
                                            "/volumes/QUENDRAL/", "Folders created", gpxPath,
                                            server.url("/a.png"), "totalBytes > 0"}));
    }
}

TEST_F(DownloadGeocache, NamesFromTheUtcTime) {
    struct Case {
        UtcTime time;
        const char* name;
    };
    const Case cases[] = {
        {{2011, 3, 7, 9, 5, 4.0}, "geocache201137_9540.gpx"},
        {{2011, 3, 7, 9, 5, 59.9996}, "geocache201137_9559999.gpx"},
        {{2026, 12, 18, 23, 59, 1.5}, "geocache20261218_23591500.gpx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setTimes({c.time});
        EXPECT_EQ(download("<gpx/>").answer, 0);
        EXPECT_EQ(readFile(std::string("/volumes/QUENDRAL/Geocaches/") + c.name), "<gpx/>");
    }
}

TEST_F(DownloadGeocache, AnEarlierGeocacheIsNeverReplaced) {
    // 11 January and 1 November at the same time of day give the same digits.
    setTimes(
        {{2011, 1, 11, 10, 20, 30.4}, {2011, 11, 1, 10, 20, 30.4}, {2011, 11, 1, 10, 20, 30.401}});
    EXPECT_EQ(download("first").answer, 0);
    EXPECT_EQ(download("second").answer, 0);
    const std::string folder = "/volumes/QUENDRAL/Geocaches/";
    EXPECT_EQ(readFile(folder + "geocache2011111_102030400.gpx"), "first");
    EXPECT_EQ(readFile(folder + "geocache2011111_102030401.gpx"), "second");
    EXPECT_EQ(std::string(DEBUG_STATUS), folder + "geocache2011111_102030401.gpx");
}

TEST_F(DownloadGeocache, ClockThatNeverMovesOnGivesUp) {
    EXPECT_EQ(download("first").answer, 0);
    resetLog();
    const Call call = download("second");
    EXPECT_TRUE(call.returned);
    EXPECT_EQ(call.answer, 1);
    const std::string path = "/volumes/QUENDRAL/Geocaches/geocache201137_954250.gpx";
    EXPECT_EQ(std::string(DEBUG_STATUS), "writeGPXFile - Error creating file: " + path);
    EXPECT_EQ(readFile(path), "first");
}

TEST_F(DownloadGeocache, ExistingFoldersAreKept) {
    writeFile("/volumes/QUENDRAL/Geocaches/old.gpx", "old");
    writeFile("/volumes/QUENDRAL/Images/geocaches/old.png", "old");
    EXPECT_EQ(download("<gpx/>").answer, 0);
    EXPECT_EQ(readFile("/volumes/QUENDRAL/Geocaches/old.gpx"), "old");
    EXPECT_EQ(filesBelow("/volumes/QUENDRAL/Images").size(), 1u);
}

TEST_F(DownloadGeocache, GpxFolderThatCannotBeMade) {
    writeFile("/volumes/QUENDRAL/Geocaches", "a plain file");
    const Call call = download("<gpx/>");
    EXPECT_TRUE(call.returned);
    EXPECT_EQ(call.answer, 1);
    EXPECT_STREQ(DEBUG_STATUS, "mkdir failed for: /volumes/QUENDRAL/Geocaches/");
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "downloadGeocache", "isDeviceAvailabe", "/volumes/QUENDRAL/",
                              "mkdir failed for: /volumes/QUENDRAL/Geocaches/"}));
    EXPECT_FALSE(fileExists("/volumes/QUENDRAL/Images"));
}

TEST_F(DownloadGeocache, EveryByteOfTheTextIsWritten) {
    const std::string gpx("<gpx>\0after a zero byte &amp;lt;b&amp;gt;\0</gpx>", 45);
    EXPECT_EQ(download(gpx).answer, 0);
    EXPECT_EQ(readFile("/volumes/QUENDRAL/Geocaches/geocache201137_954250.gpx"),
              std::string("<gpx>\0after a zero byte &lt;b&gt;\0</gpx>", 37));
}

TEST_F(DownloadGeocache, ACompassUnitAfterATouchUnitGetsItsImagesWhereItLooks) {
    server.route("/a.png", answer(200, "png"));
    const std::string gpx = "<img src='" + server.url("/a.png") + "'>";
    makeUnit(kTouch);
    ASSERT_EQ(download(gpx).answer, 0);
    ASSERT_EQ(filesBelow("/volumes/QUENDRAL/media/images").size(), 1u);
    makeUnit(kCompass);
    setTimes({{2011, 3, 7, 9, 5, 5.0}});
    EXPECT_EQ(download(gpx).answer, 0);
    EXPECT_EQ(filesBelow("/volumes/QUENDRAL/Images/geocaches").size(), 1u);
    EXPECT_FALSE(fileExists("/volumes/QUENDRAL/media"));
}

// The folder of the GPX file goes while an image is on its way: the text would be written
// into a file that is no longer on the unit.
TEST_F(DownloadGeocache, GpxFileThatIsGoneByTheEndIsNoSuccess) {
    Response image = answer(200, "png");
    image.onRequest = [] { std::filesystem::remove_all("/volumes/QUENDRAL/Geocaches"); };
    server.route("/a.png", image);
    const Call call = download("<img src='" + server.url("/a.png") + "'>");
    EXPECT_EQ(call.answer, 1);
    EXPECT_EQ(std::string(DEBUG_STATUS), "writeGPXFile - Error writing file: "
                                         "/volumes/QUENDRAL/Geocaches/geocache201137_954250.gpx");
    EXPECT_EQ(logLines().back(), DEBUG_STATUS);
    EXPECT_EQ(filesBelow("/volumes/QUENDRAL/Images"), std::vector<std::string>{})
        << "an image that nothing references takes no room";
}

// While the images come, the GPX file is on the unit only under its partial name; what a
// transfer that was killed left behind goes before the next one writes.
TEST_F(DownloadGeocache, TheGpxFileGetsItsNameOnlyWhenComplete) {
    const std::string geocaches = "/volumes/QUENDRAL/Geocaches/";
    const std::string images = "/volumes/QUENDRAL/Images/geocaches/";
    writeFile(geocaches + "geocache2011112_1234.gpx.quendral-part", "cut off");
    writeFile(images + "2011112_12345.png.quendral-part", "cut off");
    std::vector<std::string> seen;
    Response image = answer(200, "png");
    image.onRequest = [&] { seen = filesBelow(geocaches); };
    server.route("/a.png", image);
    EXPECT_EQ(download("<img src='" + server.url("/a.png") + "'>").answer, 0);
    EXPECT_EQ(seen,
              std::vector<std::string>{geocaches + "geocache201137_954250.gpx.quendral-part"});
    EXPECT_EQ(filesBelow(geocaches),
              std::vector<std::string>{geocaches + "geocache201137_954250.gpx"});
    EXPECT_EQ(filesBelow(images), std::vector<std::string>{images + "201137_9542501.png"});
}

// A stop heard at the last image, however late, undoes the call: the answer is 1 and nothing
// of it stays, so that a page told "cancelled" finds nothing on the unit.
TEST_F(DownloadGeocache, AStopBeforeTheNamesUndoesTheWholeCall) {
    server.route("/a.png", answer(200, "png"));
    std::atomic<bool> stop{false};
    TransferProgress progress{[](void* flag, const ImageCounts& counts) {
                                  if (counts.done == counts.total)
                                      static_cast<std::atomic<bool>*>(flag)->store(true);
                              },
                              &stop};
    TransferControl control;
    control.progress = &progress;
    control.stop = &stop;
    const std::string gpx = "<img src='" + server.url("/a.png") + "'>";
    WholeText text(gpx.data(), gpx.size());
    CallArguments arguments;
    arguments.count = 1;
    arguments.text = &text;
    arguments.control = control;
    EXPECT_EQ(download(arguments).answer, 1);
    EXPECT_EQ(filesBelow("/volumes/QUENDRAL/Geocaches"), std::vector<std::string>{});
    EXPECT_EQ(filesBelow("/volumes/QUENDRAL/Images/geocaches"), std::vector<std::string>{});
    EXPECT_EQ(readFile(kLogPath).find("Error"), std::string::npos) << "a stop is no failure";
}

// Images that are no longer in their place when the text is written keep their addresses:
// a partial file removed or replaced by someone else, and a name another file took meanwhile.
TEST_F(DownloadGeocache, ImagesGoneBeforeRelinkingKeepTheirAddresses) {
    const std::string folder = "/volumes/QUENDRAL/Images/geocaches/";
    const std::string part = ".quendral-part";
    server.route("/gone.png", answer(200, "removed by someone"));
    server.route("/taken.png", answer(200, "its name taken"));
    server.route("/kept.png", answer(200, "kept"));
    Response replaced = answer(200, "replaced by someone");
    replaced.delayMs = 300;
    replaced.onRequest = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::filesystem::remove(folder + "201137_9542501.png" + part);
        std::filesystem::remove(folder + "201137_9542502.png" + part);
        writeFile(folder + "201137_9542502.png" + part, "another file");
        writeFile(folder + "201137_9542503.png", "another program's");
    };
    server.route("/replaced.png", replaced);
    const std::string gpx =
        "<img src='" + server.url("/gone.png") + "'><img src='" + server.url("/replaced.png") +
        "'><img src='" + server.url("/taken.png") + "'><img src='" + server.url("/kept.png") + "'>";
    EXPECT_EQ(download(gpx).answer, 0);
    EXPECT_EQ(readFile("/volumes/QUENDRAL/Geocaches/geocache201137_954250.gpx"),
              "<img src='" + server.url("/gone.png") + "'><img src='" +
                  server.url("/replaced.png") + "'><img src='" + server.url("/taken.png") +
                  "'><img src='201137_9542504.png'>");
    EXPECT_EQ(filesBelow(folder), (std::vector<std::string>{folder + "201137_9542502.png" + part,
                                                            folder + "201137_9542503.png",
                                                            folder + "201137_9542504.png"}));
    EXPECT_EQ(readFile(folder + "201137_9542502.png" + part), "another file");
    EXPECT_EQ(readFile(folder + "201137_9542503.png"), "another program's");
    EXPECT_EQ(readFile(folder + "201137_9542504.png"), "kept");
}

} // namespace

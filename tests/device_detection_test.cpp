// Finding the unit through its identification file at the real fixed path.
#include <string>

#include <gtest/gtest.h>

#include "device/device_detection.h"
#include "diag/log.h"
#include "transfer/calls.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

struct Detection {
    bool returned;
    int32_t answer;
};

// The IsDeviceAvailable call as the shells make it.
Detection detect(const CallArguments& arguments = {}) {
    const CallAnswer answer = kPageCalls[kIsDeviceAvailable].make(arguments);
    EXPECT_TRUE(answer.given);
    return {answer.accepted, answer.value};
}

constexpr const char* kFound = "DAT file found and ID 147 found too!";
constexpr const char* kNoId = "DAT file found, but no ID found!";

TEST(DeviceDetection, IdentificationFiles) {
    struct Case {
        const char* name;
        std::string file;
        bool found;
        bool touch;
    };
    const std::string longLine = "id" + std::string(997, 'x') + "148\n";
    const Case cases[] = {
        {"empty file", "", false, false},
        {"Unit ID=148", "Unit ID=148\n", true, true},
        {"UNIT ID=148 upper case", "UNIT ID=148\n", true, true},
        {"147 alone", "147\n", false, false},
        {"id inside valid", "valid 150\n", true, true},
        {"147 inside 1470", "id=1470\n", true, false},
        {"147 before 148 in the table", "id 148 147\n", true, false},
        {"no code 152", "id=152\n", false, false},
        {"second line identifies", "Model\nID 155\n", true, true},
        {"id and code on separate lines", "id\n148\n", false, false},
        {"code beyond the first 999 bytes", longLine, false, false},
        {"zero byte hides the code", std::string("id \0 148\n", 9), false, false},
        {"CR LF line ends", "QUENDRAL\r\nUnit Id=157\r\n", true, true},
        {"no line end at all", "id157", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeUnit(c.file);
        const Detection d = detect();
        EXPECT_TRUE(d.returned);
        EXPECT_EQ(d.answer, c.found ? 0 : 1);
        EXPECT_STREQ(devicePath, c.found ? "/volumes/QUENDRAL/" : "");
        EXPECT_EQ(isTouchDevice, c.touch);
        EXPECT_STREQ(DEBUG_STATUS, c.found ? kFound : kNoId);
    }
}

TEST(DeviceDetection, LogOfEachOutcome) {
    makeUnit("Unit ID=147\n");
    resetLog();
    detect();
    EXPECT_EQ(logLines(), (std::vector<std::string>{"isDeviceAvailabe", "/volumes/QUENDRAL/"}));

    makeUnit("nothing here\n");
    resetLog();
    detect();
    EXPECT_EQ(logLines(), std::vector<std::string>{"isDeviceAvailabe"});

    clearUnit();
    resetLog();
    const Detection d = detect();
    EXPECT_TRUE(d.returned);
    EXPECT_EQ(d.answer, 1);
    EXPECT_STREQ(DEBUG_STATUS, "No DAT file!");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"isDeviceAvailabe", "No DAT file!"}));
}

// A compass unit attached after a touch unit, in the same browser session, is a compass
// unit: its images must go where it looks for them.
TEST(DeviceDetection, EveryDetectionDecidesTheKindAfresh) {
    makeUnit("Unit ID=148\n");
    detect();
    ASSERT_TRUE(isTouchDevice);
    makeUnit("Unit ID=147\n");
    EXPECT_EQ(detect().answer, 0);
    EXPECT_FALSE(isTouchDevice);
    makeUnit("Unit ID=148\n");
    detect();
    clearUnit();
    EXPECT_EQ(detect().answer, 1);
    EXPECT_FALSE(isTouchDevice);
}

TEST(DeviceDetection, MissingFileAfterSuccessEmptiesThePath) {
    makeUnit("Unit ID=147\n");
    detect();
    ASSERT_STREQ(devicePath, "/volumes/QUENDRAL/");
    clearUnit();
    EXPECT_EQ(detect().answer, 1);
    EXPECT_STREQ(devicePath, "");
}

TEST(DeviceDetection, ArgumentsAreIgnored) {
    makeUnit("Unit ID=147\n");
    CallArguments three;
    three.count = 3;
    EXPECT_EQ(detect(three).answer, 0);
}

TEST(DeviceDetection, CallWithoutResultSlot) {
    makeUnit("Unit ID=147\n");
    detect();
    resetLog();
    CallArguments noAnswer;
    noAnswer.answerWanted = false;
    const CallAnswer answer = kPageCalls[kIsDeviceAvailable].make(noAnswer);
    EXPECT_FALSE(answer.given);
    EXPECT_FALSE(answer.accepted);
    EXPECT_STREQ(DEBUG_STATUS, "Arguments error!");
    EXPECT_STREQ(devicePath, "");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"isDeviceAvailabe", "Arguments error"}));
}

// The unit found is also what detection returns; the extension's quiet question finds the
// same unit without a word to the log or the status, and without changing what the plug-in's
// callers rely on.
TEST(DeviceDetection, TheUnitFoundAndTheQuietQuestion) {
    makeUnit("Unit ID=149\n");
    const std::optional<Unit> unit = detectUnit();
    ASSERT_TRUE(unit);
    EXPECT_STREQ(unit->root.c_str(), "/volumes/QUENDRAL/");
    EXPECT_TRUE(unit->touch);

    makeUnit("Unit ID=147\n");
    resetLog();
    setStatus("before");
    const std::optional<Unit> quiet = lookForUnit();
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->touch);
    EXPECT_TRUE(isTouchDevice) << "the latest detection's record is kept";
    EXPECT_STREQ(DEBUG_STATUS, "before");
    EXPECT_EQ(readFile(kLogPath), "");
    clearUnit();
    EXPECT_FALSE(lookForUnit());
}

TEST(DeviceDetection, CheckDeviceIdTestsOneLoweredLine) {
    isTouchDevice = false;
    EXPECT_FALSE(checkDeviceID("147"));
    EXPECT_FALSE(checkDeviceID("ID 148")); // the caller lower-cases
    EXPECT_TRUE(checkDeviceID("147 id"));
    EXPECT_FALSE(isTouchDevice);
    EXPECT_TRUE(checkDeviceID("hidden 156"));
    EXPECT_TRUE(isTouchDevice);
}

} // namespace

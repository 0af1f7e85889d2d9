// The log writers and the status texts, in-process, on the real /Temp/log1.txt.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "diag/log.h"
#include "unit_files.h"

using testing_support::fileExists;
using testing_support::kLogPath;
using testing_support::readFile;

namespace {

class Log : public testing::Test {
  protected:
    void SetUp() override { std::remove(kLogPath.c_str()); }
};

TEST_F(Log, WritersAppendExactlyTheirBytes) {
    struct Case {
        const char* name;
        void (*write)();
        const char* expected;
    };
    const Case cases[] = {
        {"text then line",
         [] {
             logText("abc");
             logTextLn("def");
         },
         "abcdef\n"},
        {"negative number", [] { logNumber(-7, false); }, "-7"},
        {"number and line feed", [] { logNumber(258, true); }, "258\n"},
        {"true alone", [] { logBool(true, false); }, "true"},
        {"false and line feed", [] { logBool(false, true); }, "false\n"},
        {"empty line", [] { logTextLn(""); }, "\n"},
        {"percent sign and line feed verbatim", [] { logTextLn("100% %s %n\nnext"); },
         "100% %s %n\nnext\n"},
        {"status x - y", [] { setError0("x", "y"); }, "x - y\n"},
        {"status x - y: z", [] { setError1("x", "y", "z"); }, "x - y: z\n"},
        {"empty status", [] { setError(""); }, "\n"},
    };
    for (const Case& c : cases) {
        std::remove(kLogPath.c_str());
        c.write();
        EXPECT_EQ(readFile(kLogPath), c.expected) << c.name;
    }
}

TEST_F(Log, ResetCreatesOrEmptiesTheLog) {
    resetLog();
    ASSERT_TRUE(fileExists(kLogPath));
    EXPECT_EQ(readFile(kLogPath), "");
    logTextLn("old");
    resetLog();
    logTextLn("x");
    EXPECT_EQ(readFile(kLogPath), "x\n");
}

TEST_F(Log, StatusOperationsReplaceTheWholeStatus) {
    setError("a long first message");
    setError0("x", "y");
    EXPECT_STREQ(DEBUG_STATUS, "x - y");
    setError1("x", "y", "z");
    EXPECT_STREQ(DEBUG_STATUS, "x - y: z");
    setError("");
    EXPECT_STREQ(DEBUG_STATUS, "");
    setError("50% done %d");
    EXPECT_STREQ(DEBUG_STATUS, "50% done %d");
}

TEST_F(Log, OverlongStatusIsCutWithItsTerminatingZero) {
    const std::string huge(kDebugStatusSize + 500, 'q');
    char guard[64];
    std::memset(guard, 'g', sizeof guard);
    setError1("source", "message", huge.c_str());
    EXPECT_EQ(std::strlen(DEBUG_STATUS), kDebugStatusSize - 1);
    EXPECT_EQ(DEBUG_STATUS[kDebugStatusSize - 1], '\0');
    EXPECT_EQ(std::string(DEBUG_STATUS, 22), "source - message: qqqq");
    EXPECT_EQ(readFile(kLogPath), std::string(DEBUG_STATUS) + "\n");
    setError(huge.c_str());
    EXPECT_EQ(std::strlen(DEBUG_STATUS), kDebugStatusSize - 1);
}

// Run in a sandbox without /Temp.
TEST(WithoutTemp, LogIsSkippedAndStatusStillSet) {
    ASSERT_FALSE(fileExists("/Temp"));
    resetLog();
    logText("a");
    logTextLn("b");
    logNumber(1, true);
    logBool(true, true);
    setError1("x", "y", "z");
    EXPECT_STREQ(DEBUG_STATUS, "x - y: z");
    setError("plain");
    EXPECT_STREQ(DEBUG_STATUS, "plain");
    EXPECT_FALSE(fileExists("/Temp"));
}

} // namespace

// The log writers and the status texts, in-process, on the real /Temp/log1.txt.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "diag/log.h"
#include "unit_files.h"

using testing_support::fileExists;
using testing_support::kLogPath;
using testing_support::logLines;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// The fixture clears the log's path before a test, and the tests then compare whole file contents
// with what the writers should have appended. The setError functions do two things, fill
// DEBUG_STATUS and append the same text as a line to the log, so both places are checked. LogLines
// gathers lines in memory and puts them in the file on write(), with a loss confined to the write
// it belongs to. Other tests put links, pipes and folders at the path, and the last one runs
// without the fixture because its folder is absent.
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
    // Texts go out as they are, so "%s" and "%n" must not be taken as a format. Line feeds come
    // from the Ln writers, from a true second argument and from the status functions.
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
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so the log is removed here again. Otherwise a case
        // would also read the bytes of those before it.
        std::remove(kLogPath.c_str());
        c.write();
        EXPECT_EQ(readFile(kLogPath), c.expected);
    }
}

TEST_F(Log, LinesGatheredAreWrittenInOnePieceWithControlBytesEscaped) {
    LogLines lines;
    lines.add("first");
    // Carriage return, line feed, 0x01 and 0x7f each become \x and two lower-case hex digits, so a
    // text from outside cannot start a new log line. The blank after \x7f ends the escape in the
    // literal, which would otherwise take in the "e".
    lines.addEscaped("http://h/a.png\r\n\x01\x7f end");
    // The explicit length of 9 keeps the zero byte and what follows it. Without it the string
    // would end at "zero".
    lines.addEscaped(std::string("zero\0byte", 9));
    EXPECT_EQ(readFile(kLogPath), "") << "nothing before write()";
    lines.write();
    EXPECT_EQ(readFile(kLogPath), "first\nhttp://h/a.png\\x0d\\x0a\\x01\\x7f end\nzero\\x00byte\n");
    lines.write();
    EXPECT_EQ(logLines().size(), 3u) << "written once";
}

// A line that finds no room (here: beyond the lines' bound, as when memory runs out) costs
// the lines written with it, and no lines after them.
TEST_F(Log, LinesLostForWantOfRoomCostOnlyTheirOwnWrite) {
    struct Case {
        const char* name;
        void (*gather)(LogLines& lines, LogLines& other);
        const char* expected;
    };
    const std::string tooLong(40, 'x');
    static const std::string* big = &tooLong;
    const Case cases[] = {
        {"a lost line drops its write, the next write is whole",
         [](LogLines& lines, LogLines&) {
             // The line that finds no room takes "kept apart" down with it. The write ends that
             // loss, so "after" arrives.
             lines.add("kept apart");
             lines.add(*big);
             lines.write();
             lines.add("after");
             lines.write();
         },
         "after\n"},
        {"dropping what was added since before the lost line forgets the loss",
         [](LogLines& lines, LogLines&) {
             lines.add("first");
             // The size taken before the lost line is the mark to go back to. Truncating to it
             // keeps "first" and clears the loss, and the write goes through.
             const std::size_t before = lines.size();
             lines.add(*big);
             lines.truncate(before);
             lines.add("second");
             lines.write();
         },
         "first\nsecond\n"},
        {"taking empty lines loses nothing",
         [](LogLines& lines, LogLines& other) {
             lines.take(other);
             lines.add("kept");
             lines.write();
         },
         "kept\n"},
        {"lines taken from lines that lost one drop the write they join, not later ones",
         [](LogLines& lines, LogLines& other) {
             // take() hands the loss over along with the lines, which drops "before". It also
             // leaves the source clean, or "other again" would be lost in the second round.
             other.add(*big);
             lines.add("before");
             lines.take(other);
             lines.write();
             other.add("other again");
             lines.take(other);
             lines.write();
         },
         "other again\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(kLogPath.c_str());
        // The bound of 32 holds the short lines of a case but not the 40 bytes of the long one.
        LogLines lines(32);
        LogLines other(32);
        c.gather(lines, other);
        EXPECT_EQ(readFile(kLogPath), c.expected);
    }
}

// What stands at the log's path when the plug-in writes to it. Only a regular file is
// written; nothing else may be followed, changed or waited for.
TEST_F(Log, OnlyARegularFileAtThePathIsWritten) {
    namespace fs = std::filesystem;
    const std::string victim = "/volumes/victim.txt";
    struct Case {
        const char* name;
        void (*layOut)(const std::string& victim);
    };
    const Case cases[] = {
        {"link to a file of the user",
         [](const std::string& v) { fs::create_symlink(v, kLogPath); }},
        {"link to a missing file",
         [](const std::string&) { fs::create_symlink("/volumes/missing.txt", kLogPath); }},
        {"pipe nobody reads", [](const std::string&) { mkfifo(kLogPath.c_str(), 0666); }},
        {"folder", [](const std::string&) { fs::create_directory(kLogPath); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The victim is written afresh for each case, so a change made through one link cannot
        // carry over into the next check.
        writeFile(victim, "precious");
        std::error_code ignored;
        fs::remove_all(kLogPath, ignored);
        c.layOut(victim);
        // Opening a pipe for writing normally waits for a reader. The limit of two seconds shows
        // that the four log calls together do not wait.
        const auto began = std::chrono::steady_clock::now();
        resetLog();
        logTextLn("a line");
        logNumber(1, true);
        setError("status");
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
        EXPECT_EQ(readFile(victim), "precious");
        // Opening a dangling link with leave to create would make its target, so the missing file
        // must still be missing.
        EXPECT_FALSE(fileExists("/volumes/missing.txt"));
        // The status is set even though its log line had nowhere to go.
        EXPECT_STREQ(DEBUG_STATUS, "status");
        fs::remove_all(kLogPath, ignored);
    }
}

TEST_F(Log, PipeWithAReaderIsNotWrittenEither) {
    ASSERT_EQ(mkfifo(kLogPath.c_str(), 0666), 0);
    // A reader that would take whatever is written, so that nothing blocks the writer.
    const int reader = ::open(kLogPath.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    logTextLn("not for a pipe");
    char buffer[64];
    // A read gives 0 when no writer has the pipe open and -1 when one has it open but sent
    // nothing. A positive count would mean that log bytes arrived.
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
    std::remove(kLogPath.c_str());
}

TEST_F(Log, ResetCreatesOrEmptiesTheLog) {
    resetLog();
    ASSERT_TRUE(fileExists(kLogPath));
    EXPECT_EQ(readFile(kLogPath), "");
    logTextLn("old");
    // The second reset finds "old" in the file and must empty it, so that "x" stands alone
    // afterwards.
    resetLog();
    logTextLn("x");
    EXPECT_EQ(readFile(kLogPath), "x\n");
}

TEST_F(Log, StatusOperationsReplaceTheWholeStatus) {
    setError("a long first message");
    // The new status is shorter than the one before, which would show up as a leftover tail if the
    // old text were not ended properly.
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
    // "source - message: " takes 18 characters, so 22 of them reach four into the long part. The
    // cut falls at the end and spares the beginning.
    EXPECT_EQ(std::string(DEBUG_STATUS, 22), "source - message: qqqq");
    // The log gets the status as cut, not the full text, followed by its line feed.
    EXPECT_EQ(readFile(kLogPath), std::string(DEBUG_STATUS) + "\n");
    setError(huge.c_str());
    EXPECT_EQ(std::strlen(DEBUG_STATUS), kDebugStatusSize - 1);
}

// Run in a sandbox without /Temp.
TEST(WithoutTemp, LogIsSkippedAndStatusStillSet) {
    // The test proves nothing if the folder exists, so it stops here in that case. The check at
    // the end shows that the writers did not create the folder themselves.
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

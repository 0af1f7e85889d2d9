// The native-messaging host as a browser runs it: a process fed framed messages on stdin,
// answering on stdout, on a simulated compass unit.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "test_server.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

std::string call(int id, const std::string& method, const std::string& rest = "") {
    return frame("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"" + rest + "}");
}

// The text as a JSON string.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Session {
    std::vector<std::string> answers;
    int status;
};

// Whether an answer ends its call (progress does not).
bool isFinal(const std::string& answer) {
    return answer.find("\"progress\"") == std::string::npos;
}

// Runs the host with input on its stdin, which stays open, as a browser keeps it open while
// the page is there, until the host has given finalAnswers answers that end calls (or has
// ended); then it is closed. Answers are collected until the host ends.
Session runHost(const std::string& input, std::size_t finalAnswers) {
    int in = -1;
    int out = -1;
    const pid_t child = startHost(in, out);
    std::mutex lock;
    std::condition_variable answered;
    std::size_t finals = 0;
    bool ended = false;
    // The input is written beside the reading, so that neither pipe fills up and waits.
    std::thread writer([&, fd = in] {
        std::size_t sent = 0;
        while (sent < input.size()) {
            const ssize_t n = write(fd, input.data() + sent, input.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        std::unique_lock hold(lock);
        answered.wait_for(hold, std::chrono::seconds(30),
                          [&] { return finals >= finalAnswers || ended; });
        close(fd);
    });
    std::string output;
    std::vector<std::string> answers;
    std::size_t at = 0;
    char buffer[65536];
    for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
        for (std::string answer; takeFrame(output, at, answer);) {
            answers.push_back(answer);
            std::lock_guard hold(lock);
            finals += isFinal(answers.back());
            answered.notify_all();
        }
    }
    {
        std::lock_guard hold(lock);
        ended = true;
        answered.notify_all();
    }
    close(out);
    writer.join();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(at, output.size()) << "every answer is framed whole";
    return {answers, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs the host until it has answered every call of the expected answers.
Session runHost(const std::string& input, const std::vector<std::string>& expected) {
    return runHost(
        input, static_cast<std::size_t>(std::count_if(expected.begin(), expected.end(), isFinal)));
}

// Waits until predicate holds, for at most ten seconds; whether it did.
template <typename Predicate> bool eventually(Predicate predicate) {
    for (int tries = 0; tries < 1000; ++tries) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

// Whether some file in folder has a name ending in suffix and at least bytes bytes.
bool holdsFile(const std::string& folder, const std::string& suffix, std::size_t bytes = 0) {
    for (const std::string& path : filesBelow(folder)) {
        if (path.ends_with(suffix) && readFile(path).size() >= bytes)
            return true;
    }
    return false;
}

// How many images a progress answer tells were done; -1 for any other answer.
int imagesDone(const std::string& answer) {
    const std::string field = "\"images_done\":";
    const std::size_t at = answer.find(field);
    return isFinal(answer) || at == std::string::npos ? -1
                                                      : std::stoi(answer.substr(at + field.size()));
}

// The next answer of host that is no progress, or progress of at least done images: the
// reports sent while bytes arrive (at most every 250 ms, so more of them on a loaded machine)
// are passed over.
std::string nextAfterImages(HostProcess& host, int done) {
    for (;;) {
        std::string answer = host.next();
        const int told = imagesDone(answer);
        if (told < 0 || told >= done)
            return answer;
    }
}

// The answers without the progress sent while bytes arrived: each progress that tells no image
// more than the one before, except the last before the result (the final counts).
std::vector<std::string> withoutByteReports(const std::vector<std::string>& answers) {
    std::vector<std::string> kept;
    int done = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const int told = imagesDone(answers[i]);
        const bool finalCounts = told >= 0 && i + 1 < answers.size() && isFinal(answers[i + 1]);
        if (told < 0 || told > done || finalCounts)
            kept.push_back(answers[i]);
        done = std::max(done, told);
    }
    return kept;
}

const std::string kPartial = ".quendral-part";

const std::string kGeocaches = "/volumes/QUENDRAL/Geocaches";

std::vector<std::string> gpxFiles() {
    return filesBelow(kGeocaches);
}

class NativeHost : public testing::Test {
  protected:
    void SetUp() override { makeUnit("Unit ID=147\r\n"); }
};

TEST_F(NativeHost, AnswersWhatThePlugInAnswers) {
    struct Case {
        const char* name;
        std::string input;
        std::string answer;
        std::size_t files;
    };
    const Case cases[] = {
        {"version", call(1, "GetVersion"), "{\"id\":1,\"result\":258}", 0},
        {"version with an argument", call(2, "GetVersion", ",\"args\":[1]"),
         "{\"id\":2,\"result\":null}", 0},
        {"unit attached", call(3, "IsDeviceAvailable", ",\"args\":[\"ignored\",{}]"),
         "{\"id\":3,\"result\":0}", 0},
        {"one text", call(4, "DownloadGeocache", ",\"text\":\"<gpx/>\""), "{\"id\":4,\"result\":0}",
         1},
        {"the text as the one argument", call(5, "DownloadGeocache", ",\"args\":[\"<gpx/>\"]"),
         "{\"id\":5,\"result\":0}", 1},
        {"an empty text", call(6, "DownloadGeocache", ",\"text\":\"\""), "{\"id\":6,\"result\":1}",
         0},
        {"a number for the text", call(7, "DownloadGeocache", ",\"args\":[5]"),
         "{\"id\":7,\"result\":1}", 0},
        {"no arguments", call(8, "DownloadGeocache", ",\"args\":[]"), "{\"id\":8,\"result\":1}", 0},
        {"two arguments", call(9, "DownloadGeocache", ",\"args\":[\"a\",\"b\"]"),
         "{\"id\":9,\"result\":1}", 0},
        // The same answer as the plug-in's, and why, for the extension to tell the person.
        {"no unit attached", call(10, "DownloadGeocache", ",\"text\":\"<gpx/>\""),
         "{\"id\":10,\"result\":1,\"reason\":\"no-unit\"}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeUnit(c.name == std::string("no unit attached") ? "Unit ID=152\r\n" : "Unit ID=147\r\n");
        const Session session = runHost(c.input, 1);
        EXPECT_EQ(session.status, 0);
        EXPECT_EQ(session.answers, std::vector<std::string>{c.answer});
        EXPECT_EQ(gpxFiles().size(), c.files);
    }
}

TEST_F(NativeHost, TheTextInPiecesIsJoined) {
    const std::string input = call(1, "DownloadGeocache", ",\"text\":\"<gpx>one \",\"more\":true") +
                              call(1, "DownloadGeocache", ",\"text\":\"two \",\"more\":true") +
                              call(1, "DownloadGeocache", ",\"text\":\"three</gpx>\"");
    const Session session = runHost(input, 1);
    EXPECT_EQ(session.answers, std::vector<std::string>{"{\"id\":1,\"result\":0}"});
    ASSERT_EQ(gpxFiles().size(), 1u);
    EXPECT_EQ(readFile(gpxFiles()[0]), "<gpx>one two three</gpx>");
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "hostConnect", "hostInvoke", "ID_DOWNLOAD_GEOCACHE_METHOD",
                              "downloadGeocache", "isDeviceAvailabe", "/volumes/QUENDRAL/",
                              "Folders created", gpxFiles()[0], "hostDisconnect"}));
}

TEST_F(NativeHost, ProgressAfterEveryImage) {
    TestServer server;
    std::string gpx = "<gpx>";
    for (int i = 0; i < 3; ++i) {
        server.route("/" + std::to_string(i) + ".png", answer(200, "png"));
        gpx += "<img src='" + server.url("/" + std::to_string(i) + ".png") + "'/>";
    }
    gpx += "<img src='" + server.url("/missing.png") + "'/></gpx>";
    const Session session =
        runHost(call(9, "DownloadGeocache", ",\"text\":" + jsonString(gpx)), std::size_t{1});
    // The images end in any order: how many were stored grows by one with each stored. The
    // final counts come just before the result.
    const std::vector<std::string> answers = withoutByteReports(session.answers);
    ASSERT_EQ(answers.size(), 6u);
    int stored = 0;
    for (int done = 1; done <= 4; ++done) {
        const std::string& progress = answers[static_cast<std::size_t>(done - 1)];
        SCOPED_TRACE(progress);
        const std::string head = "{\"id\":9,\"progress\":{\"images_done\":" + std::to_string(done) +
                                 ",\"images_total\":4,\"images_stored\":";
        ASSERT_EQ(progress.rfind(head, 0), 0u);
        const int now = std::stoi(progress.substr(head.size()));
        EXPECT_TRUE(now == stored || now == stored + 1);
        stored = now;
    }
    EXPECT_EQ(stored, 3);
    EXPECT_EQ(answers[4],
              "{\"id\":9,\"progress\":{\"images_done\":4,\"images_total\":4,\"images_stored\":3,"
              "\"images_kept\":1,\"images_full\":0,\"bytes\":9,\"bytes_saved\":0}}");
    EXPECT_EQ(session.answers.back(), "{\"id\":9,\"result\":0}");
    EXPECT_EQ(filesBelow("/volumes/QUENDRAL/Images/geocaches").size(), 3u);
}

// Input that no browser should send: never a crash, never a wait, never a text half-written.
TEST_F(NativeHost, BadInputGetsAnErrorOrAnEnd) {
    const std::string then = call(99, "GetVersion");
    // A message that cannot be read may have been a piece of the text that was coming.
    const std::string kPieceUnread =
        "{\"id\":5,\"error\":\"a message that could not be read came while the text was "
        "coming\"}";
    const std::string version = "{\"id\":99,\"result\":258}";
    const uint32_t tooLong = (8u << 20) + 1;
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> answers;
        int status;
    };
    const Case cases[] = {
        {"not JSON", frame("{\"id\":1,") + then, {"{\"error\":\"not a JSON object\"}", version}, 0},
        {"an empty message", frame("") + then, {"{\"error\":\"not a JSON object\"}", version}, 0},
        {"JSON, but no object",
         frame("[1,2]") + then,
         {"{\"error\":\"not a JSON object\"}", version},
         0},
        {"trailing bytes",
         frame("{\"id\":1,\"method\":\"GetVersion\"} x") + then,
         {"{\"error\":\"not a JSON object\"}", version},
         0},
        {"no id",
         frame("{\"method\":\"GetVersion\"}") + then,
         {"{\"error\":\"no integer id\"}", version},
         0},
        {"an id that is no integer",
         frame("{\"id\":\"1\",\"method\":\"GetVersion\"}") + then,
         {"{\"error\":\"no integer id\"}", version},
         0},
        {"an unknown method",
         call(2, "getversion") + then,
         {"{\"id\":2,\"error\":\"unknown method\"}", version},
         0},
        {"a text that is no string",
         call(3, "DownloadGeocache", ",\"text\":5") + then,
         {"{\"id\":3,\"error\":\"text is not a string\"}", version},
         0},
        {"more that is no truth value",
         call(4, "DownloadGeocache", ",\"text\":\"a\",\"more\":1") + then,
         {"{\"id\":4,\"error\":\"more is not true or false\"}", version},
         0},
        {"args that are no array",
         call(5, "GetVersion", ",\"args\":1") + then,
         {"{\"id\":5,\"error\":\"args is not an array\"}", version},
         0},
        {"a longest side that is no choice",
         call(5, "DownloadGeocache", ",\"text\":\"<gpx/>\",\"pictures\":800") + then,
         {"{\"id\":5,\"error\":\"pictures is not 0, 640, 1024 or 1600\"}", version},
         0},
        {"a longest side as a string",
         call(5, "DownloadGeocache", ",\"text\":\"<gpx/>\",\"pictures\":\"1024\"") + then,
         {"{\"id\":5,\"error\":\"pictures is not 0, 640, 1024 or 1600\"}", version},
         0},
        {"the pieces of two calls mixed",
         call(6, "DownloadGeocache", ",\"text\":\"<gpx>\",\"more\":true") +
             call(7, "DownloadGeocache", ",\"text\":\"</gpx>\"") + then,
         {"{\"id\":6,\"error\":\"the text of another call is still coming\"}",
          "{\"id\":7,\"error\":\"the text of another call was still coming\"}", version},
         0},
        {"a middle piece with a lone surrogate",
         call(5, "DownloadGeocache", ",\"text\":\"<gpx>first \",\"more\":true") +
             call(5, "DownloadGeocache", ",\"text\":\"middle \\ud83d piece \",\"more\":true") +
             call(5, "DownloadGeocache", ",\"text\":\"last</gpx>\"") + then,
         {"{\"id\":5,\"error\":\"text is not well-formed\"}", version},
         0},
        {"a middle piece that is no JSON",
         call(5, "DownloadGeocache", ",\"text\":\"<gpx>first \",\"more\":true") +
             frame("{\"id\":5,") + call(5, "DownloadGeocache", ",\"text\":\"last</gpx>\"") + then,
         {kPieceUnread, "{\"error\":\"not a JSON object\"}", version},
         0},
        {"a middle piece that is no UTF-8",
         call(5, "DownloadGeocache", ",\"text\":\"<gpx>first \",\"more\":true") +
             call(5, "DownloadGeocache", ",\"text\":\"\xff\xfe\",\"more\":true") +
             call(5, "DownloadGeocache", ",\"text\":\"last</gpx>\"") + then,
         {kPieceUnread, "{\"error\":\"not a JSON object\"}", version},
         0},
        {"a middle piece whose id is a string",
         call(5, "DownloadGeocache", ",\"text\":\"<gpx>first \",\"more\":true") +
             frame("{\"id\":\"5\",\"method\":\"DownloadGeocache\",\"text\":\"x\",\"more\":true}") +
             call(5, "DownloadGeocache", ",\"text\":\"last</gpx>\"") + then,
         {kPieceUnread, "{\"error\":\"no integer id\"}", version},
         0},
        {"a lone surrogate in a text of one piece",
         call(3, "DownloadGeocache", ",\"text\":\"<gpx>a\\ud83db</gpx>\"") + then,
         {"{\"id\":3,\"error\":\"text is not well-formed\"}", version},
         0},
        {"a pair split between two pieces",
         call(4, "DownloadGeocache", ",\"text\":\"<gpx>\\ud83d\",\"more\":true") +
             call(4, "DownloadGeocache", ",\"text\":\"\\ude00</gpx>\"") + then,
         {"{\"id\":4,\"error\":\"text is not well-formed\"}", version},
         0},
        {"the last piece of a call that was broken off",
         call(5, "DownloadGeocache", ",\"text\":\"<gpx>first part \",\"more\":true") +
             call(8, "GetVersion") + call(5, "DownloadGeocache", ",\"text\":\"last part</gpx>\"") +
             then,
         {"{\"id\":5,\"error\":\"the text of another call is still coming\"}",
          "{\"id\":8,\"error\":\"the text of another call was still coming\"}", version},
         0},
        {"a cancel while the text comes",
         call(6, "DownloadGeocache", ",\"text\":\"<gpx>\",\"more\":true") +
             frame("{\"id\":6,\"cancel\":true}") +
             call(6, "DownloadGeocache", ",\"text\":\"</gpx>\"") + then,
         {"{\"id\":6,\"error\":\"cancelled\",\"cancelled\":true}", version},
         0},
        {"a cancel for no call under way",
         frame("{\"id\":6,\"cancel\":true}") + then,
         {version},
         0},
        {"a cancel that is no truth value",
         frame("{\"id\":6,\"cancel\":1}") + then,
         {"{\"id\":6,\"error\":\"cancel is not true or false\"}", version},
         0},
        {"a message over the limit",
         std::string(reinterpret_cast<const char*>(&tooLong), 4) + then,
         {"{\"error\":\"a message longer than 8 MiB: the stream cannot be followed\"}"},
         1},
        {"stdin ends inside a length", std::string("\x10\x00", 2), {}, 1},
        {"stdin ends inside a message",
         frame("{\"id\":1,\"method\":\"GetVersion\"}").substr(0, 12),
         {},
         1},
        {"stdin ends before the last piece",
         call(8, "DownloadGeocache", ",\"text\":\"<gpx>\",\"more\":true"),
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeUnit("Unit ID=147\r\n");
        const Session session = runHost(c.input, c.answers);
        EXPECT_EQ(session.answers, c.answers);
        EXPECT_EQ(session.status, c.status);
        EXPECT_EQ(gpxFiles().size(), 0u) << "nothing half-written on the unit";
    }
}

TEST_F(NativeHost, ALargeTextInPiecesOfAMebibyte) {
    // 9 MiB of text in pieces of 1 Mi characters, with quotes and line ends to escape.
    std::string piece(1u << 20, 'x');
    for (std::size_t i = 0; i < piece.size(); i += 1000)
        piece[i] = i % 2000 ? '\n' : '"';
    std::string input;
    std::string expected;
    for (int i = 0; i < 9; ++i) {
        std::string json = "\"";
        for (const char c : piece)
            json += c == '\n'  ? std::string("\\n")
                    : c == '"' ? std::string("\\\"")
                               : std::string(1, c);
        json += "\"";
        input += call(1, "DownloadGeocache", ",\"text\":" + json + (i < 8 ? ",\"more\":true" : ""));
        expected += piece;
    }
    const Session session = runHost(input, 1);
    EXPECT_EQ(session.answers, std::vector<std::string>{"{\"id\":1,\"result\":0}"});
    ASSERT_EQ(gpxFiles().size(), 1u);
    EXPECT_EQ(readFile(gpxFiles()[0]), expected);
}

// The text is written while its pieces still come; the page hears of every image.
TEST_F(NativeHost, ProgressOfATextThatCameInPieces) {
    TestServer server;
    server.route("/a.png", answer(200, "png"));
    server.route("/b.jpg", answer(200, "jpg"));
    HostProcess host;
    host.send(call(2, "DownloadGeocache",
                   ",\"text\":\"<gpx>" + std::string(300'000, 'x') + "\",\"more\":true"));
    // Before the last piece comes, what precedes the first image is on the unit already.
    EXPECT_TRUE(eventually([] { return holdsFile(kGeocaches, kPartial, 256 * 1024); }));
    host.send(call(2, "DownloadGeocache",
                   ",\"text\":\"<img src='" + server.url("/a.png") + "'>\",\"more\":true"));
    host.send(call(2, "DownloadGeocache",
                   ",\"text\":\"<img src='" + server.url("/b.jpg") + "'></gpx>\""));
    std::vector<std::string> all;
    do
        all.push_back(host.next());
    while (!all.back().empty() && !isFinal(all.back()));
    const std::vector<std::string> answers = withoutByteReports(all);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].rfind("{\"id\":2,\"progress\":{\"images_done\":1,\"images_total\":2,", 0),
              0u);
    const std::string whole = "{\"id\":2,\"progress\":{\"images_done\":2,\"images_total\":2,"
                              "\"images_stored\":2,\"images_kept\":0,\"images_full\":0,"
                              "\"bytes\":6,\"bytes_saved\":0}}";
    EXPECT_EQ(answers[1], whole);
    EXPECT_EQ(answers[2], whole) << "the final counts";
    EXPECT_EQ(answers[3], "{\"id\":2,\"result\":0}");
    ASSERT_EQ(gpxFiles().size(), 1u);
    EXPECT_EQ(readFile(gpxFiles()[0]).find("<img src='http"), std::string::npos);
}

TEST_F(NativeHost, EveryCharacterOfTheTextIsWritten) {
    const Session session = runHost(
        call(1, "DownloadGeocache", ",\"text\":\"a\\u0000b \\u00e9 \\ud83d\\ude00 \\\"\\\\\""),
        std::size_t{1});
    EXPECT_EQ(session.answers, std::vector<std::string>{"{\"id\":1,\"result\":0}"});
    ASSERT_EQ(gpxFiles().size(), 1u);
    EXPECT_EQ(readFile(gpxFiles()[0]), std::string("a\0b \xc3\xa9 \xf0\x9f\x98\x80 \"\\", 14));
}

// Whatever ends a text before its last piece (the page leaving, the browser killing the
// host), no file with a name the unit shows is left half-written; what a killed host left goes
// at the next transfer.
TEST_F(NativeHost, ATextThatNeverEndsLeavesNothingTheUnitShows) {
    const std::string first =
        call(1, "DownloadGeocache",
             ",\"text\":\"<gpx>" + std::string(600'000, 'x') + "\",\"more\":true");
    {
        HostProcess host;
        host.send(first);
        ASSERT_TRUE(eventually([] { return holdsFile(kGeocaches, kPartial, 256 * 1024); }));
        host.closeInput();
        EXPECT_EQ(host.next(), "") << "no answer for a call whose page went";
        EXPECT_EQ(host.wait(), 0);
        EXPECT_EQ(gpxFiles(), std::vector<std::string>{});
        EXPECT_EQ(logLines().back(), "hostDisconnect");
    }
    {
        HostProcess host;
        host.send(first);
        ASSERT_TRUE(eventually([] { return holdsFile(kGeocaches, kPartial, 256 * 1024); }));
        host.signal(SIGKILL);
        EXPECT_EQ(host.wait(), 128 + SIGKILL);
        EXPECT_FALSE(holdsFile(kGeocaches, ".gpx"));
        EXPECT_TRUE(holdsFile(kGeocaches, kPartial));
    }
    const Session next = runHost(call(2, "DownloadGeocache", ",\"text\":\"<gpx/>\""), 1);
    EXPECT_EQ(next.answers, std::vector<std::string>{"{\"id\":2,\"result\":0}"});
    ASSERT_EQ(gpxFiles().size(), 1u);
    EXPECT_EQ(readFile(gpxFiles()[0]), "<gpx/>");
}

// A host killed while its images come leaves them under their partial names alone, none
// named for a GPX file that never comes, and the next transfer removes them.
TEST_F(NativeHost, AKilledHostLeavesNoImageUnderItsName) {
    TestServer server;
    server.route("/1.png", answer(200, "one"));
    server.route("/2.png", answer(200, "two"));
    Response silent = answer(200);
    silent.kind = Response::Kind::Stall;
    server.route("/3.png", silent);
    const std::string images = "/volumes/QUENDRAL/Images/geocaches";
    std::string gpx = "<gpx>";
    for (const char* image : {"/1.png", "/2.png", "/3.png"})
        gpx += "<img src='" + server.url(image) + "'>";
    {
        HostProcess host;
        host.send(call(1, "DownloadGeocache", ",\"text\":" + jsonString(gpx + "</gpx>")));
        ASSERT_EQ(nextAfterImages(host, 1).rfind("{\"id\":1,\"progress\":{\"images_done\":1,", 0),
                  0u);
        ASSERT_EQ(nextAfterImages(host, 2).rfind("{\"id\":1,\"progress\":{\"images_done\":2,", 0),
                  0u);
        host.signal(SIGKILL);
        EXPECT_EQ(host.wait(), 128 + SIGKILL);
    }
    const std::vector<std::string> left = filesBelow(images);
    EXPECT_EQ(left.size(), 3u);
    for (const std::string& path : left)
        EXPECT_TRUE(path.ends_with(kPartial)) << path;
    EXPECT_FALSE(holdsFile(kGeocaches, ".gpx"));
    const Session next = runHost(call(2, "DownloadGeocache", ",\"text\":\"<gpx/>\""), 1);
    EXPECT_EQ(next.answers, std::vector<std::string>{"{\"id\":2,\"result\":0}"});
    EXPECT_EQ(filesBelow(images), std::vector<std::string>{});
    EXPECT_EQ(gpxFiles().size(), 1u);
}

// A transfer waiting on an image ends at once, leaving nothing of the call on the unit (the
// image already stored included), when the page cancels it, when the page goes, and when the
// system asks the host to end.
TEST_F(NativeHost, ATransferThatIsStoppedLeavesNothingOfItself) {
    TestServer server;
    server.route("/stored.png", answer(200, "png"));
    Response silent = answer(200);
    silent.kind = Response::Kind::Stall;
    server.route("/silent.png", silent);
    const std::string gpx = "<gpx><img src='" + server.url("/stored.png") + "'><img src='" +
                            server.url("/silent.png") + "'></gpx>";
    const std::string images = "/volumes/QUENDRAL/Images/geocaches";
    enum class How { Cancel, PageGone, Terminate };
    const std::pair<const char*, How> ways[] = {{"cancelled by the page", How::Cancel},
                                                {"the page gone", How::PageGone},
                                                {"SIGTERM", How::Terminate}};
    for (const auto& [way, how] : ways) {
        SCOPED_TRACE(way);
        makeUnit("Unit ID=147\r\n");
        HostProcess host;
        host.send(call(4, "DownloadGeocache", ",\"text\":" + jsonString(gpx)));
        ASSERT_EQ(nextAfterImages(host, 1).rfind("{\"id\":4,\"progress\":{\"images_done\":1,", 0),
                  0u);
        ASSERT_TRUE(holdsFile(images, std::string(".png") + kPartial));
        const auto began = std::chrono::steady_clock::now();
        if (how == How::Cancel) {
            host.send(frame("{\"id\":4,\"cancel\":true}"));
            EXPECT_EQ(host.next(), "{\"id\":4,\"error\":\"cancelled\",\"cancelled\":true}");
            host.closeInput();
        } else if (how == How::PageGone) {
            host.closeInput();
        } else {
            host.signal(SIGTERM);
        }
        EXPECT_EQ(host.next(), "");
        EXPECT_EQ(host.wait(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
        EXPECT_EQ(gpxFiles(), std::vector<std::string>{});
        EXPECT_EQ(filesBelow(images), std::vector<std::string>{});
    }
}

// Calls that come while a transfer fetches its images are made after it, in their order.
TEST_F(NativeHost, ACallDuringATransferWaitsForIt) {
    TestServer server;
    Response slow = answer(200, "png");
    slow.delayMs = 300;
    server.route("/slow.png", slow);
    const Session session = runHost(
        call(1, "DownloadGeocache", ",\"text\":\"<img src='" + server.url("/slow.png") + "'>\"") +
            call(2, "GetVersion") + call(3, "IsDeviceAvailable"),
        3);
    // Progress of the transfer comes before its result.
    std::vector<std::string> finals;
    std::copy_if(session.answers.begin(), session.answers.end(), std::back_inserter(finals),
                 isFinal);
    EXPECT_EQ(finals,
              (std::vector<std::string>{"{\"id\":1,\"result\":0}", "{\"id\":2,\"result\":258}",
                                        "{\"id\":3,\"result\":0}"}));
    EXPECT_FALSE(isFinal(session.answers[0]));
}

// Behind a transfer that is held, calls wait up to a count however small each is: the rest
// get an error for their ids at once. The pieces of a text that waits are one call; what
// waited is made once the transfer ends.
TEST_F(NativeHost, CallsThatWaitAreBoundedByCount) {
    TestServer server;
    Response silent = answer(200);
    silent.kind = Response::Kind::Stall;
    server.route("/silent.png", silent);
    HostProcess host;
    host.send(call(1, "DownloadGeocache",
                   ",\"text\":" + jsonString("<img src='" + server.url("/silent.png") + "'>")));
    // As many calls as may wait, as PROTOCOL.md tells.
    constexpr int kMostWaiting = 1024;
    constexpr int kPieces = 1100;
    std::string pieces;
    for (int i = 0; i < kPieces; ++i)
        pieces += call(2, "DownloadGeocache",
                       std::string(",\"text\":\"x\"") + (i + 1 < kPieces ? ",\"more\":true" : ""));
    host.send(pieces);
    constexpr int kVersions = kMostWaiting + 5;
    std::string versions;
    for (int i = 0; i < kVersions; ++i)
        versions += call(1000 + i, "GetVersion");
    host.send(versions);
    // The text that waits is one call: as many GetVersion calls as make the bound wait.
    for (int i = kMostWaiting - 1; i < kVersions; ++i)
        ASSERT_EQ(host.next(), "{\"id\":" + std::to_string(1000 + i) +
                                   ",\"error\":\"too many calls are waiting for the transfer "
                                   "under way\",\"code\":\"busy\"}");
    host.send(frame("{\"id\":1,\"cancel\":true}"));
    EXPECT_EQ(host.next(), "{\"id\":1,\"error\":\"cancelled\",\"cancelled\":true}");
    EXPECT_EQ(host.next(), "{\"id\":2,\"result\":0}");
    ASSERT_EQ(gpxFiles().size(), 1u);
    EXPECT_EQ(readFile(gpxFiles()[0]), std::string(kPieces, 'x'));
    for (int i = 0; i + 1 < kMostWaiting; ++i)
        ASSERT_EQ(host.next(), "{\"id\":" + std::to_string(1000 + i) + ",\"result\":258}");
}

// A cancel that comes as the transfer ends is answered by what is on the unit: the result 0
// with the geocache there, or "cancelled" with nothing of it. A cancel after the answer
// changes nothing.
TEST_F(NativeHost, ALateCancelIsAnsweredByWhatIsOnTheUnit) {
    TestServer server;
    server.route("/a.png", answer(200, "png"));
    const std::string images = "/volumes/QUENDRAL/Images/geocaches";
    // Text after the image, so that writing it out takes the moment in which the cancel comes.
    const std::string gpx =
        "<gpx><img src='" + server.url("/a.png") + "'/>" + std::string(4u << 20, 'x') + "</gpx>";
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(attempt);
        makeUnit("Unit ID=147\r\n");
        HostProcess host;
        host.send(call(1, "DownloadGeocache", ",\"text\":" + jsonString(gpx)));
        ASSERT_EQ(nextAfterImages(host, 1).rfind("{\"id\":1,\"progress\":{\"images_done\":1,", 0),
                  0u);
        host.send(frame("{\"id\":1,\"cancel\":true}"));
        std::string answered = host.next();
        // The final counts precede the result of a call that completed.
        if (answered.find("\"progress\"") != std::string::npos)
            answered = host.next();
        host.send(frame("{\"id\":1,\"cancel\":true}") + call(2, "GetVersion"));
        EXPECT_EQ(host.next(), "{\"id\":2,\"result\":258}");
        host.closeInput();
        EXPECT_EQ(host.wait(), 0);
        if (answered == "{\"id\":1,\"result\":0}") {
            ASSERT_EQ(gpxFiles().size(), 1u);
            EXPECT_EQ(filesBelow(images).size(), 1u);
            EXPECT_EQ(readFile(gpxFiles()[0]).find("http:"), std::string::npos);
        } else {
            EXPECT_EQ(answered, "{\"id\":1,\"error\":\"cancelled\",\"cancelled\":true}");
            EXPECT_EQ(gpxFiles(), std::vector<std::string>{});
            EXPECT_EQ(filesBelow(images), std::vector<std::string>{});
        }
    }
}

// On a unit whose every write takes seconds, a cancel while the text comes is answered, and
// the page going or the system asking the host to end ends it, long before the write that is
// under way returns. Nothing stands on the unit under a name it shows; what the write left
// goes at the next transfer.
TEST_F(NativeHost, ACancelOrAStopDoesNotWaitForASlowUnit) {
    const std::string notes = "/tmp/slow-writes";
    constexpr auto kSlowWrite = std::chrono::seconds(8);
    const std::vector<std::string> slowUnit = {
        std::string("LD_PRELOAD=") + NPQ_SLOW_UNIT,
        "NPQ_SLOW_WRITE_MS=" + std::to_string(std::chrono::milliseconds(kSlowWrite).count()),
        "NPQ_SLOW_WRITE_NOTES=" + notes,
        "ASAN_OPTIONS=" + std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
            ":verify_asan_link_order=0"};
    enum class How { Cancel, PageGone, Terminate };
    const std::pair<const char*, How> ways[] = {{"cancelled by the page", How::Cancel},
                                                {"the page gone", How::PageGone},
                                                {"SIGTERM", How::Terminate}};
    for (const auto& [way, how] : ways) {
        SCOPED_TRACE(way);
        makeUnit("Unit ID=147\r\n");
        unlink(notes.c_str());
        HostProcess host(slowUnit);
        host.send(call(3, "DownloadGeocache",
                       ",\"text\":\"<gpx>" + std::string(600'000, 'x') + "\",\"more\":true"));
        ASSERT_TRUE(eventually([&] { return !readFile(notes).empty(); }))
            << "the transfer writes to the unit";
        // A piece that comes while the unit takes its time, and then the end.
        host.send(call(3, "DownloadGeocache",
                       ",\"text\":\"" + std::string(300'000, 'y') + "\",\"more\":true"));
        const auto began = std::chrono::steady_clock::now();
        if (how == How::Cancel) {
            host.send(frame("{\"id\":3,\"cancel\":true}"));
            EXPECT_EQ(host.next(), "{\"id\":3,\"error\":\"cancelled\",\"cancelled\":true}");
            EXPECT_LT(std::chrono::steady_clock::now() - began, kSlowWrite / 4);
            host.closeInput();
        } else if (how == How::PageGone) {
            host.closeInput();
        } else {
            host.signal(SIGTERM);
        }
        EXPECT_EQ(host.next(), "");
        EXPECT_EQ(host.wait(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, kSlowWrite / 4);
        for (const std::string& file : gpxFiles())
            EXPECT_TRUE(file.ends_with(kPartial)) << file;
    }
    const Session next = runHost(call(4, "DownloadGeocache", ",\"text\":\"<gpx/>\""), 1);
    EXPECT_EQ(next.answers, std::vector<std::string>{"{\"id\":4,\"result\":0}"});
    ASSERT_EQ(gpxFiles().size(), 1u);
    EXPECT_EQ(readFile(gpxFiles()[0]), "<gpx/>");
}

// The extension's own question about the unit: the host's release, the unit's kind and its
// room, without a word to the log, which still holds the latest page's calls.
TEST_F(NativeHost, TheExtensionAsksAboutTheUnit) {
    const std::string describe = frame("{\"id\":7,\"method\":\"DescribeUnit\"}");
    makeUnit("Unit ID=148\r\n");
    writeFile(kLogPath, "the latest page's calls\n");
    Session session = runHost(describe, 1);
    struct statvfs room {};
    ASSERT_EQ(statvfs("/volumes/QUENDRAL/", &room), 0);
    ASSERT_EQ(session.answers.size(), 1u);
    const std::string release = std::string("\"release\":\"" NPQ_RELEASE_VERSION "\"");
    const std::string head =
        "{\"id\":7,\"result\":{" + release + ",\"attached\":true,\"touch\":true,";
    EXPECT_EQ(session.answers[0].rfind(head, 0), 0u) << session.answers[0];
    EXPECT_NE(session.answers[0].find("\"total_bytes\":" +
                                      std::to_string(uint64_t{room.f_blocks} * room.f_frsize)),
              std::string::npos);
    EXPECT_NE(session.answers[0].find("\"free_bytes\":"), std::string::npos);
    EXPECT_EQ(readFile(kLogPath), "the latest page's calls\n");

    clearUnit();
    session = runHost(describe, 1);
    EXPECT_EQ(session.answers, std::vector<std::string>{"{\"id\":7,\"result\":{" + release +
                                                        ",\"attached\":false}}"});
    EXPECT_EQ(readFile(kLogPath), "the latest page's calls\n");
}

// Run on a unit of 1 MiB. A text larger than the unit's room is answered 1 with the reason,
// and nothing of it stays; a text that fits while its pictures do not is answered 0, and
// the final counts tell how many pictures found no room.
class SmallUnit : public NativeHost {};

TEST_F(SmallUnit, TheAnswerTellsWhetherTheTextOrOnlyPicturesLackedRoom) {
    const Session tooLarge = runHost(
        call(1, "DownloadGeocache", ",\"text\":\"<gpx>" + std::string(2'000'000, 'x') + "</gpx>\""),
        1);
    EXPECT_EQ(tooLarge.answers,
              std::vector<std::string>{"{\"id\":1,\"result\":1,\"reason\":\"unit-full\"}"});
    EXPECT_EQ(gpxFiles(), std::vector<std::string>{});

    TestServer server;
    std::string gpx = "<gpx>" + std::string(300'000, 't');
    for (int i = 0; i < 6; ++i) {
        server.route("/" + std::to_string(i) + ".jpg", answer(200, std::string(200'000, 'j')));
        gpx += "<img src='" + server.url("/" + std::to_string(i) + ".jpg") + "'>";
    }
    const Session filled =
        runHost(call(2, "DownloadGeocache", ",\"text\":" + jsonString(gpx + "</gpx>")), 1);
    ASSERT_GE(filled.answers.size(), 2u);
    EXPECT_EQ(filled.answers.back(), "{\"id\":2,\"result\":0}");
    const std::string& last = filled.answers[filled.answers.size() - 2];
    const std::size_t images = filesBelow("/volumes/QUENDRAL/Images/geocaches").size();
    EXPECT_GE(images, 1u);
    EXPECT_LT(images, 6u);
    EXPECT_NE(last.find("\"images_stored\":" + std::to_string(images) +
                        ",\"images_kept\":0,\"images_full\":" + std::to_string(6 - images) + ","),
              std::string::npos)
        << last;
    EXPECT_EQ(gpxFiles().size(), 1u);
}

} // namespace

namespace {

const std::string kImageFolder = "/volumes/QUENDRAL/Images/geocaches/";
const std::string kGpxFolder = kGeocaches + "/";
const std::string kOurs = "geocache20261112_1020304.gpx";

// One geocache's waypoint, with its pictures as the relinking writes them.
std::string waypoint(const std::string& code, const std::string& name,
                     const std::string& pictures = "") {
    return "<wpt><name>" + code + "</name><groundspeak:cache><groundspeak:name>" + name +
           "</groundspeak:name>" + pictures + "</groundspeak:cache></wpt>";
}

void setWritten(const std::string& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The extension's list of the unit's GPX files: each file as JSON that a browser reads (a
// name in no UTF-8 gets U+FFFD), nothing written to the log.
TEST_F(NativeHost, TheExtensionListsTheUnitsGeocaches) {
    const std::string list = call(5, "ListUnit");
    writeFile(kImageFolder + "1_1.jpg", "12345");
    const std::string ours =
        "<gpx>" + waypoint("GC1", "Fish &amp; \"Chips\"", "<img src=\"1_1.jpg\">") + "</gpx>";
    writeFile(kGpxFolder + kOurs, ours);
    setWritten(kGpxFolder + kOurs, 1'700'000'000);
    const std::string foreign = "<gpx>" + waypoint("GC2", "Two") + "</gpx>";
    writeFile(kGpxFolder + "caf\xe9.gpx", foreign);
    setWritten(kGpxFolder + "caf\xe9.gpx", 1'600'000'000);
    writeFile(kLogPath, "the latest page's calls\n");
    Session session = runHost(list, 1);
    ASSERT_EQ(session.answers.size(), 1u);
    const std::string& answer = session.answers[0];
    EXPECT_EQ(
        answer.rfind("{\"id\":5,\"result\":{\"attached\":true,\"touch\":false,\"free_bytes\":", 0),
        0u)
        << answer;
    const std::string files =
        ",\"listed\":true,\"files\":[{\"name\":\"" + kOurs +
        "\",\"ours\":true,\"whole\":true,\"written\":1700000000,\"bytes\":" +
        std::to_string(ours.size()) +
        ",\"pictures\":1,\"picture_bytes\":5,\"caches\":1,\"first\":[{\"code\":\"GC1\","
        "\"name\":\"Fish & \\\"Chips\\\"\"}]},{\"name\":\"caf\xef\xbf\xbd.gpx\",\"ours\":false,"
        "\"whole\":true,\"written\":1600000000,\"bytes\":" +
        std::to_string(foreign.size()) +
        ",\"pictures\":0,\"picture_bytes\":0,"
        "\"caches\":1,\"first\":[{\"code\":\"GC2\",\"name\":\"Two\"}]}],\"complete\":true}}";
    EXPECT_NE(answer.find(files), std::string::npos) << answer;
    EXPECT_EQ(readFile(kLogPath), "the latest page's calls\n");

    clearUnit();
    session = runHost(list, 1);
    EXPECT_EQ(session.answers,
              std::vector<std::string>{"{\"id\":5,\"result\":{\"attached\":false}}"});
}

TEST_F(NativeHost, TheExtensionRemovesFromTheUnit) {
    const auto layOut = [] {
        makeUnit("Unit ID=147\r\n");
        writeFile(kImageFolder + "1_1.jpg", "ours alone");
        writeFile(kGpxFolder + kOurs,
                  "<gpx>" + waypoint("GC1", "One", "&quot;1_1.jpg&quot;") + "</gpx>");
        writeFile(kGpxFolder + "MyFinds.gpx", "<gpx>" + waypoint("GC1", "One") + "</gpx>");
        setWritten(kGpxFolder + kOurs, std::time(nullptr) - 10 * 86400);
        setWritten(kGpxFolder + "MyFinds.gpx", std::time(nullptr) - 10 * 86400);
    };
    const std::string done = "{\"id\":6,\"result\":{\"outcome\":\"done\",";
    const struct {
        const char* name;
        std::string fields;
        std::string answer;
        bool oursLeft;
    } rows[] = {
        {"by its name", ",\"name\":\"" + kOurs + "\"",
         done + "\"removed\":1,\"pictures\":1,\"refused\":0,\"failed\":0}}", false},
        {"a file not ours", ",\"name\":\"MyFinds.gpx\"",
         done + "\"removed\":0,\"pictures\":0,\"refused\":1,\"failed\":0}}", true},
        {"a path", ",\"name\":\"../Geocaches/" + kOurs + "\"",
         done + "\"removed\":0,\"pictures\":0,\"refused\":1,\"failed\":0}}", true},
        {"older than a week", ",\"older_than_days\":7",
         done + "\"removed\":1,\"pictures\":1,\"refused\":0,\"failed\":0}}", false},
        {"older than a month", ",\"older_than_days\":30",
         done + "\"removed\":0,\"pictures\":0,\"refused\":0,\"failed\":0}}", true},
        {"neither", "",
         "{\"id\":6,\"error\":\"RemoveFromUnit takes either name or older_than_days\"}", true},
        {"both", ",\"name\":\"" + kOurs + "\",\"older_than_days\":1",
         "{\"id\":6,\"error\":\"RemoveFromUnit takes either name or older_than_days\"}", true},
        {"days not a count", ",\"older_than_days\":-1",
         "{\"id\":6,\"error\":\"older_than_days is not a whole number of days from 0 to 36525\"}",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        layOut();
        const Session session = runHost(call(6, "RemoveFromUnit", row.fields), 1);
        EXPECT_EQ(session.answers, std::vector<std::string>{row.answer});
        EXPECT_EQ(fileExists(kGpxFolder + kOurs), row.oursLeft);
        EXPECT_EQ(fileExists(kImageFolder + "1_1.jpg"), row.oursLeft);
        EXPECT_TRUE(fileExists(kGpxFolder + "MyFinds.gpx"));
    }
}

// While this host's transfer runs, a removal and a list are refused at once, and nothing is
// touched: the session does not wait for the unit then.
TEST_F(NativeHost, TheUnitsGeocachesWhileATransferRunsAreBusy) {
    TestServer server;
    Response slow = answer(200, "png");
    slow.delayMs = 500;
    server.route("/slow.png", slow);
    writeFile(kGpxFolder + kOurs, "<gpx>" + waypoint("GC1", "One") + "</gpx>");
    const Session session = runHost(
        call(1, "DownloadGeocache", ",\"text\":\"<img src='" + server.url("/slow.png") + "'>\"") +
            call(2, "RemoveFromUnit", ",\"name\":\"" + kOurs + "\"") + call(3, "ListUnit"),
        3);
    // The transfer's progress reports come between, as many as its bytes take.
    std::vector<std::string> answers;
    for (const std::string& answer : session.answers)
        if (answer.find("\"progress\"") == std::string::npos)
            answers.push_back(answer);
    EXPECT_EQ(answers, (std::vector<std::string>{"{\"id\":2,\"result\":{\"outcome\":\"busy\"}}",
                                                 "{\"id\":3,\"result\":{\"busy\":true}}",
                                                 "{\"id\":1,\"result\":0}"}));
    EXPECT_TRUE(fileExists(kGpxFolder + kOurs));
}

// A transfer that asks for it replaces an earlier file of ours with the same geocaches once
// its own file is on the unit; one that does not ask leaves it.
TEST_F(NativeHost, ATransferReplacesAnEarlierCopyWhenAsked) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        makeUnit("Unit ID=147\r\n");
        writeFile(kImageFolder + "1_1.jpg", "the earlier copy's picture");
        writeFile(kGpxFolder + kOurs,
                  "<gpx>" + waypoint("GC1", "One", "&quot;1_1.jpg&quot;") + "</gpx>");
        setWritten(kGpxFolder + kOurs, std::time(nullptr) - 60);
        const std::string text = jsonString("<gpx>" + waypoint("GC1", "One") + "</gpx>");
        const std::string flag = replace ? ",\"replace_earlier\":true" : "";
        const Session session = runHost(call(1, "DownloadGeocache", ",\"text\":" + text + flag), 1);
        EXPECT_EQ(session.answers, std::vector<std::string>{"{\"id\":1,\"result\":0}"});
        EXPECT_EQ(fileExists(kGpxFolder + kOurs), !replace);
        EXPECT_EQ(fileExists(kImageFolder + "1_1.jpg"), !replace);
        EXPECT_EQ(gpxFiles().size(), replace ? 1u : 2u);
    }
}

} // namespace

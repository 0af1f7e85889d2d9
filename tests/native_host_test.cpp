// The native-messaging host as a browser runs it: a process fed framed messages on stdin,
// answering on stdout, on a simulated compass unit.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_server.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

std::string frame(const std::string& json) {
    const auto length = static_cast<uint32_t>(json.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + json;
}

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

// Runs the host with input on its stdin, closed at the end.
Session runHost(const std::string& input) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execl(NPQ_HOST_PATH, NPQ_HOST_PATH, "chrome-extension://test/", nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // The input is written beside the reading, so that neither pipe fills up and waits.
    std::thread writer([fd = in[1], &input] {
        std::size_t sent = 0;
        while (sent < input.size()) {
            const ssize_t n = write(fd, input.data() + sent, input.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    std::string output;
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    writer.join();
    int status = 0;
    waitpid(child, &status, 0);
    Session session{{}, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    std::size_t at = 0;
    while (at + 4 <= output.size()) {
        uint32_t length = 0;
        std::memcpy(&length, output.data() + at, sizeof length);
        session.answers.push_back(output.substr(at + 4, length));
        at += 4 + length;
    }
    EXPECT_EQ(at, output.size()) << "every answer is framed whole";
    return session;
}

std::vector<std::string> gpxFiles() {
    return filesBelow("/volumes/QUENDRAL/Geocaches");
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeUnit("Unit ID=147\r\n");
        const Session session = runHost(c.input);
        EXPECT_EQ(session.status, 0);
        EXPECT_EQ(session.answers, std::vector<std::string>{c.answer});
        EXPECT_EQ(gpxFiles().size(), c.files);
    }
}

TEST_F(NativeHost, TheTextInPiecesIsJoined) {
    const std::string input = call(1, "DownloadGeocache", ",\"text\":\"<gpx>one \",\"more\":true") +
                              call(1, "DownloadGeocache", ",\"text\":\"two \",\"more\":true") +
                              call(1, "DownloadGeocache", ",\"text\":\"three</gpx>\"");
    const Session session = runHost(input);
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
    const Session session = runHost(call(9, "DownloadGeocache", ",\"text\":" + jsonString(gpx)));
    EXPECT_EQ(session.answers, (std::vector<std::string>{
                                   "{\"id\":9,\"progress\":{\"images_done\":1,\"images_total\":4}}",
                                   "{\"id\":9,\"progress\":{\"images_done\":2,\"images_total\":4}}",
                                   "{\"id\":9,\"progress\":{\"images_done\":3,\"images_total\":4}}",
                                   "{\"id\":9,\"progress\":{\"images_done\":4,\"images_total\":4}}",
                                   "{\"id\":9,\"result\":0}",
                               }));
    EXPECT_EQ(filesBelow("/volumes/QUENDRAL/Images/geocaches").size(), 3u);
}

// Input that no browser should send: never a crash, never a wait, never a text half-written.
TEST_F(NativeHost, BadInputGetsAnErrorOrAnEnd) {
    const std::string then = call(99, "GetVersion");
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
        {"the pieces of two calls mixed",
         call(6, "DownloadGeocache", ",\"text\":\"<gpx>\",\"more\":true") +
             call(7, "DownloadGeocache", ",\"text\":\"</gpx>\"") + then,
         {"{\"id\":6,\"error\":\"the text of another call is still coming\"}",
          "{\"id\":7,\"error\":\"the text of another call was still coming\"}", version},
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
        const Session session = runHost(c.input);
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
    const Session session = runHost(input);
    EXPECT_EQ(session.answers, std::vector<std::string>{"{\"id\":1,\"result\":0}"});
    ASSERT_EQ(gpxFiles().size(), 1u);
    EXPECT_EQ(readFile(gpxFiles()[0]), expected);
}

} // namespace

// Recognising, naming and fetching the images of a GPX text into the unit's image folder.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/log.h"
#include "net/http_limits.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "test_server.h"
#include "transfer/image_fetch.h"
#include "transfer/image_names.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

UtcTime fixedTime{};
UtcTime fixedClock() {
    return fixedTime;
}

const std::string kFolder = "/volumes/QUENDRAL/Images/geocaches/";
// Fetched images wait under their partial names for the rest of their call.
const std::string kPart = ".quendral-part";

TEST(ImageType, FromWhatFollowsTheLastDot) {
    struct Case {
        std::string ref;
        const char* type;
    };
    const Case cases[] = {
        {"a/b.gif", nullptr},
        {"a/bc.gif", "gif"},
        {"http://h/a.JPEG", "jpg"},
        {"http://h/a.jpg", "jpg"},
        {"http://h/a.Png", "png"},
        {"http://h/a.bmp", "bmp"},
        {"http://h/a.jpe", nullptr},
        {"http://h/a.tiff", nullptr},
        {"http://h/a.png?size=2", "png"},
        {"http://h/a.gifts", "gif"},
        {"http://example.com/image", nullptr},
        {"http://pic.png/image", "png"},
        {"pngimage", "png"},
        {".pngimage", "png"},
        {"http://h/a.jp", nullptr}, // the comparison ends with the reference
        {"http://h/a.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_STREQ(getFileExt(c.ref.data(), static_cast<int32_t>(c.ref.size())), c.type);
    }
}

TEST(ImageNames, TimeAndCounterWithoutSeparators) {
    setTestClock(fixedClock);
    struct Case {
        UtcTime time;
        int32_t counterBefore;
        const char* ext;
        const char* name;
    };
    const Case cases[] = {
        {{2011, 3, 5, 7, 8, 9.012}, 2, "jpg", "201135_789123.jpg"},
        {{2011, 11, 2, 10, 0, 5.040}, 0, "png", "2011112_1005401.png"},
        {{2011, 1, 1, 0, 0, 59.9996}, 0, "gif", "201111_00599991.gif"},
        {{2026, 12, 31, 23, 59, 0.0}, 2147483646, "bmp", "20261231_2359002147483647.bmp"},
        {{2026, 12, 31, 23, 59, 0.0}, 2147483647, "bmp", "20261231_2359001.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixedTime = c.time;
        fileNo = c.counterBefore;
        char name[kImageNameSize];
        generateFileNameFromCurrentTime(name, sizeof name, c.ext);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(fileNo, c.counterBefore == INT32_MAX ? 1 : c.counterBefore + 1);
    }
    setTestClock(nullptr);
}

TEST(ImageRefs, OnlyValuesThatNameAnImageAreFetched) {
    const std::string long2047 = "http://h/" + std::string(2047 - 13, 'a') + ".png";
    const std::string long2048 = "http://h/" + std::string(2048 - 13, 'a') + ".png";
    // Three escaped entities, of seven characters and of three once repaired, make a value
    // of 2059 characters one of 2047.
    const std::string repairedTo2047 =
        "http://h/" + std::string(2047 - 22, 'a') + "&amp;lt&amp;gt&amp;lt.png";
    const std::string text = "src='' src='a/b.gif' src='a/bc.gif' src='http://h/a.tiff' src='" +
                             long2047 + "' src='" + long2048 + "' src='" + repairedTo2047 +
                             "' src='http://h/a" + '\0' + ".png' src=http://h/b.jpeg";
    ImageRefs refs;
    ASSERT_TRUE(findImageRefs(text.data(), text.size(), refs));
    std::vector<std::string> values;
    for (const ImageRef& ref : refs)
        values.push_back(text.substr(ref.start, ref.end - ref.start));
    EXPECT_EQ(values,
              (std::vector<std::string>{"a/bc.gif", long2047, repairedTo2047, "http://h/b.jpeg"}));
    EXPECT_STREQ(refs[3].ext, "jpg");
}

class ImageFetch : public testing::Test {
  protected:
    void SetUp() override {
        clearUnit();
        writeFile(kFolder + ".keep", "");
        resetLog();
        fixedTime = {2011, 3, 5, 7, 8, 9.012};
        setTestClock(fixedClock);
        fileNo = 0;
        // A TLS handshake with the plain test server would wait for the connect limit.
        setHttpTimeouts({1000, 2000, 512, 10'000});
    }
    void TearDown() override {
        setTestClock(nullptr);
        setHttpTimeouts(kDefaultHttpTimeouts);
    }

    // Fetches the images of text; the names of those stored, "" for the others.
    std::vector<std::string> fetch(const std::string& text, const char* folder = nullptr) {
        refs_ = ImageRefs();
        EXPECT_TRUE(findImageRefs(text.data(), text.size(), refs_));
        fetchImages(text.data(), refs_, UnitPath(folder ? folder : kFolder.c_str()),
                    TransferControl{});
        std::vector<std::string> names;
        for (const ImageRef& ref : refs_) {
            EXPECT_TRUE(ref.done);
            names.push_back(ref.stored ? ref.name : "");
        }
        return names;
    }
    std::string src(const std::string& address) { return " src='" + address + "'"; }
    TestServer server;
    ImageRefs refs_;
};

TEST_F(ImageFetch, CountersAdvanceAcrossAFailedFetch) {
    server.route("/1.png", answer(200, "one"));
    server.route("/3.gif", answer(200, "three"));
    const auto names =
        fetch(src(server.url("/1.png")) + src(server.url("/2.jpeg")) + src(server.url("/3.gif")));
    EXPECT_EQ(names, (std::vector<std::string>{"201135_789121.png", "", "201135_789123.gif"}));
    EXPECT_EQ(fileNo, 3);
    EXPECT_EQ(readFile(kFolder + names[0] + kPart), "one");
    EXPECT_EQ(readFile(kFolder + names[2] + kPart), "three");
    EXPECT_EQ(filesBelow(kFolder).size(), 3u) << "the failed image left no file";
    EXPECT_EQ(readFile(kLogPath), server.url("/1.png") + "\ntotalBytes > 0\n" +
                                      server.url("/2.jpeg") +
                                      "\n\n\nError: type=2, code=404\n\n\ntotalBytes == 0\n" +
                                      server.url("/3.gif") + "\ntotalBytes > 0\n");
}

TEST_F(ImageFetch, AddressesThatAreNotFetchedAreNamedAndLogged) {
    const auto names = fetch(src("images/a.png") + src("ftp://127.0.0.1/b.gif"));
    EXPECT_EQ(names, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(fileNo, 2);
    EXPECT_EQ(readFile(kLogPath),
              "images/a.png\ntotalBytes == 0\nftp://127.0.0.1/b.gif\ntotalBytes == 0\n");
    EXPECT_EQ(filesBelow(kFolder).size(), 1u);
}

TEST_F(ImageFetch, TheRepairedValueIsFetched) {
    const std::string target = "/a.png?x=&lt;&gt;&amp;y";
    server.route(target, answer(200, "repaired"));
    const auto names = fetch(src(server.url("/a.png?x=&amp;lt;&amp;gt;&amp;y")));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(readFile(kFolder + names[0] + kPart), "repaired");
    EXPECT_EQ(logLines().at(0), server.url(target));
}

TEST_F(ImageFetch, TakenNameGivesWayToTheNextCounter) {
    writeFile(kFolder + "201135_789121.png", "an image of an earlier session");
    server.route("/a.png", answer(200, "new"));
    EXPECT_EQ(fetch(src(server.url("/a.png"))), std::vector<std::string>{"201135_789122.png"});
    EXPECT_EQ(readFile(kFolder + "201135_789121.png"), "an image of an earlier session");
    EXPECT_EQ(readFile(kFolder + "201135_789122.png" + kPart), "new");
}

TEST_F(ImageFetch, MissingFolderSendsNoRequest) {
    server.route("/a.png", answer(200, "new"));
    EXPECT_EQ(fetch(src(server.url("/a.png")), "/volumes/QUENDRAL/missing/"),
              std::vector<std::string>{""});
    EXPECT_EQ(readFile(kLogPath), server.url("/a.png") + "\ntotalBytes == 0\n");
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(ImageFetch, LogShowsNoPasswordInAnyFormLibcurlSends) {
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    server.route("/a.png", answer(200, "x"));
    struct Case {
        std::string address;
        std::string shown;
    };
    const Case cases[] = {
        {"http://user:secret@" + host + "/a.png", "http://user:***@" + host + "/a.png"},
        {"http:/user:secret@" + host + "/a.png", "http://user:***@" + host + "/a.png"},
        {"http:///user:secret@" + host + "/a.png", "http://user:***@" + host + "/a.png"},
        {"HTTP://user:secret@" + host + "/a.png", "http://user:***@" + host + "/a.png"},
        {"http://us%3Aer:secret@" + host + "/a.png", "http://us%3Aer:***@" + host + "/a.png"},
        {"https:/user:secret@" + host + "/a.png", "https://user:***@" + host + "/a.png"},
        {"http://user@" + host + "/a.png", "http://user@" + host + "/a.png"},
        // Addresses the HTTP layer does not read are not fetched; what stands before the last
        // '@' of their authority is hidden all the same.
        {"http://user:sec@ret4@" + host + "/a.png", "http://***@" + host + "/a.png"},
        {"http://user:secret@@" + host + "/a.png?b@c", "http://***@" + host + "/a.png?b@c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        resetLog();
        fetch(src(c.address));
        const auto lines = logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.shown);
        EXPECT_EQ(readFile(kLogPath).find("secret"), std::string::npos);
        EXPECT_EQ(readFile(kLogPath).find("sec@ret"), std::string::npos);
    }
    // The credentials still go out with the request.
    int withCredentials = 0;
    for (const auto& request : server.requests()) {
        for (const auto& [field, value] : request.headers)
            withCredentials += field == "Authorization" && value == "Basic dXNlcjpzZWNyZXQ=";
    }
    EXPECT_EQ(withCredentials, 4);
}

TEST_F(ImageFetch, AnAddressIsOneLineOfTheLog) {
    fetch(src("http://127.0.0.1/a\r\nforged line\r\n.png") + src("http://127.0.0.1/\x1b[2J.png"));
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "http://127.0.0.1/a\\x0d\\x0aforged line\\x0d\\x0a.png",
                              "totalBytes == 0",
                              "http://127.0.0.1/\\x1b[2J.png",
                              "totalBytes == 0",
                          }));
}

} // namespace

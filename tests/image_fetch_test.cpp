// Recognising, naming and fetching one image into the unit's image folder.
#include <string>

#include <gtest/gtest.h>

#include "diag/log.h"
#include "platform/clock.h"
#include "test_server.h"
#include "transfer/image_fetch.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

UtcTime fixedTime{};
UtcTime fixedClock() {
    return fixedTime;
}

const std::string kFolder = "/volumes/QUENDRAL/Images/geocaches/";

TEST(ImageType, FromWhatFollowsTheLastDot) {
    struct Case {
        std::string text; // the reference, then what follows it in the GPX text
        int32_t length;
        const char* type;
    };
    const Case cases[] = {
        {"a/b.gif", 7, nullptr},
        {"a/bc.gif", 8, "gif"},
        {"http://h/a.JPEG", 15, "jpg"},
        {"http://h/a.jpg", 14, "jpg"},
        {"http://h/a.Png", 14, "png"},
        {"http://h/a.bmp", 14, "bmp"},
        {"http://h/a.jpe", 14, nullptr},
        {"http://h/a.tiff", 15, nullptr},
        {"http://h/a.png?size=2", 21, "png"},
        {"http://h/a.gifts", 16, "gif"},
        {"http://example.com/image", 24, nullptr},
        {"http://pic.png/image", 20, "png"},
        {"pngimage", 8, "png"},
        {".pngimage", 9, "png"},
        {"http://h/a.jp\"g", 13, nullptr}, // the text after the reference is read
        {"http://h/a.jpg'/>", 13, "jpg"},  // when the comparison needs it
        {"http://h/a.jp", 13, nullptr},    // and stops at its end
    };
    for (const Case& c : cases)
        EXPECT_STREQ(getFileExt(c.text.c_str(), c.length), c.type) << c.text;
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
    };
    for (const Case& c : cases) {
        fixedTime = c.time;
        fileNo = c.counterBefore;
        char name[kImageNameSize];
        generateFileNameFromCurrentTime(name, sizeof name, c.ext);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(fileNo, c.counterBefore + 1);
    }
    setTestClock(nullptr);
}

TEST(AddressMasking, PasswordIsHiddenInTheLog) {
    struct Case {
        const char* address;
        const char* shown;
    };
    const Case cases[] = {
        {"http://user:secret@host/a.png", "http://user:***@host/a.png"},
        {"https://user:p@ss:w@host:8443/a.png?x=a:b@c", "https://user:***@host:8443/a.png?x=a:b@c"},
        {"http://user@host/a.png", "http://user@host/a.png"},
        {"http://host/a.png?u=x:y@z", "http://host/a.png?u=x:y@z"},
        {"no address", "no address"},
    };
    for (const Case& c : cases) {
        char shown[256];
        maskAddressPassword(c.address, shown, sizeof shown);
        EXPECT_STREQ(shown, c.shown);
    }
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
    }
    void TearDown() override { setTestClock(nullptr); }

    bool fetch(const std::string& address, std::string& name) {
        char room[2048] = {};
        const bool fetched = downloadImage(address.c_str(), static_cast<int32_t>(address.size()),
                                           room, sizeof room, kFolder.c_str());
        name = room;
        return fetched;
    }
    TestServer server;
};

TEST_F(ImageFetch, CountersAdvanceAcrossAFailedFetch) {
    server.route("/1.png", answer(200, "one"));
    server.route("/3.gif", answer(200, "three"));
    std::string names[3];
    EXPECT_TRUE(fetch(server.url("/1.png"), names[0]));
    EXPECT_FALSE(fetch(server.url("/2.jpeg"), names[1]));
    EXPECT_TRUE(fetch(server.url("/3.gif"), names[2]));
    EXPECT_EQ(names[0], "201135_789121.png");
    EXPECT_EQ(names[1], "201135_789122.jpg");
    EXPECT_EQ(names[2], "201135_789123.gif");
    EXPECT_EQ(readFile(kFolder + names[0]), "one");
    EXPECT_EQ(readFile(kFolder + names[2]), "three");
    EXPECT_EQ(readFile(kLogPath), server.url("/1.png") + "\ntotalBytes > 0\n" +
                                      server.url("/2.jpeg") +
                                      "\n\n\nError: type=2, code=404\n\n\ntotalBytes == 0\n" +
                                      server.url("/3.gif") + "\ntotalBytes > 0\n");
}

TEST_F(ImageFetch, RefusedReferencesHaveNoEffect) {
    const std::string head = server.url("/");
    const std::string at2047 = head + std::string(2047 - head.size() - 4, 'a') + ".png";
    const std::string at2048 = head + std::string(2048 - head.size() - 4, 'a') + ".png";
    ASSERT_EQ(at2047.size(), 2047u);
    server.route(at2047.substr(head.size() - 1), answer(200, "long"));
    std::string name;
    for (const std::string& refused :
         {std::string(""), std::string("a/b.gif"), server.url("/a.tiff"), at2048}) {
        EXPECT_FALSE(fetch(refused, name)) << refused;
        EXPECT_EQ(name, "");
    }
    EXPECT_EQ(fileNo, 0);
    EXPECT_EQ(readFile(kLogPath), "");
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_TRUE(fetch(at2047, name));
    EXPECT_EQ(readFile(kFolder + name), "long");
}

TEST_F(ImageFetch, TakenNameGivesWayToTheNextCounter) {
    writeFile(kFolder + "201135_789121.png", "an image of an earlier session");
    server.route("/a.png", answer(200, "new"));
    std::string name;
    EXPECT_TRUE(fetch(server.url("/a.png"), name));
    EXPECT_EQ(name, "201135_789122.png");
    EXPECT_EQ(readFile(kFolder + "201135_789121.png"), "an image of an earlier session");
    EXPECT_EQ(readFile(kFolder + name), "new");
}

TEST_F(ImageFetch, MissingFolderSendsNoRequest) {
    server.route("/a.png", answer(200, "new"));
    char room[2048];
    const std::string address = server.url("/a.png");
    EXPECT_FALSE(downloadImage(address.c_str(), static_cast<int32_t>(address.size()), room,
                               sizeof room, "/volumes/QUENDRAL/missing/"));
    EXPECT_EQ(readFile(kLogPath), address + "\ntotalBytes == 0\n");
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(ImageFetch, PasswordIsSentButNotLogged) {
    server.route("/a.png", answer(200, "x"));
    const std::string address =
        "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/a.png";
    std::string name;
    EXPECT_TRUE(fetch(address, name));
    EXPECT_EQ(readFile(kLogPath).find("secret"), std::string::npos);
    EXPECT_NE(readFile(kLogPath).find("user:***@127.0.0.1"), std::string::npos);
    bool sentCredentials = false;
    const auto requests = server.requests();
    for (const auto& [field, value] : requests.at(0).headers)
        sentCredentials |= field == "Authorization" && value == "Basic dXNlcjpzZWNyZXQ=";
    EXPECT_TRUE(sentCredentials);
}

} // namespace

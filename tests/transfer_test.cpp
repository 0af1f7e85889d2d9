// DownloadGeocache through the built module, as a browser calls it, on each kind of unit.
// Each suite runs in a sandbox laid out for it.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "test_server.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

const std::string kGeocaches = "/volumes/QUENDRAL/Geocaches/";
// Matched against the whole path, with 6 to 8 digits before the underscore and 3 to 9 after:
// geocache20261112_1020304.gpx fits with 8 and 7.
const std::regex kGpxName("/volumes/QUENDRAL/Geocaches/geocache\\d{6,8}_\\d{3,9}\\.gpx");

// Loads the module through a host and sends its calls to one scriptable object. A failed load is
// reported with ADD_FAILURE, since the fatal ASSERT macros cannot be used in a constructor.
class Plugin {
  public:
    Plugin() {
        nphost::HostOptions options;
        options.privateCopy = true;
        std::string error;
        host_ = nphost::Host::load(NPQ_PLUGIN_PATH, options, error);
        if (!host_)
            ADD_FAILURE() << error;
        else
            object_ = host_->scriptableObject(host_->newInstance());
    }
    // The page's view of one DownloadGeocache call: its Int32 answer.
    int32_t download(const std::vector<NPVariant>& args) {
        NPVariant result = nphost::voidVariant();
        EXPECT_TRUE(host_->invoke(object_, "DownloadGeocache", args, &result));
        EXPECT_EQ(result.type, NPVariantType_Int32);
        return result.value.intValue;
    }
    int32_t download(const std::string& gpx) { return download({nphost::stringVariant(gpx)}); }
    int32_t version() {
        NPVariant result = nphost::voidVariant();
        EXPECT_TRUE(host_->invoke(object_, "GetVersion", {}, &result));
        return result.value.intValue;
    }
    // Copies the text, so a status already taken stays as it was when a later call changes it.
    std::string status() const { return static_cast<const char*>(host_->symbol("DEBUG_STATUS")); }

  private:
    std::unique_ptr<nphost::Host> host_;
    NPObject* object_ = nullptr;
};

// Lists plain files of whatever name, so an unfinished file under another suffix would count too;
// a folder that was never made gives an empty list.
std::vector<std::string> gpxFiles() {
    return filesBelow(kGeocaches);
}

// Each test starts from a unit that holds nothing but its identification file.
class CompassUnit : public testing::Test {
  protected:
    // Images goes as well as Geocaches, because the tests count files in both; remove_all takes a
    // missing folder as no error.
    void SetUp() override {
        std::filesystem::remove_all(kGeocaches);
        std::filesystem::remove_all("/volumes/QUENDRAL/Images");
    }
};

TEST_F(CompassUnit, RefusedCallsAnswerOne) {
    Plugin plugin;
    const std::string gpx = "<gpx/>";
    const std::pair<const char*, std::vector<NPVariant>> cases[] = {
        {"no argument", {}},
        {"two strings", {nphost::stringVariant(gpx), nphost::stringVariant(gpx)}},
        {"a number", {nphost::int32Variant(3)}}};
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(plugin.download(args), 1);
        EXPECT_EQ(plugin.status(), "Arguments error!");
    }
    // An empty string is no argument error: it gets a status of its own, which alone tells the two
    // refusals apart, since both answer 1.
    EXPECT_EQ(plugin.download(""), 1);
    EXPECT_EQ(plugin.status(), "No text passed!");
    EXPECT_EQ(gpxFiles(), std::vector<std::string>{});
}

TEST_F(CompassUnit, GeocacheWithImagesLandsOnTheUnit) {
    TestServer server;
    server.route("/a.png", answer(200, "png"));
    // The redirect has an HTML body and points at /a.gif, which is given no route; the single
    // stored image below shows that the body is not kept as a picture.
    server.route("/moved.gif", [] {
        Response moved = answer(302, "<a href='/a.gif'>moved</a>");
        moved.headers = {{"Location", "/a.gif"}};
        return moved;
    }());
    // The three addresses stand in escaped double quotes, in apostrophes and without quotes. Only
    // the first yields a picture, so only it is rewritten, to the bare file name; the other two
    // must stay in the text as sent.
    const std::string gpx = "<gpx>&lt;img src=&quot;" + server.url("/a.png") +
                            "&quot;&gt; &lt;img src='" + server.url("/moved.gif") +
                            "'&gt; &lt;img src=" + server.url("/gone.jpg") + " /&gt;</gpx>";
    Plugin plugin;
    EXPECT_EQ(plugin.download(gpx), 0);
    const auto files = gpxFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], kGpxName)) << files[0];
    EXPECT_EQ(plugin.status(), files[0]);

    const auto images = filesBelow("/volumes/QUENDRAL/Images/geocaches");
    ASSERT_EQ(images.size(), 1u) << "images that could not be fetched leave no file";
    const std::string stored = images[0].substr(images[0].rfind('/') + 1);
    EXPECT_EQ(readFile(images[0]), "png");
    EXPECT_EQ(readFile(files[0]), "<gpx>&lt;img src=&quot;" + stored + "&quot;&gt; &lt;img src='" +
                                      server.url("/moved.gif") + "'&gt; &lt;img src=" +
                                      server.url("/gone.jpg") + " /&gt;</gpx>");
    EXPECT_FALSE(fileExists("/volumes/QUENDRAL/media"));
}

TEST_F(CompassUnit, SecondTransferKeepsTheFirst) {
    Plugin plugin;
    EXPECT_EQ(plugin.download("<gpx>one</gpx>"), 0);
    EXPECT_EQ(plugin.download("<gpx>two</gpx>"), 0);
    const auto files = gpxFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(readFile(files[0]), readFile(files[1]));
}

bool libcurlIsLoaded() {
    // The maps file lists what is mapped into this process, where the module is loaded too, so a
    // library it brings in shows up here.
    return readFile("/proc/self/maps").find("libcurl") != std::string::npos;
}

// Run in a process of its own: libcurl and what it needs are loaded only for an image.
TEST(FreshProcess, LibcurlIsLoadedOnlyWhenAnImageIsFetched) {
    ASSERT_FALSE(libcurlIsLoaded());
    Plugin plugin;
    EXPECT_EQ(plugin.version(), 258);
    // Must come before the image transfer: with libcurl already mapped, the check after it could
    // not tell whether this text had caused the loading.
    EXPECT_EQ(plugin.download("<gpx><desc>no images, only &amp;lt;b&amp;gt;</desc></gpx>"), 0);
    EXPECT_FALSE(libcurlIsLoaded());
    TestServer server;
    server.route("/a.png", answer(200, "png"));
    EXPECT_EQ(plugin.download("<img src='" + server.url("/a.png") + "'>"), 0);
    EXPECT_TRUE(libcurlIsLoaded());
}

TEST(TouchUnit, ImagesGoToTheTouchFolder) {
    TestServer server;
    server.route("/a.bmp", answer(200, "bmp"));
    Plugin plugin;
    EXPECT_EQ(plugin.download("<img src=\"" + server.url("/a.bmp") + "\">"), 0);
    const auto images = filesBelow("/volumes/QUENDRAL/media/images");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(readFile(images[0]), "bmp");
    EXPECT_FALSE(fileExists("/volumes/QUENDRAL/Images"));
    EXPECT_EQ(gpxFiles().size(), 1u);
}

TEST(NoUnit, DeviceNotAvailable) {
    Plugin plugin;
    EXPECT_EQ(plugin.download("<gpx/>"), 1);
    EXPECT_EQ(plugin.status(), "Device not available!");
    // The whole log is compared in order and letter for letter, so an added, dropped or reworded
    // log line fails this test.
    EXPECT_EQ(logLines(), (std::vector<std::string>{"pluginAllocate", "pluginHasMethod - true",
                                                    "pluginInvoke", "ID_DOWNLOAD_GEOCACHE_METHOD",
                                                    "downloadGeocache", "isDeviceAvailabe",
                                                    "No DAT file!", "Device not available!"}));
}

TEST(NoIdentification, DeviceNotAvailable) {
    Plugin plugin;
    EXPECT_EQ(plugin.download("<gpx/>"), 1);
    EXPECT_EQ(plugin.status(), "Device not available!");
    // Shows that the unit is checked before the Geocaches folder is made.
    EXPECT_FALSE(fileExists(kGeocaches));
}

TEST(GeocachesIsAFile, FolderCannotBeMade) {
    Plugin plugin;
    EXPECT_EQ(plugin.download("<gpx/>"), 1);
    EXPECT_EQ(plugin.status(), "mkdir failed for: /volumes/QUENDRAL/Geocaches/");
    EXPECT_FALSE(fileExists("/volumes/QUENDRAL/Images"));
    EXPECT_EQ(logLines().back(), "mkdir failed for: /volumes/QUENDRAL/Geocaches/");
}

TEST(ReadOnlyUnit, FileCannotBeCreated) {
    Plugin plugin;
    EXPECT_EQ(plugin.download("<gpx/>"), 1);
    const std::string prefix = "writeGPXFile - Error creating file: ";
    const std::string status = plugin.status();
    // A search from position 0 backwards can match only at the start. It has to be an ASSERT,
    // because substr below throws when the status is shorter than the prefix.
    ASSERT_EQ(status.rfind(prefix, 0), 0u) << status;
    EXPECT_TRUE(std::regex_match(status.substr(prefix.size()), kGpxName)) << status;
    const auto log = logLines();
    // With fewer than three lines, size() - 3 would wrap around. The third line from the end shows
    // that the folders were made, so what failed is the file itself.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "Folders created");
    EXPECT_EQ(log.back(), status);
}

TEST(FullUnit, FileThatCannotBeWrittenAnswersOne) {
    Plugin plugin;
    // The text is 200,011 bytes with its two tags. The status expected below says writing, not
    // creating: the file could be opened and the failure came with its content, after which it
    // must be gone again.
    EXPECT_EQ(plugin.download("<gpx>" + std::string(200'000, 'x') + "</gpx>"), 1);
    EXPECT_EQ(plugin.status().rfind("writeGPXFile - Error writing file: " + kGeocaches, 0), 0u)
        << plugin.status();
    EXPECT_EQ(gpxFiles(), std::vector<std::string>{}) << "no cut-off geocache is left behind";
}

} // namespace

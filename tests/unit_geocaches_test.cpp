// The unit's geocaches: what a listing reads of each GPX file, and which files and pictures a
// removal takes and which it must leave.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_detection.h"
#include "device/partial_files.h"
#include "platform/files.h"
#include "transfer/download_geocache.h"
#include "unit/unit_geocaches.h"
#include "unit_files.h"

using namespace testing_support;

// Removals of the paths in failingRemovals fail, as on a unit that refuses them; every
// other unlink is the system's. The test program's own definition is the one the core
// calls.
static std::set<std::string> failingRemovals;
extern "C" int unlink(const char* path) noexcept {
    using Unlink = int (*)(const char*);
    static const auto real = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "unlink"));
    if (failingRemovals.count(path)) {
        errno = EIO;
        return -1;
    }
    return real(path);
}

namespace {

const std::string kRoot = "/volumes/QUENDRAL/";
const std::string kGpx = kRoot + "Geocaches/";
const std::string kImages = kRoot + "Images/geocaches/";

// Names of the form the transfers make.
const std::string kOursA = "geocache20261112_1020304.gpx";
const std::string kOursB = "geocache20261115_93011512.gpx";
const std::string kOursC = "geocache202612_0000.gpx";

// A geocache's waypoint as an export writes it, with its pictures as relinked values.
std::string waypoint(const std::string& code, const std::string& name,
                     const std::vector<std::string>& pictures = {}) {
    std::string wpt = "<wpt lat=\"1\" lon=\"2\">\r\n<name>" + code + "</name>\r\n<desc>" + name +
                      " by someone</desc>\r\n<groundspeak:cache id=\"1\">\r\n<groundspeak:name>" +
                      name + "</groundspeak:name>\r\n<groundspeak:long_description html=\"True\">";
    for (const std::string& picture : pictures)
        wpt += "&lt;img src=&quot;" + picture + "&quot; /&gt;";
    return wpt + "</groundspeak:long_description>\r\n</groundspeak:cache>\r\n</wpt>\r\n";
}

std::string gpx(const std::string& waypoints) {
    return "<?xml version=\"1.0\"?>\r\n<gpx version=\"1.0\">\r\n<name>Query</name>\r\n" +
           waypoints + "</gpx>\r\n";
}

void setModified(const std::string& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

UnitFolders folders(bool touch = false) {
    Unit unit{};
    unit.root = UnitPath(kRoot);
    unit.touch = touch;
    UnitFolders made{};
    EXPECT_TRUE(unitFolders(unit, made));
    return made;
}

const GpxOnUnit* entry(const UnitGeocaches& found, const std::string& name) {
    for (const GpxOnUnit& file : found.files) {
        if (name == file.name)
            return &file;
    }
    return nullptr;
}

std::vector<std::string> codesOf(const UnitGeocaches& found, const GpxOnUnit& file) {
    std::vector<std::string> codes;
    for (std::size_t i = 0; i < file.codeCount; ++i)
        codes.push_back(found.codes[file.codesAt + i].text);
    return codes;
}

std::vector<std::string> picturesOf(const UnitGeocaches& found, const GpxOnUnit& file) {
    std::vector<std::string> pictures;
    for (std::size_t i = 0; i < file.pictureCount; ++i)
        pictures.push_back(found.pictures[file.picturesAt + i].text);
    return pictures;
}

TEST(UnitGeocaches, NameFormOfOurFiles) {
    const struct {
        const char* name;
        bool ours;
    } rows[] = {
        {"geocache20261112_1020304.gpx", true},
        {"geocache202611_0.gpx", true},
        {"geocache20261112_1020304.gpx.quendral-part", false},
        {"geocache20261112_1020304.GPX", false},
        {"geocache_1020304.gpx", false},
        {"geocache20261112_.gpx", false},
        {"geocache20261112-1020304.gpx", false},
        {"Geocache20261112_1020304.gpx", false},
        {"geocache20261112_1020304 (1).gpx", false},
        {"MyFinds.gpx", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isOurGpxName(row.name), row.ours);
    }
}

// Each layout keeps its pictures in its own folder; what a file references is what it names
// of that folder's files, the way the relinking writes them.
TEST(UnitGeocaches, ListsEveryGpxFileWithItsGeocachesAndPictures) {
    const struct {
        const char* kind;
        const char* id;
        bool touch;
        const char* images;
    } layouts[] = {{"button unit", "Unit ID=147\n", false, "Images/geocaches/"},
                   {"touch unit", "Unit ID=148\n", true, "media/images/"}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.kind);
        makeUnit(layout.id);
        const std::string images = kRoot + layout.images;
        writeFile(images + "20261112_102030411.jpg", std::string(1000, 'j'));
        writeFile(images + "20261112_102030422.png", std::string(300, 'p'));
        writeFile(images + "unrelated.jpg", std::string(5000, 'u'));
        const std::string ours =
            gpx(waypoint("GC1ABCD", "Fish &amp; Chips", {"20261112_102030411.jpg"}) +
                // An extra waypoint (a car park) is no geocache.
                "<wpt lat=\"1\" lon=\"2\"><name>PK1ABCD</name><desc>Parking</desc></wpt>\r\n" +
                waypoint("GC2EFGH", "Under the bridge",
                         {"20261112_102030422.png", "20261112_102030411.jpg",
                          // Gone from the unit, and a web address of the same form.
                          "20261112_102030499.gif", "http://img.example/20261112_1.jpg"}) +
                "<img src=\"20261112_102030422.png\">");
        writeFile(kGpx + kOursA, ours);
        setModified(kGpx + kOursA, 1'700'000'000);
        const std::string foreign =
            readFile(NPQ_TESTDATA_DIR "/gpx/29-caches-images-in-quot-entities-and-cdata.gpx");
        writeFile(kGpx + "Pocket Query.gpx", foreign);
        setModified(kGpx + "Pocket Query.gpx", 1'700'000'100);
        // Neither a file on its way nor what is no plain file is a GPX file of the unit.
        writeFile(kGpx + "geocache20261112_1.gpx" + kPartialSuffix, gpx(waypoint("GC9", "x")));
        writeFile(kRoot + "elsewhere.gpx", gpx(waypoint("GC8", "y")));
        std::filesystem::create_symlink(kRoot + "elsewhere.gpx", kGpx + "link.gpx");
        std::filesystem::create_directory(kGpx + "folder.gpx");
        writeFile(kGpx + "notes.txt", "not a GPX file");

        UnitGeocaches found;
        ASSERT_TRUE(readUnitGeocaches(folders(layout.touch), found));
        EXPECT_TRUE(found.complete);
        ASSERT_EQ(found.files.size(), 2u);
        EXPECT_EQ(std::string(found.files[0].name), "Pocket Query.gpx") << "the newest first";

        const GpxOnUnit& a = *entry(found, kOursA);
        EXPECT_TRUE(a.ours);
        EXPECT_TRUE(a.whole);
        EXPECT_EQ(a.modified, 1'700'000'000);
        EXPECT_EQ(a.bytes, ours.size());
        EXPECT_EQ(a.caches, 2u);
        ASSERT_EQ(a.labelCount, 2u);
        EXPECT_STREQ(a.labels[0].code, "GC1ABCD");
        EXPECT_STREQ(a.labels[0].name, "Fish & Chips");
        EXPECT_STREQ(a.labels[1].code, "GC2EFGH");
        EXPECT_EQ(codesOf(found, a), (std::vector<std::string>{"GC1ABCD", "GC2EFGH"}));
        EXPECT_EQ(picturesOf(found, a),
                  (std::vector<std::string>{"20261112_102030411.jpg", "20261112_102030422.png"}));
        EXPECT_EQ(a.pictureBytes, 1300u);

        const GpxOnUnit& pq = *entry(found, "Pocket Query.gpx");
        EXPECT_FALSE(pq.ours);
        EXPECT_TRUE(pq.whole);
        EXPECT_EQ(pq.caches, 29u);
        ASSERT_EQ(pq.labelCount, kFirstCaches);
        EXPECT_STREQ(pq.labels[0].code, "TP7044");
        EXPECT_STREQ(pq.labels[0].name, "Observatory East");
        EXPECT_EQ(pq.codeCount, 29u);
        EXPECT_EQ(pq.pictureCount, 0u) << "its pictures are web addresses";
    }
}

// A file is read in blocks: a waypoint's code or a picture's name that lies across the end
// of a block is read whole all the same.
TEST(UnitGeocaches, WhatLiesAcrossTheEndOfABlockIsReadWhole) {
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    const std::string picture = "20261112_102030411.jpg";
    for (std::size_t before : {0, 1, 5, 11, 21, 30, 200, 1000, 1030}) {
        SCOPED_TRACE(before);
        makeUnit("Unit ID=147\n");
        writeFile(kImages + picture, "jpg");
        const std::string tail = "<wpt><name>GC77</name><desc>Across</desc><groundspeak:cache><x>" +
                                 std::string(2000, 't') + " &quot;" + picture +
                                 "&quot;</x></groundspeak:cache></wpt></gpx>";
        // The code, then the picture's name, at the end of the first block.
        const std::size_t mark = tail.find(before < 500 ? picture : "GC77");
        const std::string head = "<gpx>" + std::string(kBlock - 5 - mark - before, ' ');
        writeFile(kGpx + kOursA, head + tail);
        UnitGeocaches found;
        ASSERT_TRUE(readUnitGeocaches(folders(), found));
        ASSERT_EQ(found.files.size(), 1u);
        const GpxOnUnit& file = found.files[0];
        EXPECT_EQ(file.caches, 1u);
        EXPECT_EQ(codesOf(found, file), (std::vector<std::string>{"GC77"}));
        EXPECT_EQ(picturesOf(found, file), (std::vector<std::string>{picture}));
    }
}

// The unit is reached through no link below its root: a linked Geocaches folder is not
// read, and pictures behind a linked image folder are neither counted nor ever removed.
TEST(UnitGeocaches, NoLinkBelowTheRootIsFollowed) {
    makeUnit("Unit ID=147\n");
    writeFile("/volumes/elsewhere/Geocaches/" + kOursA, gpx(waypoint("GC1", "x")));
    std::filesystem::create_directory_symlink("/volumes/elsewhere/Geocaches", kRoot + "Geocaches");
    UnitGeocaches found;
    EXPECT_FALSE(readUnitGeocaches(folders(), found));

    makeUnit("Unit ID=147\n");
    writeFile("/volumes/elsewhere/pictures/20261112_1.jpg", "someone's picture");
    std::filesystem::create_directories(kRoot + "Images");
    std::filesystem::create_directory_symlink("/volumes/elsewhere/pictures",
                                              kImages.substr(0, kImages.size() - 1));
    writeFile(kGpx + kOursA, gpx(waypoint("GC1", "x", {"20261112_1.jpg"})));
    ASSERT_TRUE(readUnitGeocaches(folders(), found));
    ASSERT_EQ(found.files.size(), 1u);
    EXPECT_EQ(found.files[0].pictureCount, 0u);
    EXPECT_FALSE(found.complete);
    const char* names[] = {kOursA.c_str()};
    const Removal removal = removeGpxFiles(folders(), names, 1);
    EXPECT_EQ(removal.gpxFiles, 1u);
    EXPECT_TRUE(fileExists("/volumes/elsewhere/pictures/20261112_1.jpg"));
    std::filesystem::remove_all("/volumes/elsewhere");
}

// A unit with these files, each with its pictures: A's own, one A and B share, B's own, and
// one the foreign file shares with A.
void layOutUnit() {
    makeUnit("Unit ID=147\n");
    for (const char* picture : {"1_1.jpg", "1_2.jpg", "1_3.jpg", "1_4.jpg", "1_5.jpg"})
        writeFile(kImages + picture, picture);
    writeFile(kGpx + kOursA, gpx(waypoint("GC1", "One", {"1_1.jpg", "1_2.jpg", "1_4.jpg"})));
    writeFile(kGpx + kOursB, gpx(waypoint("GC2", "Two", {"1_2.jpg", "1_3.jpg"})));
    writeFile(kGpx + "MyFinds.gpx", gpx(waypoint("GC1", "One", {"1_4.jpg", "1_5.jpg"})));
}

std::vector<std::string> left() {
    std::vector<std::string> names;
    for (const std::string& path : filesBelow(kRoot))
        if (path.find("/SYS/") == std::string::npos)
            names.push_back(path.substr(kRoot.size()));
    return names;
}

TEST(UnitRemoval, OursGoWithThePicturesNothingElseReferences) {
    const struct {
        const char* name;
        std::vector<std::string> asked;
        std::size_t gpxFiles, pictures, refused;
        std::vector<std::string> left;
    } rows[] = {
        {"one of ours: a shared picture stays",
         {kOursA},
         1,
         1,
         0,
         {"Geocaches/MyFinds.gpx", "Geocaches/" + kOursB, "Images/geocaches/1_2.jpg",
          "Images/geocaches/1_3.jpg", "Images/geocaches/1_4.jpg", "Images/geocaches/1_5.jpg"}},
        {"both of ours: what they shared goes with them",
         {kOursA, kOursB},
         2,
         3,
         0,
         {"Geocaches/MyFinds.gpx", "Images/geocaches/1_4.jpg", "Images/geocaches/1_5.jpg"}},
        {"a foreign file, one that is not there, a path: refused",
         {"MyFinds.gpx", "geocache1_1.gpx", "../Geocaches/" + kOursA, kOursA + kPartialSuffix},
         0,
         0,
         4,
         {"Geocaches/MyFinds.gpx", "Geocaches/" + kOursA, "Geocaches/" + kOursB,
          "Images/geocaches/1_1.jpg", "Images/geocaches/1_2.jpg", "Images/geocaches/1_3.jpg",
          "Images/geocaches/1_4.jpg", "Images/geocaches/1_5.jpg"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        layOutUnit();
        std::vector<const char*> names;
        for (const std::string& name : row.asked)
            names.push_back(name.c_str());
        const Removal removal = removeGpxFiles(folders(), names.data(), names.size());
        EXPECT_EQ(removal.end, Removal::End::Done);
        EXPECT_EQ(removal.gpxFiles, row.gpxFiles);
        EXPECT_EQ(removal.pictures, row.pictures);
        EXPECT_EQ(removal.refused, row.refused);
        EXPECT_EQ(removal.failed, 0u);
        std::vector<std::string> expected = row.left;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left(), expected);
    }
    // Each removal is logged.
    layOutUnit();
    std::remove(kLogPath.c_str());
    const char* names[] = {kOursA.c_str()};
    removeGpxFiles(folders(), names, 1);
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "removeFromUnit - Removed: " + kGpx + kOursA,
                              "removeFromUnit - Removed: " + kImages + "1_1.jpg",
                          }));
}

// A removal that fails part way leaves every GPX file still on the unit with its pictures.
TEST(UnitRemoval, AFailurePartWayLeavesTheRemainingFilesWhole) {
    layOutUnit();
    failingRemovals = {kGpx + kOursA};
    const char* both[] = {kOursA.c_str(), kOursB.c_str()};
    Removal removal = removeGpxFiles(folders(), both, 2);
    EXPECT_EQ(removal.gpxFiles, 1u);
    EXPECT_EQ(removal.failed, 1u);
    // A stays, and so do its pictures, the one it shared with B too; B's own goes.
    EXPECT_EQ(left(),
              (std::vector<std::string>{"Geocaches/MyFinds.gpx", "Geocaches/" + kOursA,
                                        "Images/geocaches/1_1.jpg", "Images/geocaches/1_2.jpg",
                                        "Images/geocaches/1_4.jpg", "Images/geocaches/1_5.jpg"}));

    layOutUnit();
    failingRemovals = {kImages + "1_1.jpg"};
    const char* a[] = {kOursA.c_str()};
    removal = removeGpxFiles(folders(), a, 1);
    failingRemovals.clear();
    EXPECT_EQ(removal.gpxFiles, 1u);
    EXPECT_EQ(removal.failed, 1u);
    EXPECT_TRUE(fileExists(kImages + "1_1.jpg"));
    EXPECT_FALSE(fileExists(kGpx + kOursA));
}

// What is not known whole keeps every picture: one file too many to read means a removal
// cannot tell which pictures nothing else references.
TEST(UnitRemoval, PicturesStayWhenNotEveryFileWasRead) {
    layOutUnit();
    for (std::size_t i = 0; i < kMostGpxFiles; ++i)
        writeFile(kGpx + "other" + std::to_string(i) + ".gpx", "<gpx/>");
    const char* a[] = {kOursA.c_str()};
    const Removal removal = removeGpxFiles(folders(), a, 1);
    // Which files a reading lists of too many is the folder's order: A may be left out.
    EXPECT_EQ(removal.pictures, 0u);
    EXPECT_TRUE(fileExists(kImages + "1_1.jpg"));
}

TEST(UnitRemoval, OlderThanACutoffOnlyOurs) {
    layOutUnit();
    const std::time_t now = 1'760'000'000;
    constexpr std::time_t kDay = 86400;
    setModified(kGpx + kOursA, now - 10 * kDay);
    setModified(kGpx + kOursB, now - 3 * kDay);
    setModified(kGpx + "MyFinds.gpx", now - 100 * kDay);
    const Removal removal = removeGpxFilesBefore(folders(), now - 5 * kDay);
    EXPECT_EQ(removal.gpxFiles, 1u);
    EXPECT_EQ(left(),
              (std::vector<std::string>{"Geocaches/MyFinds.gpx", "Geocaches/" + kOursB,
                                        "Images/geocaches/1_2.jpg", "Images/geocaches/1_3.jpg",
                                        "Images/geocaches/1_4.jpg", "Images/geocaches/1_5.jpg"}));
}

// While a transfer holds the unit, its files (named images whose GPX file is not named yet)
// look like pictures nothing references: nothing is removed then.
TEST(UnitRemoval, NothingWhileATransferIsUnderWay) {
    layOutUnit();
    bool alone = false;
    UniqueFile transfer = holdFolder(kGpx.c_str(), &alone);
    ASSERT_TRUE(alone);
    ASSERT_TRUE(shareFolder(transfer.get()));
    const char* a[] = {kOursA.c_str()};
    EXPECT_EQ(removeGpxFiles(folders(), a, 1).end, Removal::End::Busy);
    EXPECT_TRUE(fileExists(kGpx + kOursA));
    transfer.reset();
    EXPECT_EQ(removeGpxFiles(folders(), a, 1).gpxFiles, 1u);
}

// A transfer whose text holds exactly the codes of an earlier file of ours replaces it once
// the new file is on the unit; any other earlier file stays.
TEST(ReplaceEarlier, OnlyAnOlderFileOfOursWithTheSameGeocaches) {
    const std::time_t now = std::time(nullptr);
    const struct {
        const char* name;
        std::string earlierName;
        std::string earlier;
        std::time_t earlierWritten;
        bool replace;
        bool replaced;
    } rows[] = {
        {"same set", kOursA, gpx(waypoint("GC2", "b", {"1_1.jpg"}) + waypoint("GC1", "a")),
         now - 60, true, true},
        {"the setting off", kOursA, gpx(waypoint("GC1", "a", {"1_1.jpg"}) + waypoint("GC2", "b")),
         now - 60, false, false},
        {"fewer geocaches", kOursA, gpx(waypoint("GC1", "a", {"1_1.jpg"})), now - 60, true, false},
        {"more geocaches", kOursA,
         gpx(waypoint("GC1", "a", {"1_1.jpg"}) + waypoint("GC2", "b") + waypoint("GC3", "c")),
         now - 60, true, false},
        {"not ours", "MyFinds.gpx", gpx(waypoint("GC1", "a", {"1_1.jpg"}) + waypoint("GC2", "b")),
         now - 60, true, false},
        {"newer than the new one", kOursA,
         gpx(waypoint("GC1", "a", {"1_1.jpg"}) + waypoint("GC2", "b")), now + 3600, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        makeUnit("Unit ID=147\n");
        writeFile(kImages + "1_1.jpg", "the earlier file's own picture");
        writeFile(kImages + "1_2.jpg", "a picture both reference");
        writeFile(kGpx + row.earlierName, row.earlier + "<img src=\"1_2.jpg\">");
        setModified(kGpx + row.earlierName, row.earlierWritten);
        const std::string text =
            gpx(waypoint("GC1", "a") + waypoint("GC2", "b")) + "<x>&quot;1_2.jpg&quot;</x>";
        WholeText whole(text.data(), text.size());
        TransferControl control;
        control.replaceEarlier = row.replace;
        EXPECT_EQ(transferGeocache(whole, control).answer, 0);
        EXPECT_EQ(fileExists(kGpx + row.earlierName), !row.replaced);
        EXPECT_EQ(fileExists(kImages + "1_1.jpg"), !row.replaced);
        EXPECT_TRUE(fileExists(kImages + "1_2.jpg"));
        EXPECT_EQ(filesBelow(kGpx).size(), row.replaced ? 1u : 2u);
    }
}

} // namespace

// The files layer on Windows, on a drive that wine-run lays out as R:\ (a full one for
// FullDrive): what the core relies on, each a behaviour that Windows' defaults break.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "device/device_detection.h"
#include "device/folder_creation.h"
#include "diag/log.h"
#include "platform/files.h"
#include "unit_files.h"

namespace {

using testing_support::fileExists;
using testing_support::readFile;

const std::string kDrive = "R:\\";

void addName(void* context, const char* name) {
    static_cast<std::set<std::string>*>(context)->insert(name);
}

std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    EXPECT_TRUE(forEachEntry(folder.c_str(), addName, &names));
    return names;
}

class Files : public testing::Test {
  protected:
    // A folder of the test's own on the drive, so that cases do not meet.
    void SetUp() override {
        folder_ = kDrive + testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(makeFolder(folder_.c_str()));
        folder_ += "\\";
    }
    std::string path(const std::string& name) const { return folder_ + name; }

    std::string folder_;
};

// Line ends and the DOS end-of-file byte are bytes like any other: a file in text mode would
// grow a CR before each LF and an image would be damaged.
TEST_F(Files, BytesAreWrittenAndReadAsTheyAre) {
    const std::string bytes("a\nb\r\n\x1a\x00z\n\xff", 10);
    const std::string at = path("image.png");
    UniqueFile file = createNewFile(at.c_str());
    ASSERT_TRUE(file);
    ASSERT_EQ(writeAll(file.get(), bytes.data(), bytes.size()), WriteResult::Done);
    const std::string_view pieces[] = {"\n", "x\r\n"};
    ASSERT_EQ(writeAll(file.get(), pieces, 2), WriteResult::Done);
    ASSERT_TRUE(file.close());
    EXPECT_EQ(readFile(at), bytes + "\nx\r\n");
}

TEST_F(Files, ANewFileNeverReplacesWhatIsThere) {
    const std::string at = path("geocache.gpx");
    {
        UniqueFile first = createNewFile(at.c_str());
        ASSERT_TRUE(first);
        ASSERT_EQ(writeAll(first.get(), "first", 5), WriteResult::Done);
    }
    struct Case {
        const char* name;
        std::string path;
        bool taken;
    };
    ASSERT_TRUE(makeFolder(path("folder").c_str()));
    const Case cases[] = {
        {"a file", at, true},
        {"a folder", path("folder"), true},
        {"a missing folder on the way", path("missing\\x.gpx"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool taken = !c.taken;
        EXPECT_FALSE(createNewFile(c.path.c_str(), &taken));
        EXPECT_EQ(taken, c.taken);
    }
    EXPECT_EQ(readFile(at), "first");
}

// Windows' stat gives every file the same number; the handle's volume serial and file index
// tell files apart.
TEST_F(Files, IdentityTellsFilesApart) {
    const std::string a = path("a.gpx");
    const std::string b = path("b.gpx");
    UniqueFile fileA = createNewFile(a.c_str());
    UniqueFile fileB = createNewFile(b.c_str());
    ASSERT_TRUE(fileA && fileB);
    FileIdentity idA;
    FileIdentity idB;
    ASSERT_TRUE(identityOf(fileA.get(), idA));
    ASSERT_TRUE(identityOf(fileB.get(), idB));
    EXPECT_NE(idA, idB);
    EXPECT_TRUE(isAt(a.c_str(), idA));
    EXPECT_FALSE(isAt(b.c_str(), idA));
    EXPECT_TRUE(stillAt(fileA.get(), a.c_str()));
    EXPECT_FALSE(stillAt(fileA.get(), b.c_str()));
}

// The failure paths remove a file that is still open; a file opened without sharing its
// deletion could not be removed until closed.
TEST_F(Files, AnOpenFileIsRemovedAndNoLongerAtItsPath) {
    const std::string at = path("half.png");
    UniqueFile file = createNewFile(at.c_str());
    ASSERT_TRUE(file);
    ASSERT_EQ(writeAll(file.get(), "half", 4), WriteResult::Done);
    EXPECT_TRUE(removeFile(at.c_str()));
    file.reset();
    EXPECT_FALSE(fileExists(at));
    EXPECT_FALSE(removeFile(at.c_str()));
}

TEST_F(Files, AnOpenFileIsRenamedButNeverOverAnother) {
    const std::string work = path("work.tmp");
    const std::string final = path("geocache.gpx");
    const std::string other = path("other.gpx");
    UniqueFile file = createNewFile(work.c_str());
    ASSERT_TRUE(file);
    ASSERT_EQ(writeAll(file.get(), "text", 4), WriteResult::Done);
    FileIdentity identity;
    ASSERT_TRUE(identityOf(file.get(), identity));
    {
        UniqueFile taken = createNewFile(other.c_str());
        ASSERT_EQ(writeAll(taken.get(), "other", 5), WriteResult::Done);
    }
    EXPECT_EQ(renameOpenFile(file.get(), work.c_str(), other.c_str()), RenameResult::NameTaken);
    EXPECT_EQ(readFile(other), "other");
    ASSERT_EQ(renameOpenFile(file.get(), work.c_str(), final.c_str()), RenameResult::Done);
    EXPECT_TRUE(isAt(final.c_str(), identity));
    EXPECT_TRUE(stillAt(file.get(), final.c_str()));
    EXPECT_FALSE(fileExists(work));
    file.reset();
    EXPECT_EQ(readFile(final), "text");
}

// A temporary file is removed only once its writer no longer holds it: a transfer under way
// in another process keeps its files.
TEST_F(Files, OnlyAnAbandonedWorkFileIsRemoved) {
    const std::string at = path("image.part");
    UniqueFile file = createNewFile(at.c_str());
    ASSERT_TRUE(file);
    ASSERT_TRUE(holdAsWork(file.get()));
    EXPECT_FALSE(removeIfAbandoned(at.c_str()));
    EXPECT_TRUE(fileExists(at));
    file.reset();
    EXPECT_TRUE(removeIfAbandoned(at.c_str()));
    EXPECT_FALSE(fileExists(at));
    EXPECT_FALSE(removeIfAbandoned(at.c_str()));
}

// Paths are UTF-8 on the way in and out; the system's code page would lose these names.
TEST_F(Files, NamesAreUtf8) {
    const std::string folder = path("Grüße ✓");
    ASSERT_TRUE(makeFolder(folder.c_str()));
    EXPECT_TRUE(isFolder(folder.c_str()));
    const std::string name = "caché 😀.gpx";
    UniqueFile file = createNewFile((folder + "\\" + name).c_str());
    ASSERT_TRUE(file);
    file.reset();
    EXPECT_EQ(entriesOf(folder), std::set<std::string>{name});
    EXPECT_EQ(entriesOf(folder_), std::set<std::string>{"Grüße ✓"});
    EXPECT_FALSE(makeFolder(folder.c_str()));
    EXPECT_FALSE(createNewFile("R:\\bad \xff name"));
}

TEST_F(Files, AFolderItselfIsNeitherAFileNorMissing) {
    ASSERT_TRUE(makeFolder(path("folder").c_str()));
    UniqueFile file = createNewFile(path("file.gpx").c_str());
    ASSERT_TRUE(file);
    file.reset();
    struct Case {
        std::string path;
        bool folder;
    };
    const Case cases[] = {
        {path("folder"), true}, {path("folder\\"), true},  {path("folder/"), true},
        {kDrive, true},         {path("file.gpx"), false}, {path("missing"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isFolderItself(c.path.c_str()), c.folder);
    }
}

TEST_F(Files, TheLogIsAPlainFileAppendedToOrEmptied) {
    const std::string log = path("log1.txt");
    for (const char* line : {"one\n", "two\n"}) {
        UniqueFile file = openLogFile(log.c_str(), LogOpening::Append);
        ASSERT_TRUE(file);
        ASSERT_EQ(writeAll(file.get(), line, std::strlen(line)), WriteResult::Done);
    }
    EXPECT_EQ(readFile(log), "one\ntwo\n");
    {
        UniqueFile file = openLogFile(log.c_str(), LogOpening::Empty);
        ASSERT_TRUE(file);
    }
    EXPECT_EQ(readFile(log), "");
    ASSERT_TRUE(makeFolder(path("folder.txt").c_str()));
    EXPECT_FALSE(openLogFile(path("folder.txt").c_str(), LogOpening::Append));
    EXPECT_FALSE(openLogFile(path("missing\\log1.txt").c_str(), LogOpening::Append));
    EXPECT_FALSE(fileExists(path("missing")));
}

TEST_F(Files, RoomIsKeptAndGivenBack) {
    const std::string at = path("geocache.gpx");
    UniqueFile file = createNewFile(at.c_str());
    ASSERT_TRUE(file);
    const Reservation kept = reserveRoom(file.get(), 1 << 20);
    EXPECT_TRUE(kept == Reservation::Made || kept == Reservation::Unsupported);
    EXPECT_EQ(readFile(at), "") << "reserving leaves the file as it was";
    ASSERT_EQ(writeAll(file.get(), "0123456789", 10), WriteResult::Done);
    EXPECT_TRUE(trimTo(file.get(), 4));
    EXPECT_TRUE(flushFile(file.get()));
    file.reset();
    EXPECT_EQ(readFile(at), "0123");
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    ASSERT_TRUE(roomOn(at.c_str(), freeBytes, totalBytes));
    EXPECT_GT(totalBytes, 0u);
    EXPECT_LE(freeBytes, totalBytes);
}

TEST_F(Files, FoldersAreFlushed) {
    UniqueFile file = createNewFile(path("a.gpx").c_str());
    ASSERT_TRUE(file);
    const std::string folder = folder_;
    const char* const folders[] = {folder.c_str(), kDrive.c_str()};
    EXPECT_TRUE(flushUnit(file.get(), folders, 2));
    const char* const missing[] = {"R:\\missing\\"};
    EXPECT_FALSE(flushUnit(file.get(), missing, 1));
}

// Run where R:\\linked is a link to a folder off the drive, which the system shows as a
// folder that is a reparse point (wine shows a symbolic link of the host so; it cannot make a
// junction or a link of its own). The link opens as a folder but is none of the drive's: no
// level of the unit is made through it.
TEST(LinkedFolder, IsNoFolderOfTheDrive) {
    for (const char* linked : {"R:\\linked", "R:\\linked\\", "R:\\linked/"}) {
        SCOPED_TRACE(linked);
        EXPECT_TRUE(isFolder(linked));
        EXPECT_FALSE(isFolderItself(linked));
    }
    EXPECT_FALSE(makeFolder("R:\\linked"));

    std::snprintf(devicePath, sizeof devicePath, "%s", kDrive.c_str());
    for (const char* level : {"R:\\linked/", "R:\\linked/inside/"}) {
        SCOPED_TRACE(level);
        EXPECT_FALSE(createDirectory(level));
        EXPECT_EQ(std::string(DEBUG_STATUS), std::string("mkdir failed for: ") + level);
    }
    EXPECT_EQ(entriesOf("R:\\linked"), std::set<std::string>{}) << "nothing made through it";
    EXPECT_TRUE(createDirectory("R:\\Geocaches/"));
    EXPECT_TRUE(isFolderItself("R:\\Geocaches"));
}

// The drive holds 64 KiB: a write beyond tells that the room ran out, and a reservation
// that cannot be had is never taken as made (wine keeps no room at all).
TEST(FullDrive, NoRoomIsToldApart) {
    UniqueFile file = createNewFile("R:\\big.png");
    ASSERT_TRUE(file);
    EXPECT_NE(reserveRoom(file.get(), uint64_t{1} << 30), Reservation::Made);
    const std::string block(1 << 20, 'x');
    EXPECT_EQ(writeAll(file.get(), block.data(), block.size()), WriteResult::NoRoom);
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    ASSERT_TRUE(roomOn("R:\\", freeBytes, totalBytes));
    EXPECT_LE(totalBytes, 65536u);
}

} // namespace

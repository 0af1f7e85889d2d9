// Files written under a partial name, and the clean-up of those a killed writer left.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/partial_files.h"
#include "transfer/unit_transfer.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

const std::string kFolder = "/volumes/QUENDRAL/Geocaches/";

TEST(PartialFiles, OnlyThePartialFilesNobodyWritesAreRemoved) {
    clearUnit();
    writeFile(kFolder + "old.gpx", "a geocache");
    writeFile(kFolder + "a.gpx" + kPartialSuffix, "left by a writer that was killed");
    writeFile(kFolder + "notes.part", "the user's own");
    UnitPath partialPath;
    bool taken = false;
    const UniqueFile written = createPartialFile((kFolder + "b.gpx").c_str(), partialPath, &taken);
    ASSERT_TRUE(written);
    EXPECT_EQ(std::string(partialPath.c_str()), kFolder + "b.gpx" + kPartialSuffix);
    removeAbandonedPartialFiles(kFolder.c_str());
    EXPECT_EQ(filesBelow(kFolder),
              (std::vector<std::string>{kFolder + "b.gpx" + kPartialSuffix, kFolder + "notes.part",
                                        kFolder + "old.gpx"}));
}

TEST(PartialFiles, ANameThatIsTakenIsNeverWrittenNorReplaced) {
    clearUnit();
    writeFile(kFolder + "taken.gpx", "earlier");
    writeFile(kFolder + "busy.gpx" + kPartialSuffix, "");
    UnitPath partialPath;
    for (const char* name : {"taken.gpx", "busy.gpx"}) {
        SCOPED_TRACE(name);
        bool taken = false;
        EXPECT_FALSE(createPartialFile((kFolder + name).c_str(), partialPath, &taken));
        EXPECT_TRUE(taken);
    }
    bool taken = false;
    UniqueFile file = createPartialFile((kFolder + "new.gpx").c_str(), partialPath, &taken);
    ASSERT_TRUE(file);
    writeFile(kFolder + "new.gpx", "came meanwhile");
    EXPECT_EQ(publishPartialFile(file.get(), partialPath.c_str(), (kFolder + "new.gpx").c_str()),
              RenameResult::NameTaken);
    EXPECT_EQ(readFile(kFolder + "new.gpx"), "came meanwhile");
}

// The clean-up at a transfer's start never meets another transfer's files: an image that
// waits, closed, under its partial name for the rest of its call stays while that call holds
// the unit. Once no transfer is under way, what a killed one left goes.
TEST(PartialFiles, ATransferUnderWayKeepsItsClosedFiles) {
    clearUnit();
    const std::string images = "/volumes/QUENDRAL/Images/geocaches/";
    const std::string waiting = images + "20111_1.png" + kPartialSuffix;
    std::filesystem::create_directories(kFolder);
    std::filesystem::create_directories(images);
    ImageRefs noImages;
    {
        UnitTransfer underWay(UnitPath(kFolder), UnitPath(images), noImages);
        ASSERT_TRUE(underWay.begin(true));
        writeFile(waiting, "whole, waiting for its GPX file");
        UnitTransfer next(UnitPath(kFolder), UnitPath(images), noImages);
        ASSERT_TRUE(next.begin(true));
        EXPECT_TRUE(fileExists(waiting));
        EXPECT_EQ(filesBelow(kFolder).size(), 2u) << "the two partial GPX files";
    }
    EXPECT_EQ(filesBelow(kFolder), std::vector<std::string>{}) << "each call took its own away";
    EXPECT_TRUE(fileExists(waiting));
    UnitTransfer alone(UnitPath(kFolder), UnitPath(images), noImages);
    ASSERT_TRUE(alone.begin(true));
    EXPECT_FALSE(fileExists(waiting));
}

} // namespace

// Files written under a partial name, and the clean-up of those a killed writer left.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/partial_files.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

const std::string kFolder = "/volumes/QUENDRAL/Geocaches/";

TEST(PartialFiles, OnlyThePartialFilesNobodyWritesAreRemoved) {
    clearUnit();
    writeFile(kFolder + "old.gpx", "a geocache");
    writeFile(kFolder + "a.gpx" + kPartialSuffix, "left by a writer that was killed");
    writeFile(kFolder + "notes.part", "the user's own");
    char partialPath[1100];
    bool taken = false;
    const UniqueFile written =
        createPartialFile((kFolder + "b.gpx").c_str(), partialPath, sizeof partialPath, &taken);
    ASSERT_TRUE(written);
    EXPECT_EQ(std::string(partialPath), kFolder + "b.gpx" + kPartialSuffix);
    removeAbandonedPartialFiles(kFolder.c_str());
    EXPECT_EQ(filesBelow(kFolder),
              (std::vector<std::string>{kFolder + "b.gpx" + kPartialSuffix, kFolder + "notes.part",
                                        kFolder + "old.gpx"}));
}

TEST(PartialFiles, ANameThatIsTakenIsNeverWrittenNorReplaced) {
    clearUnit();
    writeFile(kFolder + "taken.gpx", "earlier");
    writeFile(kFolder + "busy.gpx" + kPartialSuffix, "");
    char partialPath[1100];
    for (const char* name : {"taken.gpx", "busy.gpx"}) {
        SCOPED_TRACE(name);
        bool taken = false;
        EXPECT_FALSE(
            createPartialFile((kFolder + name).c_str(), partialPath, sizeof partialPath, &taken));
        EXPECT_TRUE(taken);
    }
    bool taken = false;
    UniqueFile file =
        createPartialFile((kFolder + "new.gpx").c_str(), partialPath, sizeof partialPath, &taken);
    ASSERT_TRUE(file);
    writeFile(kFolder + "new.gpx", "came meanwhile");
    EXPECT_EQ(publishPartialFile(file.get(), partialPath, (kFolder + "new.gpx").c_str()),
              RenameResult::NameTaken);
    EXPECT_EQ(readFile(kFolder + "new.gpx"), "came meanwhile");
}

} // namespace

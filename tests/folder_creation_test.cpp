// Creating chains of folders on the unit at the real fixed paths.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_detection.h"
#include "device/folder_creation.h"
#include "diag/log.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

bool isFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isLink(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The unit's root as a detection that found the unit leaves it.
void unitFound(const std::string& root = kUnitRoot) {
    std::snprintf(devicePath, sizeof devicePath, "%s", root.c_str());
}

class FolderCreation : public testing::Test {
  protected:
    void SetUp() override {
        clearUnit();
        resetLog();
        setStatus("before");
        devicePath[0] = '\0';
    }
    // Folder creation logs only the levels it could not make.
    void TearDown() override { EXPECT_EQ(logLines(), failuresLogged); }

    std::vector<std::string> failuresLogged;
};

TEST_F(FolderCreation, ExistingPathWithAndWithoutSlash) {
    for (const char* path : {"/volumes/QUENDRAL/", "/volumes/QUENDRAL"}) {
        EXPECT_TRUE(createDirectory(path));
        EXPECT_EQ(std::string(DEBUG_STATUS), std::string("DIR exists: ") + path);
    }
}

TEST_F(FolderCreation, MissingLevelsAreCreatedInOrder) {
    EXPECT_TRUE(createDirectory("/volumes/QUENDRAL/Geocaches/"));
    EXPECT_STREQ(DEBUG_STATUS, "mkdir success for /volumes/QUENDRAL/Geocaches/");
    EXPECT_TRUE(isFolder("/volumes/QUENDRAL/Geocaches"));

    EXPECT_TRUE(createDirectory("/volumes/QUENDRAL/media/images/"));
    EXPECT_STREQ(DEBUG_STATUS, "mkdir success for /volumes/QUENDRAL/media/images/");
    EXPECT_TRUE(isFolder("/volumes/QUENDRAL/media/images"));
}

TEST_F(FolderCreation, FoldersAreTheUsersUnderTheUmask) {
    const mode_t old = umask(022);
    EXPECT_TRUE(createDirectory("/volumes/QUENDRAL/Images/geocaches/"));
    umask(old);
    struct stat info {};
    ASSERT_EQ(stat("/volumes/QUENDRAL/Images/geocaches", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(FolderCreation, LastPartWithoutSlashIsNotCreated) {
    EXPECT_TRUE(createDirectory("/volumes/QUENDRAL/notafolder"));
    EXPECT_STREQ(DEBUG_STATUS, "before");
    EXPECT_FALSE(fileExists("/volumes/QUENDRAL/notafolder"));
}

TEST_F(FolderCreation, EmptyPathChangesNothing) {
    EXPECT_TRUE(createDirectory(""));
    EXPECT_STREQ(DEBUG_STATUS, "before");
}

TEST_F(FolderCreation, PlainFileInTheWayFailsEveryDeeperLevel) {
    writeFile("/volumes/QUENDRAL/media", "");
    EXPECT_FALSE(createDirectory("/volumes/QUENDRAL/media/images/"));
    EXPECT_STREQ(DEBUG_STATUS, "mkdir failed for: /volumes/QUENDRAL/media/images/");
    failuresLogged = {"mkdir failed for: /volumes/QUENDRAL/media/",
                      "mkdir failed for: /volumes/QUENDRAL/media/images/"};
}

// The unit's file system has no links: a linked level below its root, to a folder or to
// nothing, is no folder of the unit's and fails as a level that cannot be made, whether or
// not a detection found the unit; nothing is made where the link leads.
TEST_F(FolderCreation, LinkedLevelsBelowTheRootAreNotTheUnits) {
    const std::string elsewhere = "/tmp/elsewhere";
    struct Case {
        const char* link;   // below the unit's root
        const char* target; // null: the link leads to elsewhere, a folder
        const char* path;
        std::vector<std::string> failed; // the levels below the root that fail
    };
    const Case cases[] = {
        {"Geocaches", nullptr, "Geocaches/", {"Geocaches/"}},
        {"Images", nullptr, "Images/geocaches/", {"Images/", "Images/geocaches/"}},
        {"Images/geocaches", nullptr, "Images/geocaches/", {"Images/geocaches/"}},
        {"media/images", nullptr, "media/images/", {"media/images/"}},
        {"Geocaches", "/tmp/missing", "Geocaches/", {"Geocaches/"}},
        {"Geocaches", "Other", "Geocaches/", {"Geocaches/"}}, // a folder of the unit's
    };
    for (const bool found : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.link) + (found ? ", the unit found" : ", no unit found"));
            clearUnit();
            resetLog();
            std::filesystem::remove_all(elsewhere);
            std::filesystem::create_directories(elsewhere);
            if (c.target && c.target[0] != '/')
                std::filesystem::create_directories(kUnitRoot + c.target);
            const std::string link = kUnitRoot + c.link;
            std::filesystem::create_directories(std::filesystem::path(link).parent_path());
            std::filesystem::create_directory_symlink(c.target ? c.target : elsewhere, link);
            if (found)
                unitFound();
            EXPECT_FALSE(createDirectory((kUnitRoot + c.path).c_str()));
            EXPECT_EQ(std::string(DEBUG_STATUS), "mkdir failed for: " + kUnitRoot + c.path);
            std::vector<std::string> expected;
            for (const std::string& level : c.failed)
                expected.push_back("mkdir failed for: " + kUnitRoot + level);
            EXPECT_EQ(logLines(), expected);
            EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing made through a link";
            EXPECT_TRUE(isLink(link));
        }
    }
    resetLog();
}

// Transfers that start together make the same levels at once: whichever makes a level, the
// others find it made and go on.
TEST_F(FolderCreation, ManyMakingTheSameLevelsAtOnceAllSucceed) {
    constexpr int kMakers = 8;
    for (int round = 0; round < 40; ++round) {
        clearUnit();
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        pid_t makers[kMakers];
        for (pid_t& maker : makers) {
            maker = fork();
            if (maker == 0) {
                close(start[1]);
                char go;
                const ssize_t ignored = read(start[0], &go, 1); // until the start is closed
                (void)ignored;
                unitFound();
                const bool made = createDirectory("/volumes/QUENDRAL/Geocaches/") &&
                                  createDirectory("/volumes/QUENDRAL/Images/geocaches/");
                _exit(made ? 0 : 1);
            }
        }
        close(start[0]);
        close(start[1]);
        int failed = 0;
        for (const pid_t maker : makers) {
            int status = 0;
            waitpid(maker, &status, 0);
            failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        ASSERT_EQ(failed, 0) << "in round " << round << "; the log:\n" << readFile(kLogPath);
        EXPECT_TRUE(isFolder("/volumes/QUENDRAL/Geocaches"));
        EXPECT_TRUE(isFolder("/volumes/QUENDRAL/Images/geocaches"));
    }
}

TEST_F(FolderCreation, OnlyTheLastAttemptCounts) {
    // Up to the unit's root a level is a folder when it opens as one. A folder that may be
    // entered but not read does not open, and making it again fails; the level below it can
    // still be made, and that last attempt decides the result.
    ASSERT_EQ(mkdir("/volumes/QUENDRAL/locked", 0333), 0);
    ASSERT_EQ(chmod("/volumes/QUENDRAL/locked", 0333), 0);
    ASSERT_EQ(chmod(kLogPath.c_str(), 0666), 0);
    int status[2];
    ASSERT_EQ(pipe(status), 0);
    const pid_t child = fork();
    if (child == 0) {
        // Root reads any folder; an ordinary user meets the permissions.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        unitFound("/volumes/QUENDRAL/locked/");
        const bool result = createDirectory("/volumes/QUENDRAL/locked/c/");
        const ssize_t ignored = write(status[1], DEBUG_STATUS, std::strlen(DEBUG_STATUS));
        (void)ignored;
        _exit(result ? 0 : 1);
    }
    close(status[1]);
    char text[256] = {};
    const ssize_t n = read(status[0], text, sizeof text - 1);
    close(status[0]);
    int exit = 0;
    waitpid(child, &exit, 0);
    ASSERT_TRUE(WIFEXITED(exit));
    EXPECT_EQ(WEXITSTATUS(exit), 0) << "true after an earlier failure";
    EXPECT_GT(n, 0);
    EXPECT_STREQ(text, "mkdir success for /volumes/QUENDRAL/locked/c/");
    EXPECT_TRUE(isFolder("/volumes/QUENDRAL/locked/c"));
    failuresLogged = {"mkdir failed for: /volumes/QUENDRAL/locked/"};
}

// Below the unit's root, a folder of the unit's own is one whether or not it may be read.
TEST_F(FolderCreation, UnreadableFolderOfTheUnitIsUsed) {
    ASSERT_EQ(mkdir("/volumes/QUENDRAL/Images", 0333), 0);
    ASSERT_EQ(chmod("/volumes/QUENDRAL/Images", 0333), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        unitFound();
        _exit(createDirectory("/volumes/QUENDRAL/Images/geocaches/") ? 0 : 1);
    }
    int exit = 0;
    waitpid(child, &exit, 0);
    ASSERT_TRUE(WIFEXITED(exit));
    EXPECT_EQ(WEXITSTATUS(exit), 0);
    EXPECT_TRUE(isFolder("/volumes/QUENDRAL/Images/geocaches"));
}

// Run on a unit mounted read-only.
TEST(ReadOnlyUnit, CreationFails) {
    resetLog();
    EXPECT_FALSE(createDirectory("/volumes/QUENDRAL/media/images/"));
    EXPECT_STREQ(DEBUG_STATUS, "mkdir failed for: /volumes/QUENDRAL/media/images/");
    EXPECT_EQ(logLines().back(), "mkdir failed for: /volumes/QUENDRAL/media/images/");
    EXPECT_TRUE(createDirectory("/volumes/QUENDRAL/Geocaches/"));
    EXPECT_STREQ(DEBUG_STATUS, "DIR exists: /volumes/QUENDRAL/Geocaches/");
}

// Run where the unit is mounted elsewhere and /volumes/QUENDRAL is a link to it, as a user
// may link a unit to the place it is looked for first: the root itself may be a link.
TEST(LinkedRoot, LevelsBelowALinkedRootAreMade) {
    const std::string mounted = "/media/someone/QUENDRAL";
    std::filesystem::create_directory_symlink(mounted, "/volumes/QUENDRAL");
    resetLog();
    ASSERT_TRUE(detectUnit());
    EXPECT_STREQ(devicePath, "/volumes/QUENDRAL/");
    for (const char* path : {"/volumes/QUENDRAL/Geocaches/", "/volumes/QUENDRAL/Images/geocaches/",
                             "/volumes/QUENDRAL/", "/volumes/QUENDRAL"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(createDirectory(path));
    }
    EXPECT_STREQ(DEBUG_STATUS, "DIR exists: /volumes/QUENDRAL");
    EXPECT_TRUE(isFolder(mounted + "/Geocaches"));
    EXPECT_TRUE(isFolder(mounted + "/Images/geocaches"));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"isDeviceAvailabe", "/volumes/QUENDRAL/"}));
    // Without a unit found, the link is no level of a unit's.
    devicePath[0] = '\0';
    EXPECT_FALSE(createDirectory("/volumes/QUENDRAL/media/images/"));
    EXPECT_FALSE(isFolder(mounted + "/media"));
    std::filesystem::remove("/volumes/QUENDRAL");
}

} // namespace

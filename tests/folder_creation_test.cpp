// Creating chains of folders on the unit at the real fixed paths.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <string>

#include <gtest/gtest.h>

#include "device/folder_creation.h"
#include "diag/log.h"
#include "unit_files.h"

using namespace testing_support;

namespace {

bool isFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class FolderCreation : public testing::Test {
  protected:
    void SetUp() override {
        clearUnit();
        resetLog();
        setStatus("before");
    }
    void TearDown() override { EXPECT_EQ(readFile(kLogPath), "") << "folder creation never logs"; }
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
}

TEST_F(FolderCreation, OnlyTheLastAttemptCounts) {
    // A folder that may be entered but not read does not open, and making it again fails;
    // the level below it can still be made, and that last attempt decides the result.
    ASSERT_EQ(mkdir("/volumes/QUENDRAL/locked", 0333), 0);
    ASSERT_EQ(chmod("/volumes/QUENDRAL/locked", 0333), 0);
    int status[2];
    ASSERT_EQ(pipe(status), 0);
    const pid_t child = fork();
    if (child == 0) {
        // Root reads any folder; an ordinary user meets the permissions.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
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
}

// Run on a unit mounted read-only.
TEST(ReadOnlyUnit, CreationFails) {
    EXPECT_FALSE(createDirectory("/volumes/QUENDRAL/media/images/"));
    EXPECT_STREQ(DEBUG_STATUS, "mkdir failed for: /volumes/QUENDRAL/media/images/");
    EXPECT_TRUE(createDirectory("/volumes/QUENDRAL/Geocaches/"));
    EXPECT_STREQ(DEBUG_STATUS, "DIR exists: /volumes/QUENDRAL/Geocaches/");
}

} // namespace

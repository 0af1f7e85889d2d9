// Where the unit and the log are on Windows, with drives that wine-run lays out: Q: labelled
// OTHER (holding an identification file), R: and T: labelled QUENDRAL, only T: holding one, and
// U: labelled Quendral, as a unit's label may be written.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/places.h"

namespace {

struct Visits {
    std::vector<std::string> roots;
    std::string stopAt;
};

bool record(void* context, const char* root) {
    auto* visits = static_cast<Visits*>(context);
    visits->roots.push_back(root);
    return visits->roots.back() == visits->stopAt;
}

std::vector<std::string> rootsVisited(const std::string& stopAt = "") {
    Visits visits{{}, stopAt};
    forEachUnitRoot(record, &visits);
    return visits.roots;
}

TEST(Places, TheLogIsInTempOnTheSystemDrive) {
    EXPECT_STREQ(logFilePath(), "C:\\Temp\\log1.txt");
}

// Whether a labelled drive holds the identification file is for the caller to tell; other
// labels are never offered, the unit's label in another letter case is.
TEST(Places, DrivesLabelledQuendralInLetterOrder) {
    EXPECT_EQ(rootsVisited(), (std::vector<std::string>{"R:\\", "T:\\", "U:\\"}));
    EXPECT_EQ(rootsVisited("R:\\"), std::vector<std::string>{"R:\\"});
}

TEST(NoLabelledDrive, NothingIsOffered) {
    EXPECT_EQ(rootsVisited(), std::vector<std::string>{});
}

} // namespace

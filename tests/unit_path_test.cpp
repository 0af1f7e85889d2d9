// The bounded path: what fits is kept whole, and the first piece that does not fit leaves the
// path overflowed for good, never cut.
#include <string>

#include <gtest/gtest.h>

#include "base/unit_path.h"

namespace {

constexpr std::size_t kMax = UnitPath::kMaxLength;

TEST(UnitPath, FillsUpToItsLengthAndNoFurther) {
    struct Case {
        const char* name;
        std::size_t first;  // bytes of a first piece
        std::size_t second; // bytes of a second piece
        bool fits;
        std::size_t size; // what the path then holds
    };
    const Case cases[] = {
        {"both fit exactly", kMax - 5, 5, true, kMax},
        {"the second is a byte too long", kMax - 5, 6, false, kMax - 5},
        {"the first alone is too long", kMax + 1, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitPath path;
        path.append(std::string(c.first, 'a'));
        path.append(std::string(c.second, 'b'));
        EXPECT_EQ(path.fits(), c.fits);
        EXPECT_EQ(path.size(), c.size);
        EXPECT_EQ(std::string(path.c_str()).size(), c.size);
        // After an overflow not even an empty piece is taken.
        EXPECT_EQ(path.append(""), c.fits);
    }
}

TEST(UnitPath, FormattedPiecesAreHeldToTheSameLength) {
    struct Case {
        std::size_t before;
        bool fits;
    };
    // "geocache" and the number 2011: 12 bytes.
    for (const Case c : {Case{kMax - 12, true}, Case{kMax - 11, false}}) {
        SCOPED_TRACE(c.before);
        UnitPath path(std::string(c.before, '/'));
        EXPECT_EQ(path.appendf("geocache%d", 2011), c.fits);
        EXPECT_EQ(path.size(), c.fits ? kMax : c.before);
        EXPECT_EQ(path.c_str()[path.size()], '\0');
        EXPECT_FALSE(path.append("x"));
    }
}

TEST(UnitPath, CutToItsFolder) {
    UnitPath path("/volumes/QUENDRAL/Geocaches/a.gpx");
    path.cutTo(28);
    EXPECT_STREQ(path.c_str(), "/volumes/QUENDRAL/Geocaches/");
    EXPECT_TRUE(path.append("b.gpx"));
    EXPECT_TRUE(path == UnitPath("/volumes/QUENDRAL/Geocaches/b.gpx"));
}

} // namespace

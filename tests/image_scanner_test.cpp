// What counts as an image reference, and where its value starts and ends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/image_scanner.h"
#include "unit_files.h"

namespace {

// The tests hold findNextImage and findSrc to exact byte offsets. A hit reports a half-open range,
// start up to but not including end, counted from the pointer handed in, so a caller that moves
// through a text has to add its own position back. One table covers the accepted spellings and the
// refusals, with a sentinel in both outputs that shows which of them a failed search has written.
// The later tests cover the length limit, repeated searches over one text, the bare search for
// "src" and a geocache from disk.
constexpr std::size_t kUntouched = 99999;

// The values found in text, moving on by each value's end.
std::vector<std::string> valuesIn(const std::string& text) {
    std::vector<std::string> values;
    std::size_t start = 0;
    std::size_t end = 0;
    // In "src='a.png' src=b.gif" the first hit is 5 to 10, so the next search begins at the
    // closing quote, at 10. It reports 6 to 11, which is 16 to 21 in the whole text. A hit's end
    // lies past its "src=", so even an empty value moves the loop on.
    for (std::size_t at = 0; findNextImage(text.data() + at, text.size() - at, start, end);
         at += end)
        values.push_back(text.substr(at + start, end - start));
    return values;
}

TEST(ImageScanner, FormsAndPositions) {
    struct Case {
        std::string text;
        bool found;
        std::size_t start;
        std::size_t end;
    };
    // A quoted value without its closing mark fails with start already written and end untouched.
    // When no value begins at all, both keep the sentinel. A bare value runs to a blank or the end
    // of the text, so "/>" belongs to it.
    const Case cases[] = {
        {"x src = 'a.png' y", true, 9, 14},
        {"x src = \"a.png\" y", true, 9, 14},
        {"src=&QUOT;a.jpg&quot;", true, 10, 15},
        {"src=&quot;a.jpg?x=1&amp;y=2&quot;", true, 10, 27},
        {"src=&apos;a&quot;b&apos;", true, 10, 18},
        {"src=&ApOs;a.gif&APOS; x", true, 10, 15},
        {"src=a.png/>next", true, 4, 15},
        {"src=a.png\tnext", true, 4, 9},
        {"src=&amp;a.png x", true, 4, 14},
        {"src=&quo", true, 4, 8},
        {"srcset='a.png' src='b.png'", true, 20, 25},
        {"srcsrc='a.gif'", true, 8, 13},
        {"data-src='d.png'", true, 10, 15},
        {"src=''", true, 5, 5},
        {"src=\r\n\t 'a'", true, 9, 10},
        {"src=\f'a'", true, 4, 8},                     // a form feed is no blank: a bare value
        {std::string("src='a\0b' x", 11), true, 5, 8}, // a zero byte is a byte like any other
        {std::string("\0src=a\0b c", 10), true, 5, 8},
        {"src='a.png", false, 5, kUntouched},
        {"src=&quot;a.png&apos;", false, 10, kUntouched},
        {"src= \t\r\n", false, kUntouched, kUntouched},
        {"the end: src", false, kUntouched, kUntouched},
        {"src  \n", false, kUntouched, kUntouched},
        {"SRC='a.png'", false, kUntouched, kUntouched},
        {"sr", false, kUntouched, kUntouched},
        {"", false, kUntouched, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t start = kUntouched;
        std::size_t end = kUntouched;
        EXPECT_EQ(findNextImage(c.text.data(), c.text.size(), start, end), c.found);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}

TEST(ImageScanner, TheLengthEndsTheText) {
    const std::string text = "src='a.png' src=b.gif";
    std::size_t start = 0;
    std::size_t end = 0;
    EXPECT_FALSE(findNextImage(text.data(), 10, start, end)) << "the quote is beyond the end";
    // Two bytes less leave "b.g" of the bare value, which the end of the text closes. A quoted
    // value has no such ending.
    EXPECT_TRUE(findNextImage(text.data(), text.size() - 2, start, end));
    EXPECT_EQ(text.substr(start, end - start), "a.png");
    EXPECT_EQ(valuesIn(text.substr(0, text.size() - 2)),
              (std::vector<std::string>{"a.png", "b.g"}));
}

TEST(ImageScanner, MovingOnByEndFindsEveryValueOnce) {
    // The value c.bmp is bare and no blank follows, so it takes in the ">" and the whole next
    // reference, which therefore gives no value of its own.
    const std::string text = "<img src='a.gif'><img src=\"b.png\" src=c.bmp>src=&quot;d.jpg&quot;";
    EXPECT_EQ(valuesIn(text),
              (std::vector<std::string>{"a.gif", "b.png", "c.bmp>src=&quot;d.jpg&quot;"}));
}

TEST(ImageScanner, SrcIsFoundWherePiecesOfItStandEverywhere) {
    // Long runs of 's', "sr" and "rc" around the one "src", at every offset of the 16-byte
    // steps the search takes.
    for (std::size_t at = 0; at < 40; ++at) {
        SCOPED_TRACE(at);
        std::string text(at, 's');
        text += "src";
        text += std::string(40, 'r') + "sr rc c";
        EXPECT_EQ(findSrc(text.data(), text.size()), at);
        // The length passed in stands for "not found". With at = 5 and 7 bytes, the text ends in
        // "sr" and the answer is 7.
        EXPECT_EQ(findSrc(text.data(), at + 2), at + 2) << "not found when cut short";
    }
}

TEST(ImageScanner, RealGeocacheWithABlankBeforeTheEntity) {
    const std::string text = testing_support::readFile(
        NPQ_TESTDATA_DIR "/gpx/quot-entity-images-blank-after-equals.gpx");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(valuesIn(text), (std::vector<std::string>{
                                  "http://img525.imageshack.us/img525/4821/30679113.jpg",
                                  "http://",
                                  "http://www.gcJoker.de/img/banner/banner200x73.gif",
                              }));
}

} // namespace

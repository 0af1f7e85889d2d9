// What counts as an image reference, and where its value starts and ends.
#include <string>

#include <gtest/gtest.h>

#include "transfer/image_scanner.h"

namespace {

constexpr int32_t kUntouched = -99;

TEST(ImageScanner, FormsAndPositions) {
    struct Case {
        std::string text;
        bool found;
        int32_t start;
        int32_t end;
    };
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
        {"src=\f'a'", true, 4, 8}, // a form feed is no blank: a bare value
        {"src='a.png", false, 5, kUntouched},
        {"src=&quot;a.png&apos;", false, 10, kUntouched},
        {"src= \t\r\n", false, kUntouched, kUntouched},
        {"the end: src", false, kUntouched, kUntouched},
        {"src  \n", false, kUntouched, kUntouched},
        {"SRC='a.png'", false, kUntouched, kUntouched},
        {"", false, kUntouched, kUntouched},
    };
    for (const Case& c : cases) {
        int32_t start = kUntouched;
        int32_t end = kUntouched;
        EXPECT_EQ(findNextImage(c.text.c_str(), start, end), c.found) << c.text;
        EXPECT_EQ(start, c.start) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
    }
}

TEST(ImageScanner, MovingOnByEndFindsEveryValueOnce) {
    const std::string text = "<img src='a.gif'><img src=\"b.png\" src=c.bmp>src=&quot;d.jpg&quot;";
    std::vector<std::string> values;
    int32_t start = 0;
    int32_t end = 0;
    for (std::size_t at = 0; findNextImage(text.c_str() + at, start, end); at += end)
        values.push_back(text.substr(at + start, end - start));
    EXPECT_EQ(values, (std::vector<std::string>{"a.gif", "b.png", "c.bmp>src=&quot;d.jpg&quot;"}));
}

} // namespace

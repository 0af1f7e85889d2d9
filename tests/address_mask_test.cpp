// What the log shows of an address the HTTP layer does not read: no user name or password in
// any form a browser reads as an authority.
#include <string>

#include <gtest/gtest.h>

#include "transfer/address_mask.h"

namespace {

std::string masked(const std::string& address, std::size_t size = 1024) {
    std::string out(size, 'X');
    maskUnreadAddress(address.c_str(), out.data(), size);
    return out.c_str();
}

TEST(AddressMask, HidesWhatStandsBeforeTheAuthoritysLastAt) {
    struct Case {
        const char* address;
        const char* shown;
    };
    const Case cases[] = {
        {"http://user:sec@ret@host/a.png", "http://***@host/a.png"},
        {"http://user:secret@@host/a.png?b@c", "http://***@host/a.png?b@c"},
        // Forms without "://" that browsers read with an authority all the same.
        {"//dave:pw@host/d.png", "//***@host/d.png"},
        {"http:\\\\erin:pw@host/e.png", "http:\\\\***@host/e.png"},
        {"https:fay:pw@host/f.png", "https:***@host/f.png"},
        {"\\\\a5:pw@host/x", "\\\\***@host/x"},
        {"http:a3:pw@host/x", "http:***@host/x"},
        {"/\\b:pw@host/x", "/\\***@host/x"},
        {"HTTPS:///c:pw@host/x", "HTTPS:///***@host/x"},
        {"ws:d:pw@host/x", "ws:***@host/x"},
        {"http:e:pw@host\\x@y", "http:***@host\\x@y"}, // '\' ends a web address's authority
        {"other://f:pw@host/x", "other://***@host/x"},
        // Tabs and line ends are dropped by browsers, blanks before the address stripped.
        {"ht\ttp:g:pw@host/x", "ht\ttp:***@host/x"},
        {"/\n/h:pw@host/x", "/\n/***@host/x"},
        {" \x01//i:pw@host/x", " \x01//***@host/x"},
        // No authority, or no '@' in it: the address is shown as it is.
        {"http://host/a@b.png", "http://host/a@b.png"},
        {"http://host?a@b", "http://host?a@b"},
        {"/images/a@b.png", "/images/a@b.png"},
        {"images/a:b@c.png", "images/a:b@c.png"},
        {"mailto:a@b", "mailto:a@b"},
        {"other:\\\\j:pw@host/x", "other:\\\\j:pw@host/x"}, // '\' is no slash for other schemes
        {"1http://k:pw@host/x", "1http://k:pw@host/x"},     // no scheme: a path
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(masked(c.address), c.shown);
    }
}

TEST(AddressMask, ACutResultStaysTerminatedAndHidden) {
    EXPECT_EQ(masked("//dave:pw@host/d.png", 6), "//***");
    EXPECT_EQ(masked("http://host/a.png", 8), "http://");
    EXPECT_EQ(masked("http://host/a.png", 1), "");
}

} // namespace

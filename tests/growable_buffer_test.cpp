// The one growable buffer, and the array built on it: growth up to the bound and no further,
// and a growth that fails leaves what was there.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/growable_buffer.h"
#include "base/plain_array.h"

namespace {

TEST(GrowableBuffer, GrowsToItsBoundExactlyAndAFailedGrowthChangesNothing) {
    struct Case {
        const char* name;
        std::size_t most;
        std::vector<std::string> appends;
        std::string expected; // what the buffer holds at the end
        bool lastFits;
    };
    // Doubling from 64 would give 128, past the bound of 100, so growth has to settle for exactly
    // 100: 64 + 36 fits and 64 + 37 does not. A refused append leaves the earlier 64 bytes whole
    // and adds no part of the new piece.
    const Case cases[] = {
        {"a bound that doubling steps over is reached",
         100,
         {std::string(64, 'a'), std::string(36, 'b')},
         std::string(64, 'a') + std::string(36, 'b'),
         true},
        {"one byte over the bound is refused",
         100,
         {std::string(64, 'a'), std::string(37, 'b')},
         std::string(64, 'a'),
         false},
        {"a bound below the first allocation", 10, {"0123456789"}, "0123456789", true},
        {"a first append over the bound", 10, {"0123456789x"}, "", false},
        {"many small appends", 1 << 20, std::vector<std::string>(1000, "xyz"),
         [] {
             std::string s;
             for (int i = 0; i < 1000; ++i)
                 s += "xyz";
             return s;
         }(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrowableBuffer buffer(c.most);
        bool fits = true;
        // Only the last append's answer is kept; an earlier one that failed would show in the
        // contents compared below.
        for (const std::string& piece : c.appends)
            fits = buffer.append(piece);
        EXPECT_EQ(fits, c.lastFits);
        EXPECT_EQ(buffer.view(), c.expected);
        EXPECT_LE(buffer.capacity(), c.most);
    }
}

TEST(GrowableBuffer, SizesPastTheBoundOrPastTheAddressSpaceAreRefused) {
    GrowableBuffer buffer(16);
    ASSERT_TRUE(buffer.append("abc"));
    // With 3 bytes held, 3 + SIZE_MAX wraps round to 2, which would pass a plain comparison with
    // the bound of 16.
    EXPECT_EQ(buffer.extend(SIZE_MAX), nullptr) << "size + count must not wrap";
    EXPECT_FALSE(buffer.resize(17));
    EXPECT_FALSE(buffer.reserve(17));
    EXPECT_EQ(buffer.view(), "abc");

    PlainArray<uint64_t> items;
    // Items of 8 bytes make this about twice SIZE_MAX in bytes. The refusal must leave the array
    // usable, which the pushes that follow show.
    EXPECT_FALSE(items.reserve(SIZE_MAX / 4)) << "count * size must not wrap";
    for (uint64_t i = 0; i < 1000; ++i)
        ASSERT_TRUE(items.push(i));
    ASSERT_EQ(items.size(), 1000u);
    uint64_t sum = 0;
    for (const uint64_t item : items)
        sum += item;
    EXPECT_EQ(sum, 999u * 1000u / 2);
}

TEST(GrowableBuffer, DropsItsFrontUpToAllItHolds) {
    GrowableBuffer buffer;
    ASSERT_TRUE(buffer.append("head:tail"));
    buffer.dropFront(5);
    EXPECT_EQ(buffer.view(), "tail");
    // Only 4 bytes are left, so asking for 10 drops those and stops there, and the size does not
    // wrap below zero.
    buffer.dropFront(10);
    EXPECT_TRUE(buffer.empty());
}

} // namespace

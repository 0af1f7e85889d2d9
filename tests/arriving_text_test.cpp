// The pieces of a text handed from the host's reading thread to its transfer.
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "messaging/arriving_text.h"

namespace {

Piece pieceOf(PiecePool& pool, const std::string& text) {
    Piece piece = pool.take(text.size());
    EXPECT_TRUE(piece);
    std::memcpy(piece.data(), text.data(), text.size());
    piece.setSize(text.size());
    return piece;
}

TEST(ArrivingText, PiecesComeInOrderAndEmptyOnesAreSkipped) {
    PiecePool pool;
    ArrivingText text(pool);
    EXPECT_EQ(text.add(pieceOf(pool, "one ")), ArrivingText::Added::Yes);
    EXPECT_EQ(text.add(pieceOf(pool, "")), ArrivingText::Added::Yes);
    EXPECT_EQ(text.add(pieceOf(pool, "two")), ArrivingText::Added::Yes);
    EXPECT_EQ(text.next(), "one ");
    EXPECT_EQ(text.add(pieceOf(pool, "three")), ArrivingText::Added::Yes);
    text.finish();
    EXPECT_EQ(text.next(), "two");
    EXPECT_EQ(text.next(), "three");
    EXPECT_EQ(text.next(), "");
    EXPECT_FALSE(text.broken());
}

// However long the text, a few pieces wait: the reading side waits for room while the
// transfer has not taken them, a piece stays whole until the next is asked for, and the
// buffers go round.
TEST(ArrivingText, TheReadingSideWaitsForTheTransfer) {
    PiecePool pool;
    ArrivingText text(pool);
    constexpr std::size_t kPiece = 256 * 1024;
    constexpr int kPieces = 64;
    std::atomic<int> added{0};
    std::atomic<const char*> firstBuffer{nullptr};
    std::atomic<int> reused{0};
    std::thread reader([&] {
        for (int i = 0; i < kPieces; ++i) {
            pool.waitForRoom();
            Piece piece = pieceOf(pool, std::string(kPiece, static_cast<char>('a' + i % 26)));
            if (i == 0)
                firstBuffer = piece.data();
            else if (piece.data() == firstBuffer.load())
                ++reused;
            ASSERT_EQ(text.add(std::move(piece)), ArrivingText::Added::Yes);
            ++added;
        }
        text.finish();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(static_cast<std::size_t>(added.load()), PiecePool::kMostAhead / kPiece + 1)
        << "a few pieces wait, no more";
    for (int i = 0; i < kPieces; ++i) {
        const std::string expected(kPiece, static_cast<char>('a' + i % 26));
        const std::string_view piece = text.next();
        ASSERT_EQ(piece, expected);
        // The piece is still whole after the reading side moved on.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(piece, expected);
    }
    EXPECT_EQ(text.next(), "");
    reader.join();
    EXPECT_GT(reused.load(), 0) << "the buffers of pieces taken come back";
    EXPECT_EQ(pool.ahead(), 0u);
}

// A text that breaks off ends the transfer's wait. Handing a piece over never waits, however
// much the transfer has not taken; a text that breaks off, or whose transfer takes no more,
// or that goes, ends the reading side's wait for room.
TEST(ArrivingText, EitherSideEndsTheOthersWait) {
    PiecePool pool;
    {
        ArrivingText text(pool);
        std::thread transfer([&] {
            EXPECT_EQ(text.next(), "");
            EXPECT_TRUE(text.broken());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text.breakOff();
        transfer.join();
        EXPECT_EQ(text.add(pieceOf(pool, "late")), ArrivingText::Added::NotTaken);
    }
    enum class How { BreakOff, Close, Gone };
    for (const How how : {How::BreakOff, How::Close, How::Gone}) {
        SCOPED_TRACE(static_cast<int>(how));
        std::optional<ArrivingText> text(std::in_place, pool);
        const std::string half(PiecePool::kMostAhead / 2, 'x');
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(text->add(pieceOf(pool, half)), ArrivingText::Added::Yes);
        std::atomic<bool> roomMade{false};
        std::thread reader([&] {
            pool.waitForRoom();
            roomMade = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(roomMade.load());
        if (how == How::BreakOff)
            text->breakOff();
        else if (how == How::Close)
            text->close();
        else
            text.reset();
        reader.join();
        EXPECT_EQ(pool.ahead(), 0u);
        if (text) {
            EXPECT_EQ(text->add(pieceOf(pool, "late")), ArrivingText::Added::NotTaken);
        }
    }
}

} // namespace

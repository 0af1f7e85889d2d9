// A GPX text that arrives in pieces while its transfer already runs: the reading side hands
// each piece over in a buffer of its own, the transfer takes the pieces in order and gives
// each buffer back when it asks for the next. The buffers go round through a pool, which also
// keeps the reading of further pieces back while the transfer has many bytes not taken yet,
// so that a text takes the memory of a few pieces however long it is. Handing a piece over
// never waits: the session that does it stays free for a cancel or a stop however slowly the
// unit takes the text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/growable_buffer.h"
#include "transfer/text_source.h"

// One piece of a text in a buffer of its own, or none.
class Piece {
  public:
    // Room for at least size bytes, and an empty text; false without memory (what it held
    // is gone then).
    bool reserve(std::size_t size);
    char* data() { return bytes_.data(); }
    std::string_view text() const { return bytes_.view(); }
    std::size_t size() const { return bytes_.size(); }
    // The text is the first length bytes of the room (length is at most the room).
    void setSize(std::size_t length) { static_cast<void>(bytes_.resize(length)); }
    explicit operator bool() const { return bytes_.data() != nullptr; }

  private:
    GrowableBuffer bytes_;
};

// The buffers that pieces come in, kept for the next pieces once taken, and how many bytes
// of text were handed to transfers that have not taken them yet; from any thread.
class PiecePool {
  public:
    // Bytes of text not taken by the transfer beyond which the reading waits: a few of the
    // largest pieces, so that the transfer never waits for the next while the page sends.
    static constexpr std::size_t kMostAhead = 4u << 20;

    // A buffer with room for size bytes, an earlier one where one is free; none without
    // memory.
    Piece take(std::size_t size);
    // Keeps the buffer for a later piece (a few are kept; the others go).
    void give(Piece piece);

    // The reading side: waits while kMostAhead bytes or more are not taken.
    void waitForRoom();
    // The bytes of a piece handed to a transfer, and taken by it (or dropped).
    void handedOver(std::size_t bytes);
    void takenOver(std::size_t bytes);
    std::size_t ahead() const;

  private:
    // About as many as a text keeps going round: one being read, those waiting for the
    // transfer, the one it writes from.
    static constexpr std::size_t kKept = 4;
    mutable std::mutex lock_;
    std::condition_variable roomMade_;
    std::vector<Piece> free_;
    std::size_t ahead_ = 0;
};

class ArrivingText final : public TextSource {
  public:
    // The longest text taken: as long as a script string that the plug-in takes (32-bit).
    static constexpr uint64_t kMaxBytes = 0xffffffffu;

    // Pieces taken by the transfer go back to pool.
    explicit ArrivingText(PiecePool& pool) : pool_(pool) {}
    ArrivingText(const ArrivingText&) = delete;
    ArrivingText& operator=(const ArrivingText&) = delete;
    ~ArrivingText();

    // The reading side: piece comes next; never waits. TooLarge when the text would grow
    // beyond kMaxBytes, NotTaken when the transfer takes no more pieces (it ended, or the text
    // broke off); the piece is given back then. An empty piece adds nothing.
    enum class Added { Yes, TooLarge, NotTaken };
    Added add(Piece piece);
    // No more pieces come; or the text will never be whole (the transfer's next() ends, and
    // the pieces it did not take go).
    void finish();
    void breakOff();

    // The transfer's side.
    std::string_view next() override;
    bool broken() const override;
    bool piecesStay() const override { return false; }
    // The transfer takes no more pieces: those it did not take go.
    void close();

  private:
    // Gives the pieces not taken back to the pool; under lock_.
    void dropReady();

    PiecePool& pool_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Piece> ready_;
    Piece taken_;
    uint64_t total_ = 0;
    bool complete_ = false;
    bool broken_ = false;
    bool closed_ = false;
};

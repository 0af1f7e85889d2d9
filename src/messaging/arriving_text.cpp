/*
 * Passes the pieces of one text from the thread that adds them to the thread that asks for them,
 * and sends their buffers round through a pool. A piece comes from take, is queued by add, leaves
 * through next and goes back to the pool at the following next. The pool's count of queued bytes
 * is what holds waitForRoom back. Where both locks are needed, the text's is taken first and the
 * pool's inside it.
 */
#include "messaging/arriving_text.h"

#include <algorithm>
#include <utility>

bool Piece::reserve(std::size_t size) {
    // An empty piece still gets a buffer of its own.
    size = std::max<std::size_t>(size, 1);
    if (size > bytes_.capacity()) {
        // What the buffer held need not be kept.
        bytes_.release();
        if (!bytes_.reserve(size))
            return false;
    }
    bytes_.clear();
    return true;
}

Piece PiecePool::take(std::size_t size) {
    Piece piece;
    {
        std::lock_guard hold(lock_);
        if (!free_.empty()) {
            piece = std::move(free_.back());
            free_.pop_back();
        }
    }
    // Runs outside the lock, so that an allocation holds up no other thread.
    if (!piece.reserve(size))
        return Piece();
    return piece;
}

void PiecePool::give(Piece piece) {
    std::lock_guard hold(lock_);
    if (piece && free_.size() < kKept)
        free_.push_back(std::move(piece));
}

void PiecePool::waitForRoom() {
    std::unique_lock hold(lock_);
    // The limit is tested before a piece comes, so the count may pass it: at one byte under 4 MiB
    // the reader still goes on.
    roomMade_.wait(hold, [&] { return ahead_ < kMostAhead; });
}

void PiecePool::handedOver(std::size_t bytes) {
    std::lock_guard hold(lock_);
    ahead_ += bytes;
}

void PiecePool::takenOver(std::size_t bytes) {
    {
        std::lock_guard hold(lock_);
        ahead_ -= bytes;
    }
    roomMade_.notify_all();
}

std::size_t PiecePool::ahead() const {
    std::lock_guard hold(lock_);
    return ahead_;
}

ArrivingText::~ArrivingText() {
    std::lock_guard hold(lock_);
    dropReady();
}

ArrivingText::Added ArrivingText::add(Piece piece) {
    {
        std::unique_lock hold(lock_);
        if (closed_ || broken_) {
            hold.unlock();
            pool_.give(std::move(piece));
            return Added::NotTaken;
        }
        // Subtracting cannot wrap, as total_ never passes kMaxBytes. With total_ at 0xfffffff0, 15
        // more bytes fit and 16 are too many.
        if (piece.size() > kMaxBytes - total_) {
            hold.unlock();
            pool_.give(std::move(piece));
            return Added::TooLarge;
        }
        // An empty piece adds nothing (and would read as the text's end).
        if (piece.size() == 0) {
            hold.unlock();
            pool_.give(std::move(piece));
            return Added::Yes;
        }
        total_ += piece.size();
        // Counted before next can see the piece; otherwise takenOver might subtract first and wrap
        // the unsigned count.
        pool_.handedOver(piece.size());
        ready_.push_back(std::move(piece));
    }
    changed_.notify_all();
    return Added::Yes;
}

void ArrivingText::finish() {
    {
        std::lock_guard hold(lock_);
        complete_ = true;
    }
    changed_.notify_all();
}

void ArrivingText::breakOff() {
    {
        std::lock_guard hold(lock_);
        broken_ = true;
        dropReady();
    }
    changed_.notify_all();
}

void ArrivingText::close() {
    {
        std::lock_guard hold(lock_);
        closed_ = true;
        dropReady();
    }
    changed_.notify_all();
}

// Leaves taken_ alone, since the transfer may still be reading the view that next gave it.
void ArrivingText::dropReady() {
    std::size_t bytes = 0;
    for (Piece& piece : ready_) {
        bytes += piece.size();
        pool_.give(std::move(piece));
    }
    ready_.clear();
    if (bytes > 0)
        pool_.takenOver(bytes);
}

std::string_view ArrivingText::next() {
    std::unique_lock hold(lock_);
    if (taken_)
        pool_.give(std::move(taken_));
    changed_.wait(hold, [&] { return !ready_.empty() || complete_ || broken_; });
    // After finish, the queued pieces still come out before the empty view; after breakOff the
    // empty view comes at once.
    if (broken_ || ready_.empty())
        return {};
    taken_ = std::move(ready_.front());
    ready_.pop_front();
    pool_.takenOver(taken_.size());
    return taken_.text();
}

bool ArrivingText::broken() const {
    std::lock_guard hold(lock_);
    return broken_;
}

// The one growable byte buffer: its bytes on the C heap, its size bounded by a limit its owner
// sets, and growth that reports a failure instead of throwing. Every buffer whose length follows
// outside input (the page's text, the log's lines, a message) grows through it, so that there
// is one place where a size can overflow and one way to fail.
//
// A growth that fails (over the limit, or no memory) leaves the buffer as it was: its owner
// decides what a failure means (a transfer fails, a log line is dropped, a message is refused).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

class GrowableBuffer {
  public:
    // The first allocation of a buffer that grows by appends; each growth after it doubles.
    static constexpr std::size_t kFirstCapacity = 64;

    // A buffer that never holds more than most bytes.
    explicit GrowableBuffer(std::size_t most = static_cast<std::size_t>(-1) / 2) : most_(most) {}
    GrowableBuffer(GrowableBuffer&& other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)), most_(other.most_) {}
    GrowableBuffer& operator=(GrowableBuffer&& other) noexcept {
        if (this != &other) {
            std::free(bytes_);
            bytes_ = std::exchange(other.bytes_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
            most_ = other.most_;
        }
        return *this;
    }
    GrowableBuffer(const GrowableBuffer&) = delete;
    GrowableBuffer& operator=(const GrowableBuffer&) = delete;
    ~GrowableBuffer() { std::free(bytes_); }

    // Room for capacity bytes in all, the size unchanged; false when that is over the limit
    // or there is no memory for it.
    bool reserve(std::size_t capacity) {
        if (capacity <= capacity_)
            return true;
        if (capacity > most_)
            return false;
        void* bytes = std::realloc(bytes_, capacity);
        if (!bytes)
            return false;
        bytes_ = static_cast<char*>(bytes);
        capacity_ = capacity;
        return true;
    }
    // Makes the buffer count bytes longer and returns where they begin, for the caller to
    // fill; null, with the buffer unchanged, when they do not fit.
    char* extend(std::size_t count) {
        if (count > most_ - size_)
            return nullptr;
        const std::size_t needed = size_ + count;
        if (needed > capacity_) {
            // Doubling keeps a run of appends linear; the limit caps it.
            std::size_t grown = capacity_ ? capacity_ : kFirstCapacity;
            while (grown < needed)
                grown = grown > most_ / 2 ? most_ : grown * 2;
            if (!reserve(grown < most_ ? grown : most_))
                return nullptr;
        }
        char* at = bytes_ + size_;
        size_ = needed;
        return at;
    }
    // Appends bytes; false, with the buffer unchanged, when they do not fit.
    bool append(std::string_view bytes) {
        if (bytes.empty())
            return true;
        char* at = extend(bytes.size());
        if (at)
            std::memcpy(at, bytes.data(), bytes.size());
        return at != nullptr;
    }
    // Sets the size to size bytes, whose content past the old size is undefined, with room
    // for exactly that many when it grows; false, with the buffer unchanged, when they do not
    // fit.
    bool resize(std::size_t size) {
        if (size > most_ || !reserve(size))
            return false;
        size_ = size;
        return true;
    }
    // Drops what stands after the first size bytes.
    void truncate(std::size_t size) {
        if (size < size_)
            size_ = size;
    }
    // Drops the first count bytes.
    void dropFront(std::size_t count) {
        if (count >= size_) {
            size_ = 0;
            return;
        }
        std::memmove(bytes_, bytes_ + count, size_ - count);
        size_ -= count;
    }
    // Empties the buffer and keeps its memory for what comes next.
    void clear() { size_ = 0; }
    // Empties the buffer and gives its memory back.
    void release() {
        std::free(std::exchange(bytes_, nullptr));
        size_ = capacity_ = 0;
    }

    char* data() { return bytes_; }
    const char* data() const { return bytes_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    std::size_t limit() const { return most_; }
    std::string_view view() const { return {bytes_, size_}; }

  private:
    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t most_;
};

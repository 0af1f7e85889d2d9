#include "messaging/text_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

TextBuffer::~TextBuffer() {
    if (mapped_)
        munmap(bytes_, kMaxBytes);
    else
        std::free(bytes_);
}

bool TextBuffer::reserve(std::size_t size) {
    if (size <= capacity_)
        return true;
    if (!bytes_) {
        // Address space alone: pages come as they are written.
        void* space = mmap(nullptr, kMaxBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (space != MAP_FAILED) {
            bytes_ = static_cast<char*>(space);
            capacity_ = kMaxBytes;
            mapped_ = true;
            return true;
        }
    }
    // Where no such stretch is to be had (strict overcommit), the text grows by copies.
    std::size_t capacity = capacity_ ? capacity_ : std::size_t{1} << 20;
    while (capacity < size)
        capacity *= 2;
    char* grown = static_cast<char*>(std::realloc(bytes_, capacity));
    if (!grown)
        return false;
    bytes_ = grown;
    capacity_ = capacity;
    return true;
}

bool TextBuffer::append(std::string_view piece) {
    if (piece.size() > kMaxBytes - size_ || !reserve(size_ + piece.size()))
        return false;
#if defined(MADV_POPULATE_WRITE)
    // Pages are made ready a stretch at a time, one call for thousands of page faults: as
    // much as the text holds already (it is likely to grow as much again), 1 to 16 MiB.
    if (mapped_ && size_ + piece.size() > populated_) {
        const std::size_t step =
            std::clamp(populated_, std::size_t{1} << 20, std::size_t{16} << 20);
        const std::size_t page = 2u << 20; // keeps every stretch's start page-aligned
        const std::size_t upTo = std::min(kMaxBytes & ~(page - 1),
                                          (size_ + piece.size() + step + page - 1) & ~(page - 1));
        if (madvise(bytes_ + populated_, upTo - populated_, MADV_POPULATE_WRITE) == 0)
            populated_ = upTo;
    }
#endif
    std::memcpy(bytes_ + size_, piece.data(), piece.size());
    size_ += piece.size();
    return true;
}

void TextBuffer::clear() {
    if (mapped_ && populated_ > 0)
        madvise(bytes_, populated_, MADV_DONTNEED);
    size_ = 0;
    populated_ = 0;
}

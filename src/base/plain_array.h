// A growable array of plain values on the C heap that reports a failed allocation instead of
// throwing, for the lists whose length follows the page's text.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

template <typename T> class PlainArray {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved as bytes");

  public:
    PlainArray() = default;
    PlainArray(PlainArray&& other) noexcept
        : items_(std::exchange(other.items_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    PlainArray& operator=(PlainArray&& other) noexcept {
        if (this != &other) {
            std::free(items_);
            items_ = std::exchange(other.items_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    PlainArray(const PlainArray&) = delete;
    PlainArray& operator=(const PlainArray&) = delete;
    ~PlainArray() { std::free(items_); }

    // Makes room for capacity items; false when there is no memory for them.
    bool reserve(std::size_t capacity) {
        if (capacity <= capacity_)
            return true;
        void* grown = std::realloc(items_, capacity * sizeof(T));
        if (!grown)
            return false;
        items_ = static_cast<T*>(grown);
        capacity_ = capacity;
        return true;
    }
    // Appends item; false, with the array unchanged, when there is no memory for it.
    bool push(const T& item) {
        if (size_ == capacity_ && !reserve(capacity_ ? capacity_ * 2 : 16))
            return false;
        std::memcpy(static_cast<void*>(items_ + size_), &item, sizeof(T));
        ++size_;
        return true;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    T* begin() { return items_; }
    T* end() { return items_ + size_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }

  private:
    T* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

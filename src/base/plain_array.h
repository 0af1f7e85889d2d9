// A growable array of plain values on the C heap that reports a failed allocation instead of
// throwing, for the lists whose length follows the page's text; its bytes are a
// GrowableBuffer's.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base/growable_buffer.h"

template <typename T> class PlainArray {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved as bytes");

  public:
    PlainArray() : bytes_(static_cast<std::size_t>(-1) / 2 / sizeof(T) * sizeof(T)) {}

    // Makes room for capacity items; false when there is no memory for them.
    bool reserve(std::size_t capacity) {
        return capacity <= bytes_.limit() / sizeof(T) && bytes_.reserve(capacity * sizeof(T));
    }
    // Appends item; false, with the array unchanged, when there is no memory for it.
    bool push(const T& item) {
        char* at = bytes_.extend(sizeof(T));
        if (at)
            std::memcpy(at, static_cast<const void*>(&item), sizeof(T));
        return at != nullptr;
    }
    std::size_t size() const { return bytes_.size() / sizeof(T); }
    bool empty() const { return bytes_.empty(); }
    T& operator[](std::size_t i) { return begin()[i]; }
    const T& operator[](std::size_t i) const { return begin()[i]; }
    T* begin() { return reinterpret_cast<T*>(bytes_.data()); }
    T* end() { return begin() + size(); }
    const T* begin() const { return reinterpret_cast<const T*>(bytes_.data()); }
    const T* end() const { return begin() + size(); }

  private:
    GrowableBuffer bytes_;
};

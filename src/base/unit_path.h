// A path on the unit or on the way to it, held in place: a unit's root, a folder of it, or a
// file in one. It is built by appending pieces; a piece that does not fit leaves the path
// overflowed, and a path that overflowed takes no more pieces, so that a path cut short is
// never taken for a real one. Its users tell an overflow as an error of their own.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

class UnitPath {
  public:
    // The longest path, in bytes; it is kept with its terminating zero.
    static constexpr std::size_t kMaxLength = 2047;

    UnitPath() = default;
    explicit UnitPath(std::string_view path) { append(path); }

    // Appends piece; false, the path overflowed, when it does not fit.
    bool append(std::string_view piece) {
        if (overflowed_ || piece.size() > kMaxLength - length_)
            return overflow();
        std::memcpy(bytes_ + length_, piece.data(), piece.size());
        length_ += piece.size();
        bytes_[length_] = '\0';
        return true;
    }
    // Appends what format makes of the arguments; false, the path overflowed, when it does
    // not fit.
    [[gnu::format(printf, 2, 3)]] bool appendf(const char* format, ...) {
        if (overflowed_)
            return false;
        va_list arguments;
        va_start(arguments, format);
        const int n = std::vsnprintf(bytes_ + length_, kMaxLength + 1 - length_, format, arguments);
        va_end(arguments);
        if (n < 0 || static_cast<std::size_t>(n) > kMaxLength - length_) {
            bytes_[length_] = '\0';
            return overflow();
        }
        length_ += static_cast<std::size_t>(n);
        return true;
    }
    // Keeps the first length bytes (the folder of a file, say); a path that overflowed stays
    // so.
    void cutTo(std::size_t length) {
        if (length < length_) {
            length_ = length;
            bytes_[length_] = '\0';
        }
    }

    // Whether every piece fitted.
    bool fits() const { return !overflowed_; }
    // The path, zero-terminated; after an overflow, the pieces that fitted before it (for the
    // log).
    const char* c_str() const { return bytes_; }
    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    // Its bytes, for a change in place that keeps its length (the system's separators).
    char* data() { return bytes_; }
    std::string_view view() const { return {bytes_, length_}; }

    friend bool operator==(const UnitPath& a, const UnitPath& b) {
        return a.fits() == b.fits() && a.view() == b.view();
    }

  private:
    bool overflow() {
        overflowed_ = true;
        return false;
    }

    char bytes_[kMaxLength + 1] = {};
    std::size_t length_ = 0;
    bool overflowed_ = false;
};

// Paths and texts between the core's UTF-8 and the wide characters of Windows' API, in
// buffers of a fixed size: UTF-8 never takes fewer bytes than UTF-16 takes units, so every
// path of up to 2047 bytes fits (the unit's paths, a drive's root and a few short names, are
// far shorter); a longer one fails cleanly.
#pragma once

#include <cstddef>

// A UTF-8 path as wide characters, with an optional wide ending (such as L"\\*") appended.
// False (and get() empty) when the text is no UTF-8 or too long.
class WidePath {
  public:
    explicit WidePath(const char* path, const wchar_t* ending = nullptr);
    explicit operator bool() const { return valid_; }
    const wchar_t* get() const { return text_; }

  private:
    static constexpr std::size_t kCapacity = 2048;
    wchar_t text_[kCapacity] = {};
    bool valid_ = false;
};

// Writes the wide text as UTF-8 with its terminating zero into out (size bytes); false when
// it does not fit or holds a lone surrogate.
bool utf8FromWide(const wchar_t* text, char* out, std::size_t size);

// The text of a DownloadGeocache as its pieces arrive: one stretch of address space, taken
// once for the largest text there may be, so that the text never moves or gets copied as it
// grows; memory is used only as far as it is written, and given back when it is dropped.
#pragma once

#include <cstddef>
#include <string_view>

class TextBuffer {
  public:
    // The largest text: as long as a script string that the plug-in takes (32-bit).
    static constexpr std::size_t kMaxBytes = 0xffffffffu;

    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer();

    // Adds the piece; false when the text would be too long or there is no memory for it.
    bool append(std::string_view piece);
    // Empties the text and gives its memory back.
    void clear();
    const char* data() const { return bytes_; }
    // Whether the bytes stay where they are as the text grows.
    bool stable() const { return mapped_ || !bytes_; }
    std::size_t size() const { return size_; }

  private:
    bool reserve(std::size_t size);
    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t populated_ = 0;
    bool mapped_ = false;
};

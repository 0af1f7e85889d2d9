// A GPX text that arrives in pieces while its transfer already runs: the reading side adds
// the pieces, the transfer waits for them. Its bytes never move, so the transfer reads them
// where they are.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "messaging/text_buffer.h"
#include "transfer/gpx_writer.h"

class ArrivingText final : public TextSource {
  public:
    // Whether the text can be read while pieces are still added (its bytes stay in place).
    bool streams() const { return buffer_.stable(); }

    // Adds a piece; false when there is no room for it (the text is then broken off).
    bool append(std::string_view piece);
    // No more pieces come; or the text will never be whole.
    void finish();
    void breakOff();
    // Empties it for the next call, once nothing reads it any more.
    void clear();

    const char* data() const override { return buffer_.data(); }
    std::size_t waitFor(std::size_t have) override;
    bool complete() const override { return complete_.load(); }
    bool broken() const override { return broken_.load(); }
    std::size_t size() const { return size_.load(); }

  private:
    TextBuffer buffer_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::atomic<std::size_t> size_{0};
    std::atomic<bool> complete_{false};
    std::atomic<bool> broken_{false};
};

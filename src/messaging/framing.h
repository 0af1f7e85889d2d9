// The browsers' native-messaging framing: every message is a 32-bit length in the machine's
// byte order, then that many bytes of UTF-8 JSON.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/growable_buffer.h"
#include "platform/files.h"

// The largest message taken: far above the extension's largest, a piece of 64 Ki characters
// of text (at most 384 KiB as escaped JSON), so that a page's text never meets it.
inline constexpr uint32_t kMaxMessageBytes = 8u << 20;
// What the JSON parser may read beyond a message's end.
inline constexpr std::size_t kMessagePadding = 64;

enum class ReadResult {
    Message, // a whole message is in the buffer
    End,     // the stream ended between messages
    Cut,     // the stream ended inside a message
    TooLong, // the length is over kMaxMessageBytes: the stream cannot be followed
    Failed,  // reading failed, or no memory for the message
};

// One message's bytes, followed by kMessagePadding zero bytes.
class MessageBuffer {
  public:
    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return size_ + kMessagePadding; }
    // Room for a message of size bytes (at most kMaxMessageBytes) and its padding; false
    // without memory.
    bool resize(std::size_t size);
    char* data() { return bytes_.data(); }

  private:
    GrowableBuffer bytes_{kMaxMessageBytes + kMessagePadding};
    std::size_t size_ = 0;
};

// Reads the next message from in into buffer.
ReadResult readMessage(FileHandle in, MessageBuffer& buffer);

// Writes one message of length bytes of JSON to out; false when it could not be written whole.
bool writeMessage(FileHandle out, const char* json, std::size_t length);

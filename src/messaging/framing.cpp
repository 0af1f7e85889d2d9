/*
 * Reads and writes messages as a four-byte length and then the bytes it counts. The reader checks
 * the length against the limit before it makes room for the body, and tells a stream that ended
 * before a length from one that ended partway.
 */
#include "messaging/framing.h"

#include <cstring>

namespace {

// Reads exactly count bytes unless the stream ends first; how many were read, or -1.
std::ptrdiff_t readFully(FileHandle in, char* into, std::size_t count) {
    std::size_t got = 0;
    // One read may bring less than was asked for, so it goes on until count is reached. A count of
    // zero reads nothing, which makes an empty message whole.
    while (got < count) {
        const std::ptrdiff_t n = readSome(in, into + got, count - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(got);
}

} // namespace

bool MessageBuffer::resize(std::size_t size) {
    if (size > kMaxMessageBytes || !bytes_.resize(size + kMessagePadding))
        return false;
    size_ = size;
    // A reused buffer may hold an earlier message's bytes here.
    std::memset(bytes_.data() + size, 0, kMessagePadding);
    return true;
}

ReadResult readMessage(FileHandle in, MessageBuffer& buffer) {
    uint32_t length = 0;
    const std::ptrdiff_t head = readFully(in, reinterpret_cast<char*>(&length), sizeof length);
    if (head < 0)
        return ReadResult::Failed;
    if (head == 0)
        return ReadResult::End;
    if (static_cast<std::size_t>(head) < sizeof length)
        return ReadResult::Cut;
    if (length > kMaxMessageBytes)
        return ReadResult::TooLong;
    if (!buffer.resize(length))
        return ReadResult::Failed;
    const std::ptrdiff_t body = readFully(in, buffer.data(), length);
    if (body < 0)
        return ReadResult::Failed;
    return static_cast<uint32_t>(body) == length ? ReadResult::Message : ReadResult::Cut;
}

bool writeMessage(FileHandle out, const char* json, std::size_t length) {
    const auto head = static_cast<uint32_t>(length);
    // The length and the message in one write, so that a reader never sees a length alone.
    const std::string_view pieces[] = {{reinterpret_cast<const char*>(&head), sizeof head},
                                       {json, length}};
    // The limit is tested before writeAll runs, so a length that the 32-bit cast cut short is
    // never sent.
    return length <= kMaxMessageBytes && writeAll(out, pieces, 2) == WriteResult::Done;
}

// The messages the extension sends the host (PROTOCOL.md), read from their JSON: the one
// place where what arrives is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "messaging/framing.h"
#include "transfer/calls.h"

// A string of the message last read, as it stands in the JSON, escapes and all: valid only
// until the reader's buffer takes the next message.
struct RawString {
    const char* at = nullptr;
};

// One message, as it was read: plain values that stay valid once the message is gone.
struct Request {
    int64_t id = 0;
    enum class Kind {
        PageCall,       // one of the page's three calls: call says which
        Cancel,         // "cancel": true: the call id is to end now
        DescribeUnit,   // the extension's question about the unit
        ListUnit,       // the extension's: the unit's GPX files
        RemoveFromUnit, // the extension's: GPX files of ours to remove
    } kind = Kind::PageCall;
    const PageCall* call = nullptr;
    // A piece of a DownloadGeocache text; more pieces follow when more is true.
    bool hasText = false;
    bool more = false;
    // The script call's arguments: how many, and whether the first is a string.
    bool hasArgs = false;
    std::size_t argCount = 0;
    bool firstArgIsString = false;
    // DownloadGeocache: an earlier copy of the geocaches goes once the new file is safe.
    bool replaceEarlier = false;
    // RemoveFromUnit: the one GPX file to remove (a name longer than any of ours is empty
    // here, and then refused as none of ours), or every one of ours older than this many days.
    static constexpr std::size_t kRemoveNameSize = 64;
    char removeName[kRemoveNameSize] = {};
    bool hasRemoveName = false;
    int64_t olderThanDays = -1;
    // The longest side of the pictures a DownloadGeocache stores (0: as on the web).
    uint32_t pictures = 0;
};

// The strings of the message a Request was read from, to be unescaped before the next
// message is read: the piece of text, and the first argument when it is a string.
struct RequestStrings {
    RawString text;
    RawString firstArg;
};

// Why a message is no call the host can make; hasId tells whether request.id is its id.
struct RequestError {
    const char* message; // null when the message is a call
    bool hasId;
};

// Reads messages, keeping the parser's buffers from one message to the next.
class RequestReader {
  public:
    RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;
    ~RequestReader();
    // Reads message into request, and where its strings are into strings, which stay valid
    // as long as message is unchanged.
    RequestError read(const MessageBuffer& message, Request& request, RequestStrings& strings);
    // Writes the text of a raw string of message into out, which has room for message.size()
    // bytes and kMessagePadding more; its length into length. False when the string is not
    // well-formed text (a lone surrogate, an unknown escape).
    bool unescape(RawString string, char* out, std::size_t& length);

  private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

// The calls the extension sends the host, read from their JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "messaging/framing.h"

enum class Method { GetVersion, IsDeviceAvailable, DownloadGeocache };

// One call, as the message carries it. The texts point into the reader; they stay valid until
// the next message is read.
struct Request {
    int64_t id = 0;
    Method method = Method::GetVersion;
    // A piece of a DownloadGeocache text; more pieces follow when more is true.
    bool hasText = false;
    std::string_view text;
    bool more = false;
    // The script call's arguments: how many, and the first when it is a string.
    bool hasArgs = false;
    std::size_t argCount = 0;
    bool firstArgIsString = false;
    std::string_view firstArg;
};

// Why a message is no call the host can make; hasId tells whether request.id is its id.
struct RequestError {
    const char* message; // null when the message is a call
    bool hasId;
};

// Reads messages as calls, keeping the parser's buffers from one message to the next.
class RequestReader {
  public:
    RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;
    ~RequestReader();
    // Reads the message into request.
    RequestError read(const MessageBuffer& message, Request& request);

  private:
    struct Parser;
    Parser* parser_;
};

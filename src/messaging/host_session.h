// One page connection of the native-messaging host: the calls it makes, with the log lines and
// status texts of the plug-in's handlers, and the answers it writes back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messaging/framing.h"
#include "messaging/request.h"

class HostSession {
  public:
    // Empties the log and notes the connection; answers go to the descriptor out.
    explicit HostSession(int out);
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;
    ~HostSession();

    // Makes the call that the message holds, or answers why it cannot.
    void handle(const MessageBuffer& message);
    // The stream ended as reading it told; a text still coming is dropped unwritten.
    void end(ReadResult how);

  private:
    void call(const Request& request);
    void downloadGeocache(const Request& request);
    void answer(int64_t id, const char* result);
    void refuse(const char* why, bool hasId, int64_t id);
    bool appendText(std::string_view piece);
    void dropText();

    int out_;
    RequestReader reader_;
    // The text of a DownloadGeocache whose last piece has not come yet.
    bool collecting_ = false;
    int64_t collectingId_ = 0;
    char* text_ = nullptr;
    std::size_t textLength_ = 0;
    std::size_t textCapacity_ = 0;
};

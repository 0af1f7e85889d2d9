// One page connection of the native-messaging host: the calls it makes, with the log lines and
// status texts of the plug-in's handlers, and the answers it writes back. A text that comes in
// pieces is transferred while it arrives: the transfer runs beside the reading of the pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "messaging/arriving_text.h"
#include "messaging/framing.h"
#include "messaging/request.h"
#include "transfer/download_geocache.h"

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

    // Writes one answer; safe from the transfer's side too.
    void send(const char* json, std::size_t length);

  private:
    void call(const Request& request);
    void startDownload(const Request& request);
    void downloadGeocache(const Request& request);
    // Ends the transfer of the text that is arriving: complete, or broken off.
    TransferOutcome finishArriving(bool whole);
    void answer(int64_t id, const char* result);
    void refuse(const char* why, bool hasId, int64_t id);

    int out_;
    std::mutex sending_;
    RequestReader reader_;
    // The text of a DownloadGeocache whose last piece has not come yet, and the transfer
    // that already runs on it (when the text can be read as it grows).
    bool collecting_ = false;
    int64_t collectingId_ = 0;
    ArrivingText text_;
    std::thread transfer_;
    TransferOutcome outcome_{1, false};
};

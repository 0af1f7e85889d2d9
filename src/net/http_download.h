// HTTP GETs whose answers' bodies are streamed into files on the unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/unit_path.h"
#include "diag/log.h"
#include "platform/files.h"
#include "platform/http.h"

// Adds the log's line for an image that could not be written to the unit.
void logWriteError(LogLines& log);

// The log's line for a transfer that stopped on error: "\n\nError: type=T, code=C\n\n".
inline constexpr std::size_t kErrorLineSize = 64;
void formatErrorLine(char* out, std::size_t size, const HttpError& error);

// Takes one answer's body into a partial file that the caller has just created, byte for
// byte as it arrives, and writes its lines into a LogLines: an error line when the transfer
// failed, then "totalBytes > 0" or "totalBytes == 0". A whole body of at least one byte is
// flushed where each file needs its own flush, and closed under its partial name: the file
// gets its name with the rest of its call. Anything else is removed again (nothing would
// reference it, and it would take room on the unit).
class FileDownload final : public HttpReceiver {
  public:
    // Starts taking a body into file, created at partialPath (copied); log must outlive the
    // download. False when the file cannot be followed.
    bool begin(UniqueFile file, const UnitPath& partialPath, LogLines* log);
    bool body(const char* data, std::size_t length) override;
    void ended(const HttpOutcome& outcome) override;

    // Once ended: whether a whole body is in the closed partial file; the bytes it holds, or
    // the bytes that came before the unit had no room left; whether it failed only for that.
    bool stored() const { return stored_; }
    uint64_t bytes() const { return bytes_; }
    bool noRoom() const { return noRoom_; }

  private:
    UniqueFile file_;
    UnitPath partialPath_;
    LogLines* log_ = nullptr;
    uint64_t bytes_ = 0;
    FileIdentity identity_;
    bool failed_ = false;
    bool stored_ = false;
    bool noRoom_ = false;
};

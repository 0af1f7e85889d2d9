// HTTP GETs whose answers' bodies are streamed into local files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag/log.h"
#include "platform/http.h"
#include "platform/owned_file.h"
#include "platform/storage.h"

inline constexpr std::size_t kDownloadPathSize = 2048;

// Creates the file at path for a download: never over an existing file. None when it cannot.
UniqueFd createDownloadFile(const char* path);

// Takes one answer's body into a file that the caller has just created, byte for byte as it
// arrives, and writes its lines into a LogLines: an error line when the transfer failed, then
// "totalBytes > 0" or "totalBytes == 0". A file that did not receive a whole body, at least
// one byte, is removed again: nothing would reference it, and it would take room on the unit.
class FileDownload final : public HttpReceiver {
  public:
    // Starts taking a body into file, created at path (copied; at most kDownloadPathSize - 1
    // bytes); log must outlive the download. False when the file cannot be followed.
    bool begin(UniqueFd file, const char* path, LogLines* log);
    bool body(const char* data, std::size_t length) override;
    void ended(const HttpOutcome& outcome) override;

    // Once ended: whether a whole body is in the file, and which file that is.
    bool stored() const { return stored_; }
    const FileIdentity& identity() const { return identity_; }

  private:
    UniqueFd file_;
    char path_[kDownloadPathSize] = {};
    LogLines* log_ = nullptr;
    int64_t totalBytes_ = 0;
    FileIdentity identity_;
    bool stored_ = false;
};

// Fetches url into the file at path, which is created and must not exist yet; an existing
// file is never replaced. True when the whole body of a success answer, at least one byte,
// was stored; otherwise no file is left. Logs what it did; does not touch DEBUG_STATUS.
bool downloadFile(const char* url, const char* path);

#include "net/http_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/write_all.h"

namespace {

constexpr std::size_t kMessageSize = 2048;

void logWriteError(LogLines& log) {
    log.add("\n\nError writing file on disk!\n\n");
}

// The jobs of one download.
class OneDownload final : public HttpJobs {
  public:
    OneDownload(const HttpAddress& address, FileDownload& download)
        : address_(address), download_(download) {}
    bool take(const HttpServerRoom&, const HttpAddress*& address,
              HttpReceiver*& receiver) override {
        if (started_)
            return false;
        started_ = true;
        address = &address_;
        receiver = &download_;
        return true;
    }
    bool started() const { return started_; }

  private:
    const HttpAddress& address_;
    FileDownload& download_;
    bool started_ = false;
};

} // namespace

UniqueFd createDownloadFile(const char* path) {
    return UniqueFd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

bool FileDownload::begin(UniqueFd file, const char* path, LogLines* log) {
    log_ = log;
    totalBytes_ = 0;
    stored_ = false;
    const int n = std::snprintf(path_, sizeof path_, "%s", path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path_ || !identityOf(file.get(), identity_))
        return false;
    file_ = std::move(file);
    return true;
}

bool FileDownload::body(const char* data, std::size_t length) {
    totalBytes_ += static_cast<int64_t>(length);
    if (writeAll(file_.get(), data, length))
        return true;
    logWriteError(*log_);
    totalBytes_ = 0;
    return false;
}

void FileDownload::ended(const HttpOutcome& outcome) {
    if (!outcome.complete && !outcome.refusedByReceiver) {
        char message[kMessageSize];
        std::snprintf(message, sizeof message, "\n\nError: type=%d, code=%d\n\n",
                      outcome.error.type, outcome.error.code);
        log_->add(message);
        // A body cut short is no image: it must not be referenced as one.
        totalBytes_ = 0;
    }
    // Bytes reach the unit for sure only once flushed and closed, so a failure there is a
    // failed write as much as a short one.
    const bool flushed = totalBytes_ == 0 || flushFile(file_.get());
    if ((!file_.close() || !flushed) && totalBytes_ > 0) {
        logWriteError(*log_);
        totalBytes_ = 0;
    }
    // The file is this download's own, created for it; another file at its path is not.
    if (totalBytes_ == 0 && isAt(path_, identity_))
        ::unlink(path_);
    stored_ = totalBytes_ > 0;
    log_->add(stored_ ? "totalBytes > 0" : "totalBytes == 0");
}

bool downloadFile(const char* url, const char* path) {
    UniqueFd file = createDownloadFile(path);
    if (!file) {
        logTextLn("totalBytes == 0");
        return false;
    }
    LogLines log;
    const HttpAddress address(url);
    FileDownload download;
    if (!address.accepted() || !download.begin(std::move(file), path, &log)) {
        // No request is made; the file just created for it goes again.
        ::unlink(path);
        logTextLn("totalBytes == 0");
        return false;
    }
    OneDownload job(address, download);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(httpTimeouts().callMs);
    runHttpJobs(job, deadline);
    if (!job.started())
        download.ended({false, false, {kHttpErrorTransfer, kHttpTimedOut}});
    log.write();
    return download.stored();
}

#include "net/http_download.h"

#include <cstdio>

#include "platform/partial_files.h"

namespace {

bool copyPath(char* out, const char* path) {
    const int n = std::snprintf(out, kDownloadPathSize, "%s", path);
    return n >= 0 && static_cast<std::size_t>(n) < kDownloadPathSize;
}

} // namespace

void logWriteError(LogLines& log) {
    log.add("\n\nError writing file on disk!\n\n");
}

void formatErrorLine(char* out, std::size_t size, const HttpError& error) {
    std::snprintf(out, size, "\n\nError: type=%d, code=%d\n\n", error.type, error.code);
}

bool FileDownload::begin(UniqueFile file, const char* partialPath, const char* finalPath,
                         LogLines* log) {
    log_ = log;
    totalBytes_ = 0;
    stored_ = false;
    noRoom_ = false;
    if (!copyPath(partialPath_, partialPath) || !copyPath(finalPath_, finalPath) ||
        !identityOf(file.get(), identity_))
        return false;
    file_ = std::move(file);
    return true;
}

bool FileDownload::body(const char* data, std::size_t length) {
    totalBytes_ += static_cast<int64_t>(length);
    const WriteResult written = writeAll(file_.get(), data, length);
    if (written == WriteResult::Done)
        return true;
    noRoom_ = written == WriteResult::NoRoom;
    logWriteError(*log_);
    totalBytes_ = 0;
    return false;
}

void FileDownload::ended(const HttpOutcome& outcome) {
    if (!outcome.complete && !outcome.refusedByReceiver) {
        char line[kErrorLineSize];
        formatErrorLine(line, sizeof line, outcome.error);
        log_->add(line);
        // A body cut short is no image: it must not be referenced as one.
        totalBytes_ = 0;
    }
    // Bytes reach the unit for sure only once flushed and closed, so a failure there is a
    // failed write as much as a short one. The image gets its name once flushed; a close that
    // fails after that removes it under that name.
    const char* at = partialPath_;
    if (totalBytes_ > 0) {
        const RenameResult named = flushFile(file_.get())
                                       ? publishPartialFile(file_.get(), partialPath_, finalPath_)
                                       : RenameResult::Failed;
        if (named == RenameResult::Done)
            at = finalPath_;
        if (!file_.close() || named != RenameResult::Done) {
            logWriteError(*log_);
            totalBytes_ = 0;
        }
    }
    file_.reset();
    // The file is this download's own; another file at its path is not.
    if (totalBytes_ == 0)
        removeIfAt(at, identity_);
    stored_ = totalBytes_ > 0;
    log_->add(stored_ ? "totalBytes > 0" : "totalBytes == 0");
}

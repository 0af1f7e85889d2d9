#include "net/http_download.h"

#include <cstdio>

void logWriteError(LogLines& log) {
    log.add("\n\nError writing file on disk!\n\n");
}

void formatErrorLine(char* out, std::size_t size, const HttpError& error) {
    std::snprintf(out, size, "\n\nError: type=%d, code=%d\n\n", error.type, error.code);
}

bool FileDownload::begin(UniqueFile file, const UnitPath& partialPath, LogLines* log) {
    log_ = log;
    bytes_ = 0;
    failed_ = false;
    stored_ = false;
    noRoom_ = false;
    partialPath_ = partialPath;
    if (!partialPath_.fits() || !identityOf(file.get(), identity_))
        return false;
    file_ = std::move(file);
    return true;
}

bool FileDownload::body(const char* data, std::size_t length) {
    const WriteResult written = writeAll(file_.get(), data, length);
    if (written == WriteResult::Done) {
        bytes_ += length;
        return true;
    }
    noRoom_ = written == WriteResult::NoRoom;
    failed_ = true;
    // The room the cut file holds goes back at once, not when its transfer is reported over:
    // the other images under way would find the unit full meanwhile.
    static_cast<void>(trimTo(file_.get(), 0));
    logWriteError(*log_);
    return false;
}

void FileDownload::ended(const HttpOutcome& outcome) {
    if (!outcome.complete && !outcome.refusedByReceiver) {
        char line[kErrorLineSize];
        formatErrorLine(line, sizeof line, outcome.error);
        log_->add(line);
        // A body cut short is no image: it must not be referenced as one.
        failed_ = true;
    }
    // Bytes reach the unit for sure only once flushed and closed, so a failure there is a
    // failed write as much as a short one. The flush comes before the close: the file gets
    // its name only later, and its data must be on the disk by then.
    bool whole = !failed_ && bytes_ > 0;
    if (whole && (!flushFile(file_.get()) || !file_.close())) {
        logWriteError(*log_);
        whole = false;
    }
    file_.reset();
    // The file is this download's own; another file at its path is not.
    if (!whole)
        removeIfAt(partialPath_.c_str(), identity_);
    stored_ = whole;
    if (!whole && !noRoom_)
        bytes_ = 0;
    log_->add(stored_ ? "totalBytes > 0" : "totalBytes == 0");
}

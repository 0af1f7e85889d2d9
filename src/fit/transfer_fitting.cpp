#include "fit/transfer_fitting.h"

#include <string>
#include <utility>

#include "fit/picture_fitting.h"
#include "platform/files.h"

namespace {

// Fits the picture at path and says what it became. A fitted file whose close fails may not
// hold its bytes: it goes, and the transfer finds its image gone (no longer stored).
PictureFitter::Fitted fitOne(const char* path, const char* ext, uint64_t bytes,
                             uint32_t longestSide) {
    FitLimits limits;
    limits.longestSide = longestSide;
    FitOutcome outcome = fitImageFile(path, ext, limits);
    if (outcome.result != FitResult::Fitted)
        return {bytes, 0};
    if (!outcome.file.close()) {
        static_cast<void>(removeFile(path));
        return {0, 0};
    }
    return {outcome.bytesAfter, outcome.bytesBefore > outcome.bytesAfter
                                    ? outcome.bytesBefore - outcome.bytesAfter
                                    : 0};
}

} // namespace

WorkerFitter::~WorkerFitter() {
    workers_.wait();
}

void WorkerFitter::fit(const char* partialPath, const char* ext, uint64_t bytes,
                       uint32_t longestSide, const std::atomic<bool>* stop, Done done) {
    workers_.submit([path = std::string(partialPath), type = std::string(ext), bytes, longestSide,
                     stop, done = std::move(done)] {
        const bool stopped = stop && stop->load();
        done(stopped ? PictureFitter::Fitted{bytes, 0}
                     : fitOne(path.c_str(), type.c_str(), bytes, longestSide));
    });
}

void WorkerFitter::wait() {
    workers_.wait();
}

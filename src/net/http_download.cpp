#include "net/http_download.h"

#include <cstdint>

#include "diag/log.h"

namespace {

constexpr std::size_t kBlockSize = 16384;
constexpr std::size_t kMessageSize = 2048;

void logWriteError() {
    logTextLn("\n\nError writing file on disk!\n\n");
}

} // namespace

bool openWebStream(std::unique_ptr<HttpStream>& streamOut, const char* url) {
    streamOut = openHttpGet(url);
    return streamOut != nullptr;
}

bool downloadFile(const char* url, const char* path) {
    std::FILE* file = std::fopen(path, "wbx");
    if (!file) {
        logTextLn("totalBytes == 0");
        return false;
    }
    return downloadToFile(url, file, path);
}

bool downloadToFile(const char* url, std::FILE* file, const char* path) {
    int64_t totalBytes = 0;
    std::unique_ptr<HttpStream> stream;
    if (openWebStream(stream, url)) {
        char block[kBlockSize];
        for (;;) {
            const long n = stream->read(block, sizeof block);
            if (n > 0) {
                totalBytes += n;
                if (std::fwrite(block, 1, static_cast<std::size_t>(n), file) <
                    static_cast<std::size_t>(n)) {
                    logWriteError();
                    totalBytes = 0;
                    break;
                }
            } else if (n == 0) {
                break;
            } else {
                // A body cut short is no image: it must not be referenced as one.
                const HttpError error = stream->error();
                char message[kMessageSize];
                std::snprintf(message, sizeof message, "\n\nError: type=%d, code=%d\n\n",
                              error.type, error.code);
                logTextLn(message);
                totalBytes = 0;
                break;
            }
        }
        stream.reset();
    }
    // Bytes still in the stream's buffer reach the unit only here, so a failed close is a
    // failed write as much as a short one.
    if (std::fclose(file) != 0 && totalBytes > 0) {
        logWriteError();
        totalBytes = 0;
    }
    // The file is this call's own and nothing will reference it: an empty or cut-off image
    // would only take room on the unit that the geocache itself may need.
    if (totalBytes == 0)
        std::remove(path);
    logTextLn(totalBytes > 0 ? "totalBytes > 0" : "totalBytes == 0");
    return totalBytes > 0;
}

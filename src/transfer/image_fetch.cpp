#include "transfer/image_fetch.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "diag/log.h"
#include "net/http_download.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "transfer/entity_repair.h"
#include "transfer/image_scanner.h"

int32_t fileNo = 0;

namespace {

constexpr std::size_t kAddressSize = kMaxImageAddressLength + 1;
// Names taken by earlier files are skipped; this bounds the search on a crowded folder.
constexpr int kNameAttempts = 1000;

bool typeWordAt(const char* type, std::size_t left, const char* word, std::size_t n) {
    return left >= n && startsWithIgnoringCase(type, word, n);
}

// The repaired form of the value at text into out (kAddressSize bytes), zero-terminated.
// Its length, or kAddressSize when it is longer than an address may be.
std::size_t repairedAddress(const char* text, const ImageRef& ref, char* out) {
    const char* in = text + ref.start;
    char* to = out;
    copyRepaired(in, text + ref.end, to, out + kMaxImageAddressLength);
    if (in != text + ref.end)
        return kAddressSize;
    *to = '\0';
    return static_cast<std::size_t>(to - out);
}

// What the log shows of an address: what libcurl will send, with any password hidden, and
// no control byte that could start a line of its own.
void logAddress(LogLines& log, const char* address, const HttpAddress& parsed) {
    char masked[kAddressSize + 16];
    if (parsed.maskedForm(masked, sizeof masked))
        log.addEscaped(masked);
    else
        log.addEscaped(address);
}

// The fetches of one call. References are taken in document order: each is named, its file
// created and its address logged when its turn comes; it then waits, with its file, until
// its server has room for it. So a server that holds its answers back delays only its own
// images, while names and log lines keep the document's order.
class ImageFetches final : public HttpJobs {
  public:
    ImageFetches(const char* text, ImageRefs& refs, const char* imageFolder,
                 const TransferProgress* progress, LogLines* waitingLines)
        : text_(text), refs_(refs), imageFolder_(imageFolder), progress_(progress),
          waitingLines_(waitingLines) {}

    // False without memory for the fetches.
    bool allocate() {
        slots_.reset(new (std::nothrow) Slot[kMaxTransfers]);
        waiting_.reset(new (std::nothrow) Waiting[kMaxWaiting]);
        for (int i = 0; slots_ && i < kMaxTransfers; ++i)
            slots_[i].owner = this;
        for (int i = 0; i < kMaxWaiting; ++i)
            unused_[i] = kMaxWaiting - 1 - i;
        unusedCount_ = kMaxWaiting;
        return slots_ && waiting_;
    }

    bool take(const HttpServerRoom& room, const HttpAddress*& address,
              HttpReceiver*& receiver) override {
        // The first waiting reference whose server has room; the references behind one of a
        // full server mostly wait for the same server, which is not asked again.
        const HttpAddress* full = nullptr;
        for (int i = 0; i < waitingCount_; ++i) {
            const HttpAddress& next = waiting(i).address;
            if (full && full->sameServer(next))
                continue;
            if (!room.hasRoom(next)) {
                full = &next;
                continue;
            }
            if (start(i, address, receiver))
                return true;
            --i; // the reference left the waiting list
        }
        while (cursor_ < refs_.size() && waitingCount_ < kMaxWaiting) {
            if (prepare(cursor_++) && room.hasRoom(waiting(waitingCount_ - 1).address) &&
                start(waitingCount_ - 1, address, receiver))
                return true;
        }
        return false;
    }

    // Gives up what was never started: the waiting files go again, and the references not
    // reached yet are named and logged like any other.
    void giveUpTheRest(HttpError error) {
        char message[64];
        std::snprintf(message, sizeof message, "\n\nError: type=%d, code=%d\n\n", error.type,
                      error.code);
        for (int i = 0; i < waitingCount_; ++i) {
            Waiting& w = waiting(i);
            LogLines& log = linesFor(w.ref, w.lines);
            log.add(message);
            log.add("totalBytes == 0");
            FileIdentity identity;
            if (identityOf(w.file.get(), identity) && isAt(pathOf(w.ref), identity))
                ::unlink(path_);
            w.file.reset();
            w.address = HttpAddress();
            finish(w.ref, log);
            unused_[unusedCount_++] = order_[i];
        }
        waitingCount_ = 0;
        while (cursor_ < refs_.size()) {
            const std::size_t index = cursor_++;
            LogLines& log = linesFor(index, own_);
            ImageRef& ref = refs_[index];
            repairedAddress(text_, ref, address_);
            generateFileNameFromCurrentTime(ref.name, sizeof ref.name, ref.ext);
            logAddress(log, address_, HttpAddress(address_));
            log.add(message);
            log.add("totalBytes == 0");
            finish(index, log);
        }
    }

  private:
    // How many references may wait, each with its file created, for their servers.
    static constexpr int kMaxWaiting = 256;

    struct Waiting {
        std::size_t ref = 0;
        UniqueFd file;
        HttpAddress address;
        LogLines lines;
    };

    // The waiting reference at position i of the document's order.
    Waiting& waiting(int i) { return waiting_[order_[i]]; }

    // One fetch under way, from its start to its end.
    struct Slot final : HttpReceiver {
        ImageFetches* owner = nullptr;
        bool busy = false;
        std::size_t ref = 0;
        HttpAddress address;
        FileDownload download;
        LogLines lines;

        bool body(const char* data, std::size_t length) override {
            return download.body(data, length);
        }
        void ended(const HttpOutcome& outcome) override {
            download.ended(outcome);
            ImageRef& image = owner->refs_[ref];
            image.stored = download.stored();
            image.identity = download.identity();
            busy = false;
            address = HttpAddress();
            owner->finish(ref, owner->linesFor(ref, lines));
        }
    };

    // The reference's turn: named, logged, and its file made; then it waits for its server.
    // False when it is done already: its address is not fetched, or no file could be made.
    bool prepare(std::size_t index) {
        ImageRef& ref = refs_[index];
        const int entry = unused_[unusedCount_ - 1];
        Waiting& w = waiting_[entry];
        LogLines& log = linesFor(index, w.lines);
        repairedAddress(text_, ref, address_);
        w.address = HttpAddress(address_);
        if (!w.address.accepted()) {
            generateFileNameFromCurrentTime(ref.name, sizeof ref.name, ref.ext);
            logAddress(log, address_, w.address);
            log.add("totalBytes == 0");
            finish(index, log);
            return false;
        }
        for (int attempt = 0; attempt < kNameAttempts && !w.file; ++attempt) {
            generateFileNameFromCurrentTime(ref.name, sizeof ref.name, ref.ext);
            if (attempt == 0)
                logAddress(log, address_, w.address);
            w.file = createDownloadFile(pathOf(index));
            if (!w.file && errno != EEXIST)
                break;
        }
        if (!w.file) {
            log.add("totalBytes == 0");
            w.address = HttpAddress();
            finish(index, log);
            return false;
        }
        w.ref = index;
        --unusedCount_;
        order_[waitingCount_++] = entry;
        return true;
    }

    // The waiting reference at position i starts its fetch. False when it could not, and
    // is done.
    bool start(int i, const HttpAddress*& address, HttpReceiver*& receiver) {
        Slot* slot = freeSlot();
        Waiting& w = waiting(i);
        slot->ref = w.ref;
        slot->address = std::move(w.address);
        slot->lines = std::move(w.lines);
        UniqueFd file = std::move(w.file);
        // The others keep their document order.
        unused_[unusedCount_++] = order_[i];
        std::memmove(order_ + i, order_ + i + 1,
                     static_cast<std::size_t>(waitingCount_ - i - 1) * sizeof order_[0]);
        --waitingCount_;
        LogLines& log = linesFor(slot->ref, slot->lines);
        if (!slot->download.begin(std::move(file), pathOf(slot->ref), &log)) {
            log.add("totalBytes == 0");
            slot->address = HttpAddress();
            finish(slot->ref, log);
            return false;
        }
        slot->busy = true;
        address = &slot->address;
        receiver = slot;
        return true;
    }

    Slot* freeSlot() {
        for (int i = 0; i < kMaxTransfers; ++i) {
            if (!slots_[i].busy)
                return &slots_[i];
        }
        return nullptr; // cannot happen: no more are started than there are slots
    }

    // The path of the reference's file, in path_.
    const char* pathOf(std::size_t index) {
        std::snprintf(path_, sizeof path_, "%s%s", imageFolder_, refs_[index].name);
        return path_;
    }

    // Where a reference's lines gather: its own place when lines may have to wait for those
    // of earlier references, else those of the thing that carries it.
    LogLines& linesFor(std::size_t ref, LogLines& carried) {
        return waitingLines_ ? waitingLines_[ref] : carried;
    }

    // A reference is done: its lines go to the log once every earlier one's have.
    // The lines of many images go to the log in one write; they wait no longer than this.
    static constexpr std::size_t kLogBatch = 16 * 1024;
    static constexpr auto kLogDelay = std::chrono::milliseconds(50);

    void finish(std::size_t ref, LogLines& lines) {
        refs_[ref].done = true;
        ++done_;
        if (!waitingLines_) {
            lines.write();
        } else {
            while (logged_ < refs_.size() && refs_[logged_].done) {
                ready_.take(waitingLines_[logged_]);
                ++logged_;
            }
            const auto now = std::chrono::steady_clock::now();
            if (ready_.size() >= kLogBatch || now - lastLogWrite_ >= kLogDelay ||
                logged_ == refs_.size()) {
                ready_.write();
                lastLogWrite_ = now;
            }
        }
        if (progress_ && progress_->report)
            progress_->report(progress_->context, done_, refs_.size());
    }

    const char* text_;
    ImageRefs& refs_;
    const char* imageFolder_;
    const TransferProgress* progress_;
    LogLines* waitingLines_;
    // The lines of the images done, in document order, not yet written.
    LogLines ready_;
    std::chrono::steady_clock::time_point lastLogWrite_ = std::chrono::steady_clock::now();
    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<Waiting[]> waiting_;
    // The waiting entries in document order, and those unused.
    int order_[kMaxWaiting] = {};
    int waitingCount_ = 0;
    int unused_[kMaxWaiting] = {};
    int unusedCount_ = 0;
    LogLines own_;
    std::size_t cursor_ = 0;
    std::size_t logged_ = 0;
    std::size_t done_ = 0;
    char address_[kAddressSize] = {};
    char path_[kDownloadPathSize] = {};
};

} // namespace

const char* getFileExt(const char* ref, int32_t len) {
    if (len < kShortestTypedReference)
        return nullptr;
    int32_t at = len - 1;
    while (at > 0 && ref[at] != '.')
        --at;
    const char* type = ref[at] == '.' ? ref + at + 1 : ref;
    const auto left = static_cast<std::size_t>(ref + len - type);
    if (typeWordAt(type, left, "gif", 3))
        return "gif";
    if (typeWordAt(type, left, "png", 3))
        return "png";
    if (typeWordAt(type, left, "bmp", 3))
        return "bmp";
    if (typeWordAt(type, left, "jpg", 3) || typeWordAt(type, left, "jpeg", 4))
        return "jpg";
    return nullptr;
}

void generateFileNameFromCurrentTime(char* out, std::size_t size, const char* ext) {
    ++fileNo;
    const UtcTime now = currentUtcTime();
    std::snprintf(out, size, "%d%d%d_%d%d%d%d%d.%s", now.year, now.month, now.day, now.hour,
                  now.minute, wholeSeconds(now), milliseconds(now), fileNo, ext);
}

bool isImageRef(const char* text, std::size_t start, std::size_t end, ImageRef& ref) {
    ref = ImageRef{};
    ref.start = start;
    ref.end = end;
    // The value as it is fetched: repaired, no longer than an address may be, and with no
    // zero byte, which would end the address before the value does.
    char address[kAddressSize];
    const std::size_t n = repairedAddress(text, ref, address);
    if (n == 0 || n > kMaxImageAddressLength || std::memchr(address, '\0', n))
        return false;
    ref.ext = getFileExt(address, static_cast<int32_t>(n));
    return ref.ext != nullptr;
}

bool findImageRefs(const char* text, std::size_t length, ImageRefs& refs) {
    std::size_t position = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    while (findNextImage(text + position, length - position, start, end)) {
        ImageRef ref;
        if (isImageRef(text, position + start, position + end, ref) && !refs.push(ref))
            return false;
        position += end;
    }
    return true;
}

void fetchImages(const char* text, ImageRefs& refs, const char* imageFolder,
                 const TransferProgress* progress) {
    if (refs.empty())
        return;
    // A folder too long for the longest name fetches nothing, before any file is made.
    if (std::strlen(imageFolder) + kImageNameSize > kDownloadPathSize) {
        for (ImageRef& ref : refs)
            ref.done = true;
        return;
    }
    // Without room to hold lines back, each image's lines are written as it ends.
    std::unique_ptr<LogLines[]> waiting(new (std::nothrow) LogLines[refs.size()]);
    ImageFetches fetches(text, refs, imageFolder, progress, waiting.get());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(httpTimeouts().callMs);
    if (!fetches.allocate()) {
        // Without memory for the fetches every address stays in the text.
        for (ImageRef& ref : refs)
            ref.done = true;
        return;
    }
    runHttpJobs(fetches, deadline);
    fetches.giveUpTheRest({kHttpErrorTransfer, kHttpTimedOut});
}

#include "transfer/image_fetch.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "device/partial_files.h"
#include "diag/log.h"
#include "net/http_download.h"
#include "platform/http.h"
#include "transfer/address_mask.h"
#include "transfer/image_names.h"

namespace {

// Names taken by earlier files are skipped; this bounds the search on a crowded folder.
constexpr int kNameAttempts = 1000;

// What the log shows of an address: what the HTTP layer will send, with any password
// hidden, and no control byte that could start a line of its own.
void logAddress(LogLines& log, const char* address, const HttpAddress& parsed) {
    char shown[kImageAddressSize + 16];
    if (!parsed.maskedForm(shown, sizeof shown)) {
        if (parsed.accepted())
            std::snprintf(shown, sizeof shown, "%s", address);
        else
            maskUnreadAddress(address, shown, sizeof shown);
    }
    log.addEscaped(shown);
}

// The log lines of a call's images: each reference's lines gather in a place of their own
// and go to the log in document order, those of many images in one write.
class ImageLog {
  public:
    explicit ImageLog(const ImageRefs& refs) : refs_(refs) {}

    // False without memory for every reference's lines.
    bool allocate() {
        lines_.reset(new (std::nothrow) LogLines[refs_.size()]);
        return lines_ != nullptr;
    }
    LogLines& of(std::size_t ref) { return lines_[ref]; }

    // A reference is done: the lines of every reference done from the first one not yet
    // written on go to the log, once enough of them wait or they have waited long enough,
    // and always at the last.
    void referenceDone() {
        while (logged_ < refs_.size() && refs_[logged_].done) {
            ready_.take(lines_[logged_]);
            ++logged_;
        }
        const auto now = std::chrono::steady_clock::now();
        if (ready_.size() >= kBatch || now - lastWrite_ >= kDelay || logged_ == refs_.size()) {
            ready_.write();
            lastWrite_ = now;
        }
    }

  private:
    // The lines of many images go to the log in one write; they wait no longer than this.
    static constexpr std::size_t kBatch = 16 * 1024;
    static constexpr auto kDelay = std::chrono::milliseconds(50);

    const ImageRefs& refs_;
    std::unique_ptr<LogLines[]> lines_;
    // The lines of the references done, in document order, not yet written.
    LogLines ready_;
    std::size_t logged_ = 0;
    std::chrono::steady_clock::time_point lastWrite_ = std::chrono::steady_clock::now();
};

// The fetches of one call. References are taken in document order: each is named, its file
// created and its address logged when its turn comes; it then waits, with its file, until
// its server has room for it. So a server that holds its answers back delays only its own
// images, while names and log lines keep the document's order.
class ImageFetches final : public HttpJobs {
  public:
    ImageFetches(const char* text, ImageRefs& refs, const char* imageFolder,
                 const TransferControl& control)
        : text_(text), refs_(refs), imageFolder_(imageFolder), control_(control), log_(refs) {}

    // False without memory for the fetches.
    bool allocate() {
        if (!log_.allocate())
            return false;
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
        // A second try runs alone, so that no other image takes the room it lacked.
        if (retrying_ && busy_ > 0)
            return false;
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
        while (cursor_ < turns_.size() && waitingCount_ < kMaxWaiting) {
            if (prepare(turns_[cursor_++]) && room.hasRoom(waiting(waitingCount_ - 1).address) &&
                start(waitingCount_ - 1, address, receiver))
                return true;
        }
        return false;
    }

    // The references in the order their turns come: all of them, first.
    bool begin() {
        if (!turns_.reserve(refs_.size()))
            return false;
        for (std::size_t i = 0; i < refs_.size(); ++i)
            turns_.push(i);
        return true;
    }

    // After the first round: the references that lacked room while others were under way get
    // their second try, one after the other. False when there are none, and when a limit
    // ended the round before it reached every reference: the call is over then.
    bool beginSecondTry() {
        if (retries_.empty() || cursor_ < turns_.size() || waitingCount_ > 0)
            return false;
        // One at a time, the smallest first: the room left goes to as many images as it holds.
        std::stable_sort(retries_.begin(), retries_.end(), [this](std::size_t a, std::size_t b) {
            return refs_[a].bytes < refs_[b].bytes;
        });
        turns_ = std::move(retries_);
        retries_ = PlainArray<std::size_t>();
        cursor_ = 0;
        retrying_ = true;
        return true;
    }

    // Gives up what was never started: the waiting files go again, and the references not
    // reached yet are named and logged like any other.
    void giveUpTheRest(HttpError error) {
        char line[kErrorLineSize];
        formatErrorLine(line, sizeof line, error);
        for (int i = 0; i < waitingCount_; ++i) {
            Waiting& w = waiting(i);
            LogLines& log = log_.of(w.ref);
            log.add(line);
            log.add("totalBytes == 0");
            FileIdentity identity;
            const bool known = identityOf(w.file.get(), identity);
            w.file.reset();
            if (known)
                removeIfAt(w.partialPath, identity);
            w.address = HttpAddress();
            finish(w.ref);
            unused_[unusedCount_++] = order_[i];
        }
        waitingCount_ = 0;
        for (; cursor_ < turns_.size(); ++cursor_) {
            const std::size_t index = turns_[cursor_];
            LogLines& log = log_.of(index);
            ImageRef& ref = refs_[index];
            if (!retrying_) {
                repairedAddress(text_, ref, address_);
                generateFileNameFromCurrentTime(ref.name, sizeof ref.name, ref.ext);
                logAddress(log, address_, HttpAddress(address_));
            }
            log.add(line);
            log.add("totalBytes == 0");
            finish(index);
        }
        // A second try that never came ends as the first one did.
        for (const std::size_t index : retries_) {
            LogLines& log = log_.of(index);
            logWriteError(log);
            log.add("totalBytes == 0");
            finish(index);
        }
        retries_ = PlainArray<std::size_t>();
    }

  private:
    // How many references may wait, each with its file created, for their servers: enough
    // to keep every server with room busy while one server holds its answers back, few enough
    // that the files made ahead of their fetches stay a handful.
    static constexpr int kMaxWaiting = 256;

    struct Waiting {
        std::size_t ref = 0;
        UniqueFile file;
        char partialPath[kDownloadPathSize] = {};
        HttpAddress address;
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
        // How much of the reference's lines there was before this try.
        std::size_t linesBefore = 0;

        bool body(const char* data, std::size_t length) override {
            return download.body(data, length);
        }
        void ended(const HttpOutcome& outcome) override {
            download.ended(outcome);
            busy = false;
            address = HttpAddress();
            owner->ended(*this);
        }
    };

    void ended(Slot& slot) {
        --busy_;
        ImageRef& image = refs_[slot.ref];
        LogLines& log = log_.of(slot.ref);
        image.bytes = slot.download.bytes();
        // Another image's file may have held the room this one lacked, also one that has
        // ended already (a file cut off gives its room back only when it goes): every image
        // that found the unit full is tried once more when the first round is over.
        if (slot.download.noRoom() && !retrying_ && retries_.push(slot.ref)) {
            log.truncate(slot.linesBefore);
            return;
        }
        image.stored = slot.download.stored();
        finish(slot.ref);
    }

    // The reference's turn: named, logged, and its file made; then it waits for its server.
    // False when it is done already: its address is not fetched, or no file could be made.
    bool prepare(std::size_t index) {
        ImageRef& ref = refs_[index];
        const int entry = unused_[unusedCount_ - 1];
        Waiting& w = waiting_[entry];
        LogLines& log = log_.of(index);
        repairedAddress(text_, ref, address_);
        w.address = HttpAddress(address_);
        if (!w.address.accepted()) {
            generateFileNameFromCurrentTime(ref.name, sizeof ref.name, ref.ext);
            logAddress(log, address_, w.address);
            log.add("totalBytes == 0");
            finish(index);
            return false;
        }
        // A second try keeps the name the first one made.
        for (int attempt = 0; attempt < kNameAttempts && !w.file; ++attempt) {
            if (!retrying_) {
                generateFileNameFromCurrentTime(ref.name, sizeof ref.name, ref.ext);
                if (attempt == 0)
                    logAddress(log, address_, w.address);
            }
            char path[kDownloadPathSize];
            bool taken = false;
            if (finalPath(index, path))
                w.file = createPartialFile(path, w.partialPath, sizeof w.partialPath, &taken);
            if (!w.file && (!taken || retrying_))
                break;
        }
        if (!w.file) {
            log.add("totalBytes == 0");
            w.address = HttpAddress();
            finish(index);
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
        // No more fetches are started than there are slots.
        assert(slot);
        Waiting& w = waiting(i);
        slot->ref = w.ref;
        slot->address = std::move(w.address);
        UniqueFile file = std::move(w.file);
        char partialPath[kDownloadPathSize];
        std::memcpy(partialPath, w.partialPath, sizeof partialPath);
        // The others keep their document order.
        unused_[unusedCount_++] = order_[i];
        std::memmove(order_ + i, order_ + i + 1,
                     static_cast<std::size_t>(waitingCount_ - i - 1) * sizeof order_[0]);
        --waitingCount_;
        LogLines& log = log_.of(slot->ref);
        slot->linesBefore = log.size();
        if (!slot->download.begin(std::move(file), partialPath, &log)) {
            log.add("totalBytes == 0");
            slot->address = HttpAddress();
            finish(slot->ref);
            return false;
        }
        slot->busy = true;
        ++busy_;
        address = &slot->address;
        receiver = slot;
        return true;
    }

    Slot* freeSlot() {
        for (int i = 0; i < kMaxTransfers; ++i) {
            if (!slots_[i].busy)
                return &slots_[i];
        }
        return nullptr;
    }

    // The path the reference's image gets once whole, into out (kDownloadPathSize bytes);
    // false when it does not fit.
    bool finalPath(std::size_t index, char* out) const {
        return imageFilePath(imageFolder_, refs_[index], out, kDownloadPathSize);
    }

    // A reference is done: its lines go to the log once every earlier one's have.
    void finish(std::size_t ref) {
        refs_[ref].done = true;
        ++done_;
        if (refs_[ref].stored)
            ++stored_;
        log_.referenceDone();
        // A transfer that was stopped has nothing more to tell: what it did goes.
        const TransferProgress* progress = control_.progress;
        if (progress && progress->report && !control_.stopped())
            progress->report(progress->context, done_, refs_.size(), stored_);
    }

    const char* text_;
    ImageRefs& refs_;
    const char* imageFolder_;
    const TransferControl& control_;
    ImageLog log_;
    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<Waiting[]> waiting_;
    // The waiting entries in document order, and those unused.
    int order_[kMaxWaiting] = {};
    int waitingCount_ = 0;
    int unused_[kMaxWaiting] = {};
    int unusedCount_ = 0;
    int busy_ = 0;
    // The references in the order of this round's turns, and those for a second try.
    PlainArray<std::size_t> turns_;
    std::size_t cursor_ = 0;
    PlainArray<std::size_t> retries_;
    bool retrying_ = false;
    std::size_t done_ = 0;
    std::size_t stored_ = 0;
    char address_[kImageAddressSize] = {};
};

bool giveUpAll(ImageRefs& refs) {
    for (ImageRef& ref : refs)
        ref.done = true;
    return true;
}

} // namespace

bool fetchImages(const char* text, ImageRefs& refs, const char* imageFolder,
                 const TransferControl& control) {
    if (refs.empty())
        return true;
    // A folder too long for the longest name fetches nothing, before any file is made.
    if (std::strlen(imageFolder) + kImageNameSize + kPartialSuffixLength > kDownloadPathSize)
        return giveUpAll(refs);
    ImageFetches fetches(text, refs, imageFolder, control);
    if (!fetches.allocate() || !fetches.begin())
        return false;
    HttpRunLimits limits;
    if (control.holdsThePage)
        limits.deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(httpTimeouts().callMs);
    limits.idleMs = httpTimeouts().stallMs;
    limits.stop = control.stop;
    runHttpJobs(fetches, limits);
    if (httpLimitsAllowStarts(limits) && fetches.beginSecondTry())
        runHttpJobs(fetches, limits);
    fetches.giveUpTheRest({kHttpErrorTransfer, control.stopped() ? kHttpStopped : kHttpTimedOut});
    return true;
}

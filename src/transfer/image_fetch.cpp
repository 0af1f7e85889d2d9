#include "transfer/image_fetch.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "device/partial_files.h"
#include "diag/log.h"
#include "net/http_download.h"
#include "net/http_limits.h"
#include "platform/clock.h"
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
        const SteadyTime now = steadyNow();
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
    SteadyTime lastWrite_ = steadyNow();
};

// Whose turn comes next: every reference in document order; then, in a second round, those
// that found the unit full, one at a time and the smallest first. All its memory is taken at
// the start.
class Turns {
  public:
    // False without memory for count references.
    bool allocate(std::size_t count) noexcept {
        try {
            order_.reserve(count);
            retries_.reserve(count);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i)
            order_.push_back(i);
        return true;
    }
    // Whether this round has a reference left, and the next one.
    bool more() const { return cursor_ < order_.size(); }
    std::size_t next() { return order_[cursor_++]; }
    bool secondRound() const { return secondRound_; }
    // The reference gets a second try after this round (each at most once: there is room).
    void retryLater(std::size_t ref) { retries_.push_back(ref); }
    // The second round, once this one is over: false when no reference waits for it.
    bool beginSecondRound(const ImageRefs& refs) {
        if (retries_.empty() || more() || secondRound_)
            return false;
        // The room left goes to as many images as it holds.
        std::stable_sort(retries_.begin(), retries_.end(), [&refs](std::size_t a, std::size_t b) {
            return refs[a].bytes < refs[b].bytes;
        });
        order_.swap(retries_);
        retries_.clear();
        cursor_ = 0;
        secondRound_ = true;
        return true;
    }
    // The references that wait for a second round that never comes; they are forgotten.
    const std::vector<std::size_t>& retries() const { return retries_; }
    void forgetRetries() { retries_.clear(); }

  private:
    std::vector<std::size_t> order_;
    std::size_t cursor_ = 0;
    std::vector<std::size_t> retries_;
    bool secondRound_ = false;
};

// A reference whose file is made and that waits for its server to have room.
struct Waiting {
    std::size_t ref = 0;
    UniqueFile file;
    UnitPath partialPath;
    HttpAddress address;
};

// The references that wait, in document order: a fixed set of entries, so that one leaves the
// middle of the list without moving any other.
class WaitingList {
  public:
    // How many references may wait, each with its file created, for their servers: enough to
    // keep every server with room busy while one server holds its answers back, few enough
    // that the files made ahead of their fetches stay a handful.
    static constexpr std::size_t kMost = 256;

    // False without memory for the entries.
    bool allocate() noexcept {
        try {
            entries_ = std::make_unique<Waiting[]>(kMost);
            order_.reserve(kMost);
            spare_.reserve(kMost);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (std::size_t i = kMost; i > 0; --i)
            spare_.push_back(i - 1);
        return true;
    }
    std::size_t size() const { return order_.size(); }
    bool full() const { return spare_.empty(); }
    Waiting& operator[](std::size_t i) { return entries_[order_[i]]; }
    // The entry that add() puts at the end of the list; filled in before.
    Waiting& spare() { return entries_[spare_.back()]; }
    void add() {
        order_.push_back(spare_.back());
        spare_.pop_back();
    }
    // The reference at position i leaves the list; the others keep their order.
    void remove(std::size_t i) {
        spare_.push_back(order_[i]);
        order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i));
    }

  private:
    std::unique_ptr<Waiting[]> entries_;
    std::vector<std::size_t> order_;
    std::vector<std::size_t> spare_;
};

// The fetches of one call. References are taken in document order: each is named, its file
// created and its address logged when its turn comes; it then waits, with its file, until
// its server has room for it. So a server that holds its answers back delays only its own
// images, while names and log lines keep the document's order (ImageLog).
class ImageFetches final : public HttpJobs {
  public:
    ImageFetches(const char* text, ImageRefs& refs, const UnitPath& imageFolder,
                 const TransferControl& control)
        : text_(text), refs_(refs), imageFolder_(imageFolder), control_(control), log_(refs) {
        counts_.total = refs.size();
    }

    const ImageCounts& counts() const { return counts_; }

    // False without memory for the fetches: nothing is made then.
    bool allocate() noexcept {
        if (!log_.allocate() || !turns_.allocate(refs_.size()) || !waiting_.allocate())
            return false;
        try {
            slots_ = std::make_unique<Slot[]>(kMaxTransfers);
            idle_.reserve(kMaxTransfers);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int i = kMaxTransfers; i > 0; --i) {
            slots_[i - 1].owner = this;
            idle_.push_back(&slots_[i - 1]);
        }
        return true;
    }

    bool take(const HttpServerRoom& room, const HttpAddress*& address,
              HttpReceiver*& receiver) override {
        // A second try runs alone, so that no other image takes the room it lacked.
        if (turns_.secondRound() && busy() > 0)
            return false;
        // The first waiting reference whose server has room; the references behind one of a
        // full server mostly wait for the same server, which is not asked again.
        const HttpAddress* full = nullptr;
        for (std::size_t i = 0; i < waiting_.size();) {
            const HttpAddress& next = waiting_[i].address;
            if ((full && full->sameServer(next)) || !room.hasRoom(next)) {
                if (!full || !full->sameServer(next))
                    full = &next;
                ++i;
                continue;
            }
            // Started or done, the reference has left the list.
            if (start(i, address, receiver))
                return true;
        }
        while (turns_.more() && !waiting_.full()) {
            if (prepare(turns_.next()) && room.hasRoom(waiting_[waiting_.size() - 1].address) &&
                start(waiting_.size() - 1, address, receiver))
                return true;
        }
        return false;
    }

    // After the first round: the references that found the unit full get their second try.
    // False when there are none, and when a limit ended the round before it reached every
    // reference: the call is over then.
    bool beginSecondTry() { return waiting_.size() == 0 && turns_.beginSecondRound(refs_); }

    // Gives up what was never started: the waiting files go again, and the references not
    // reached yet are named and logged like any other.
    void giveUpTheRest(HttpError error) {
        char line[kErrorLineSize];
        formatErrorLine(line, sizeof line, error);
        while (waiting_.size() > 0) {
            Waiting& w = waiting_[0];
            LogLines& log = log_.of(w.ref);
            log.add(line);
            log.add("totalBytes == 0");
            FileIdentity identity;
            const bool known = identityOf(w.file.get(), identity);
            w.file.reset();
            if (known)
                removeIfAt(w.partialPath.c_str(), identity);
            w.address = HttpAddress();
            const std::size_t ref = w.ref;
            waiting_.remove(0);
            finish(ref);
        }
        while (turns_.more()) {
            const std::size_t index = turns_.next();
            LogLines& log = log_.of(index);
            ImageRef& ref = refs_[index];
            if (!turns_.secondRound()) {
                repairedAddress(text_, ref, address_);
                generateFileNameFromCurrentTime(ref.name, sizeof ref.name, ref.ext);
                logAddress(log, address_, HttpAddress(address_));
            }
            log.add(line);
            log.add("totalBytes == 0");
            finish(index);
        }
        // A second try that never came ends as the first one did.
        for (const std::size_t index : turns_.retries()) {
            LogLines& log = log_.of(index);
            logWriteError(log);
            log.add("totalBytes == 0");
            finish(index, true);
        }
        turns_.forgetRetries();
    }

  private:
    // One fetch under way, from its start to its end.
    struct Slot final : HttpReceiver {
        ImageFetches* owner = nullptr;
        std::size_t ref = 0;
        HttpAddress address;
        FileDownload download;
        // How much of the reference's lines there was before this try.
        std::size_t linesBefore = 0;

        bool body(const char* data, std::size_t length) override {
            if (!download.body(data, length))
                return false;
            owner->received(length);
            return true;
        }
        void ended(const HttpOutcome& outcome) override {
            download.ended(outcome);
            address = HttpAddress();
            owner->ended(*this);
        }
    };

    int busy() const { return kMaxTransfers - static_cast<int>(idle_.size()); }

    void ended(Slot& slot) {
        idle_.push_back(&slot);
        ImageRef& image = refs_[slot.ref];
        LogLines& log = log_.of(slot.ref);
        image.bytes = slot.download.bytes();
        // Another image's file may have held the room this one lacked, also one that has
        // ended already (a file cut off gives its room back only when it goes): every image
        // that found the unit full is tried once more when the first round is over.
        if (slot.download.noRoom() && !turns_.secondRound()) {
            turns_.retryLater(slot.ref);
            log.truncate(slot.linesBefore);
            return;
        }
        image.stored = slot.download.stored();
        if (image.stored && control_.fitter && control_.longestSide != 0)
            return fitThenFinish(slot.ref);
        finish(slot.ref, slot.download.noRoom());
    }

    // Bytes of an image arrived: the counts are told when they have not been for a while.
    void received(std::size_t length) {
        std::lock_guard hold(finishing_);
        counts_.bytes += length;
        if (steadyNow() - lastReport_ >= std::chrono::milliseconds(kBytesReportMs))
            report();
    }

    // Tells the counts; with finishing_ held, as the fitter's threads change them too.
    void report() {
        lastReport_ = steadyNow();
        // A transfer that was stopped has nothing more to tell: what it did goes.
        const TransferProgress* progress = control_.progress;
        if (progress && progress->report && !control_.stopped())
            progress->report(progress->context, counts_);
    }

    // The stored image goes to the fitter, and is done once fitted (or left as it came).
    void fitThenFinish(std::size_t index) {
        ImageRef& ref = refs_[index];
        UnitPath path;
        // A stopped transfer's images go anyway; no time is spent fitting them.
        if (control_.stopped() || !imagePartialPath(imageFolder_, ref, path))
            return finish(index);
        control_.fitter->fit(path.c_str(), ref.ext, ref.bytes, control_.longestSide, control_.stop,
                             [this, index](const PictureFitter::Fitted& fitted) {
                                 std::lock_guard hold(finishing_);
                                 refs_[index].bytes = fitted.bytes;
                                 counts_.bytesSaved += fitted.saved;
                                 finishLocked(index);
                             });
    }

    // The reference's turn: named, logged, and its file made; then it waits for its server.
    // False when it is done already: its address is not fetched, or no file could be made.
    bool prepare(std::size_t index) {
        ImageRef& ref = refs_[index];
        Waiting& w = waiting_.spare();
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
        const bool retrying = turns_.secondRound();
        for (int attempt = 0; attempt < kNameAttempts && !w.file; ++attempt) {
            if (!retrying) {
                generateFileNameFromCurrentTime(ref.name, sizeof ref.name, ref.ext);
                if (attempt == 0)
                    logAddress(log, address_, w.address);
            }
            UnitPath path;
            bool taken = false;
            if (imageFilePath(imageFolder_, ref, path))
                w.file = createPartialFile(path.c_str(), w.partialPath, &taken);
            if (!w.file && (!taken || retrying))
                break;
        }
        if (!w.file) {
            log.add("totalBytes == 0");
            w.address = HttpAddress();
            finish(index);
            return false;
        }
        w.ref = index;
        waiting_.add();
        return true;
    }

    // The waiting reference at position i starts its fetch and leaves the list. False when it
    // could not start, and is done.
    bool start(std::size_t i, const HttpAddress*& address, HttpReceiver*& receiver) {
        // No more fetches are started than there are slots.
        assert(!idle_.empty());
        Slot* slot = idle_.back();
        Waiting& w = waiting_[i];
        slot->ref = w.ref;
        slot->address = std::move(w.address);
        UniqueFile file = std::move(w.file);
        const UnitPath partialPath = w.partialPath;
        waiting_.remove(i);
        LogLines& log = log_.of(slot->ref);
        slot->linesBefore = log.size();
        if (!slot->download.begin(std::move(file), partialPath, &log)) {
            log.add("totalBytes == 0");
            slot->address = HttpAddress();
            finish(slot->ref);
            return false;
        }
        idle_.pop_back();
        address = &slot->address;
        receiver = slot;
        return true;
    }

    // A reference is done (noRoom: it was not stored for want of room on the unit): its lines
    // go to the log once every earlier one's have. Images being fitted are done on the
    // fitter's threads, the others on the fetching one.
    void finish(std::size_t ref, bool noRoom = false) {
        std::lock_guard hold(finishing_);
        finishLocked(ref, noRoom);
    }
    void finishLocked(std::size_t ref, bool noRoom = false) {
        refs_[ref].done = true;
        ++counts_.done;
        if (refs_[ref].stored)
            ++counts_.stored;
        else if (noRoom)
            ++counts_.full;
        else
            ++counts_.kept;
        log_.referenceDone();
        report();
    }

    const char* text_;
    ImageRefs& refs_;
    const UnitPath& imageFolder_;
    const TransferControl& control_;
    ImageLog log_;
    Turns turns_;
    WaitingList waiting_;
    std::unique_ptr<Slot[]> slots_;
    // The slots with no fetch under way.
    std::vector<Slot*> idle_;
    // Held while the counts change or a reference is done: by the fetching thread and the
    // fitter's.
    std::mutex finishing_;
    ImageCounts counts_;
    SteadyTime lastReport_ = steadyNow();
    char address_[kImageAddressSize] = {};
};

// Returns once the pictures handed to the fitter are done.
void waitForFittings(const TransferControl& control) {
    if (control.fitter)
        control.fitter->wait();
}

bool giveUpAll(ImageRefs& refs, ImageCounts* counts) {
    for (ImageRef& ref : refs)
        ref.done = true;
    if (counts)
        *counts = {refs.size(), refs.size(), 0, refs.size()};
    return true;
}

} // namespace

bool fetchImages(const char* text, ImageRefs& refs, const UnitPath& imageFolder,
                 const TransferControl& control, ImageCounts* counts) {
    if (counts)
        *counts = {};
    if (refs.empty())
        return true;
    // A folder too long for the longest name fetches nothing, before any file is made.
    if (!imageFolder.fits() ||
        imageFolder.size() + (kImageNameSize - 1) + kPartialSuffixLength > UnitPath::kMaxLength)
        return giveUpAll(refs, counts);
    ImageFetches fetches(text, refs, imageFolder, control);
    if (!fetches.allocate())
        return false;
    HttpRunLimits limits;
    if (control.holdsThePage)
        limits.deadline = steadyNow() + std::chrono::milliseconds(httpTimeouts().callMs);
    limits.idleMs = httpTimeouts().stallMs;
    limits.stop = control.stop;
    runHttpJobs(fetches, limits);
    // The room that fitting gives back is there for the images that found the unit full.
    waitForFittings(control);
    if (httpLimitsAllowStarts(limits) && fetches.beginSecondTry())
        runHttpJobs(fetches, limits);
    fetches.giveUpTheRest({kHttpErrorTransfer, control.stopped() ? kHttpStopped : kHttpTimedOut});
    waitForFittings(control);
    if (counts)
        *counts = fetches.counts();
    return true;
}

#include "messaging/host_session.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <concepts>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string_view>

#include "device/device_detection.h"
#include "diag/log.h"
#include "fit/transfer_fitting.h"
#include "messaging/unit_answers.h"
#include "platform/files.h"
#include "platform/image_fitting.h"
#include "platform/product.h"

namespace {

// How many messages the reading thread reads ahead of the session: enough to keep the next
// piece of a text ready, few enough that a page writing fast cannot fill memory.
constexpr std::size_t kMessagesAhead = 4;
// What the calls that wait for a transfer may hold in all; a call beyond it is refused. A
// waiting message counts its bytes and what keeping it takes beside them.
constexpr std::size_t kMostWaitingBytes = 64u << 20;
// How long the end of the session waits for a stopped transfer: one that is inside a write
// to a slow unit is left to the end of the process, which comes well within a second.
constexpr auto kStopWait = std::chrono::milliseconds(600);

// Room for the host's own answers: the longest is a progress message with eight 64-bit
// numbers, a DescribeUnit result with two and why pictures cannot be fitted, or an error text
// of the host's with an id.
constexpr std::size_t kAnswerSize = 512;

// One answer, put together from fixed texts and numbers; one that would not fit is not sent.
class Answer {
  public:
    Answer& operator<<(std::string_view text) {
        fits_ = fits_ && text.size() <= sizeof json_ - length_;
        if (fits_) {
            std::memcpy(json_ + length_, text.data(), text.size());
            length_ += text.size();
        }
        return *this;
    }
    template <std::integral Number> Answer& operator<<(Number number) {
        const auto [end, error] = std::to_chars(json_ + length_, json_ + sizeof json_, number);
        fits_ = fits_ && error == std::errc();
        if (fits_)
            length_ = static_cast<std::size_t>(end - json_);
        return *this;
    }
    // Sends it on session's output when it fits.
    void sendOn(HostSession& session) const {
        if (fits_)
            session.send(json_, length_);
    }

  private:
    char json_[kAnswerSize];
    std::size_t length_ = 0;
    bool fits_ = true;
};

} // namespace

struct HostSession::Download {
    Download(HostSession* owner, int64_t call, PiecePool& pool)
        : session(owner), id(call), text(pool) {}

    HostSession* session;
    int64_t id;
    ArrivingText text;
    std::atomic<bool> stop{false};
    std::thread thread;
    // Pieces still come for it; its last piece was handed over, so that the transfer may
    // complete.
    bool collecting = true;
    bool textWhole = false;
    // Its answer went already: an error, or a cancel before its text was whole, which can
    // then never be on the unit. Or it was cancelled later, and answers what the transfer
    // decides.
    bool answered = false;
    bool cancelled = false;
    // An earlier copy of the same geocaches goes once this one is safe on the unit.
    bool replaceEarlier = false;
    // The transfer has ended; under the session's events lock.
    bool finished = false;
    CallAnswer result;

    // The longest side of its pictures on the unit (0: as on the web).
    uint32_t pictures = 0;

    static void reportProgress(void* context, const ImageCounts& counts) {
        const auto* download = static_cast<const Download*>(context);
        (Answer() << "{\"id\":" << download->id << ",\"progress\":{\"images_done\":" << counts.done
                  << ",\"images_total\":" << counts.total << ",\"images_stored\":" << counts.stored
                  << ",\"images_kept\":" << counts.kept << ",\"images_full\":" << counts.full
                  << ",\"bytes\":" << counts.bytes << ",\"bytes_saved\":" << counts.bytesSaved
                  << "}}")
            .sendOn(*download->session);
    }

    // The transfer's thread: the call through the calls' table, its text as it arrives.
    void transfer() {
        const TransferProgress progress{reportProgress, this};
        CallArguments arguments;
        arguments.count = 1;
        arguments.text = &text;
        arguments.control = {&progress, &stop, false};
        arguments.control.replaceEarlier = replaceEarlier;
        // The fitter's threads start with its first picture and end with the transfer.
        std::optional<WorkerFitter> fitter;
        if (pictures != 0) {
            fitter.emplace();
            arguments.control.longestSide = pictures;
            arguments.control.fitter = &*fitter;
        }
        result = kPageCalls[kDownloadGeocache].make(arguments);
        text.close();
        session->transferEnded(*this);
    }
};

HostSession::HostSession(FileHandle in, FileHandle out) : in_(in), out_(out) {}

HostSession::~HostSession() {
    // run() ends every transfer on its way out, or the process ends without the session when
    // one was left; this is for a session left another way.
    if (download_) {
        download_->stop = true;
        download_->text.breakOff();
        if (download_->thread.joinable())
            download_->thread.join();
        download_.reset();
    }
    // After a stop the reading thread may wait on its input for ever; the process ends
    // without it.
    if (readerThread_.joinable())
        readerThread_.detach();
}

void HostSession::send(const char* json, std::size_t length) {
    // A page that went away gets no answers; what it asked still ends as it must.
    std::lock_guard hold(sending_);
    static_cast<void>(writeMessage(out_, json, length));
}

void HostSession::post(Event event) {
    {
        std::lock_guard hold(eventsLock_);
        if (event.kind == Event::Kind::Stop)
            events_.push_front(std::move(event));
        else
            events_.push_back(std::move(event));
    }
    eventsChanged_.notify_all();
}

void HostSession::transferEnded(Download& download) {
    {
        std::lock_guard hold(eventsLock_);
        download.finished = true;
        events_.push_back({Event::Kind::TransferDone, {}, ReadResult::End});
    }
    eventsChanged_.notify_all();
}

HostSession::Event HostSession::nextEvent() {
    std::unique_lock hold(eventsLock_);
    eventsChanged_.wait(hold, [&] { return !events_.empty(); });
    Event event = std::move(events_.front());
    events_.pop_front();
    hold.unlock();
    eventsChanged_.notify_all();
    return event;
}

void HostSession::read() {
    for (;;) {
        {
            std::unique_lock hold(eventsLock_);
            eventsChanged_.wait(hold, [&] { return events_.size() < kMessagesAhead; });
        }
        // A transfer that writes slower than the page sends keeps the reading back here.
        pieces_.waitForRoom();
        const ReadResult how = readMessage(in_, message_);
        if (how != ReadResult::Message) {
            post({Event::Kind::End, {}, how});
            return;
        }
        Event event{Event::Kind::Message, {}, ReadResult::Message};
        Parsed& parsed = event.parsed;
        parsed.bytes = message_.size();
        RequestStrings strings;
        parsed.error = reader_.read(message_, parsed.request, strings);
        const Request& request = parsed.request;
        // The text is unescaped here, beside the transfer that writes the pieces before it.
        if (!parsed.error.message && request.call == &kPageCalls[kDownloadGeocache]) {
            const bool oneString =
                request.hasArgs && request.argCount == 1 && request.firstArgIsString;
            const RawString text = request.hasText ? strings.text
                                   : oneString     ? strings.firstArg
                                                   : RawString{};
            if (text.at) {
                parsed.hasText = true;
                parsed.text = pieces_.take(message_.capacity());
                std::size_t length = 0;
                parsed.noMemory = !parsed.text;
                parsed.malformed =
                    parsed.text && !reader_.unescape(text, parsed.text.data(), length);
                parsed.text.setSize(length);
            }
        }
        post(std::move(event));
    }
}

void HostSession::stop() {
    post({Event::Kind::Stop, {}, ReadResult::End});
}

HostSession::Ended HostSession::run() {
    readerThread_ = std::thread([this] { read(); });
    for (;;) {
        Event event = nextEvent();
        switch (event.kind) {
        case Event::Kind::Message:
            handle(event.parsed, false);
            break;
        case Event::Kind::TransferDone:
            transferDone();
            break;
        case Event::Kind::End:
            endSession();
            readerThread_.join();
            if (event.how == ReadResult::TooLong)
                refuse("a message longer than 8 MiB: the stream cannot be followed", false, 0);
            return event.how == ReadResult::End ? Ended::BetweenMessages : Ended::Broken;
        case Event::Kind::Stop:
            endSession();
            return Ended::Stopped;
        }
    }
}

void HostSession::handle(Parsed& message, bool waited) {
    const Request& request = message.request;
    const RequestError error = message.error;
    if (error.message) {
        const bool collecting = download_ && download_->collecting;
        if (collecting && error.hasId && request.id == download_->id) {
            breakOff(error.message);
            return;
        }
        // A message that cannot be read may have been a piece of the text under way.
        if (collecting)
            breakOff("a message that could not be read came while the text was coming");
        if (error.hasId)
            noteEnded(request.id);
        refuse(error.message, error.hasId, request.id);
        return;
    }
    if (request.kind == Request::Kind::Cancel)
        return cancel(request.id);
    if (request.kind == Request::Kind::DescribeUnit)
        return describeUnit(request.id);
    if (request.kind == Request::Kind::ListUnit)
        return listUnit(request.id);
    if (request.kind == Request::Kind::RemoveFromUnit)
        return removeFromUnit(request);
    const bool piece = request.call == &kPageCalls[kDownloadGeocache] && request.hasText;
    // A later piece of a call that ended before its text did.
    if (piece && hasEnded(request.id))
        return;
    if (download_ && download_->collecting) {
        if (piece && request.id == download_->id)
            return addPiece(message);
        // Pieces of two calls mixed: neither can be trusted to be whole.
        breakOff("the text of another call is still coming");
        noteEnded(request.id);
        refuse("the text of another call was still coming", true, request.id);
        return;
    }
    // A call that comes while a transfer runs, or behind calls that wait, waits for it.
    if (download_ || (!waited && !waiting_.empty())) {
        if (!wait(message)) {
            noteEnded(request.id);
            dropWaiting(request.id);
            refuse("too many calls are waiting for the transfer under way", true, request.id,
                   "busy");
        }
        return;
    }
    makeNow(message);
}

bool HostSession::wait(Parsed& message) {
    const Request& request = message.request;
    // The later pieces of a text that waits belong to its call.
    const Parsed* before = waiting_.empty() ? nullptr : &waiting_.back();
    message.beginsCall = !(request.hasText && before && before->request.hasText &&
                           before->request.more && before->request.id == request.id);
    const std::size_t bytes = keepingCost(message);
    if ((message.beginsCall && waitingCalls_ >= kMostWaitingCalls) ||
        waitingBytes_ + bytes > kMostWaitingBytes)
        return false;
    waitingCalls_ += message.beginsCall ? 1 : 0;
    waitingBytes_ += bytes;
    waiting_.push_back(std::move(message));
    return true;
}

std::size_t HostSession::keepingCost(const Parsed& message) {
    // Its bytes, the piece's padding, the record, and the allocations' and the queue's own.
    constexpr std::size_t kBookkeeping = 64;
    return message.bytes + (message.hasText ? kMessagePadding : 0) + sizeof(Parsed) + kBookkeeping;
}

HostSession::Parsed HostSession::nextWaiting() {
    Parsed next = std::move(waiting_.front());
    waiting_.pop_front();
    waitingCalls_ -= next.beginsCall ? 1 : 0;
    waitingBytes_ -= keepingCost(next);
    return next;
}

void HostSession::dropWaiting(int64_t id) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->request.id != id) {
            ++it;
            continue;
        }
        waitingCalls_ -= it->beginsCall ? 1 : 0;
        waitingBytes_ -= keepingCost(*it);
        it = waiting_.erase(it);
    }
}

void HostSession::connect() {
    // The log holds the latest page's calls, as the plug-in's holds those since its latest
    // script object.
    if (connected_)
        return;
    connected_ = true;
    resetLog();
    logTextLn("hostConnect");
}

void HostSession::makeNow(Parsed& message) {
    const Request& request = message.request;
    const PageCall& call = *request.call;
    if (message.hasText)
        return startDownload(message);
    connect();
    logTextLn("hostInvoke");
    logTextLn(call.trace);
    CallArguments arguments;
    arguments.count = request.hasArgs ? request.argCount : 0;
    const CallAnswer result = call.make(arguments);
    if (result.given)
        answer(request.id, result.value);
    else
        answerNull(request.id);
}

void HostSession::startDownload(Parsed& message) {
    const Request& request = message.request;
    auto download =
        std::unique_ptr<Download>(new (std::nothrow) Download(this, request.id, pieces_));
    // The first piece is read before the call is made, so that a call whose text cannot be
    // read leaves no trace but its error.
    const char* why = !download || message.noMemory ? "no memory for the text"
                      : message.malformed           ? "text is not well-formed"
                                                    : nullptr;
    if (why) {
        noteEnded(request.id);
        refuse(why, true, request.id);
        return;
    }
    download->text.add(std::move(message.text));
    download->replaceEarlier = request.replaceEarlier;
    download->pictures = request.pictures;
    download->collecting = request.hasText && request.more;
    if (!download->collecting) {
        download->textWhole = true;
        download->text.finish();
    }
    connect();
    logTextLn("hostInvoke");
    logTextLn(kPageCalls[kDownloadGeocache].trace);
    download_ = std::move(download);
    download_->thread = std::thread([d = download_.get()] { d->transfer(); });
}

void HostSession::addPiece(Parsed& message) {
    Download& download = *download_;
    if (message.noMemory)
        return breakOff("no memory for the text");
    if (message.malformed)
        return breakOff("text is not well-formed");
    switch (download.text.add(std::move(message.text))) {
    case ArrivingText::Added::NotTaken:
        // The transfer takes no more pieces: it ended (its answer is on its way) or broke off.
        download.collecting = false;
        noteEnded(download.id);
        return;
    case ArrivingText::Added::TooLarge:
        return breakOff("the text is too large");
    case ArrivingText::Added::Yes:
        break;
    }
    if (!message.request.more) {
        download.collecting = false;
        download.textWhole = true;
        download.text.finish();
    }
}

void HostSession::breakOff(const char* why) {
    Download& download = *download_;
    download.collecting = false;
    download.answered = true;
    download.text.breakOff();
    noteEnded(download.id);
    refuse(why, true, download.id);
}

void HostSession::cancel(int64_t id) {
    if (download_ && download_->id == id && !download_->answered) {
        Download& download = *download_;
        download.cancelled = true;
        download.collecting = false;
        download.stop = true;
        download.text.breakOff();
        noteEnded(id);
        // A text that was not whole can never be on the unit: the answer need not wait for
        // the transfer to undo what it wrote (a write to a slow unit may take long). Once it
        // was whole, the transfer may have given the geocache its name: its answer decides.
        if (!download.textWhole) {
            download.answered = true;
            answerCancelled(id);
        }
        return;
    }
    // A call that waits for the transfer under way ends before it starts.
    const std::size_t before = waiting_.size();
    dropWaiting(id);
    if (waiting_.size() != before) {
        noteEnded(id);
        answerCancelled(id);
    }
}

void HostSession::describeUnit(int64_t id) {
    // No word to the log: the question is the extension's, not a page's.
    char json[kAnswerSize];
    const std::optional<Unit> unit = lookForUnit();
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    // Why pictures would be stored as downloaded (a fixed text that needs no escaping).
    char fitting[kAnswerSize / 2] = "";
    if (const char* why = imageFittingUnavailable())
        std::snprintf(fitting, sizeof fitting, ",\"fitting_unavailable\":\"%s\"", why);
    int n = 0;
    if (unit && roomOn(unit->root.c_str(), freeBytes, totalBytes))
        n = std::snprintf(json, sizeof json,
                          "{\"id\":%" PRId64 ",\"result\":{\"release\":\"%s\",\"attached\":true,"
                          "\"touch\":%s,\"free_bytes\":%" PRIu64 ",\"total_bytes\":%" PRIu64 "%s}}",
                          id, kReleaseVersion, unit->touch ? "true" : "false", freeBytes,
                          totalBytes, fitting);
    else if (unit)
        n = std::snprintf(json, sizeof json,
                          "{\"id\":%" PRId64 ",\"result\":{\"release\":\"%s\",\"attached\":true,"
                          "\"touch\":%s%s}}",
                          id, kReleaseVersion, unit->touch ? "true" : "false", fitting);
    else
        n = std::snprintf(json, sizeof json,
                          "{\"id\":%" PRId64
                          ",\"result\":{\"release\":\"%s\",\"attached\":false%s}}",
                          id, kReleaseVersion, fitting);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof json)
        send(json, static_cast<std::size_t>(n));
}

void HostSession::transferDone() {
    Download& download = *download_;
    download.thread.join();
    // A cancel that came once the text was whole stopped the transfer only if it came before
    // the geocache had its name; a transfer that completed answers its result.
    if (!download.answered) {
        if (download.cancelled && download.result.value != 0)
            answerCancelled(download.id);
        else
            answer(download.id, download.result.value, download.result.shortfall);
    }
    // A transfer that ended before the last piece of its text came takes none of the rest.
    if (download.collecting)
        noteEnded(download.id);
    download_.reset();
    // The calls that waited, in their order, until one of them is a transfer that runs with
    // its whole text.
    while (!waiting_.empty() && (!download_ || download_->collecting)) {
        Parsed next = nextWaiting();
        handle(next, true);
    }
}

bool HostSession::stopTransfer() {
    if (!download_)
        return true;
    download_->stop = true;
    download_->text.breakOff();
    {
        std::unique_lock hold(eventsLock_);
        if (!eventsChanged_.wait_for(hold, kStopWait, [&] { return download_->finished; }))
            return false;
    }
    download_->thread.join();
    download_.reset();
    return true;
}

void HostSession::endSession() {
    // Nobody listens any more: what the transfer wrote goes.
    transferLeft_ = !stopTransfer();
    waiting_.clear();
    waitingCalls_ = 0;
    waitingBytes_ = 0;
    if (connected_)
        logTextLn("hostDisconnect");
}

bool HostSession::hasEnded(int64_t id) const {
    for (int i = 0; i < endedCount_; ++i) {
        if (ended_[i] == id)
            return true;
    }
    return false;
}

void HostSession::noteEnded(int64_t id) {
    if (hasEnded(id))
        return;
    ended_[endedNext_] = id;
    endedNext_ = (endedNext_ + 1) % kEndedRemembered;
    if (endedCount_ < kEndedRemembered)
        ++endedCount_;
}

void HostSession::answer(int64_t id, int32_t result, TransferShortfall shortfall) {
    const char* reason = shortfall == TransferShortfall::UnitFull ? ",\"reason\":\"unit-full\"}"
                         : shortfall == TransferShortfall::NoUnit ? ",\"reason\":\"no-unit\"}"
                                                                  : "}";
    (Answer() << "{\"id\":" << id << ",\"result\":" << result << reason).sendOn(*this);
}

void HostSession::answerNull(int64_t id) {
    (Answer() << "{\"id\":" << id << ",\"result\":null}").sendOn(*this);
}

void HostSession::answerCancelled(int64_t id) {
    (Answer() << "{\"id\":" << id << ",\"error\":\"cancelled\",\"cancelled\":true}").sendOn(*this);
}

void HostSession::refuse(const char* why, bool hasId, int64_t id, const char* code) {
    Answer answer;
    if (hasId)
        answer << "{\"id\":" << id << ",";
    else
        answer << "{";
    answer << "\"error\":\"" << why << "\"";
    if (code)
        answer << ",\"code\":\"" << code << "\"";
    (answer << "}").sendOn(*this);
}

void HostSession::listUnit(int64_t id) {
    // This thread never waits for the unit while a transfer runs (a cancel must act at once),
    // and reading every GPX file may take a while on a slow unit: the extension asks a host of
    // its own, which runs no transfer.
    if (download_) {
        (Answer() << "{\"id\":" << id << ",\"result\":{\"busy\":true}}").sendOn(*this);
        return;
    }
    // Like DescribeUnit, no word to the log: the extension asks while its popup is open.
    std::unique_ptr<char[]> json(new (std::nothrow) char[kMostListingBytes]);
    if (!json)
        return refuse("no memory for the list", true, id);
    const std::optional<Unit> unit = lookForUnit();
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    UnitFolders folders;
    UnitGeocaches found;
    const bool roomKnown = unit && roomOn(unit->root.c_str(), freeBytes, totalBytes);
    const bool listed = unit && unitFolders(*unit, folders) && readUnitGeocaches(folders, found);
    const std::size_t length =
        writeListing(json.get(), kMostListingBytes, id, unit ? &*unit : nullptr, roomKnown,
                     freeBytes, totalBytes, listed, found);
    if (length == 0)
        return refuse("the list does not fit in an answer", true, id);
    send(json.get(), length);
}

void HostSession::removeFromUnit(const Request& request) {
    char json[kAnswerSize];
    Removal removal;
    RemovalOutcome outcome = RemovalOutcome::Done;
    const std::optional<Unit> unit = lookForUnit();
    UnitFolders folders;
    // This session's own transfer holds the unit: what it wrote may not be touched.
    if (download_) {
        outcome = RemovalOutcome::Busy;
    } else if (!unit || !unitFolders(*unit, folders)) {
        outcome = RemovalOutcome::NoUnit;
    } else {
        if (request.hasRemoveName) {
            const char* names[] = {request.removeName};
            removal = removeGpxFiles(folders, names, 1);
        } else {
            constexpr int64_t kDay = 86400;
            const int64_t cutoff =
                static_cast<int64_t>(std::time(nullptr)) - request.olderThanDays * kDay;
            removal = removeGpxFilesBefore(folders, cutoff);
        }
        outcome = removal.end == Removal::End::Busy     ? RemovalOutcome::Busy
                  : removal.end == Removal::End::Failed ? RemovalOutcome::Failed
                                                        : RemovalOutcome::Done;
    }
    const std::size_t length = writeRemoval(json, sizeof json, request.id, outcome, removal);
    if (length > 0)
        send(json, length);
}

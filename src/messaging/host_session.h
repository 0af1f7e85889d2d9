// One page connection of the native-messaging host (PROTOCOL.md beside this file): the
// messages are read on a thread of their own, the page's calls made one after the other
// through the calls' table with the log lines and status texts of the plug-in's handlers, a
// DownloadGeocache transferred on a thread of its own while its pieces still arrive, and
// the answers written back. The session's own thread never waits for the transfer or the
// unit, so that a cancel or a stop acts at once however slowly the unit writes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "messaging/arriving_text.h"
#include "messaging/framing.h"
#include "messaging/request.h"

class HostSession {
  public:
    // Reads messages from in, answers on out.
    HostSession(FileHandle in, FileHandle out);
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;
    ~HostSession();

    // How the session ended.
    enum class Ended {
        BetweenMessages, // the page's connection closed after a whole message
        Broken,          // inside a message, or a length over the limit, or a read failed
        Stopped,         // the system asked the process to end (the reading thread may
                         // still wait on its input)
    };
    // Reads and answers messages until the connection ends or stop() is asked. A transfer
    // under way then stops, and what it wrote goes; one that does not end within a moment
    // (a write to a slow unit) is left running: transferLeft() tells, and the process must
    // then end without the session, which leaves the transfer's files under their partial
    // names for the next transfer to remove.
    Ended run();
    // Ends the session as soon as it can; from any thread.
    void stop();
    bool transferLeft() const { return transferLeft_; }

    // Writes one answer; from the transfer's thread too.
    void send(const char* json, std::size_t length);

    // Most calls that may wait for a transfer: a page makes a handful at a time, and one that
    // asks IsDeviceAvailable every second through a long transfer some hundreds; each holds
    // a few hundred bytes, so that this many stay far below the bound on their bytes.
    static constexpr std::size_t kMostWaitingCalls = 1024;

  private:
    struct Download;
    // A message as the reading thread read it: the call, or why it is none, and the text of a
    // DownloadGeocache (its piece, or its one string argument) unescaped into a piece. It
    // holds nothing of the reading thread's buffer, which the next message takes.
    struct Parsed {
        Request request;
        RequestError error{nullptr, false};
        Piece text;
        bool hasText = false;
        // The text was no well-formed text; there was no memory for it.
        bool malformed = false;
        bool noMemory = false;
        // How many bytes the message held.
        std::size_t bytes = 0;
        // While it waits: it begins a call (it is no later piece of the text before it).
        bool beginsCall = true;
    };
    // What the session waits for.
    struct Event {
        enum class Kind { Message, End, TransferDone, Stop } kind;
        Parsed parsed;
        ReadResult how = ReadResult::End;
    };

    // The reading thread: reads, checks and unescapes each message, and posts it.
    void read();
    void post(Event event);
    Event nextEvent();
    // The transfer's thread, as its last step.
    void transferEnded(Download& download);

    // Routes a message; waited: it comes from the calls that waited for a transfer.
    void handle(Parsed& message, bool waited);
    void makeNow(Parsed& message);
    void startDownload(Parsed& message);
    void addPiece(Parsed& message);
    // The text under way cannot be whole: its call ends with this error.
    void breakOff(const char* why);
    // The page cancels call id: its transfer stops and leaves nothing on the unit, or the
    // call ends before it starts when it waits for another.
    void cancel(int64_t id);
    // Answers the extension's own question about the unit: attached, its kind, its room.
    void describeUnit(int64_t id);
    // Answers the extension's ListUnit (the unit's GPX files) and RemoveFromUnit (GPX files
    // of ours removed with their pictures); each is refused as busy while this session's
    // transfer runs.
    void listUnit(int64_t id);
    void removeFromUnit(const Request& request);
    void transferDone();
    // A transfer under way stops, and what it wrote goes; false when it has not ended within
    // kStopWait and runs on.
    bool stopTransfer();
    // The stream ended or the system asked the host to end: a transfer under way stops, the
    // calls that wait go, and the connection is noted.
    void endSession();
    // The first page call empties the log and notes the connection; later ones do nothing.
    void connect();

    // Whether id is one of the latest calls that ended; their later pieces are dropped.
    bool hasEnded(int64_t id) const;
    void noteEnded(int64_t id);

    // Calls that wait: one more (false when it is refused), and those of call id dropped.
    bool wait(Parsed& message);
    void dropWaiting(int64_t id);
    Parsed nextWaiting();
    // What keeping a waiting message takes: its bytes and what holds them.
    static std::size_t keepingCost(const Parsed& message);

    // The answers, one framed message each: a result (with a transfer's reason for a 1 where
    // the page can act on it: "unit-full", "no-unit"), a null result (a call the plug-in
    // would leave without a value), a cancelled call's error, and an error with or without
    // the id it belongs to, and with a code for the page's script where one fits. why and
    // code are fixed texts that need no escaping.
    void answer(int64_t id, int32_t result, TransferShortfall shortfall = TransferShortfall::None);
    void answerNull(int64_t id);
    void answerCancelled(int64_t id);
    void refuse(const char* why, bool hasId, int64_t id, const char* code = nullptr);

    FileHandle in_;
    FileHandle out_;
    std::mutex sending_;
    // The reading thread's.
    RequestReader reader_;
    MessageBuffer message_;
    PiecePool pieces_;
    bool connected_ = false;

    // The events for the session: messages from the reading thread, the end of the input,
    // the transfer's end, a stop (which comes first). The reading thread waits while a few
    // messages wait, and while the transfer has not taken a few pieces of its text.
    std::mutex eventsLock_;
    std::condition_variable eventsChanged_;
    std::deque<Event> events_;
    std::thread readerThread_;

    // The DownloadGeocache under way, if any; whether one was left running at the end.
    std::unique_ptr<Download> download_;
    bool transferLeft_ = false;
    // Calls that came while a transfer ran, to be made after it in their order, how many
    // calls they are (the pieces of one text are one), and how many bytes they hold.
    std::deque<Parsed> waiting_;
    std::size_t waitingCalls_ = 0;
    std::size_t waitingBytes_ = 0;
    // The latest calls that ended before their text did, or got an error: their later
    // pieces are dropped.
    static constexpr int kEndedRemembered = 64;
    int64_t ended_[kEndedRemembered] = {};
    int endedCount_ = 0;
    int endedNext_ = 0;
};

// npquendral-host: the native-messaging host through which the browser extension reaches the
// unit. The browser starts it for one page connection and speaks to it on stdin and stdout;
// PROTOCOL.md beside this file tells the messages.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "messaging/host_session.h"
#include "platform/image_fitting.h"
#include "platform/process.h"
#include "platform/product.h"

namespace {

// The session that a stop request ends, while there is one.
std::mutex runningLock;
HostSession* running = nullptr;

void stopRunning() {
    std::lock_guard hold(runningLock);
    if (running)
        running->stop();
}

} // namespace

int main(int argc, char** argv) {
    // Browsers pass the caller's origin (and on Windows a window handle); a person may ask.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "npquendral-host " << kReleaseVersion
                  << ": the native-messaging host of the QUENDRAL browser extension.\n"
                     "Browsers start it themselves; it reads framed JSON calls on standard input\n"
                     "and answers on standard output.\n";
        return 0;
    }
    prepareStandardStreams();
    prepareProcessForFitting();
    // Before any thread starts, so that every thread leaves the request to the one that
    // waits for it.
    onStopRequest(stopRunning);
    HostSession::Ended ended;
    {
        HostSession session(standardInput(), standardOutput());
        {
            std::lock_guard hold(runningLock);
            running = &session;
        }
        ended = session.run();
        // After a stop the reading thread may still wait on the input, and a transfer inside
        // a write to a slow unit may still run: the process ends at once, with the session
        // still there for them.
        if (ended == HostSession::Ended::Stopped || session.transferLeft())
            std::_Exit(ended == HostSession::Ended::Broken ? 1 : 0);
        std::lock_guard hold(runningLock);
        running = nullptr;
    }
    return ended == HostSession::Ended::BetweenMessages ? 0 : 1;
}

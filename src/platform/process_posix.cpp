#include "platform/process.h"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <thread>

void prepareStandardStreams() {
    // A page that goes away must not end the process half-way through cleaning up: its
    // answers just go nowhere.
    std::signal(SIGPIPE, SIG_IGN);
#if defined(F_SETPIPE_SZ)
    // The extension sends a text in pieces of 64 Ki characters, each a message of at most
    // 384 KiB as escaped JSON: a pipe of a mebibyte holds at least two whole, so that each
    // comes in a few reads. Where the pipe cannot grow (or stdin is no pipe) it stays as it is.
    constexpr int kPieceSizedPipe = 1 << 20;
    static_cast<void>(fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPieceSizedPipe));
#endif
}

FileHandle standardInput() {
    return STDIN_FILENO;
}

FileHandle standardOutput() {
    return STDOUT_FILENO;
}

void onStopRequest(void (*stop)()) {
    // The signals are taken by one thread that waits for them, so that stop runs as plain
    // code rather than in a signal handler. Threads started later inherit the mask.
    sigset_t asked;
    sigemptyset(&asked);
    sigaddset(&asked, SIGTERM);
    sigaddset(&asked, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &asked, nullptr) != 0)
        return;
    std::thread([asked, stop] {
        int signal = 0;
        if (sigwait(&asked, &signal) == 0)
            stop();
    }).detach();
}

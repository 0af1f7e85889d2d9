// npquendral-host: the native-messaging host through which the browser extension reaches the
// unit. The browser starts it for one page connection and speaks to it on stdin and stdout;
// PROTOCOL.md beside this file tells the messages.
#include <csignal>
#include <cstring>
#include <iostream>

#include <unistd.h>

#include "messaging/framing.h"
#include "messaging/host_session.h"
#include "platform/product.h"

int main(int argc, char** argv) {
    // Browsers pass the caller's origin (and on Windows a window handle); a person may ask.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "npquendral-host " << kPluginVersion
                  << ": the native-messaging host of the QUENDRAL browser extension.\n"
                     "Browsers start it themselves; it reads framed JSON calls on standard input\n"
                     "and answers on standard output.\n";
        return 0;
    }
    // A page that goes away must not end a transfer half-way: its answers just go nowhere.
    std::signal(SIGPIPE, SIG_IGN);
    HostSession session(STDOUT_FILENO);
    MessageBuffer message;
    for (;;) {
        const ReadResult result = readMessage(STDIN_FILENO, message);
        if (result != ReadResult::Message) {
            session.end(result);
            return result == ReadResult::End ? 0 : 1;
        }
        session.handle(message);
    }
}

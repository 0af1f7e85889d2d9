// The test server as a program: serves the files below a folder over HTTP/1.1 on loopback,
// with connections kept alive, until it is stopped.
//   npq-test-server [--port N] ROOT
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include "test_server.h"

int main(int argc, char** argv) {
    uint16_t port = 0;
    int i = 1;
    if (argc > 2 && std::strcmp(argv[1], "--port") == 0) {
        port = static_cast<uint16_t>(std::atoi(argv[2]));
        i = 3;
    }
    if (i + 1 != argc) {
        std::cerr << "usage: npq-test-server [--port N] ROOT\n";
        return 64;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int signal = 0;
    {
        testing_support::TestServer server(port);
        server.serveFolder(argv[i]);
        std::cout << server.port() << std::endl;
        sigwait(&stop, &signal);
    }
    return 0;
}

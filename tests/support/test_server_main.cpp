// The test server as a program: serves the files below a folder over HTTP/1.1 on loopback,
// with connections kept alive, until it is stopped. Prints the port it listens on.
//   npq-test-server [--port N] [--delay MS] [--address A]... [--generated TARGET=BYTES]... ROOT
// --delay holds every answer back MS milliseconds, as a far server would; each --address
// serves the same files from one more loopback address on the same port (127.0.0.1 when
// none is given); --generated answers TARGET with a made-up body of BYTES bytes, for large
// transfers.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "test_server.h"

int main(int argc, char** argv) {
    uint16_t port = 0;
    int delayMs = 0;
    std::vector<std::string> addresses;
    std::vector<std::pair<std::string, uint64_t>> generated;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const std::string value = argv[i + 1];
        if (std::strcmp(argv[i], "--port") == 0) {
            port = static_cast<uint16_t>(std::atoi(value.c_str()));
        } else if (std::strcmp(argv[i], "--delay") == 0) {
            delayMs = std::atoi(value.c_str());
        } else if (std::strcmp(argv[i], "--address") == 0) {
            addresses.push_back(value);
        } else if (std::strcmp(argv[i], "--generated") == 0 &&
                   value.find('=') != std::string::npos) {
            const std::size_t eq = value.find('=');
            generated.emplace_back(value.substr(0, eq), std::stoull(value.substr(eq + 1)));
        } else {
            break;
        }
    }
    if (i + 1 != argc) {
        std::cerr << "usage: npq-test-server [--port N] [--delay MS] [--address A]... "
                     "[--generated TARGET=BYTES]... ROOT\n";
        return 64;
    }
    if (addresses.empty())
        addresses.push_back("127.0.0.1");
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int signal = 0;
    {
        std::vector<std::unique_ptr<testing_support::TestServer>> servers;
        for (const std::string& address : addresses) {
            servers.push_back(std::make_unique<testing_support::TestServer>(port, address));
            port = servers.back()->port();
            servers.back()->serveFolder(argv[i], delayMs);
            for (const auto& [target, size] : generated) {
                testing_support::Response body;
                body.generatedSize = size;
                servers.back()->route(target, body);
            }
        }
        std::cout << port << std::endl;
        sigwait(&stop, &signal);
    }
    return 0;
}

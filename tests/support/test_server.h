// An HTTP/1.1 server on loopback for the tests: it answers each request target with what the
// test set up for it, well-behaved or not, and records every request and connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct Response {
    enum class Kind {
        Whole,          // status, headers, Content-Length and the body
        Chunked,        // the body in chunks of chunkSize bytes
        CutAfter,       // announces the whole body, sends cutAfter bytes, then closes
        Stall,          // accepts the request and never answers
        StallAfterHead, // sends the head and then nothing
        Trickle,        // the body trickleBytes at a time, one piece every trickleMs
        Endless,        // a body without end (chunked)
        CloseMidHead,   // half a status line, then closes
        HugeHead,       // a header field of generatedSize bytes
    };
    int status = 200;
    std::string body;
    Kind kind = Kind::Whole;
    std::size_t cutAfter = 0;
    // How long a CutAfter answer holds its connection open after its bytes, before it closes.
    int closeAfterMs = 0;
    std::size_t chunkSize = 1000;
    // A body of this many bytes made on the fly, in place of body (0: use body).
    uint64_t generatedSize = 0;
    int trickleMs = 1000;
    std::size_t trickleBytes = 1;
    // How long the answer is held back once the request has arrived.
    int delayMs = 0;
    // Run when the request has arrived, before the answer is sent.
    std::function<void()> onRequest;
    std::vector<std::pair<std::string, std::string>> headers;
    bool keepAlive = true;
};

// A plain answer: the status and the whole body.
inline Response answer(int status, std::string body = {}) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// The generated body's bytes: a fixed pattern, so a test can check what arrived.
char generatedByte(uint64_t at);

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    int connection = 0; // which connection carried it, counting from 1
};

class TestServer {
  public:
    // Listens on address:port (0: a free port); address is an IPv4 loopback address.
    explicit TestServer(uint16_t port = 0, const std::string& address = "127.0.0.1");
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://ADDRESS:PORT" followed by target.
    std::string url(const std::string& target) const;
    // Answers requests for exactly target; others get a 404 page.
    void route(const std::string& target, Response response);
    // Serves the files below root for targets without a route, each answer held back delayMs.
    void serveFolder(const std::string& root, int delayMs = 0);
    std::vector<RecordedRequest> requests() const;
    int connections() const { return connections_.load(); }

  private:
    void acceptLoop();
    void serve(int fd, int connection);
    bool respond(int fd, const RecordedRequest& request);
    bool waitOrStop(int ms);

    int listenFd_ = -1;
    std::string address_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::map<std::string, Response> routes_;
    std::string folder_;
    int folderDelayMs_ = 0;
    std::vector<RecordedRequest> requests_;
    std::vector<int> clientFds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace testing_support

/*
 * Accepts connections on one thread and gives each a worker thread, which reads request heads,
 * records them and answers from the routes, else from the folder, else with a 404. A worker goes
 * on until the client leaves, an answer ends the connection or the server stops. mutex_ guards the
 * routes, folder, records, client descriptors and stopping; it is not held while an answer is sent
 * or held back. Requests are taken to have no body: whatever follows a head is read as the next
 * head.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a client that
        // has gone an error here instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendText(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
}

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Reads one request head; false when the connection ended first.
bool readHead(int fd, std::string& pending, std::string& head) {
    for (;;) {
        // pending is searched before the socket is read, since one recv can bring several
        // requests; bytes after the blank line stay there for the next call.
        const std::size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = pending.substr(0, end);
            pending.erase(0, end + 4);
            return true;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

RecordedRequest parseHead(const std::string& head, int connection) {
    RecordedRequest request;
    request.connection = connection;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // getline cuts at the line feed only, so the carriage return is taken off here.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // The target is what lies between the first and the last space. A line with fewer than two
    // spaces leaves method, target and version empty.
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first != std::string::npos && last != first) {
        request.method = line.substr(0, first);
        request.target = line.substr(first + 1, last - first - 1);
        request.version = line.substr(last + 1);
    }
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ')
            ++value;
        request.headers.emplace_back(line.substr(0, colon), line.substr(value));
    }
    return request;
}

} // namespace

char generatedByte(uint64_t at) {
    // The byte depends on its position alone, so any piece can be made or checked by itself. at /
    // 251 keeps the letters from repeating every 26 bytes: position 0 gives 'a', 1 gives 'h', and
    // 251 gives 'q' where the first term alone would give 'p'.
    return static_cast<char>('a' + (at * 7 + at / 251) % 26);
}

TestServer::TestServer(uint16_t port, const std::string& listenAddress) : address_(listenAddress) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, listenAddress.c_str(), &address.sin_addr);
    address.sin_port = htons(port);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 256);
    // With port 0 the system picks the port at bind, so the real one is read back from the socket.
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, as the loop uses the listening socket. Clients can connect as soon as the
    // constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
    {
        // stopping_ is set under the mutex so that waitOrStop cannot check it, miss the
        // notification and sleep on. Shutting the sockets down wakes workers blocked in recv or
        // send.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : clientFds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    // The acceptor is joined first because it alone adds to workers_; after that the list can be
    // walked without the lock. Holding the lock here would deadlock, as each worker takes it to
    // finish.
    acceptor_.join();
    for (auto& worker : workers_)
        worker.join();
}

std::string TestServer::url(const std::string& target) const {
    return "http://" + address_ + ":" + std::to_string(port_) + target;
}

// A second response for the same target replaces the first; an answer already under way keeps its
// own copy.
void TestServer::route(const std::string& target, Response response) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(response);
}

void TestServer::serveFolder(const std::string& root, int delayMs) {
    std::lock_guard lock(mutex_);
    folder_ = root;
    folderDelayMs_ = delayMs;
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// True when the whole time went by, false as soon as the server is stopping.
bool TestServer::waitOrStop(int ms) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, std::chrono::milliseconds(ms),
                              [this] { return stopping_.load(); });
}

void TestServer::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::lock_guard lock(mutex_);
        // Checked under the lock: a connection accepted after the destructor went through
        // clientFds_ would not be shut down, and joining its worker could hang.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Short pieces, such as those of Trickle, go out at once instead of being gathered into
        // larger packets.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        clientFds_.push_back(fd);
        const int connection = ++connections_;
        workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void TestServer::serve(int fd, int connection) {
    std::string pending;
    std::string head;
    while (!stopping_ && readHead(fd, pending, head)) {
        RecordedRequest request = parseHead(head, connection);
        {
            std::lock_guard lock(mutex_);
            // Recorded before it is answered, so that a request whose answer stalls or breaks off
            // is seen by the test too.
            requests_.push_back(request);
        }
        if (!respond(fd, request))
            break;
    }
    // The descriptor is closed here only; the destructor merely shuts it down.
    std::lock_guard lock(mutex_);
    // Removal and close share one lock, so the destructor cannot shut down a number that the
    // system has already given to another descriptor.
    clientFds_.erase(std::remove(clientFds_.begin(), clientFds_.end(), fd), clientFds_.end());
    ::close(fd);
}

bool TestServer::respond(int fd, const RecordedRequest& request) {
    Response r;
    {
        std::lock_guard lock(mutex_);
        // The response is copied out, which lets the lock go before any waiting or sending. Routes
        // match the whole target, query included.
        auto found = routes_.find(request.target);
        if (found != routes_.end()) {
            r = found->second;
        } else if (!folder_.empty() && request.target.find("..") == std::string::npos) {
            // The query is cut off for files: "/a.txt?x=1" opens "/a.txt".
            std::ifstream file(folder_ + request.target.substr(0, request.target.find('?')),
                               std::ios::binary);
            std::ostringstream bytes;
            if (file && (bytes << file.rdbuf()))
                r.body = bytes.str();
            else
                r = answer(404, "<html><body>not found</body></html>");
            r.delayMs = folderDelayMs_;
        } else {
            r = answer(404, "<html><body>not found</body></html>");
        }
    }
    for (const auto& [name, value] : request.headers) {
        if (lower(name) == "connection" && lower(value) == "close")
            r.keepAlive = false;
    }

    // Runs without the lock, so it may call route() or requests(). A route it changes counts from
    // the next request on.
    if (r.onRequest)
        r.onRequest();
    if (r.delayMs > 0 && !waitOrStop(r.delayMs))
        return false;
    using Kind = Response::Kind;
    // Waits in steps of 100 ms until the server stops, even when the client has long gone.
    if (r.kind == Kind::Stall) {
        while (waitOrStop(100)) {
        }
        return false;
    }
    if (r.kind == Kind::CloseMidHead) {
        sendText(fd, "HTTP/1.1 20");
        return false;
    }
    const uint64_t size = r.generatedSize ? r.generatedSize : r.body.size();
    const bool chunked = r.kind == Kind::Chunked || r.kind == Kind::Endless;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [name, value] : r.headers)
        out += name + ": " + value + "\r\n";
    // Here generatedSize is the length of the filler field, so the body is announced as empty
    // below.
    if (r.kind == Kind::HugeHead)
        out += "X-Filler: " + std::string(r.generatedSize, 'x') + "\r\n";
    if (chunked)
        out += "Transfer-Encoding: chunked\r\n";
    else
        out += "Content-Length: " + std::to_string(r.kind == Kind::HugeHead ? 0 : size) + "\r\n";
    out += r.keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!sendText(fd, out))
        return false;

    // Makes just the asked slice, so a generated body is never whole in memory.
    auto bodyAt = [&](uint64_t from, std::size_t count, std::string& into) {
        into.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            into[i] = r.generatedSize ? generatedByte(from + i) : r.body[from + i];
    };
    std::string piece;
    switch (r.kind) {
    case Kind::StallAfterHead:
        while (waitOrStop(100)) {
        }
        return false;
    case Kind::HugeHead:
        return r.keepAlive;
    case Kind::CutAfter:
        // With a body of 10 bytes and cutAfter 4, the head has announced 10 and 4 are sent;
        // cutAfter beyond the body sends all of it.
        bodyAt(0, static_cast<std::size_t>(std::min<uint64_t>(r.cutAfter, size)), piece);
        if (sendText(fd, piece) && r.closeAfterMs > 0)
            waitOrStop(r.closeAfterMs);
        return false;
    case Kind::Trickle:
        // The pause falls between pieces, not after the last: 3 bytes one at a time take two
        // pauses. trickleBytes, like chunkSize below, must be above 0 for the loop to advance.
        for (uint64_t at = 0; at < size; at += r.trickleBytes) {
            bodyAt(at, static_cast<std::size_t>(std::min<uint64_t>(r.trickleBytes, size - at)),
                   piece);
            if (!sendText(fd, piece) || (at + r.trickleBytes < size && !waitOrStop(r.trickleMs)))
                return false;
        }
        return r.keepAlive;
    case Kind::Chunked:
    case Kind::Endless:
        for (uint64_t at = 0; r.kind == Kind::Endless || at < size; at += r.chunkSize) {
            // An endless body has no pause that would notice the stop, so the flag is read before
            // each chunk.
            if (stopping_)
                return false;
            const auto count = static_cast<std::size_t>(
                r.kind == Kind::Endless ? r.chunkSize : std::min<uint64_t>(r.chunkSize, size - at));
            if (r.kind == Kind::Endless) {
                piece.assign(count, 'e');
            } else {
                bodyAt(at, count, piece);
            }
            std::ostringstream chunk;
            // Chunk sizes are written in hexadecimal: 1000 bytes are announced as "3e8".
            chunk << std::hex << count << "\r\n";
            if (!sendText(fd, chunk.str() + piece + "\r\n"))
                return false;
        }
        // The chunk of size zero tells the client that the body is complete; without it a kept
        // connection would leave the client waiting.
        return sendText(fd, "0\r\n\r\n") && r.keepAlive;
    default:
        break;
    }
    // A whole body, sent in large pieces so that big generated bodies stream.
    constexpr std::size_t kPiece = 1 << 16;
    // A body of 100000 bytes goes out as 65536 and then 34464.
    for (uint64_t at = 0; at < size; at += kPiece) {
        bodyAt(at, static_cast<std::size_t>(std::min<uint64_t>(kPiece, size - at)), piece);
        if (!sendText(fd, piece))
            return false;
    }
    return r.keepAlive;
}

} // namespace testing_support

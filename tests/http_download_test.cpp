// One GET into one file, against a real HTTP server on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "device/partial_files.h"
#include "diag/log.h"
#include "net/http_download.h"
#include "net/http_limits.h"
#include "test_server.h"
#include "unit_files.h"

using namespace testing_support;
using Kind = Response::Kind;

namespace {

const std::string kFolder = "/volumes/QUENDRAL/Images/";
const std::string kPath = kFolder + "image.png";
const std::string kPartialPath = kPath + kPartialSuffix;

// The jobs of one download.
class OneDownload final : public HttpJobs {
  public:
    OneDownload(const HttpAddress& address, FileDownload& download)
        : address_(address), download_(download) {}
    bool take(const HttpServerRoom&, const HttpAddress*& address,
              HttpReceiver*& receiver) override {
        if (started_)
            return false;
        started_ = true;
        address = &address_;
        receiver = &download_;
        return true;
    }
    bool started() const { return started_; }

  private:
    const HttpAddress& address_;
    FileDownload& download_;
    bool started_ = false;
};

// Whether the last download left its image under the partial name alone, closed.
bool leftPartialOnly = false;

// One image fetched into path as the transfer fetches each: its partial file made first
// (never over a file at path), then the GET, with the call's time limit; a stored image is
// then named as its transfer names it. True when the image is stored at path; the log gets
// its lines.
bool downloadFile(const char* url, const char* path) {
    leftPartialOnly = false;
    UnitPath partialPath;
    bool taken = false;
    UniqueFile file = createPartialFile(path, partialPath, &taken);
    const HttpAddress address(url);
    LogLines log;
    FileDownload download;
    if (!file) {
        logTextLn("totalBytes == 0");
        return false;
    }
    if (!address.accepted() || !download.begin(std::move(file), partialPath, &log)) {
        removeFile(partialPath.c_str());
        logTextLn("totalBytes == 0");
        return false;
    }
    OneDownload job(address, download);
    HttpRunLimits limits;
    limits.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(httpTimeouts().callMs);
    runHttpJobs(job, limits);
    if (!job.started())
        download.ended({false, false, {kHttpErrorTransfer, kHttpTimedOut}});
    log.write();
    if (!download.stored())
        return false;
    leftPartialOnly = fileExists(partialPath.c_str()) && !fileExists(path);
    return renameFile(partialPath.c_str(), path) == RenameResult::Done;
}

std::string errorLine(int type, int code) {
    return "\n\nError: type=" + std::to_string(type) + ", code=" + std::to_string(code) + "\n\n\n";
}

std::string generated(uint64_t size) {
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i)
        bytes[i] = generatedByte(i);
    return bytes;
}

// A port on which nothing listens.
uint16_t closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

class HttpDownload : public testing::Test {
  protected:
    void SetUp() override {
        clearUnit();
        writeFile(kFolder + ".keep", "");
        resetLog();
    }
    TestServer server;
};

TEST_F(HttpDownload, WholeBodyIsStored) {
    // While the body comes, the image is on the unit only under its partial name.
    Response png = answer(200, "PNG bytes");
    bool partialOnly = false;
    png.onRequest = [&] { partialOnly = fileExists(kPartialPath) && !fileExists(kPath); };
    server.route("/a.png", png);
    EXPECT_TRUE(downloadFile(server.url("/a.png").c_str(), kPath.c_str()));
    EXPECT_TRUE(partialOnly);
    EXPECT_TRUE(leftPartialOnly) << "the image gets its name with the rest of its call";
    EXPECT_EQ(readFile(kPath), "PNG bytes");
    EXPECT_FALSE(fileExists(kPartialPath));
    EXPECT_EQ(readFile(kLogPath), "totalBytes > 0\n");
}

TEST_F(HttpDownload, BodiesOverManyBlocksArriveInOrder) {
    struct Case {
        const char* name;
        Response response;
    };
    Response chunked = answer(200);
    chunked.kind = Kind::Chunked;
    chunked.generatedSize = 100'003;
    chunked.chunkSize = 7'000;
    Response whole = answer(200);
    whole.generatedSize = 5 * 16384 + 1;
    for (const Case& c : {Case{"chunked", chunked}, Case{"with length", whole}}) {
        SCOPED_TRACE(c.name);
        clearUnit();
        writeFile(kFolder + ".keep", "");
        server.route("/big.png", c.response);
        EXPECT_TRUE(downloadFile(server.url("/big.png").c_str(), kPath.c_str()));
        EXPECT_EQ(readFile(kPath), generated(c.response.generatedSize));
    }
}

TEST_F(HttpDownload, AnswersThatAreNoImageAreNotStored) {
    struct Case {
        const char* name;
        Response response;
        std::string log;
    };
    Response redirect = answer(302, "<html>moved</html>");
    redirect.headers = {{"Location", "/elsewhere.png"}};
    Response emptyRedirect = answer(301);
    emptyRedirect.headers = {{"Location", "/elsewhere.png"}};
    Response cut = answer(200, std::string(40'000, 'c'));
    cut.kind = Kind::CutAfter;
    cut.cutAfter = 20'000;
    const Case cases[] = {
        {"empty body", answer(200), "totalBytes == 0\n"},
        {"404 page", answer(404, "<html>not here</html>"), errorLine(2, 404) + "totalBytes == 0\n"},
        {"500 page", answer(500, "oops"), errorLine(2, 500) + "totalBytes == 0\n"},
        {"redirect with body", redirect, errorLine(2, 302) + "totalBytes == 0\n"},
        {"redirect without body", emptyRedirect, errorLine(2, 301) + "totalBytes == 0\n"},
        {"404 without body", answer(404), errorLine(2, 404) + "totalBytes == 0\n"},
        {"connection dropped after some bytes", cut, errorLine(1, 18) + "totalBytes == 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearUnit();
        writeFile(kFolder + ".keep", "");
        resetLog();
        const std::size_t before = server.requests().size();
        server.route("/x.png", c.response);
        EXPECT_FALSE(downloadFile(server.url("/x.png").c_str(), kPath.c_str()));
        EXPECT_EQ(readFile(kLogPath), c.log);
        EXPECT_FALSE(fileExists(kPath)) << "nothing is left to take room";
        EXPECT_FALSE(fileExists(kPartialPath));
        EXPECT_EQ(server.requests().size(), before + 1) << "one request, no follow";
    }
}

TEST_F(HttpDownload, AddressesThatAreNotFetched) {
    for (const char* address :
         {"file:///etc/passwd", "ftp://127.0.0.1/a.png", "not a url", "gopher://127.0.0.1/a.png",
          "http://", "/relative/a.png", "http://127.0.0.1/a b.png", "http://127.0.0.1/a\r\n.png"}) {
        SCOPED_TRACE(address);
        clearUnit();
        writeFile(kFolder + ".keep", "");
        resetLog();
        EXPECT_FALSE(downloadFile(address, kPath.c_str()));
        EXPECT_EQ(readFile(kLogPath), "totalBytes == 0\n");
        EXPECT_FALSE(fileExists(kPath));
    }
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(HttpDownload, MissingFolderSendsNoRequest) {
    server.route("/a.png", answer(200, "bytes"));
    EXPECT_FALSE(downloadFile(server.url("/a.png").c_str(), "/volumes/QUENDRAL/none/a.png"));
    EXPECT_EQ(readFile(kLogPath), "totalBytes == 0\n");
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(HttpDownload, ExistingFileIsNeverReplaced) {
    writeFile(kPath, "an earlier image");
    server.route("/a.png", answer(200, "bytes"));
    EXPECT_FALSE(downloadFile(server.url("/a.png").c_str(), kPath.c_str()));
    EXPECT_EQ(readFile(kPath), "an earlier image");
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(HttpDownload, UnreachableHost) {
    const std::string address = "http://127.0.0.1:" + std::to_string(closedPort()) + "/a.png";
    EXPECT_FALSE(downloadFile(address.c_str(), kPath.c_str()));
    EXPECT_EQ(readFile(kLogPath), errorLine(1, 7) + "totalBytes == 0\n");
    EXPECT_FALSE(fileExists(kPath));
}

TEST_F(HttpDownload, OneGetWithTheTargetByteForByte) {
    const std::string target = "/img/./../a%2e%20b.png?x=1&amp;y=2&lt;";
    server.route(target, answer(200, "ok"));
    EXPECT_TRUE(downloadFile(server.url(target).c_str(), kPath.c_str()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, target);
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
}

TEST_F(HttpDownload, ConsecutiveFetchesShareOneConnection) {
    server.route("/1.png", answer(200, "one"));
    server.route("/2.png", answer(200, "two"));
    EXPECT_TRUE(downloadFile(server.url("/1.png").c_str(), (kFolder + "1.png").c_str()));
    EXPECT_TRUE(downloadFile(server.url("/2.png").c_str(), (kFolder + "2.png").c_str()));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpDownload, SilentServerIsGivenUp) {
    setHttpTimeouts({1000, 1000, 512, kDefaultHttpTimeouts.callMs});
    for (Kind kind : {Kind::Stall, Kind::StallAfterHead}) {
        clearUnit();
        writeFile(kFolder + ".keep", "");
        resetLog();
        Response silent = answer(200, "never sent");
        silent.kind = kind;
        server.route("/slow.png", silent);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(downloadFile(server.url("/slow.png").c_str(), kPath.c_str()));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_EQ(readFile(kLogPath), errorLine(1, 28) + "totalBytes == 0\n");
    }
    setHttpTimeouts(kDefaultHttpTimeouts);
}

// Run on a unit of 64 KiB.
TEST(FullUnit, WriteErrorIsReported) {
    resetLog();
    TestServer server;
    Response big = answer(200);
    big.generatedSize = 1'000'000;
    server.route("/big.png", big);
    const std::string path = "/volumes/QUENDRAL/big.png";
    EXPECT_FALSE(downloadFile(server.url("/big.png").c_str(), path.c_str()));
    EXPECT_EQ(readFile(kLogPath), "\n\nError writing file on disk!\n\n\ntotalBytes == 0\n");
    EXPECT_FALSE(fileExists(path)) << "the room is free again";
    EXPECT_FALSE(fileExists(path + kPartialSuffix));
}

} // namespace

// The HTTP layer on WinHTTP against the loopback servers that wine-run starts beside it
// (servers.py): what arrives, how a failure is numbered in the log, the bounds of a batch,
// certificates, and what goes out.
#include <windows.h>

#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_limits.h"
#include "platform/http.h"
#include "platform/http_errors_windows.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string port(const char* variable) {
    const char* value = std::getenv(variable);
    return value ? value : "0";
}

std::string http(const std::string& target) {
    return "http://localhost:" + port("NPQ_HTTP_PORT") + target;
}

std::string https(const std::string& target, const char* server = "NPQ_HTTPS_PORT") {
    return "https://localhost:" + port(server) + target;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 256);
    return bytes;
}

struct Fetch final : HttpReceiver {
    explicit Fetch(const std::string& url) : address(url.c_str()) {}
    bool body(const char* data, std::size_t length) override {
        bytes.append(data, length);
        return refuseAfter == 0 || bytes.size() < refuseAfter;
    }
    void ended(const HttpOutcome& how) override {
        outcome = how;
        ++endings;
    }
    HttpAddress address;
    std::string bytes;
    std::size_t refuseAfter = 0;
    HttpOutcome outcome{false, false, {-1, -1}};
    int endings = 0;
};

// Hands out the fetches in order, keeping count of how many are under way on each server.
struct Jobs final : HttpJobs {
    bool take(const HttpServerRoom& room, const HttpAddress*& address,
              HttpReceiver*& receiver) override {
        for (std::size_t i = 0; i < fetches.size(); ++i) {
            if (taken[i] || !room.hasRoom(fetches[i]->address))
                continue;
            taken[i] = true;
            address = &fetches[i]->address;
            receiver = fetches[i];
            return true;
        }
        return false;
    }
    explicit Jobs(std::vector<Fetch*> all) : fetches(std::move(all)), taken(fetches.size()) {}
    std::vector<Fetch*> fetches;
    std::vector<bool> taken;
};

void run(std::vector<Fetch*> fetches, const HttpRunLimits& limits = {}) {
    Jobs jobs(std::move(fetches));
    runHttpJobs(jobs, limits);
}

class Http : public testing::Test {
  protected:
    void SetUp() override { setHttpTimeouts(kDefaultHttpTimeouts); }
    void TearDown() override { setHttpTimeouts(kDefaultHttpTimeouts); }
};

TEST_F(Http, AnswersAndTheirNumbers) {
    struct Case {
        const char* name;
        std::string url;
        bool complete;
        HttpError error;
        std::string bytes;
    };
    const Case cases[] = {
        {"a body with its length", http("/bytes/300000"), true, {0, 0}, pattern(300000)},
        {"a chunked body", http("/chunked/50000"), true, {0, 0}, pattern(50000)},
        {"an empty body", http("/empty"), true, {0, 0}, ""},
        {"over TLS from a trusted authority", https("/bytes/70000"), true, {0, 0}, pattern(70000)},
        {"a 404 page", http("/status/404"), false, {kHttpErrorStatus, 404}, ""},
        {"a 500 page", http("/status/500"), false, {kHttpErrorStatus, 500}, ""},
        {"a redirect, not followed", http("/redirect"), false, {kHttpErrorStatus, 302}, ""},
        {"a body cut short", http("/cut/100000"), false, {kHttpErrorTransfer, 18}, ""},
        {"half a status line", http("/close-mid-head"), false, {kHttpErrorTransfer, 8}, ""},
        {"nobody listening", "http://127.0.0.1:1/x.png", false, {kHttpErrorTransfer, 7}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fetch fetch(c.url);
        ASSERT_TRUE(fetch.address.accepted());
        run({&fetch});
        EXPECT_EQ(fetch.endings, 1);
        EXPECT_EQ(fetch.outcome.complete, c.complete);
        EXPECT_EQ(fetch.outcome.error.type, c.error.type);
        EXPECT_EQ(fetch.outcome.error.code, c.error.code);
        if (c.complete) {
            EXPECT_EQ(fetch.bytes, c.bytes);
        } else if (c.error.type == kHttpErrorStatus) {
            EXPECT_EQ(fetch.bytes, "") << "only a success delivers its body";
        }
    }
}

// Windows names the certificate it refused (60); wine refuses the same certificates as a
// failed TLS channel (35). Either way no byte of the answer arrives.
TEST_F(Http, CertificatesAreChecked) {
    struct Case {
        const char* name;
        const char* server;
    };
    for (const Case& c : {Case{"nobody signed it", "NPQ_UNTRUSTED_PORT"},
                          Case{"it names another host", "NPQ_WRONG_NAME_PORT"}}) {
        SCOPED_TRACE(c.name);
        Fetch fetch(https("/bytes/10", c.server));
        run({&fetch});
        EXPECT_FALSE(fetch.outcome.complete);
        EXPECT_EQ(fetch.outcome.error.type, kHttpErrorTransfer);
        EXPECT_TRUE(fetch.outcome.error.code == 60 || fetch.outcome.error.code == 35)
            << fetch.outcome.error.code;
        EXPECT_EQ(fetch.bytes, "");
    }
}

TEST_F(Http, AReceiverThatRefusesStopsItsTransfer) {
    Fetch fetch(http("/bytes/5000000"));
    fetch.refuseAfter = 1;
    run({&fetch});
    EXPECT_FALSE(fetch.outcome.complete);
    EXPECT_TRUE(fetch.outcome.refusedByReceiver);
    EXPECT_LT(fetch.bytes.size(), 5000000u);
}

TEST_F(Http, SlowAndSilentServersAreGivenUp) {
    setHttpTimeouts({1000, 1500, 512, 120'000});
    struct Case {
        const char* name;
        std::string url;
    };
    for (const Case& c :
         {Case{"silent", http("/stall")}, Case{"a byte a fifth second", http("/trickle")}}) {
        SCOPED_TRACE(c.name);
        Fetch fetch(c.url);
        const auto began = Clock::now();
        run({&fetch});
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(6));
        EXPECT_EQ(fetch.outcome.error.type, kHttpErrorTransfer);
        EXPECT_EQ(fetch.outcome.error.code, kHttpTimedOut);
    }
}

TEST_F(Http, ABatchEndsAtItsLimits) {
    // deadlineIn: the batch's deadline from its start; zero for none.
    struct Case {
        const char* name;
        std::chrono::milliseconds deadlineIn;
        long idleMs;
        bool stopLater;
        int32_t code;
    };
    using std::chrono::milliseconds;
    std::atomic<bool> stop{false};
    const Case cases[] = {
        {"deadline", milliseconds(800), 0, false, kHttpTimedOut},
        {"nothing arrives", milliseconds(0), 800, false, kHttpTimedOut},
        {"stopped", milliseconds(0), 0, true, kHttpStopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop = false;
        HttpRunLimits limits = {c.deadlineIn.count() ? Clock::now() + c.deadlineIn
                                                     : Clock::time_point::max(),
                                c.idleMs, c.stopLater ? &stop : nullptr};
        std::thread stopper;
        if (c.stopLater)
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                stop = true;
            });
        Fetch silent(http("/stall"));
        Fetch good(http("/bytes/10"));
        const auto began = Clock::now();
        run({&silent, &good}, limits);
        const auto took = Clock::now() - began;
        if (stopper.joinable())
            stopper.join();
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_TRUE(good.outcome.complete);
        EXPECT_EQ(silent.endings, 1);
        EXPECT_EQ(silent.outcome.error.code, c.code);
    }
}

// Browser-like bounds: six at once on one server, the rest of a batch started beside them on
// other servers; and the connections stay open for the next batch.
TEST_F(Http, TransfersShareServersAndConnections) {
    std::vector<std::unique_ptr<Fetch>> owned;
    std::vector<Fetch*> fetches;
    for (int i = 0; i < 8; ++i) {
        owned.push_back(std::make_unique<Fetch>(http("/stall")));
        fetches.push_back(owned.back().get());
    }
    owned.push_back(
        std::make_unique<Fetch>("http://127.0.0.1:" + port("NPQ_HTTP_PORT") + "/bytes/10"));
    fetches.push_back(owned.back().get());
    run(fetches, {Clock::now() + std::chrono::seconds(2), 0, nullptr});
    EXPECT_TRUE(owned.back()->outcome.complete) << "another server is not held up";
    int ended = 0;
    for (int i = 0; i < 8; ++i)
        ended += owned[i]->endings;
    EXPECT_EQ(ended, 6) << "two stalls never started: the server had six under way";

    // The count includes the connection that carries its own request.
    Fetch before(https("/connections"));
    run({&before});
    for (int i = 0; i < 3; ++i) {
        Fetch fetch(https("/bytes/1000"));
        run({&fetch});
        EXPECT_TRUE(fetch.outcome.complete);
    }
    Fetch after(https("/connections"));
    run({&after});
    EXPECT_FALSE(before.bytes.empty());
    EXPECT_EQ(after.bytes, before.bytes) << "the connection was kept for the later requests";
}

TEST_F(Http, AddressesAreReadAsGiven) {
    struct Case {
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {"http://127.0.0.1/a.png", true},
        {"HTTPS://Example.org:8443/a.png?x=1#top", true},
        {"http://[::1]:8080/a.png", true},
        {"http://host", true},
        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/a.png", false},
        {"not a url", false},
        {"http://", false},
        {"http:///a.png", false},
        {"http://host:99999/a.png", false},
        {"http://host:8x/a.png", false},
        {"http://a b/c.png", false},
        {"http://host/a b.png", false},
        {"http://host/a\tb.png", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(HttpAddress(c.url).accepted(), c.accepted);
    }
    EXPECT_TRUE(HttpAddress("http://a.org/x").sameServer(HttpAddress("HTTP://A.ORG:80/y")));
    EXPECT_FALSE(HttpAddress("http://a.org/x").sameServer(HttpAddress("https://a.org/x")));
}

TEST_F(Http, ThePasswordIsMaskedInTheLogAndSentToTheServer) {
    struct Case {
        const char* url;
        const char* masked;
    };
    const Case cases[] = {
        {"http://user:secret@127.0.0.1:8080/a.png", "http://user:***@127.0.0.1:8080/a.png"},
        {"http://user:sec@ret4@127.0.0.1/a.png", "http://user:***@127.0.0.1/a.png"},
        {"https://:pw@host/a?b=c@d", "https://:***@host/a?b=c@d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        char out[256];
        ASSERT_TRUE(HttpAddress(c.url).maskedForm(out, sizeof out));
        EXPECT_STREQ(out, c.masked);
    }
    char out[256];
    EXPECT_FALSE(HttpAddress("http://user@host/a.png").maskedForm(out, sizeof out));
    EXPECT_FALSE(HttpAddress("http://host/a.png").maskedForm(out, sizeof out));

    struct Sent {
        const char* user;
        const char* authorization;
    };
    for (const Sent& c :
         {Sent{"user:pa%3Ass", "Basic dXNlcjpwYTpzcw=="}, Sent{"user", "Basic dXNlcjo="}}) {
        SCOPED_TRACE(c.user);
        Fetch fetch("http://" + std::string(c.user) + "@localhost:" + port("NPQ_HTTP_PORT") +
                    "/echo");
        run({&fetch});
        EXPECT_EQ(fetch.bytes, std::string("GET /echo HTTP/1.1\n") + c.authorization);
    }
}

// The request target goes out byte for byte: dot segments stay, bytes above 127 are
// percent-encoded, the fragment stays behind.
TEST_F(Http, TheTargetGoesOutAsWritten) {
    Fetch fetch(http("/echo/a/../b%20c/\xc3\xbc.png?q=1&r=%41#frag"));
    run({&fetch});
    EXPECT_EQ(fetch.bytes, "GET /echo/a/../b%20c/%C3%BC.png?q=1&r=%41 HTTP/1.1\n");
}

// The errors no loopback server can provoke here, numbered as libcurl numbers them.
TEST(HttpErrors, WinHttpErrorsAsTheLogNumbersThem) {
    struct Case {
        const char* name;
        unsigned long error;
        unsigned long flags;
        int32_t code;
    };
    const Case cases[] = {
        {"name not resolved", ERROR_WINHTTP_NAME_NOT_RESOLVED, 0, 6},
        {"cannot connect", ERROR_WINHTTP_CANNOT_CONNECT, 0, 7},
        {"timed out", ERROR_WINHTTP_TIMEOUT, 0, 28},
        {"cancelled", ERROR_WINHTTP_OPERATION_CANCELLED, 0, 42},
        {"connection reset", ERROR_WINHTTP_CONNECTION_ERROR, 0, 56},
        {"invalid answer", ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0, 8},
        {"huge header", ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, 0, 8},
        {"revoked", ERROR_WINHTTP_SECURE_CERT_REVOKED, 0, 60},
        {"expired", ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, 0, 60},
        {"TLS failure for the name", ERROR_WINHTTP_SECURE_FAILURE,
         WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, 60},
        {"TLS failure of the channel", ERROR_WINHTTP_SECURE_FAILURE,
         WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, 35},
        {"out of memory", ERROR_NOT_ENOUGH_MEMORY, 0, 27},
        {"anything else", ERROR_INVALID_HANDLE, 0, 56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transferErrorFor(c.error, c.flags), c.code);
    }
}

} // namespace

// The native-messaging host as a browser runs it, for the tests that drive it from outside:
// framed messages on its stdin, framed answers on its stdout. Header-only: the host's path is
// the including test's NPQ_HOST_PATH.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// One message as the browser frames it: its length in 4 bytes of the machine's order, then it.
inline std::string frame(const std::string& json) {
    const auto length = static_cast<uint32_t>(json.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + json;
}

// The whole answer framed at position at of bytes into answer, at moved past it; false when
// bytes do not hold all of it yet.
inline bool takeFrame(const std::string& bytes, std::size_t& at, std::string& answer) {
    uint32_t length = 0;
    if (bytes.size() < at + sizeof length)
        return false;
    std::memcpy(&length, bytes.data() + at, sizeof length);
    if (bytes.size() < at + sizeof length + length)
        return false;
    answer = bytes.substr(at + sizeof length, length);
    at += sizeof length + length;
    return true;
}

// Starts the host as a browser does, its stdin and stdout pipes, with the variables of
// environment ("NAME=value") added to its environment: its pid, and the test's ends of the
// pipes into in and out. The test's ends are not inherited by other hosts it starts: each host
// ends when its own input is closed.
inline pid_t startHost(int& in, int& out, const std::vector<std::string>& environment = {}) {
    int input[2];
    int output[2];
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        for (const std::string& variable : environment)
            putenv(const_cast<char*>(variable.c_str()));
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        execl(NPQ_HOST_PATH, NPQ_HOST_PATH, "chrome-extension://test/", nullptr);
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    in = input[1];
    out = output[0];
    return child;
}

// The host as a browser holds it: a process whose stdin and stdout are the test's pipes,
// for a conversation step by step.
class HostProcess {
  public:
    explicit HostProcess(const std::vector<std::string>& environment = {}) {
        pid_ = startHost(in_, out_, environment);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() {
        closeInput();
        if (pid_ > 0)
            wait();
        close(out_);
    }

    bool started() const { return pid_ > 0; }
    void send(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = write(in_, bytes.data() + sent, bytes.size() - sent);
            ASSERT_GT(n, 0);
            sent += static_cast<std::size_t>(n);
        }
    }
    // The next answer; "" when none came within the time or the host ended.
    std::string next(std::chrono::milliseconds within = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            std::size_t at = 0;
            if (std::string answer; takeFrame(output_, at, answer)) {
                output_.erase(0, at);
                return answer;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd ready{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0)
                return "";
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The next answer that ends a call, progress passed over; "" as next() gives it.
    std::string nextFinal(std::chrono::milliseconds within = std::chrono::seconds(60)) {
        for (;;) {
            std::string answer = next(within);
            if (answer.find("\"progress\"") == std::string::npos)
                return answer;
        }
    }
    void closeInput() {
        if (in_ >= 0)
            close(std::exchange(in_, -1));
    }
    void signal(int number) { kill(pid_, number); }
    // The exit status, or 128 and the signal that ended it.
    int wait() {
        int status = 0;
        waitpid(std::exchange(pid_, -1), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
};

} // namespace testing_support

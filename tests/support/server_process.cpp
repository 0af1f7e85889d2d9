/*
 * Starts the test server as a child process, reads the port it prints on its stdout through a
 * pipe, and ends it with SIGTERM when the object goes. A start that fails leaves port_ at 0, which
 * url() then puts into the address as it stands.
 */
#include "server_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testing_support {

ServerProcess::ServerProcess(const std::string& folder, const std::vector<std::string>& extra) {
    int out[2];
    if (pipe(out) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<std::string> words = {NPQ_TEST_SERVER_PATH};
        words.insert(words.end(), extra.begin(), extra.end());
        words.push_back(folder);
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent's copy of the write end has to go first: a child that exits without printing then
    // gives read an end of file instead of blocking it for ever.
    close(out[1]);
    char line[16] = {};
    const ssize_t n = read(out[0], line, sizeof line - 1);
    close(out[0]);
    if (n > 0)
        port_ = static_cast<uint16_t>(std::atoi(line));
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string ServerProcess::url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
}

} // namespace testing_support

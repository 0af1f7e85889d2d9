// Feeds the native host a file of framed messages on its stdin as a browser does: each
// message written into the pipe from the feeder's own memory with write(), one message after
// the other; stdin stays open until the host has answered the last call (a host whose page
// goes away stops what it is doing), then closes. The host's answers go to stdout as it wrote
// them.
//   host_feeder HOST FRAMES
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The id of the last message of the frames, as the text "\"id\":N" that its answer starts
// with after its brace; the frames are the bench's own, with the id first.
std::string lastId(std::string_view frames) {
    std::size_t at = 0;
    std::size_t last = 0;
    while (at + 4 <= frames.size()) {
        uint32_t length = 0;
        std::memcpy(&length, frames.data() + at, sizeof length);
        last = at + 4;
        at += 4 + length;
    }
    const std::size_t comma = frames.find(',', last);
    return comma == frames.npos ? std::string()
                                : std::string(frames.substr(last + 1, comma - last - 1));
}

// Writes count bytes whole; false when the host stopped reading.
bool writeAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: host_feeder HOST FRAMES\n");
        return 64;
    }
    // Mapped with every page in place before the host starts, as a browser holds the
    // messages it sends in its memory.
    const int file = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (file < 0 || fstat(file, &info) != 0)
        return 66;
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file, 0);
    if (mapped == MAP_FAILED)
        return 66;
    const std::string_view frames(static_cast<const char*>(mapped), size);
    std::string answerOfLast = "{";
    answerOfLast.append(lastId(frames)).append(",\"result\"");
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return 71;
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execl(argv[1], argv[1], "chrome-extension://bench/", nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::thread writer([&] {
        for (std::size_t at = 0; at + 4 <= frames.size();) {
            uint32_t length = 0;
            std::memcpy(&length, frames.data() + at, sizeof length);
            const std::size_t whole = std::min<std::size_t>(4 + length, frames.size() - at);
            if (!writeAll(in[1], frames.data() + at, whole))
                return;
            at += whole;
        }
    });
    std::string answers;
    char buffer[65536];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        answers.append(buffer, static_cast<std::size_t>(n));
        if (answers.find(answerOfLast) != std::string::npos)
            break;
    }
    writer.join();
    close(in[1]);
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        answers.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
    fwrite(answers.data(), 1, answers.size(), stdout);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 70;
}

// Feeds the native host a file of framed messages on its stdin as a browser does: stdin
// stays open until the host has answered the last call (a host whose page goes away stops
// what it is doing), then closes. The host's answers go to stdout as it wrote them. The
// file's pages go into the pipe without a copy (splice), so that the feeder takes next to
// no time from the host it is measured with: the host reads the bytes as it would read them
// from a file.
//   host_feeder HOST FRAMES
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The id of the last message of the frames, as the text "\"id\":N" that its answer starts
// with after its brace; the frames are the bench's own, with the id first.
std::string lastId(const char* frames, std::size_t size) {
    std::size_t at = 0;
    std::size_t last = 0;
    while (at + 4 <= size) {
        uint32_t length = 0;
        std::memcpy(&length, frames + at, sizeof length);
        last = at + 4;
        at += 4 + length;
    }
    const char* id = frames + last;
    const char* comma = static_cast<const char*>(std::memchr(id, ',', size - last));
    return comma ? std::string(id + 1, static_cast<std::size_t>(comma - id - 1)) : std::string();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: host_feeder HOST FRAMES\n");
        return 64;
    }
    const int file = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (file < 0 || fstat(file, &info) != 0)
        return 66;
    const auto size = static_cast<std::size_t>(info.st_size);
    // Mapped, not read: the feeder looks at the frames' lengths alone, and hands the bytes
    // over from the file's own pages.
    auto* frames = static_cast<const char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0));
    if (frames == MAP_FAILED)
        return 66;
    std::string answerOfLast = "{";
    answerOfLast.append(lastId(frames, size)).append(",\"result\"");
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
        loff_t at = 0;
        while (static_cast<std::size_t>(at) < size) {
            const ssize_t n =
                splice(file, &at, in[1], nullptr, size - static_cast<std::size_t>(at), 0);
            if (n > 0)
                continue;
            // Where splice cannot be used, the bytes are written.
            for (auto sent = static_cast<std::size_t>(at); sent < size;) {
                const ssize_t w = write(in[1], frames + sent, size - sent);
                if (w <= 0)
                    return;
                sent += static_cast<std::size_t>(w);
            }
            return;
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

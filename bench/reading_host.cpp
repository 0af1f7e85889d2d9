// npq-reading-host: a native-messaging host that only reads what the browser sends and
// answers, so that a benchmark can time the browser's channel without the host's work. Every
// message (a 32-bit length in the machine's byte order, then that many bytes of JSON) is
// read whole; one without "more":true is answered {"id":N,"result":0} (258 for a GetVersion,
// which the page asks first). The text's own quotes are escaped in the JSON, so a bare
// "more":true or "id": can only be a field. When NPQ_READING_HOST_SIZES names a file, the
// largest message's size is added to it as a line once the input ends, so that a benchmark
// learns how large the pieces were. Its pipe grows as the real host's does, so that it stands
// for the least that any host fed through a pipe takes.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Larger than any message a browser sends to a host.
constexpr uint32_t kMaxMessageBytes = 64u << 20;

bool answer(long long id, int result) {
    char json[64];
    const int n = std::snprintf(json, sizeof json, "{\"id\":%lld,\"result\":%d}", id, result);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof json)
        return false;
    const auto length = static_cast<uint32_t>(n);
    return std::fwrite(&length, sizeof length, 1, stdout) == 1 &&
           std::fwrite(json, 1, length, stdout) == length && std::fflush(stdout) == 0;
}

// Adds the size of the largest message to the file NPQ_READING_HOST_SIZES names, if any.
void tellLargest(uint32_t largest) {
    const char* path = std::getenv("NPQ_READING_HOST_SIZES");
    std::FILE* sizes = path ? std::fopen(path, "a") : nullptr;
    if (!sizes)
        return;
    std::fprintf(sizes, "%u\n", static_cast<unsigned>(largest));
    std::fclose(sizes);
}

} // namespace

int main() {
    // As the real host does; where the pipe cannot grow (or stdin is no pipe) it stays.
    static_cast<void>(fcntl(0, F_SETPIPE_SZ, 1 << 20));
    std::string body;
    uint32_t length = 0;
    uint32_t largest = 0;
    while (std::fread(&length, sizeof length, 1, stdin) == 1 && length <= kMaxMessageBytes) {
        largest = std::max(largest, length);
        body.resize(length);
        if (std::fread(body.data(), 1, length, stdin) != length)
            return 1;
        const std::string_view message(body);
        if (message.find("\"more\":true") != message.npos)
            continue;
        const std::size_t at = message.find("\"id\":");
        const long long id = at == message.npos ? 0 : std::atoll(body.c_str() + at + 5);
        const bool version = message.find("\"method\":\"GetVersion\"") != message.npos;
        if (!answer(id, version ? 258 : 0))
            return 1;
    }
    tellLargest(largest);
    return 0;
}

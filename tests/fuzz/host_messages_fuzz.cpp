// The native host's reading of what the browser sends: any bytes as its input stream, read
// as framed messages, each read as a call and its text unescaped, and the whole stream
// through the host's session (pieces of calls, mixed calls, cancels), with no unit attached so
// that no call gets further than its checks. Nothing may crash, read or write out of bounds,
// or hang; every unescaped text fits the room it is given.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "messaging/framing.h"
#include "messaging/host_session.h"
#include "messaging/request.h"

namespace {

// The input as a stream the host reads from.
int streamOf(const uint8_t* data, size_t size) {
    const int fd = memfd_create("input", 0);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET))
        __builtin_trap();
    return fd;
}

void readEveryMessage(const uint8_t* data, size_t size) {
    const int in = streamOf(data, size);
    MessageBuffer message;
    RequestReader reader;
    char* room = nullptr;
    while (readMessage(in, message) == ReadResult::Message) {
        Request request;
        RequestStrings strings;
        if (reader.read(message, request, strings).message)
            continue;
        room = static_cast<char*>(std::realloc(room, message.capacity()));
        std::size_t length = 0;
        for (const RawString text : {strings.text, strings.firstArg}) {
            if (text.at && reader.unescape(text, room, length) && length > message.size())
                __builtin_trap();
        }
    }
    std::free(room);
    close(in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readEveryMessage(data, size);
    const int in = streamOf(data, size);
    const int out = memfd_create("answers", 0);
    {
        HostSession session(in, out);
        static_cast<void>(session.run());
    }
    close(in);
    close(out);
    return 0;
}

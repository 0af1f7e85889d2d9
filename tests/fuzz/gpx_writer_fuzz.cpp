// The GPX writer as it runs, streamed (the page's text arriving in pieces of any size, read
// where it lies or copied where the pieces do not stay, what precedes the first image
// written as the references are looked for, the rest after the images, all through a block
// of any size down to one byte), against the whole-text algorithm it stands for: repair the whole
// text first, then take one value after the other, writing the bytes before it and then either the
// image's name or the value. Which images are fetched is decided by a rule of the value both sides
// share; everything else is the writer's own.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "transfer/gpx_writer.h"
#include "transfer/image_fetch.h"
#include "transfer/image_scanner.h"

namespace {

// Every occurrence of pattern replaced by put, left to right, never looking into what was put.
std::string plainReplace(const std::string& text, const std::string& pattern,
                         const std::string& put) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, kept)) {
        out.append(text, kept, at - kept).append(put);
        kept = at + pattern.size();
    }
    return out.append(text, kept);
}

std::string repaired(const std::string& text) {
    return plainReplace(plainReplace(text, "&amp;lt", "&lt"), "&amp;gt", "&gt");
}

// Whether the fetch of a value succeeds, and the name its file gets.
bool fetched(const std::string& value) {
    return value.size() % 3 != 0;
}
std::string nameFor(int counter, const char* ext) {
    return std::to_string(counter) + "." + ext;
}

bool isImage(const std::string& value) {
    return !value.empty() && value.size() <= kMaxImageAddressLength &&
           value.find('\0') == std::string::npos &&
           getFileExt(value.data(), static_cast<int32_t>(value.size())) != nullptr;
}

std::string wholeTextAlgorithm(const std::string& page) {
    const std::string text = repaired(page);
    std::string out;
    std::size_t position = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    int counter = 0;
    while (findNextImage(text.data() + position, text.size() - position, start, end)) {
        out.append(text, position, start);
        const std::string value = text.substr(position + start, end - start);
        if (isImage(value) && (++counter, fetched(value)))
            out += nameFor(counter, getFileExt(value.data(), static_cast<int32_t>(value.size())));
        else
            out += value;
        position += end;
    }
    return out + text.substr(position);
}

// The fetches, by the shared rule.
void fetchByRule(const std::string_view kept, ImageRefs& refs) {
    int counter = 0;
    for (ImageRef& ref : refs) {
        const std::string value =
            repaired(std::string(kept.substr(ref.start, ref.end - ref.start)));
        ++counter;
        ref.stored = fetched(value);
        std::snprintf(ref.name, sizeof ref.name, "%s", nameFor(counter, ref.ext).c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    // The first bytes choose the block (1 to 63 bytes, or the writer's own) and the pieces:
    // their size (1 to 16383 bytes, or the whole text) and whether they stay.
    const std::size_t block = data[0] % 64 ? data[0] % 64 : kWriteBlockSize;
    const std::size_t pieceBytes = (data[1] | (data[2] & 0x3f) << 8);
    const std::size_t piece = pieceBytes ? pieceBytes : size;
    const bool stays = data[2] & 0x80;
    const std::string page(reinterpret_cast<const char*>(data) + 3, size - 3);

    WriterMemory memory;
    const int fd = memfd_create("gpx", 0);
    if (fd < 0 || !memory.allocate(block))
        __builtin_trap();
    uint64_t written = 0;
    uint64_t most = 0;
    {
        GpxWriter writer(fd, memory);
        // A piece that does not stay is overwritten once taken, as the host's buffers are.
        std::string current;
        for (std::size_t at = 0; at < page.size(); at += piece) {
            const std::string_view next = std::string_view(page).substr(at, piece);
            if (stays) {
                if (!writer.take(next, true))
                    __builtin_trap();
                continue;
            }
            current.assign(next);
            if (!writer.take(current, false))
                __builtin_trap();
            current.assign(current.size(), '#');
        }
        if (!writer.finish())
            __builtin_trap();
        fetchByRule(writer.kept(), memory.refs);
        most = writer.mostBytes();
        if (!writer.writeRelinked())
            __builtin_trap();
        written = writer.written();
    }
    std::string file(written, '\0');
    if (pread(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
        __builtin_trap();
    close(fd);
    if (file != wholeTextAlgorithm(page) || written > most)
        __builtin_trap();
    return 0;
}

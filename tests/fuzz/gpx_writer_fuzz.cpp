// The GPX writer as it runs, streamed (the page's text read where it lies, what precedes the
// first image written as the references are looked for, the rest after the images, all
// through a block of any size down to one byte), against the whole-text algorithm it stands
// for: repair the whole text first, then take one value after the other, writing the bytes
// before it and then either the image's name or the value. Which images are fetched is
// decided by a rule of the value both sides share; everything else is the writer's own.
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

std::string plainReplace(std::string text, const std::string& pattern, const std::string& put) {
    for (std::size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + put.size()))
        text.replace(at, pattern.size(), put);
    return text;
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

// The fetches, by the shared rule; the bound the writer gives must hold for what it writes.
class RuleFetches final : public ImageStep {
  public:
    explicit RuleFetches(const std::string& page) : page_(page) {}
    bool fetch(ImageRefs& refs, uint64_t mostBytes) override {
        int counter = 0;
        for (ImageRef& ref : refs) {
            const std::string value = repaired(page_.substr(ref.start, ref.end - ref.start));
            ++counter;
            ref.stored = fetched(value);
            std::snprintf(ref.name, sizeof ref.name, "%s", nameFor(counter, ref.ext).c_str());
        }
        static_cast<void>(mostBytes);
        return true;
    }

  private:
    const std::string& page_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // The first bytes choose the block (1 to 63 bytes, or the writer's own) and the window.
    const std::size_t block = data[0] % 64 ? data[0] % 64 : kWriteBlockSize;
    const std::size_t window = data[1] % 64 ? data[1] % 64 : kScanWindow;
    const std::string page(reinterpret_cast<const char*>(data) + 2, size - 2);

    WriterMemory memory;
    RuleFetches images(page);
    const int fd = memfd_create("gpx", 0);
    uint64_t written = 0;
    WholeText whole(page.data(), page.size());
    if (fd < 0 || !memory.allocate(block) ||
        writeRelinkedText(fd, whole, memory, images, written, window) != WriteResult::Written)
        __builtin_trap();
    std::string file(written, '\0');
    if (pread(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
        __builtin_trap();
    close(fd);
    if (file != wholeTextAlgorithm(page) || written > mostRelinkedLength(page.size(), memory.refs))
        __builtin_trap();
    return 0;
}

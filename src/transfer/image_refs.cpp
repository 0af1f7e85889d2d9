/*
 * Turns the src values of a text into a list of images to fetch, and builds the paths their files
 * go under. findImageRefs takes each value from the scanner; isImageRef repairs it into a local
 * buffer and judges its type there. An accepted entry keeps positions, not the address, so
 * repairedAddress needs the same text again later.
 */
#include "transfer/image_refs.h"

#include <cstdio>
#include <cstring>

#include "platform/ascii.h"
#include "device/partial_files.h"
#include "transfer/entity_repair.h"
#include "transfer/image_scanner.h"

namespace {

bool typeWordAt(const char* type, std::size_t left, const char* word, std::size_t n) {
    return left >= n && startsWithIgnoringCase(type, word, n);
}

} // namespace

const char* getFileExt(const char* ref, int32_t len) {
    if (len < kShortestTypedReference)
        return nullptr;
    int32_t at = len - 1;
    while (at > 0 && ref[at] != '.')
        --at;
    // Only the start of what follows the dot is compared, so "pic.jpg?w=90" still gives "jpg".
    const char* type = ref[at] == '.' ? ref + at + 1 : ref;
    const auto left = static_cast<std::size_t>(ref + len - type);
    if (typeWordAt(type, left, "gif", 3))
        return "gif";
    if (typeWordAt(type, left, "png", 3))
        return "png";
    if (typeWordAt(type, left, "bmp", 3))
        return "bmp";
    if (typeWordAt(type, left, "jpg", 3) || typeWordAt(type, left, "jpeg", 4))
        return "jpg";
    return nullptr;
}

std::size_t repairedAddress(const char* text, const ImageRef& ref, char* out) {
    const char* in = text + ref.start;
    char* to = out;
    copyRepaired(in, text + ref.end, to, out + kMaxImageAddressLength);
    // Input left over means the address did not fit: 2048 is returned, a length no fitting address
    // has, and out gets no terminating zero here.
    if (in != text + ref.end)
        return kImageAddressSize;
    *to = '\0';
    return static_cast<std::size_t>(to - out);
}

bool isImageRef(const char* text, std::size_t start, std::size_t end, ImageRef& ref) {
    ref = ImageRef{};
    ref.start = start;
    ref.end = end;
    // The value as it is fetched: repaired, no longer than an address may be, and with no
    // zero byte, which would end the address before the value does.
    char address[kImageAddressSize];
    const std::size_t n = repairedAddress(text, ref, address);
    if (n == 0 || n > kMaxImageAddressLength || std::memchr(address, '\0', n))
        return false;
    ref.ext = getFileExt(address, static_cast<int32_t>(n));
    return ref.ext != nullptr;
}

bool findImageRefs(const char* text, std::size_t length, ImageRefs& refs) {
    std::size_t position = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    while (findNextImage(text + position, length - position, start, end)) {
        ImageRef ref;
        if (isImageRef(text, position + start, position + end, ref) && !refs.push(ref))
            return false;
        // Both positions count from the old position: src="a/bc.gif" at the start gives 5 and 13,
        // and the search resumes at the closing quote.
        position += end;
    }
    return true;
}

bool imageFilePath(const char* folder, const ImageRef& ref, char* out, std::size_t size) {
    const int n = std::snprintf(out, size, "%s%s", folder, ref.name);
    // snprintf returns the length the whole path needs, so n equal to size already means a cut
    // path.
    return n > 0 && static_cast<std::size_t>(n) < size;
}

bool imagePartialPath(const char* folder, const ImageRef& ref, char* out, std::size_t size) {
    const int n = std::snprintf(out, size, "%s%s%s", folder, ref.name, kPartialSuffix);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

#include "transfer/gpx_writer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "diag/log.h"
#include "transfer/image_fetch.h"
#include "transfer/image_scanner.h"

namespace {

constexpr std::size_t kNameBufferSize = 2048;

bool writeBytes(std::FILE* file, const char* bytes, std::size_t count) {
    return std::fwrite(bytes, 1, count, file) == count;
}

// Writes the bare file name of the fetched image in place of the reference, or the
// reference unchanged when it could not be fetched. False when the write failed.
bool processImage(const char* ref, int32_t refLen, std::FILE* gpxFile, const char* imageFolder,
                  const char* imageSubPath) {
    char name[kNameBufferSize];
    const int subPathLength = std::snprintf(name, sizeof name, "%s", imageSubPath);
    if (subPathLength >= 0 && static_cast<std::size_t>(subPathLength) < sizeof name &&
        downloadImage(ref, refLen, name + subPathLength, sizeof name - subPathLength,
                      imageFolder)) {
        const char* slash = std::strrchr(name, '/');
        const char* bare = slash ? slash + 1 : name;
        return writeBytes(gpxFile, bare, std::strlen(bare));
    }
    return writeBytes(gpxFile, ref, static_cast<std::size_t>(refLen));
}

// The repaired text of length bytes, stretch by stretch, with each image reference relinked.
bool writeRelinkedText(std::FILE* gpxFile, const char* text, std::size_t length,
                       const char* imageFolder, const char* imageSubPath) {
    std::size_t position = 0;
    int32_t start = 0;
    int32_t end = 0;
    while (findNextImage(text + position, start, end)) {
        if (!writeBytes(gpxFile, text + position, static_cast<std::size_t>(start)) ||
            !processImage(text + position + start, end - start, gpxFile, imageFolder, imageSubPath))
            return false;
        position += static_cast<std::size_t>(end);
    }
    return position >= length || writeBytes(gpxFile, text + position, length - position);
}

} // namespace

char* replaceString(char** textBuffer, const char* pattern, const char* replacement) {
    char* text = *textBuffer;
    const std::string_view from(text);
    const std::string_view find(pattern);
    const std::string_view put(replacement);
    if (find.empty())
        return text;
    // Matches are counted in the original text: the search never looks into a replacement.
    std::size_t occurrences = 0;
    for (std::size_t at = from.find(find); at != from.npos; at = from.find(find, at + find.size()))
        ++occurrences;
    if (occurrences == 0)
        return text;
    const std::size_t newLength =
        from.size() - occurrences * find.size() + occurrences * put.size();

    // A shorter text is compacted in place; a longer one is built in a new buffer.
    char* fresh = nullptr;
    if (put.size() > find.size()) {
        fresh = static_cast<char*>(std::malloc(newLength + 1));
        if (!fresh)
            return nullptr;
    }
    char* to = fresh ? fresh : text;
    std::size_t kept = 0;
    for (std::size_t at = from.find(find); at != from.npos; at = from.find(find, kept)) {
        std::memmove(to, text + kept, at - kept);
        to += at - kept;
        std::memcpy(to, put.data(), put.size());
        to += put.size();
        kept = at + find.size();
    }
    std::memmove(to, text + kept, from.size() - kept + 1);

    if (fresh) {
        std::free(text);
        *textBuffer = fresh;
        return fresh;
    }
    char* resized = static_cast<char*>(std::realloc(text, newLength + 1));
    if (!resized)
        return nullptr;
    *textBuffer = resized;
    return resized;
}

std::size_t repairEscapedEntities(char** gpxText) {
    char* text = *gpxText;
    const std::string_view from(text);
    constexpr std::string_view escapedAmpersand = "&amp;";
    char* to = text;
    std::size_t kept = 0;
    std::size_t at = from.find(escapedAmpersand);
    while (at != from.npos) {
        const std::string_view entity = from.substr(at + escapedAmpersand.size(), 2);
        if (entity != "lt" && entity != "gt") {
            at = from.find(escapedAmpersand, at + 1);
            continue;
        }
        // Keep everything up to and including the '&', then drop the "amp;" behind it.
        std::memmove(to, text + kept, at + 1 - kept);
        to += at + 1 - kept;
        kept = at + escapedAmpersand.size();
        at = from.find(escapedAmpersand, kept);
    }
    if (to == text + kept)
        return from.size();
    std::memmove(to, text + kept, from.size() - kept + 1);
    const std::size_t length = static_cast<std::size_t>(to - text) + (from.size() - kept);
    if (char* resized = static_cast<char*>(std::realloc(text, length + 1)))
        *gpxText = resized;
    return length;
}

int writeGPXStream(std::FILE* gpxFile, const char* imageFolder, const char* imageSubPath,
                   const char* gpxFilePath, char** gpxText) {
    const std::size_t length = repairEscapedEntities(gpxText);
    const bool written = writeRelinkedText(gpxFile, *gpxText, length, imageFolder, imageSubPath);
    const bool closed = std::fclose(gpxFile) == 0;
    if (written && closed)
        return 1;
    // A cut-off GPX file is not well-formed; left on the unit it would show up as a broken
    // geocache beside the complete one that the visitor will send again.
    std::remove(gpxFilePath);
    setError1("writeGPXFile", "Error writing file", gpxFilePath);
    return 0;
}

int writeGPXFile(const char* imageFolder, const char* imageSubPath, const char* gpxFilePath,
                 char** gpxText) {
    std::FILE* gpxFile = std::fopen(gpxFilePath, "wbx");
    if (!gpxFile) {
        setError1("writeGPXFile", "Error creating file", gpxFilePath);
        return 0;
    }
    return writeGPXStream(gpxFile, imageFolder, imageSubPath, gpxFilePath, gpxText);
}

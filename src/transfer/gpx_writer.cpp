#include "transfer/gpx_writer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// The repaired text, stretch by stretch, with each image reference relinked.
bool writeRelinkedText(std::FILE* gpxFile, const char* text, const char* imageFolder,
                       const char* imageSubPath) {
    const std::size_t length = std::strlen(text);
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
    const std::size_t patternLength = std::strlen(pattern);
    const std::size_t replacementLength = std::strlen(replacement);
    if (patternLength == 0)
        return text;
    std::size_t occurrences = 0;
    for (const char* p = std::strstr(text, pattern); p; p = std::strstr(p + patternLength, pattern))
        ++occurrences;
    if (occurrences == 0)
        return text;
    const std::size_t oldLength = std::strlen(text);
    const std::size_t newLength =
        oldLength - occurrences * patternLength + occurrences * replacementLength;

    // A shorter text is compacted in place; a longer one is built in a new buffer.
    char* to = text;
    char* fresh = nullptr;
    if (replacementLength > patternLength) {
        fresh = static_cast<char*>(std::malloc(newLength + 1));
        if (!fresh)
            return nullptr;
        to = fresh;
    }
    const char* from = text;
    for (const char* match = std::strstr(from, pattern); match;
         match = std::strstr(from, pattern)) {
        const auto kept = static_cast<std::size_t>(match - from);
        std::memmove(to, from, kept);
        to += kept;
        std::memcpy(to, replacement, replacementLength);
        to += replacementLength;
        from = match + patternLength;
    }
    std::memmove(to, from, std::strlen(from) + 1);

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

int writeGPXStream(std::FILE* gpxFile, const char* imageFolder, const char* imageSubPath,
                   const char* gpxFilePath, char** gpxText) {
    replaceString(gpxText, "&amp;lt", "&lt");
    replaceString(gpxText, "&amp;gt", "&gt");
    const bool written = writeRelinkedText(gpxFile, *gpxText, imageFolder, imageSubPath);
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

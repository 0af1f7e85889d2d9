#include "shell/gpx_exports.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "diag/log.h"
#include "transfer/gpx_writer.h"
#include "transfer/unit_transfer.h"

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

int writeGPXFile(const char* imageFolder, const char* imageSubPath, const char* gpxFilePath,
                 char** gpxText) {
    WriterMemory memory;
    UnitTransfer transfer(UnitPath(), UnitPath(imageFolder), memory.refs);
    if (!transfer.begin(false, gpxFilePath)) {
        setError1("writeGPXFile", "Error creating file", gpxFilePath);
        return 0;
    }
    // Images whose name could not follow the sub-path in a path of the unit are not fetched.
    if (std::strlen(imageSubPath) + (kImageNameSize - 1) > UnitPath::kMaxLength ||
        !memory.allocate()) {
        setError1("writeGPXFile", "Error writing file", gpxFilePath);
        return 0;
    }
    WholeText text(*gpxText, std::strlen(*gpxText));
    const std::string_view first = text.next();
    return writeGeocache(transfer, first, text, memory, TransferControl{});
}

#include "transfer/gpx_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>

#include "diag/log.h"
#include "net/http_download.h"
#include "platform/storage.h"
#include "platform/write_all.h"
#include "transfer/entity_repair.h"
#include "transfer/image_scanner.h"

namespace {

constexpr std::size_t kPathSize = 2048;

// Output gathered in one block and written when it is full; a piece at least as large as
// the block, arriving when the block is empty, is written from where it lies.
class BlockWriter {
  public:
    BlockWriter(int fd, char* block, std::size_t size) : fd_(fd), block_(block), size_(size) {}

    bool put(const char* bytes, std::size_t count) {
        if (used_ == 0 && count >= size_)
            return written(writeAll(fd_, bytes, count), count);
        while (count > 0) {
            const std::size_t n = std::min(count, size_ - used_);
            std::memcpy(block_ + used_, bytes, n);
            used_ += n;
            bytes += n;
            count -= n;
            if (used_ == size_ && !flush())
                return false;
        }
        return true;
    }
    // Writes the repaired form of the bytes, copied straight into the block.
    bool putRepaired(const char* bytes, std::size_t count) {
        const char* end = bytes + count;
        for (;;) {
            char* out = block_ + used_;
            copyRepaired(bytes, end, out, block_ + size_);
            used_ = static_cast<std::size_t>(out - block_);
            if (bytes == end)
                return true;
            if (!flush())
                return false;
        }
    }
    bool flush() {
        const std::size_t n = std::exchange(used_, 0);
        return n == 0 || written(writeAll(fd_, block_, n), n);
    }
    uint64_t total() const { return total_; }

  private:
    bool written(bool ok, std::size_t count) {
        if (ok)
            total_ += count;
        return ok;
    }

    int fd_;
    char* block_;
    std::size_t size_;
    std::size_t used_ = 0;
    uint64_t total_ = 0;
};

// The folder that holds path, with its slash, into out.
void folderOf(const char* path, char* out, std::size_t size) {
    const char* slash = std::strrchr(path, '/');
    const int length = slash ? static_cast<int>(slash + 1 - path) : 0;
    std::snprintf(out, size, "%.*s", length, path);
}

int failedWrite(UniqueFd& file, const char* gpxFilePath) {
    // A cut-off GPX file is not well-formed; left on the unit it would show up as a broken
    // geocache beside the complete one that the visitor will send again.
    if (file && stillAt(file.get(), gpxFilePath))
        ::unlink(gpxFilePath);
    file.reset();
    setError1("writeGPXFile", "Error writing file", gpxFilePath);
    return 0;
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

bool WriterMemory::allocate(std::size_t size) {
    // A geocache has a few images at least; the list grows from there.
    constexpr std::size_t kFirstReferences = 64;
    block.reset(new (std::nothrow) char[size]);
    blockSize = block ? size : 0;
    return block && refs.reserve(kFirstReferences);
}

uint64_t mostRelinkedLength(std::size_t length, const ImageRefs& refs) {
    uint64_t most = length;
    for (const ImageRef& ref : refs) {
        const std::size_t value = ref.end - ref.start;
        if (value < kImageNameSize - 1)
            most += kImageNameSize - 1 - value;
    }
    return most;
}

WriteResult writeRelinkedText(int fd, TextSource& source, WriterMemory& memory, ImageStep& images,
                              uint64_t& written, std::size_t window) {
    BlockWriter out(fd, memory.block.get(), memory.blockSize);
    ImageRefs& refs = memory.refs;
    const char* text = source.data();
    // The text is written, repaired, up to done; the pieces written never cut through an
    // escaped entity, and always end before a value or after its end.
    std::size_t done = 0;
    auto writeUpTo = [&](std::size_t to) {
        const bool ok = out.putRepaired(text + done, to - done);
        done = to;
        return ok;
    };
    // Where what lies before end may be written while no "src" has been seen: "src" could
    // start in its last two bytes, an escaped entity in its last six.
    auto cutBefore = [&](std::size_t end) {
        std::size_t cut = end - 2;
        for (std::size_t k = cut; k > cut - kEscapedEntityLength + 1 && k > done;) {
            if (text[--k] == '&')
                return k;
        }
        return cut;
    };
    auto finished = [&](bool ok) {
        written += out.total();
        return ok ? WriteResult::Written : WriteResult::Failed;
    };
    window = std::max<std::size_t>(window, kEscapedEntityLength + 3);

    // While the text arrives, what precedes its first "src" is written as it comes.
    std::size_t position = 0;
    std::size_t length = source.waitFor(0);
    while (!source.complete()) {
        if (source.broken())
            return finished(false);
        if (position + findSrc(text + position, length - position) < length)
            break;
        if (length >= kEscapedEntityLength + 3) {
            const std::size_t cut = cutBefore(length);
            if (cut > done && !writeUpTo(cut))
                return finished(false);
            position = std::max(position, length - 2);
        }
        length = source.waitFor(length);
    }
    while (!source.complete()) {
        if (source.broken())
            return finished(false);
        length = source.waitFor(length);
    }
    length = source.waitFor(length);

    // Until the first image reference is found, what the scan has passed is written at once,
    // while it is still in the processor's cache: the text of a geocache without images is
    // read once. A window never ends fewer than three bytes short of the text, so that the
    // next one can start at a "src" the window cut.
    bool writing = true;
    while (position < length) {
        std::size_t from = position;
        if (writing) {
            for (;;) {
                const std::size_t end = std::min(length, from + window);
                const std::size_t src = from + findSrc(text + from, end - from);
                if (src < end || end == length) {
                    if (!writeUpTo(src))
                        return finished(false);
                    from = src;
                    break;
                }
                const std::size_t cut = cutBefore(end);
                if (cut > done && !writeUpTo(cut))
                    return finished(false);
                from = end - 2;
            }
            if (from == length)
                break;
        }
        std::size_t start = 0;
        std::size_t end = 0;
        if (!findNextImage(text + from, length - from, start, end))
            break;
        ImageRef ref;
        if (isImageRef(text, from + start, from + end, ref)) {
            if (!refs.push(ref)) {
                written += out.total();
                return WriteResult::NoMemory;
            }
            writing = false;
        } else if (writing && !writeUpTo(from + end)) {
            return finished(false);
        }
        position = from + end;
    }
    if (writing)
        return finished(writeUpTo(length) && out.flush());

    if (!images.fetch(refs, mostRelinkedLength(length - done, refs)))
        return finished(false);
    for (const ImageRef& ref : refs) {
        if (!ref.stored)
            continue;
        if (!writeUpTo(ref.start) || !out.put(ref.name, std::strlen(ref.name)))
            return finished(false);
        done = ref.end;
    }
    return finished(writeUpTo(length) && out.flush());
}

namespace {

// The images of one geocache: room for the text kept first, then the fetches, then a look
// that each image is still where the text will point.
class FetchIntoFolder final : public ImageStep {
  public:
    FetchIntoFolder(int gpxFile, const char* text, const char* imageFolder,
                    const TransferProgress* progress)
        : gpxFile_(gpxFile), text_(text), imageFolder_(imageFolder), progress_(progress) {}

    bool fetch(ImageRefs& refs, uint64_t mostBytes) override {
        // Images alone could fill a small unit: the text's room is kept before they take any.
        if (reserveRoom(gpxFile_, mostBytes) == Reservation::NoRoom)
            return false;
        fetchImages(text_, refs, imageFolder_, progress_);
        char path[kPathSize];
        for (ImageRef& ref : refs) {
            if (!ref.stored)
                continue;
            std::snprintf(path, sizeof path, "%s%s", imageFolder_, ref.name);
            ref.stored = isAt(path, ref.identity);
        }
        return true;
    }

  private:
    int gpxFile_;
    const char* text_;
    const char* imageFolder_;
    const TransferProgress* progress_;
};

} // namespace

int writeGeocache(UniqueFd gpxFile, const char* gpxFilePath, const char* imageFolder,
                  TextSource& text, WriterMemory& memory, const TransferProgress* progress) {
    FetchIntoFolder images(gpxFile.get(), text.data(), imageFolder, progress);
    uint64_t written = 0;
    if (writeRelinkedText(gpxFile.get(), text, memory, images, written) != WriteResult::Written ||
        !trimTo(gpxFile.get(), written) || !flushFile(gpxFile.get()))
        return failedWrite(gpxFile, gpxFilePath);
    // What the page is told is on the unit must survive the unit being pulled out.
    char gpxFolder[kPathSize];
    folderOf(gpxFilePath, gpxFolder, sizeof gpxFolder);
    const char* folders[] = {gpxFolder, imageFolder};
    if (!flushUnit(gpxFile.get(), folders, std::size(folders)))
        return failedWrite(gpxFile, gpxFilePath);
    // The file written must still be the one at its path: the folder may have gone meanwhile.
    if (!stillAt(gpxFile.get(), gpxFilePath) || !gpxFile.close())
        return failedWrite(gpxFile, gpxFilePath);
    return 1;
}

int writeGPXFile(const char* imageFolder, const char* imageSubPath, const char* gpxFilePath,
                 char** gpxText) {
    UniqueFd gpxFile = createDownloadFile(gpxFilePath);
    if (!gpxFile) {
        setError1("writeGPXFile", "Error creating file", gpxFilePath);
        return 0;
    }
    WriterMemory memory;
    // Images whose name could not follow the sub-path in a name of kPathSize are not fetched.
    if (std::strlen(imageSubPath) + kImageNameSize > kPathSize || !memory.allocate())
        return failedWrite(gpxFile, gpxFilePath);
    WholeText text(*gpxText, std::strlen(*gpxText));
    return writeGeocache(std::move(gpxFile), gpxFilePath, imageFolder, text, memory, nullptr);
}

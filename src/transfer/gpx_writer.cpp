#include "transfer/gpx_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "base/growable_buffer.h"
#include "device/partial_files.h"
#include "diag/log.h"
#include "transfer/entity_repair.h"
#include "transfer/image_scanner.h"

namespace {

// Copies the repaired form of the bytes from in up to end to out, as far as the room up to
// outEnd allows, and stops at the first "src" that starts before end (its letters may reach
// up to lookEnd): true then, with in at its 's'. in and out are left where the copy
// stopped. One pass both repairs and looks for "src", 16 bytes at a time between the '&'s
// and the 's's.
bool copyRepairedUpToSrc(const char*& in, const char* end, const char* lookEnd, char*& out,
                         char* outEnd) {
    for (;;) {
        if (lookEnd - in >= 18 && end - in >= 16 && outEnd - out >= 16) {
            const Bytes16 v = load16(in);
            std::memcpy(out, &v, sizeof v);
            const Bytes16 stops = (v == '&') | ((v == 's') & (load16(in + 2) == 'c'));
            if (!anyByteSet(stops)) {
                in += 16;
                out += 16;
                continue;
            }
            const std::size_t at = firstSet(stops);
            in += at;
            out += at;
        } else if (in == end || out == outEnd) {
            return false;
        } else if (*in != '&' && *in != 's') {
            *out++ = *in++;
            continue;
        }
        if (*in == 's') {
            if (lookEnd - in >= 3 && in[1] == 'r' && in[2] == 'c')
                return true;
            *out++ = *in++;
            continue;
        }
        // At a '&', which is kept; the "amp;" of an escaped entity behind it is not.
        *out++ = '&';
        in += isEscapedEntity(in, static_cast<std::size_t>(end - in)) ? 1 + kDroppedByRepair : 1;
    }
}

// Output gathered in one block and written when it is full; a piece at least as large as
// the block, arriving when the block is empty, is written from where it lies.
class BlockWriter {
  public:
    BlockWriter(FileHandle file, char* block, std::size_t size)
        : file_(file), block_(block), size_(size) {}

    bool put(const char* bytes, std::size_t count) {
        if (used_ == 0 && count >= size_)
            return written(writeAll(file_, bytes, count), count);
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
    // Writes the repaired form of the bytes from bytes up to end, copied straight into the
    // block, as far as the first "src" that starts before end (whose letters may reach up
    // to lookEnd); bytes is left there or at end. stopped tells whether a "src" was met.
    bool putRepairedUpToSrc(const char*& bytes, const char* end, const char* lookEnd,
                            bool& stopped) {
        for (;;) {
            char* out = block_ + used_;
            stopped = copyRepairedUpToSrc(bytes, end, lookEnd, out, block_ + size_);
            used_ = static_cast<std::size_t>(out - block_);
            if (stopped || bytes == end)
                return true;
            if (!flush())
                return false;
        }
    }
    bool flush() {
        const std::size_t n = std::exchange(used_, 0);
        return n == 0 || written(writeAll(file_, block_, n), n);
    }
    // What has gone to the file, and what waits in the block.
    uint64_t total() const { return total_ + used_; }
    // Whether a write failed because the file system was full.
    bool lackedRoom() const { return noRoom_; }

  private:
    bool written(WriteResult result, std::size_t count) {
        noRoom_ = noRoom_ || result == WriteResult::NoRoom;
        if (result != WriteResult::Done)
            return false;
        total_ += count;
        return true;
    }

    FileHandle file_;
    char* block_;
    std::size_t size_;
    std::size_t used_ = 0;
    uint64_t total_ = 0;
    bool noRoom_ = false;
};

// Text that waits to be written: what the writer could not write yet at the end of a piece,
// or everything from the first image reference on. Its length follows the page's text, so a
// failed allocation is told rather than thrown.
using HeldText = GrowableBuffer;

// How many bytes at the end of the text from..end could begin something that the bytes to
// come decide: "src" (its first one or two letters) or an escaped entity (up to six of its
// seven bytes). They are held back; everything before them can be written.
std::size_t undecidedTail(const char* text, std::size_t from, std::size_t end) {
    const std::size_t left = end - from;
    std::size_t held = 0;
    if (left >= 2 && text[end - 2] == 's' && text[end - 1] == 'r')
        held = 2;
    else if (left >= 1 && text[end - 1] == 's')
        held = 1;
    for (std::size_t k = std::min(left, kEscapedEntityLength - 1); k > held; --k) {
        const char* at = text + end - k;
        const std::size_t common = std::min<std::size_t>(k, 5);
        if (std::memcmp(at, "&amp;", common) == 0 && (k < 6 || at[5] == 'l' || at[5] == 'g'))
            return k;
    }
    return held;
}

// How far a look through text got: the bytes before cut are written; image tells whether
// cut is where the first image reference's "src" stands (everything from there is kept).
struct Look {
    std::size_t cut = 0;
    bool image = false;
};

} // namespace

class GpxWriter::Impl {
  public:
    Impl(FileHandle file, WriterMemory& memory)
        : out_(file, memory.block.get(), memory.blockSize), refs_(memory.refs) {}

    bool take(std::string_view piece, bool stays) {
        if (piece.empty())
            return true;
        if (keeping_) {
            if (!inPlace_.empty() && !held_.append(std::exchange(inPlace_, {})))
                return false;
            return held_.append(piece);
        }
        if (held_.empty())
            return takeInPlace(piece, stays);
        if (lookAgainAt_ > 0) {
            // A "src" whose value is not closed yet holds what follows it. What is held is
            // looked through again each time it has doubled, so that a value that is never
            // closed costs time in proportion to the text, not to its square.
            if (!held_.append(piece))
                return false;
            return held_.size() < lookAgainAt_ || lookAgain();
        }
        // What was held back meets the new piece: a few of its bytes, joined to it, decide it
        // almost always, and the rest of the piece is read where it lies.
        const std::size_t before = held_.size();
        const std::size_t joined = std::min(piece.size(), kJoinedBytes);
        if (!held_.append(piece.substr(0, joined)))
            return false;
        std::size_t cut = 0;
        if (!lookThroughHeld(false, cut))
            return false;
        if (keeping_)
            return held_.append(piece.substr(joined));
        if (cut >= before) {
            held_.clear();
            return takeInPlace(piece.substr(cut - before), stays);
        }
        // What is held starts before the piece (a "src" whose value is not closed yet): the
        // whole piece joins it.
        return held_.append(piece.substr(joined)) && lookAgain();
    }

    bool finish() {
        if (!keeping_ && !held_.empty()) {
            std::size_t cut = 0;
            if (!lookThroughHeld(true, cut))
                return false;
        }
        const std::string_view text = kept();
        return findImageRefs(text.data(), text.size(), refs_);
    }

    std::string_view kept() const {
        if (!keeping_)
            return {};
        return inPlace_.empty() ? std::string_view(held_.data(), held_.size()) : inPlace_;
    }

    bool writeRelinked() {
        const std::string_view text = kept();
        std::size_t done = 0;
        for (const ImageRef& ref : refs_) {
            if (!ref.stored)
                continue;
            if (!out_.putRepaired(text.data() + done, ref.start - done) ||
                !out_.put(ref.name, std::strlen(ref.name)))
                return false;
            done = ref.end;
        }
        return out_.putRepaired(text.data() + done, text.size() - done) && out_.flush();
    }

    uint64_t written() const { return out_.total(); }
    bool lackedRoom() const { return out_.lackedRoom(); }
    const ImageRefs& refs() const { return refs_; }

  private:
    // Enough bytes of a new piece to decide what a held-back tail of at most an escaped
    // entity's length begins.
    static constexpr std::size_t kJoinedBytes = 64;

    bool takeInPlace(std::string_view piece, bool stays) {
        Look look;
        if (!lookThrough(piece.data(), piece.size(), false, look))
            return false;
        const std::string_view rest = piece.substr(look.cut);
        keeping_ = look.image;
        if (keeping_ && stays) {
            inPlace_ = rest;
            return true;
        }
        lookAgainAt_ = !keeping_ && rest.size() > kJoinedBytes ? 2 * rest.size() : 0;
        return held_.append(rest);
    }

    // Looks through what is held with what came since; when a value still holds it open,
    // the next look waits until it has doubled.
    bool lookAgain() {
        std::size_t cut = 0;
        if (!lookThroughHeld(false, cut))
            return false;
        lookAgainAt_ = !keeping_ && held_.size() > kJoinedBytes ? 2 * held_.size() : 0;
        return true;
    }

    // Looks through what is held, and drops what it wrote of it.
    bool lookThroughHeld(bool complete, std::size_t& cut) {
        Look look;
        const bool ok = lookThrough(held_.data(), held_.size(), complete, look);
        held_.dropFront(look.cut);
        keeping_ = look.image;
        cut = look.cut;
        return ok;
    }

    // Writes, repaired, the bytes of text (length bytes; complete: nothing follows them) up
    // to its first image reference, or up to what the bytes to come decide. What precedes a
    // value that is no image is written with it.
    bool lookThrough(const char* text, std::size_t length, bool complete, Look& look) {
        std::size_t written = 0;
        for (;;) {
            // Until a "src" comes, the text is written as the one pass over it goes: a text
            // without images is read once.
            const std::size_t limit =
                complete ? length : length - undecidedTail(text, written, length);
            const char* at = text + written;
            bool stopped = false;
            const bool ok = out_.putRepairedUpToSrc(at, text + limit, text + length, stopped);
            written = static_cast<std::size_t>(at - text);
            look.cut = written;
            if (!ok || !stopped)
                return ok;
            const std::size_t src = written;
            std::size_t start = 0;
            std::size_t valueEnd = 0;
            // No value closed before the end: with more to come it may still be one; without,
            // the rest holds none.
            if (!findNextImage(text + src, length - src, start, valueEnd) ||
                (!complete && src + valueEnd == length)) {
                look.cut = complete ? length : src;
                return out_.putRepaired(text + src, look.cut - src);
            }
            ImageRef ref;
            if (isImageRef(text, src + start, src + valueEnd, ref)) {
                look.image = true;
                return true;
            }
            if (!out_.putRepaired(text + src, valueEnd))
                return false;
            written = src + valueEnd;
        }
    }

    BlockWriter out_;
    ImageRefs& refs_;
    bool keeping_ = false;
    HeldText held_;
    // How much must be held before what is held is looked through again (0: at once).
    std::size_t lookAgainAt_ = 0;
    std::string_view inPlace_;
};

GpxWriter::GpxWriter(FileHandle file, WriterMemory& memory)
    : impl_(new (std::nothrow) Impl(file, memory)) {}

GpxWriter::~GpxWriter() = default;

bool GpxWriter::take(std::string_view piece, bool stays) {
    return impl_ && impl_->take(piece, stays);
}

bool GpxWriter::finish() {
    return impl_ && impl_->finish();
}

std::string_view GpxWriter::kept() const {
    return impl_ ? impl_->kept() : std::string_view();
}

uint64_t GpxWriter::mostBytes() const {
    return impl_ ? impl_->written() + mostRelinkedLength(impl_->kept().size(), impl_->refs()) : 0;
}

bool GpxWriter::writeRelinked() {
    return impl_ && impl_->writeRelinked();
}

uint64_t GpxWriter::written() const {
    return impl_ ? impl_->written() : 0;
}

bool GpxWriter::lackedRoom() const {
    return impl_ && impl_->lackedRoom();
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

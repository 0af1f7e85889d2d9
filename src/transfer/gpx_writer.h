// Writing the GPX text of one transfer to the unit, relinking every image reference that
// could be fetched to the bare name of its file in the image folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/files.h"
#include "transfer/image_fetch.h"
#include "transfer/image_refs.h"
#include "transfer/text_source.h"

// The block through which the text goes to the unit: large enough that the writes cost
// little beside the copying, small enough to stay in the processor's cache.
inline constexpr std::size_t kWriteBlockSize = 256 * 1024;

// What a writer needs of its own, whatever the text: taken before the transfer starts, so
// that a call without it stops before anything is made on the unit.
struct WriterMemory {
    std::unique_ptr<char[]> block;
    std::size_t blockSize = 0;
    ImageRefs refs;
    // False when there is no memory for a block of blockSize bytes and a first few references.
    bool allocate(std::size_t size = kWriteBlockSize);
};

// The GPX file's text from the page's text, into a file: repaired, with the value of every
// stored image reference replaced by its image file's name. Three passes, one method each:
// take() while the text arrives writes what precedes its first image reference at once and
// keeps the text from there on (in place when the pieces stay); finish() finds the
// references in what was kept; once their images are fetched, writeRelinked() writes the
// rest. Everything goes out through memory's block. Each method is false when a write
// failed or there is no memory for the text kept.
class GpxWriter {
  public:
    GpxWriter(FileHandle file, WriterMemory& memory);
    GpxWriter(const GpxWriter&) = delete;
    GpxWriter& operator=(const GpxWriter&) = delete;
    ~GpxWriter();

    // The next piece of the text; stays: its bytes stay where they are until the writer is
    // done, and need not be copied.
    bool take(std::string_view piece, bool stays);
    // The text is complete: writes what was held back and finds the image references in what
    // is kept (memory.refs, their positions counted in kept()).
    bool finish();
    // The text kept from the first image reference on; empty when there is none.
    std::string_view kept() const;
    // The most bytes the file can hold once the rest is written, whichever images are stored.
    uint64_t mostBytes() const;
    // Writes the kept text, each stored reference's value replaced by its name, and flushes
    // the block.
    bool writeRelinked();
    // Bytes written to the file so far.
    uint64_t written() const;
    // Whether a write failed because the unit was full.
    bool lackedRoom() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The most bytes that the length bytes of text can take once relinked, whichever of refs are
// fetched: a name may be longer than the address it replaces.
uint64_t mostRelinkedLength(std::size_t length, const ImageRefs& refs);

// Writing the GPX text of one transfer to the unit, relinking every image reference that
// could be fetched to the bare name of its file in the image folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/export.h"
#include "platform/owned_file.h"
#include "transfer/image_fetch.h"

extern "C" {
// Writes the zero-terminated text at *gpxText into a new file at gpxFilePath (never
// replacing an existing one), with "&amp;lt" and "&amp;gt" repaired and every image it
// references fetched into imageFolder and relinked; imageSubPath is the folder's part below
// the unit's root. The text itself is left as it is. 1 when the whole text was written and
// made durable; 0 with a status text when the file could not be created or written.
NPQ_EXPORT int writeGPXFile(const char* imageFolder, const char* imageSubPath,
                            const char* gpxFilePath, char** gpxText);

// Replaces every occurrence of pattern (not empty) in the heap text at *textBuffer by
// replacement, left to right and never overlapping, in one pass. The buffer ends up exactly
// the new length plus its zero. Returns the buffer (as *textBuffer then holds), or null when
// it could not be resized; *textBuffer then still holds a whole, valid text.
NPQ_EXPORT char* replaceString(char** textBuffer, const char* pattern, const char* replacement);
}

// The block through which the text goes to the unit, and the stretch of text that is looked
// through for references before what precedes them is written.
inline constexpr std::size_t kWriteBlockSize = 256 * 1024;
inline constexpr std::size_t kScanWindow = 256 * 1024;

// What a writer needs of its own, whatever the text: taken before the transfer starts, so
// that a call without it stops before anything is made on the unit.
struct WriterMemory {
    std::unique_ptr<char[]> block;
    std::size_t blockSize = 0;
    ImageRefs refs;
    // False when there is no memory for a block of blockSize bytes and a first few references.
    bool allocate(std::size_t size = kWriteBlockSize);
};

// What comes between the writer's two passes over the text: the images are fetched.
class ImageStep {
  public:
    // refs holds the image references found, all in the part of the text not yet written;
    // mostBytes is the most that part can take once relinked. Marks the references whose
    // images are stored. False when the rest of the text cannot be written after all.
    virtual bool fetch(ImageRefs& refs, uint64_t mostBytes) = 0;

  protected:
    ~ImageStep() = default;
};

// The page's text as the writer reads it: whole from the start (the plug-in's), or arriving
// in pieces (the native host's). Its bytes stay where they are while more arrive.
class TextSource {
  public:
    virtual const char* data() const = 0;
    // Waits until more than have bytes are there, the text is complete or it broke off; how
    // many are there.
    virtual std::size_t waitFor(std::size_t have) = 0;
    // True once every byte is there.
    virtual bool complete() const = 0;
    // True when the text will never be complete: it broke off.
    virtual bool broken() const = 0;

  protected:
    ~TextSource() = default;
};

// A text that is all there.
class WholeText final : public TextSource {
  public:
    WholeText(const char* text, std::size_t length) : text_(text), length_(length) {}
    const char* data() const override { return text_; }
    std::size_t waitFor(std::size_t) override { return length_; }
    bool complete() const override { return true; }
    bool broken() const override { return false; }

  private:
    const char* text_;
    std::size_t length_;
};

enum class WriteResult {
    Written,  // the whole text is in the file
    Failed,   // a write failed, or the image step said the text cannot be written
    NoMemory, // the list of references could not grow
};

// The GPX file's text from the page's text, into fd: repaired, with the value of every stored
// reference replaced by its image file's name. One pass finds the references, writing what
// precedes the first one as it goes (as the text arrives, up to its first "src"); once the
// text is complete images.fetch() fetches them; a second pass writes the rest. Everything
// goes out through memory's block; window is how far the first pass looks ahead of what it
// writes. Adds the bytes written to written. A text that breaks off is a failed write.
WriteResult writeRelinkedText(int fd, TextSource& text, WriterMemory& memory, ImageStep& images,
                              uint64_t& written, std::size_t window = kScanWindow);

// The most bytes that the length bytes of text can take once relinked, whichever of refs are
// fetched: a name may be longer than the address it replaces.
uint64_t mostRelinkedLength(std::size_t length, const ImageRefs& refs);

// One geocache onto the unit: the GPX file just created at gpxFilePath and handed over as
// gpxFile gets the length bytes at text, with the images it references fetched into
// imageFolder and relinked. Room for the text is kept before the images take any. 1 when the
// file was written whole and made durable, and references only complete images; otherwise
// 0 with "writeGPXFile - Error writing file: " and the path as the status, and the file
// removed.
int writeGeocache(UniqueFd gpxFile, const char* gpxFilePath, const char* imageFolder,
                  TextSource& text, WriterMemory& memory, const TransferProgress* progress);

// Writing the GPX text of one transfer to the unit, relinking every image reference that
// could be fetched to the bare name of its file in the image folder.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The block through which the text goes to the unit.
inline constexpr std::size_t kWriteBlockSize = 256 * 1024;

// The most bytes that the length bytes of text can take once relinked, whichever of refs are
// fetched: a name may be longer than the address it replaces.
uint64_t mostRelinkedLength(std::size_t length, const ImageRefs& refs);

// Writes the length bytes at text to fd, repaired, with the value of every stored reference
// replaced by its file's name, through one block of blockSize bytes (at least 1). Adds the
// bytes written to written. False when a write failed.
bool writeRelinkedText(int fd, const char* text, std::size_t length, const ImageRefs& refs,
                       std::size_t blockSize, uint64_t& written);

// One geocache onto the unit: the GPX file just created at gpxFilePath and handed over as
// gpxFile gets the length bytes at text, with the images of refs (found in text) fetched into
// imageFolder first and relinked. Room for the text is kept before the images take any. 1
// when the file was written whole and made durable, and references only complete images;
// otherwise 0 with "writeGPXFile - Error writing file: " and the path as the status, and the
// file removed.
int writeGeocache(UniqueFd gpxFile, const char* gpxFilePath, const char* imageFolder,
                  const char* text, std::size_t length, ImageRefs& refs,
                  const TransferProgress* progress);

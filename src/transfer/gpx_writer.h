// Writing the GPX text of one transfer to the unit, relinking every image reference that
// could be fetched to the bare name of its file in the image folder.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/export.h"

extern "C" {
// Writes the text at *gpxText into a new file at gpxFilePath (never replacing an existing
// one), repairing "&amp;lt" and "&amp;gt" first; the repair may move the text, and *gpxText
// always holds the current heap buffer. Images go to imageFolder; imageSubPath is the
// folder's part below the unit's root. 1 when the whole text was written and the file
// closed; 0 with a status text when the file could not be created or written.
NPQ_EXPORT int writeGPXFile(const char* imageFolder, const char* imageSubPath,
                            const char* gpxFilePath, char** gpxText);

// Replaces every occurrence of pattern (not empty) in the heap text at *textBuffer by
// replacement, left to right and never overlapping, in one pass. The buffer ends up exactly
// the new length plus its zero. Returns the buffer (as *textBuffer then holds), or null when
// it could not be resized; *textBuffer then still holds a whole, valid text.
NPQ_EXPORT char* replaceString(char** textBuffer, const char* pattern, const char* replacement);
}

// Repairs the doubly escaped "&amp;lt" to "&lt" and "&amp;gt" to "&gt" in the heap text at
// *gpxText, in one pass, and returns its new length; the buffer ends up exactly that length
// plus its zero. The text is the same as after replaceString for "&amp;lt" and then for
// "&amp;gt": neither pattern can start inside the other, and neither "&lt" nor "&gt" can
// make or complete an occurrence of the other pattern.
std::size_t repairEscapedEntities(char** gpxText);

// As writeGPXFile, into the file at gpxFilePath that the caller has just created and hands
// over; it is closed, and removed again when it could not be written whole.
int writeGPXStream(std::FILE* gpxFile, const char* imageFolder, const char* imageSubPath,
                   const char* gpxFilePath, char** gpxText);

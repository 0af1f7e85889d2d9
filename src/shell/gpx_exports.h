// The plug-in's exported functions for GPX texts outside the page's calls, kept for the
// callers outside that the other exported names serve; the transfer itself uses neither.
#pragma once

#include "platform/export.h"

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

// Fetching the images of a GPX text into the unit's image folder, several at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/unit_path.h"
#include "transfer/image_refs.h"

// What became of a transfer's images so far.
struct ImageCounts {
    std::size_t done = 0;    // tried, fetched or not
    std::size_t total = 0;   // references in the text
    std::size_t stored = 0;  // stored on the unit
    std::size_t kept = 0;    // kept their web address because the fetch failed
    std::size_t full = 0;    // not stored because the unit had no room
    uint64_t bytes = 0;      // image bytes received so far (moves while fetches run)
    uint64_t bytesSaved = 0; // room that fitting saved so far
};

// Hears how a transfer's images stand: after each image is tried, every so often while bytes
// arrive (kBytesReportMs apart at least), and once more with the final counts when the
// geocache is on the unit.
struct TransferProgress {
    void (*report)(void* context, const ImageCounts& counts);
    void* context;
};

// While image bytes arrive, progress is told no more often than this.
inline constexpr long kBytesReportMs = 250;

// How the shell that makes a transfer watches and bounds it.
struct TransferControl {
    const TransferProgress* progress = nullptr;
    // Set from another thread: the transfer stops as soon as it can, and what it wrote goes.
    const std::atomic<bool>* stop = nullptr;
    // The call holds the browser's thread (the plug-in's): its images get the call's time
    // bound (httpTimeouts().callMs) together. Every call ends when no byte of any image has
    // come for the stall bound.
    bool holdsThePage = true;
    // Once the new GPX file is named and on the disk, an older file of ours holding the same
    // geocaches goes, with the pictures only it references (the host's choice; never the
    // plug-in's).
    bool replaceEarlier = false;

    bool stopped() const { return stop && stop->load(); }
};

// Fetches every reference of refs (found in text) into a new partial file in imageFolder,
// which ends in its separator. Names are made and files created in document order, each when
// its fetch starts; a name that is taken gives way to the next counter. Each image stays under
// its partial name, closed once whole: the transfer names the files of its call together.
// Several fetches run at once; each image's log lines are written together and in document
// order. An image that failed for lack of room is tried once more after the first round, one
// at a time, the smallest first. Afterwards every reference is done, and stored when its
// partial file holds its image. False, with nothing fetched and no file made, when there is
// no memory for the fetches. counts, when given, gets what became of the images.
bool fetchImages(const char* text, ImageRefs& refs, const UnitPath& imageFolder,
                 const TransferControl& control, ImageCounts* counts = nullptr);

// Fetching the images of a GPX text into the unit's image folder, several at once.
#pragma once

#include <atomic>
#include <cstddef>

#include "transfer/image_refs.h"

// Hears of each image as it is tried: how many of how many are done, and how many of those
// were stored.
struct TransferProgress {
    void (*report)(void* context, std::size_t done, std::size_t total, std::size_t stored);
    void* context;
};

// How the shell that makes a transfer watches and bounds it.
struct TransferControl {
    const TransferProgress* progress = nullptr;
    // Set from another thread: the transfer stops as soon as it can, and what it wrote goes.
    const std::atomic<bool>* stop = nullptr;
    // The call holds the browser's thread (the plug-in's): its images get the call's time
    // bound (httpTimeouts().callMs) together. Every call ends when no byte of any image has
    // come for the stall bound.
    bool holdsThePage = true;

    bool stopped() const { return stop && stop->load(); }
};

// Fetches every reference of refs (found in text) into a new file in imageFolder, which ends
// in its separator. Names are made and files created in document order, each when its fetch
// starts; an existing file is never replaced (a name that is taken gives way to the next
// counter), and a file appears under its name only once its image is whole. Several fetches
// run at once; each image's log lines are written together, and in document order where
// there is memory to hold them back (else as the fetches end). An image that failed for lack
// of room while others were under way is tried once more after them.
// Afterwards every reference is done, and stored when its file holds its image.
void fetchImages(const char* text, ImageRefs& refs, const char* imageFolder,
                 const TransferControl& control);

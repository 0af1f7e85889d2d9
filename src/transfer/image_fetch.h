// Fetching the images of a GPX text into the unit's image folder, several at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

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
// Pictures fitted to the unit once their bytes have arrived, on threads of the fitter's own
// so that the fetches go on meanwhile: the host's. The plug-in has none and stores pictures
// as downloaded.
class PictureFitter {
  public:
    // What fitting made of a picture: the bytes its file holds now, and the bytes it saved
    // (0 when it stays as downloaded).
    struct Fitted {
        uint64_t bytes = 0;
        uint64_t saved = 0;
    };
    using Done = std::function<void(const Fitted& fitted)>;

    // Fits the complete picture of bytes bytes at partialPath, whose type word is ext (both
    // copied), so that no side is longer than longestSide; then calls done on the fitter's
    // thread. Never fails the picture: whatever cannot be fitted is left as downloaded, and so
    // is a picture whose turn comes once stop (when given) is set.
    virtual void fit(const char* partialPath, const char* ext, uint64_t bytes, uint32_t longestSide,
                     const std::atomic<bool>* stop, Done done) = 0;
    // Returns once every picture handed so far is done.
    virtual void wait() = 0;

  protected:
    ~PictureFitter() = default;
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
    // Once the new GPX file is named and on the disk, an older file of ours holding the same
    // geocaches goes, with the pictures only it references (the host's choice; never the
    // plug-in's).
    bool replaceEarlier = false;
    // Pictures fitted so that no side is longer than this (0: stored as on the web), by
    // fitter; the plug-in leaves both unset.
    uint32_t longestSide = 0;
    PictureFitter* fitter = nullptr;

    bool stopped() const { return stop && stop->load(); }
};

// Fetches every reference of refs (found in text) into a new partial file in imageFolder,
// which ends in its separator. Names are made and files created in document order, each when
// its fetch starts; a name that is taken gives way to the next counter. Each image stays under
// its partial name, closed once whole: the transfer names the files of its call together.
// Several fetches run at once; each image's log lines are written together and in document
// order. An image that failed for lack of room is tried once more after the first round, one
// at a time, the smallest first. With a fitter and a longest side, each image stored is fitted
// before it is done, while the other fetches go on; a fitted image's bytes are its fitted
// size. Afterwards every reference is done, and stored when its
// partial file holds its image. False, with nothing fetched and no file made, when there is
// no memory for the fetches. counts, when given, gets what became of the images.
bool fetchImages(const char* text, ImageRefs& refs, const UnitPath& imageFolder,
                 const TransferControl& control, ImageCounts* counts = nullptr);

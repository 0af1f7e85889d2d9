// The geocaches on a unit: the GPX files of its Geocaches folder, what each holds and which of
// the unit's pictures it references; and removing GPX files this program wrote, with the
// pictures that no GPX file left on the unit references. The lists are plain arrays that
// report a failed allocation instead of throwing; a reading is bounded in files and bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/plain_array.h"
#include "base/unit_path.h"
#include "device/device_detection.h"

// A unit reads a few hundred GPX files at most; more than this many are not listed.
inline constexpr std::size_t kMostGpxFiles = 1000;
// A pocket query of a thousand geocaches with their logs is some tens of megabytes: a larger
// file is read this far, and a reading reads at most kMostBytesInAll of all files together.
// What is not read whole is listed with what was read of it.
inline constexpr uint64_t kMostGpxBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMostBytesInAll = uint64_t{512} << 20;
// How many of a file's geocaches are named in its entry.
inline constexpr std::size_t kFirstCaches = 3;
// Room for a geocache's code ("GC1A2B3", "OC12AB", "TP7044") and its name, each with its zero;
// longer ones are cut at a whole character.
inline constexpr std::size_t kCacheCodeSize = 32;
inline constexpr std::size_t kCacheNameSize = 96;
// Room for a file name of the Geocaches folder (FAT allows 255 characters) and of a picture a
// GPX file references (the transfers' names are far shorter).
inline constexpr std::size_t kUnitFileNameSize = 768;
inline constexpr std::size_t kPictureNameSize = 64;

// The unit's folders for GPX files and for images, each ending in its separator.
struct UnitFolders {
    UnitPath gpx;
    UnitPath images;
};
// The folders of unit into folders; false when they do not fit.
bool unitFolders(const Unit& unit, UnitFolders& folders);

struct CacheLabel {
    char code[kCacheCodeSize];
    char name[kCacheNameSize];
};
struct CacheCode {
    char text[kCacheCodeSize];
};
struct PictureName {
    char text[kPictureNameSize];
};

// One GPX file of the Geocaches folder.
struct GpxOnUnit {
    char name[kUnitFileNameSize];
    // Of the name form the transfers give their files: only such a file may be removed.
    bool ours;
    // Read to its end: its geocaches, codes and pictures are all known.
    bool whole;
    int64_t modified; // seconds since 1970, UTC
    uint64_t bytes;
    // The pictures it references that are on the unit, and their bytes.
    uint64_t pictureBytes;
    std::size_t caches;
    std::size_t labelCount;
    CacheLabel labels[kFirstCaches];
    // Its codes, sorted and each once, in UnitGeocaches::codes; its pictures in ::pictures.
    std::size_t codesAt;
    std::size_t codeCount;
    std::size_t picturesAt;
    std::size_t pictureCount;
};

// What a reading found.
struct UnitGeocaches {
    PlainArray<GpxOnUnit> files; // the newest first
    PlainArray<CacheCode> codes;
    PlainArray<PictureName> pictures;
    // Every GPX file of the folder is listed and was read whole: only then is it known which
    // pictures no GPX file references.
    bool complete = true;
};

// True when name (a name in the Geocaches folder) is of the form the transfers give their
// GPX files: "geocache", the date's digits, '_', the time's digits, ".gpx".
bool isOurGpxName(const char* name);

// Reads every GPX file of folders.gpx into found (emptied first): partial files and anything
// but a plain file are left out, and no link is followed. A missing Geocaches folder holds no
// file. False when the folder cannot be read or there is no memory for the lists.
bool readUnitGeocaches(const UnitFolders& folders, UnitGeocaches& found);

// How a removal went.
struct Removal {
    enum class End {
        Done,   // everything asked for that could go went (see the counts)
        Busy,   // a transfer is under way on the unit: nothing was touched
        Failed, // the unit's folders could not be read, or no memory: nothing was touched
    } end = End::Done;
    std::size_t gpxFiles = 0; // GPX files removed
    std::size_t pictures = 0; // pictures removed with them
    std::size_t refused = 0;  // asked for, but not there or not of our name form
    std::size_t failed = 0;   // files whose removal failed (they stay)
};

// Removes the GPX files of ours named in names (count of them), then every picture they
// referenced that no GPX file still on the unit references. A file that is not there, or not
// of our name form, is refused and stays. Holds the transfers' hold alone meanwhile, so that
// no transfer's files are touched: Busy when a transfer has it. Every removal is logged.
Removal removeGpxFiles(const UnitFolders& folders, const char* const* names, std::size_t count);
// The same for every GPX file of ours last written before cutoff (seconds since 1970, UTC).
Removal removeGpxFilesBefore(const UnitFolders& folders, int64_t cutoff);
// After a transfer named its GPX file newGpxPath and made it durable: removes every other GPX
// file of ours written no later than it that holds exactly the same set of geocache codes,
// with the pictures only it referenced. Nothing when the new file is not there or cannot be
// read whole, or a transfer is under way (the log says so).
Removal replaceEarlierCopies(const UnitFolders& folders, const char* newGpxPath);

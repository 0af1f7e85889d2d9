// Every file that one call makes on the unit, from its first to its last rename: the GPX file
// and the images it references. Each stays under its partial name until the GPX file is
// complete and every file's data is on the disk; then all are named, the images first, so that
// a GPX file the unit shows references only images that are whole. Whatever ends the call
// before that (a failure, a stop, a pulled unit) leaves none of them behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unit_path.h"
#include "net/http_download.h"
#include "platform/files.h"
#include "transfer/gpx_writer.h"
#include "transfer/image_fetch.h"
#include "transfer/image_refs.h"
#include "transfer/text_source.h"

// The longest name a transfer gives its GPX file: "geocache", then the date and the time of
// day of a four-digit year, then ".gpx".
inline constexpr std::size_t kLongestGpxFileName = 30;

class UnitTransfer {
  public:
    // A transfer into the unit's folders gpxFolder and imageFolder (each ending in its
    // separator; copied), whose images are those of refs.
    UnitTransfer(const UnitPath& gpxFolder, const UnitPath& imageFolder, ImageRefs& refs);
    UnitTransfer(const UnitTransfer&) = delete;
    UnitTransfer& operator=(const UnitTransfer&) = delete;
    // Removes what the call made unless it was named whole.
    ~UnitTransfer();

    // Takes the transfers' hold on the unit's folders (removing, when no other transfer is
    // under way, the partial files a killed one left there when cleanUp) and creates the
    // partial GPX file: for a time-stamped name in gpxFolder, or for gpxPath when given. The
    // name is in gpxPath() either way (for the log); false when no file could be made, also
    // when a path does not fit.
    bool begin(bool cleanUp, const char* gpxPath = nullptr);
    FileHandle gpxFile() const { return gpx_.get(); }
    const char* gpxPath() const { return gpxPath_.c_str(); }
    const UnitPath& imageFolder() const { return imageFolder_; }

    // Once the images are fetched, before the text is relinked: an image whose partial file
    // is gone or changed since its fetch, or whose name another file took meanwhile, is no
    // longer stored (its address stays in the text); a partial file of its own then goes.
    void keepImagesInPlace();

    // How the call ends: Named, with every file under its name and on the disk; Stopped, when
    // control was stopped before the first name was given (from then on a stop changes
    // nothing: the call answers its result); Failed otherwise. Anything but Named leaves the
    // undoing to the destructor. Named lets the transfers' hold go.
    enum class Commit { Named, Stopped, Failed };
    Commit commit(const TransferControl& control);

  private:
    bool nameImages();
    bool nameGpxFile();
    void undo();

    ImageRefs& refs_;
    UnitPath gpxFolder_;
    UnitPath imageFolder_;
    UnitPath gpxPath_;
    UnitPath gpxPartialPath_;
    UniqueFile hold_;
    UniqueFile gpx_;
    FileIdentity gpxIdentity_;
    // Whether the GPX file chose its own name (and may take another when it is taken), how
    // many of the stored images have their names, and whether the GPX file has its own.
    bool ownName_ = true;
    std::size_t imagesNamed_ = 0;
    bool gpxNamed_ = false;
    bool done_ = false;
};

// One geocache onto the unit through transfer, whose begin() succeeded: the text, whose first
// piece the caller has read already, goes into the partial GPX file as it comes, the images it
// references are fetched and relinked, and the files are named. Room for the text is kept
// before the images take any. 1 when the file was written whole, made durable and named, and
// references only complete images; otherwise 0 with "writeGPXFile - Error writing file: " and
// the path as the status, and nothing of the call left on the unit. A stop before the files
// are named ends it with 0 and nothing left, silently. unitFull, when given, is set when the
// text failed because the unit had no room for it. Once named, control's progress hears the
// final counts of the images.
int writeGeocache(UnitTransfer& transfer, std::string_view firstPiece, TextSource& text,
                  WriterMemory& memory, const TransferControl& control, bool* unitFull = nullptr);

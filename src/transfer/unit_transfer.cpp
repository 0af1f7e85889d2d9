#include "transfer/unit_transfer.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "device/partial_files.h"
#include "diag/log.h"
#include "platform/clock.h"

namespace {

// A GPX name already taken on the unit gives way to a fresh time stamp a millisecond later.
constexpr int kNameAttempts = 64;

// The GPX file's path for the current UTC time into out; false when it does not fit.
bool makeGpxFilePath(UnitPath& out, const UnitPath& gpxFolder) {
    const UtcTime now = currentUtcTime();
    out = gpxFolder;
    return out.appendf("geocache%d%d%d_%d%d%d%d.gpx", now.year, now.month, now.day, now.hour,
                       now.minute, wholeSeconds(now), milliseconds(now));
}

// The next time-stamped name, a millisecond on at least: the one that was taken must not come
// again.
bool nextGpxFilePath(UnitPath& out, const UnitPath& gpxFolder) {
    const UnitPath taken = out;
    for (int wait = 0; wait < kNameAttempts; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!makeGpxFilePath(out, gpxFolder))
            return false;
        if (!(out == taken))
            return true;
    }
    return false;
}

// The folder that holds path, with its separator.
UnitPath folderOf(const char* path) {
    UnitPath folder(path);
    const char* slash = std::strrchr(folder.c_str(), '/');
    folder.cutTo(slash ? static_cast<std::size_t>(slash + 1 - folder.c_str()) : 0);
    return folder;
}

} // namespace

UnitTransfer::UnitTransfer(const UnitPath& gpxFolder, const UnitPath& imageFolder, ImageRefs& refs)
    : refs_(refs), gpxFolder_(gpxFolder), imageFolder_(imageFolder) {}

UnitTransfer::~UnitTransfer() {
    if (!done_)
        undo();
}

bool UnitTransfer::begin(bool cleanUp, const char* gpxPath) {
    ownName_ = gpxPath == nullptr;
    if (gpxPath) {
        gpxPath_ = UnitPath(gpxPath);
        gpxFolder_ = folderOf(gpxPath);
    }
    if (!gpxPath_.fits() || !gpxFolder_.fits() || !imageFolder_.fits())
        return false;
    bool alone = false;
    hold_ = holdFolder(gpxFolder_.c_str(), &alone);
    if (!hold_)
        return false;
    // What a transfer that was killed left half-written goes before this one adds its own; a
    // transfer under way elsewhere keeps its files, closed or not, until it is over.
    if (alone && cleanUp) {
        removeAbandonedPartialFiles(gpxFolder_.c_str());
        removeAbandonedPartialFiles(imageFolder_.c_str());
    }
    if (alone && !shareFolder(hold_.get()))
        return false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (ownName_ && !(attempt == 0 ? makeGpxFilePath(gpxPath_, gpxFolder_)
                                       : nextGpxFilePath(gpxPath_, gpxFolder_)))
            return false;
        bool taken = false;
        gpx_ = createPartialFile(gpxPath_.c_str(), gpxPartialPath_, &taken);
        if (gpx_)
            return identityOf(gpx_.get(), gpxIdentity_);
        if (!taken || !ownName_)
            return false;
    }
    return false;
}

UnitTransfer::Commit UnitTransfer::commit(const TransferControl& control) {
    // The one moment a stop is heard: before it nothing is named, after it the call goes on
    // to its end, so that what the page is told is what the unit holds.
    if (control.stopped())
        return Commit::Stopped;
    const char* folders[] = {gpxFolder_.c_str(), imageFolder_.c_str()};
    // Each file's data reaches the disk before any name does (one flush where the system
    // flushes a whole unit at once; each file was flushed before it was closed elsewhere),
    // and the names reach it before the page hears of them. A FAT driver writes a renamed
    // file's size only with its data: named before the flush, it may show as empty.
    if (!flushUnit(gpx_.get(), folders, std::size(folders)) || !nameImages() || !nameGpxFile() ||
        !flushUnit(gpx_.get(), folders, std::size(folders)) ||
        !stillAt(gpx_.get(), gpxPath_.c_str()) || !gpx_.close())
        return Commit::Failed;
    done_ = true;
    // Its last rename is made: the hold is let go, for what comes after it on the unit.
    hold_.reset();
    return Commit::Named;
}

namespace {

// Whether the file at path still holds what the fetch of ref stored there: whether a file is
// the same cannot rest on its number, as a FAT driver gives a file a new number once the
// system has forgotten it.
bool holdsItsImage(const UnitPath& path, const ImageRef& ref) {
    uint64_t size = 0;
    return plainFileSize(path.c_str(), size) && size == ref.bytes;
}

} // namespace

void UnitTransfer::keepImagesInPlace() {
    UnitPath from;
    UnitPath to;
    for (ImageRef& ref : refs_) {
        if (!ref.stored)
            continue;
        if (!imagePartialPath(imageFolder_, ref, from) || !imageFilePath(imageFolder_, ref, to) ||
            !holdsItsImage(from, ref)) {
            ref.stored = false;
        } else if (pathTaken(to.c_str())) {
            ref.stored = false;
            static_cast<void>(removeFile(from.c_str()));
        }
    }
}

bool UnitTransfer::nameImages() {
    UnitPath from;
    UnitPath to;
    for (const ImageRef& ref : refs_) {
        if (!ref.stored)
            continue;
        if (!imagePartialPath(imageFolder_, ref, from) || !imageFilePath(imageFolder_, ref, to) ||
            !holdsItsImage(from, ref) || renameFile(from.c_str(), to.c_str()) != RenameResult::Done)
            return false;
        ++imagesNamed_;
    }
    return true;
}

bool UnitTransfer::nameGpxFile() {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        switch (publishPartialFile(gpx_.get(), gpxPartialPath_.c_str(), gpxPath_.c_str())) {
        case RenameResult::Done:
            gpxNamed_ = true;
            return true;
        case RenameResult::Failed:
            return false;
        case RenameResult::NameTaken:
            // Another transfer finished under the same time stamp: the next one will do, and
            // the log tells which.
            if (!ownName_ || !nextGpxFilePath(gpxPath_, gpxFolder_))
                return false;
            logTextLn(gpxPath_.c_str());
            break;
        }
    }
    return false;
}

void UnitTransfer::undo() {
    // A cut-off GPX file is not well-formed, and the images it would have referenced are
    // referenced by nothing: none of them stays on the unit.
    const char* gpxAt = gpxNamed_ ? gpxPath_.c_str() : gpxPartialPath_.c_str();
    // Removed while still open where it can be: only then is its number sure to be its own.
    if (gpx_ && stillAt(gpx_.get(), gpxAt))
        static_cast<void>(removeFile(gpxAt));
    else if (!gpx_ && gpxIdentity_ != FileIdentity{})
        static_cast<void>(removeIfAt(gpxAt, gpxIdentity_));
    gpx_.reset();
    UnitPath path;
    std::size_t named = 0;
    for (const ImageRef& ref : refs_) {
        if (!ref.stored)
            continue;
        // The first imagesNamed_ stored images were named in this order; the partial files
        // of the others are this call's alone while it holds the folders.
        const bool ok = named++ < imagesNamed_ ? imageFilePath(imageFolder_, ref, path)
                                               : imagePartialPath(imageFolder_, ref, path);
        if (ok)
            static_cast<void>(removeFile(path.c_str()));
    }
}

namespace {

// Fetches the images the text references, with the room for the rest of the text kept
// first: images alone could fill a small unit. False when the text's room is not there
// (noRoom then), or there is no memory for the fetches. counts tells what became of the
// images, those no longer in place since their fetch counted among those kept.
bool fetchImagesFor(GpxWriter& writer, UnitTransfer& transfer, ImageRefs& refs,
                    const TransferControl& control, ImageCounts& counts, bool& noRoom) {
    if (refs.empty())
        return true;
    if (reserveRoom(transfer.gpxFile(), writer.mostBytes()) == Reservation::NoRoom) {
        noRoom = true;
        return false;
    }
    if (!fetchImages(writer.kept().data(), refs, transfer.imageFolder(), control, &counts))
        return false;
    transfer.keepImagesInPlace();
    std::size_t stored = 0;
    for (const ImageRef& ref : refs)
        stored += ref.stored ? 1 : 0;
    counts.kept += counts.stored - stored;
    counts.stored = stored;
    return true;
}

} // namespace

int writeGeocache(UnitTransfer& transfer, std::string_view firstPiece, TextSource& text,
                  WriterMemory& memory, const TransferControl& control, bool* unitFull) {
    const FileHandle file = transfer.gpxFile();
    GpxWriter writer(file, memory);
    ImageCounts counts;
    bool noRoom = false;
    bool ok = true;
    for (std::string_view piece = firstPiece; ok && !piece.empty(); piece = text.next())
        ok = !control.stopped() && writer.take(piece, text.piecesStay());
    ok = ok && !text.broken() && writer.finish() &&
         fetchImagesFor(writer, transfer, memory.refs, control, counts, noRoom) &&
         !control.stopped() && writer.writeRelinked() && trimTo(file, writer.written()) &&
         flushFile(file);
    const UnitTransfer::Commit end = ok ? transfer.commit(control) : UnitTransfer::Commit::Failed;
    if (end == UnitTransfer::Commit::Named) {
        // The images as the unit holds them now; once named, a stop changes nothing, and the
        // counts are told whatever came meanwhile.
        const TransferProgress* progress = control.progress;
        if (counts.total > 0 && progress && progress->report)
            progress->report(progress->context, counts);
        return 1;
    }
    // A transfer its page stopped did not fail, and is not told as a failure.
    const bool stopped = control.stopped() && !ok;
    if (end == UnitTransfer::Commit::Failed && !stopped) {
        setError1("writeGPXFile", "Error writing file", transfer.gpxPath());
        if (unitFull)
            *unitFull = noRoom || writer.lackedRoom();
    }
    return 0;
}

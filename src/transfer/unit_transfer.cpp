#include "transfer/unit_transfer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "device/partial_files.h"
#include "diag/log.h"
#include "platform/clock.h"

namespace {

// A GPX name already taken on the unit gives way to a fresh time stamp a millisecond later.
constexpr int kNameAttempts = 64;

bool copyPath(char* out, const char* path) {
    const int n = std::snprintf(out, kDownloadPathSize, "%s", path);
    return n >= 0 && static_cast<std::size_t>(n) < kDownloadPathSize;
}

// The GPX file's path for the current UTC time into out; false when it does not fit.
bool makeGpxFilePath(char* out, const char* gpxFolder) {
    const UtcTime now = currentUtcTime();
    const int n = std::snprintf(out, kDownloadPathSize, "%sgeocache%d%d%d_%d%d%d%d.gpx", gpxFolder,
                                now.year, now.month, now.day, now.hour, now.minute,
                                wholeSeconds(now), milliseconds(now));
    return n > 0 && static_cast<std::size_t>(n) < kDownloadPathSize;
}

// The next time-stamped name, a millisecond on at least: the one that was taken must not come
// again.
bool nextGpxFilePath(char* out, const char* gpxFolder) {
    char taken[kDownloadPathSize];
    std::memcpy(taken, out, sizeof taken);
    for (int wait = 0; wait < kNameAttempts; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!makeGpxFilePath(out, gpxFolder))
            return false;
        if (std::strcmp(out, taken) != 0)
            return true;
    }
    return false;
}

// The folder that holds path, with its separator, into out (kDownloadPathSize bytes).
void folderOf(const char* path, char* out) {
    const char* slash = std::strrchr(path, '/');
    const int length = slash ? static_cast<int>(slash + 1 - path) : 0;
    std::snprintf(out, kDownloadPathSize, "%.*s", length, path);
}

} // namespace

UnitTransfer::UnitTransfer(const char* gpxFolder, const char* imageFolder, ImageRefs& refs)
    : refs_(refs) {
    copyPath(gpxFolder_, gpxFolder);
    copyPath(imageFolder_, imageFolder);
}

UnitTransfer::~UnitTransfer() {
    if (!done_)
        undo();
}

bool UnitTransfer::begin(bool cleanUp, const char* gpxPath) {
    ownName_ = gpxPath == nullptr;
    if (gpxPath && !copyPath(gpxPath_, gpxPath))
        return false;
    if (gpxPath)
        folderOf(gpxPath, gpxFolder_);
    bool alone = false;
    hold_ = holdFolder(gpxFolder_, &alone);
    if (!hold_)
        return false;
    // What a transfer that was killed left half-written goes before this one adds its own; a
    // transfer under way elsewhere keeps its files, closed or not, until it is over.
    if (alone && cleanUp) {
        removeAbandonedPartialFiles(gpxFolder_);
        removeAbandonedPartialFiles(imageFolder_);
    }
    if (alone && !shareFolder(hold_.get()))
        return false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (ownName_ && !(attempt == 0 ? makeGpxFilePath(gpxPath_, gpxFolder_)
                                       : nextGpxFilePath(gpxPath_, gpxFolder_)))
            return false;
        bool taken = false;
        gpx_ = createPartialFile(gpxPath_, gpxPartialPath_, sizeof gpxPartialPath_, &taken);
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
    const char* folders[] = {gpxFolder_, imageFolder_};
    // Each file's data reaches the disk before any name does (one flush where the system
    // flushes a whole unit at once; each file was flushed before it was closed elsewhere),
    // and the names reach it before the page hears of them. A FAT driver writes a renamed
    // file's size only with its data: named before the flush, it may show as empty.
    if (!flushUnit(gpx_.get(), folders, std::size(folders)) || !nameImages() || !nameGpxFile() ||
        !flushUnit(gpx_.get(), folders, std::size(folders)) || !stillAt(gpx_.get(), gpxPath_) ||
        !gpx_.close())
        return Commit::Failed;
    done_ = true;
    return Commit::Named;
}

namespace {

// Whether the file at path still holds what the fetch of ref stored there: whether a file is
// the same cannot rest on its number, as a FAT driver gives a file a new number once the
// system has forgotten it.
bool holdsItsImage(const char* path, const ImageRef& ref) {
    uint64_t size = 0;
    return plainFileSize(path, size) && size == ref.bytes;
}

} // namespace

void UnitTransfer::keepImagesInPlace() {
    char from[kDownloadPathSize];
    char to[kDownloadPathSize];
    for (ImageRef& ref : refs_) {
        if (!ref.stored)
            continue;
        if (!imagePartialPath(imageFolder_, ref, from, sizeof from) ||
            !imageFilePath(imageFolder_, ref, to, sizeof to) || !holdsItsImage(from, ref)) {
            ref.stored = false;
        } else if (pathTaken(to)) {
            ref.stored = false;
            static_cast<void>(removeFile(from));
        }
    }
}

bool UnitTransfer::nameImages() {
    char from[kDownloadPathSize];
    char to[kDownloadPathSize];
    for (const ImageRef& ref : refs_) {
        if (!ref.stored)
            continue;
        if (!imagePartialPath(imageFolder_, ref, from, sizeof from) ||
            !imageFilePath(imageFolder_, ref, to, sizeof to) || !holdsItsImage(from, ref) ||
            renameFile(from, to) != RenameResult::Done)
            return false;
        ++imagesNamed_;
    }
    return true;
}

bool UnitTransfer::nameGpxFile() {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        switch (publishPartialFile(gpx_.get(), gpxPartialPath_, gpxPath_)) {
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
            logTextLn(gpxPath_);
            break;
        }
    }
    return false;
}

void UnitTransfer::undo() {
    // A cut-off GPX file is not well-formed, and the images it would have referenced are
    // referenced by nothing: none of them stays on the unit.
    const char* gpxAt = gpxNamed_ ? gpxPath_ : gpxPartialPath_;
    // Removed while still open where it can be: only then is its number sure to be its own.
    if (gpx_ && stillAt(gpx_.get(), gpxAt))
        static_cast<void>(removeFile(gpxAt));
    else if (!gpx_ && gpxIdentity_ != FileIdentity{})
        static_cast<void>(removeIfAt(gpxAt, gpxIdentity_));
    gpx_.reset();
    char path[kDownloadPathSize];
    std::size_t named = 0;
    for (const ImageRef& ref : refs_) {
        if (!ref.stored)
            continue;
        // The first imagesNamed_ stored images were named in this order; the partial files
        // of the others are this call's alone while it holds the folders.
        const bool ok = named++ < imagesNamed_
                            ? imageFilePath(imageFolder_, ref, path, sizeof path)
                            : imagePartialPath(imageFolder_, ref, path, sizeof path);
        if (ok)
            static_cast<void>(removeFile(path));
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

#include "unit/unit_geocaches.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "device/partial_files.h"
#include "diag/log.h"
#include "platform/files.h"

namespace {

// A file name of folder; false when the path does not fit.
bool joinPath(UnitPath& out, const UnitPath& folder, const char* name) {
    out = folder;
    return out.append(name) && out.fits();
}

bool endsWith(const char* text, std::size_t length, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return length >= n && std::memcmp(text + length - n, tail, n) == 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char lowered(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether no level of folder below the root (its first rootLength bytes) is anything but a
// folder of its own, no link: the unit's file system has none, and a linked folder would lead
// off the unit. A level that is missing ends the look: nothing below it is there.
bool noLinkOnTheWay(const char* folder, std::size_t rootLength) {
    char level[UnitPath::kMaxLength + 1];
    const std::size_t length = std::strlen(folder);
    if (length >= sizeof level)
        return false;
    // The folder ends in its separator: its last level is looked at too.
    for (std::size_t end = rootLength + 1; end < length; ++end) {
        if (folder[end] != '/' && folder[end] != '\\')
            continue;
        std::memcpy(level, folder, end);
        level[end] = '\0';
        if (!pathTaken(level))
            return true;
        if (!isFolderItself(level))
            return false;
    }
    return true;
}

// ---- Reading one GPX file

// Copies the text of an element, its entities resolved, into out (size bytes), as valid
// UTF-8 without control characters and cut at a whole character; blanks around it go.
class TextCopy {
  public:
    TextCopy(char* out, std::size_t size) : out_(out), size_(size) { out_[0] = '\0'; }

    // entities: the text is markup's, not character data, where a '&' is itself.
    void add(const char* text, std::size_t length, bool entities) {
        for (std::size_t i = 0; i < length;) {
            if (entities && text[i] == '&') {
                i += addEntity(text + i, length - i);
                continue;
            }
            i += addCharacter(text + i, length - i);
        }
    }
    void finish() {
        while (used_ > 0 && out_[used_ - 1] == ' ')
            --used_;
        out_[used_] = '\0';
    }

  private:
    void put(const char* bytes, std::size_t n) {
        if (full_ || used_ + n >= size_) {
            full_ = true;
            return;
        }
        if (n == 1 && bytes[0] == ' ' && (used_ == 0 || out_[used_ - 1] == ' '))
            return;
        std::memcpy(out_ + used_, bytes, n);
        used_ += n;
    }
    void putCodePoint(uint32_t c) {
        char bytes[4];
        std::size_t n = 0;
        if (c < 0x20 || c == 0x7f || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) {
            bytes[n++] = ' ';
        } else if (c < 0x80) {
            bytes[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[n++] = static_cast<char>(0xc0 | (c >> 6));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            bytes[n++] = static_cast<char>(0xe0 | (c >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3f));
        } else {
            bytes[n++] = static_cast<char>(0xf0 | (c >> 18));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3f));
        }
        put(bytes, n);
    }
    // One UTF-8 character, or '?' for a byte that starts none; how many bytes it took.
    std::size_t addCharacter(const char* at, std::size_t length) {
        const auto first = static_cast<unsigned char>(at[0]);
        if (first < 0x80) {
            putCodePoint(first);
            return 1;
        }
        const std::size_t n = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc2 ? 2 : 0;
        bool valid = n > 0 && n <= length && first <= 0xf4;
        uint32_t c = n == 2 ? first & 0x1fu : n == 3 ? first & 0x0fu : first & 0x07u;
        for (std::size_t i = 1; valid && i < n; ++i) {
            const auto next = static_cast<unsigned char>(at[i]);
            valid = (next & 0xc0) == 0x80;
            c = (c << 6) | (next & 0x3fu);
        }
        valid = valid && !(n == 3 && c < 0x800) && !(n == 4 && c < 0x10000);
        if (!valid) {
            putCodePoint('?');
            return 1;
        }
        putCodePoint(c);
        return n;
    }
    // An entity at at: the character it stands for; how many bytes it took. A '&' that starts
    // no entity stands for itself.
    std::size_t addEntity(const char* at, std::size_t length) {
        static constexpr struct {
            const char* name;
            char c;
        } kNamed[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto& named : kNamed) {
            const std::size_t n = std::strlen(named.name);
            if (length >= n && std::memcmp(at, named.name, n) == 0) {
                putCodePoint(static_cast<unsigned char>(named.c));
                return n;
            }
        }
        if (length >= 4 && at[1] == '#') {
            const bool hex = at[2] == 'x' || at[2] == 'X';
            uint32_t c = 0;
            std::size_t i = hex ? 3 : 2;
            const std::size_t digitsFrom = i;
            for (; i < length && i < 12; ++i) {
                const char d = lowered(at[i]);
                if (isDigit(d))
                    c = c * (hex ? 16 : 10) + static_cast<uint32_t>(d - '0');
                else if (hex && d >= 'a' && d <= 'f')
                    c = c * 16 + static_cast<uint32_t>(d - 'a' + 10);
                else
                    break;
            }
            if (i > digitsFrom && i < length && at[i] == ';') {
                putCodePoint(c);
                return i + 1;
            }
        }
        putCodePoint('&');
        return 1;
    }

    char* out_;
    std::size_t size_;
    std::size_t used_ = 0;
    bool full_ = false;
};

template <typename T> bool byText(const T& a, const T& b) {
    return std::strcmp(a.text, b.text) < 0;
}

// The unit's FAT file system takes "A.JPG" and "a.jpg" for one name: pictures are compared so.
int comparedFolded(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const char x = lowered(*a);
        const char y = lowered(*b);
        if (x != y || x == '\0')
            return x < y ? -1 : x > y ? 1 : 0;
    }
}
bool byFoldedName(const PictureName& a, const PictureName& b) {
    return comparedFolded(a.text, b.text) < 0;
}

// A waypoint's code and whether it is a geocache, as the reading of a file collects them.
struct WaypointCode {
    char code[kCacheCodeSize];
    bool cache;
};

// The parts of a GPX file that its entry needs, from its bytes as they come: each <wpt> (its
// <name> is its code; its cache element's name, else its <desc>, its name), and every name of
// an image file that stands alone as a value ("NAME", =NAME, &quot;NAME&quot;), as the
// relinking writes the names of the pictures it stored.
class GpxScanner {
  public:
    // Enough bytes past a '<' to read the element it opens and a text of kCacheNameSize.
    static constexpr std::size_t kLook = 1024;
    // Enough bytes before the end of one block to hold a picture's name and what bounds it.
    static constexpr std::size_t kOverlap = 128;
    // More distinct names than this in one file are not followed (it is then not whole).
    static constexpr std::size_t kMostPictureNames = 65536;

    // Looks at the bytes of data from from on (its elements) and from pictureFrom on (its
    // pictures' names), up to its end when atEnd, else up to where what begins there may go
    // on in the next bytes; where the elements were looked at up to.
    std::size_t scan(const char* data, std::size_t length, std::size_t from,
                     std::size_t pictureFrom, bool atEnd) {
        scanPictures(data, length, pictureFrom, atEnd);
        std::size_t at = from;
        while (at < length) {
            const void* found = std::memchr(data + at, '<', length - at);
            if (!found)
                return length;
            at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
            if (!atEnd && length - at < kLook)
                return at;
            at = element(data, length, at);
        }
        return at;
    }

    // Ends the file: its waypoints and names into file, found's codes and pictures.
    bool finish(GpxOnUnit& file, UnitGeocaches& found) {
        endWaypoint();
        std::size_t caches = 0;
        for (const WaypointCode& w : waypoints_)
            caches += w.cache ? 1 : 0;
        // A file whose waypoints have no cache element counts each waypoint as a geocache.
        const bool all = caches == 0;
        file.caches = all ? waypoints_.size() : caches;
        const CacheLabel* labels = all ? allLabels_ : cacheLabels_;
        file.labelCount = std::min(kFirstCaches, all ? waypoints_.size() : caches);
        std::copy(labels, labels + file.labelCount, file.labels);
        PlainArray<CacheCode> codes;
        for (const WaypointCode& w : waypoints_) {
            CacheCode code{};
            std::memcpy(code.text, w.code, sizeof code.text);
            if ((all || w.cache) && code.text[0] != '\0' && !codes.push(code))
                return false;
        }
        std::sort(codes.begin(), codes.end(), byText<CacheCode>);
        file.codesAt = found.codes.size();
        file.codeCount = 0;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (i > 0 && std::strcmp(codes[i].text, codes[i - 1].text) == 0)
                continue;
            if (!found.codes.push(codes[i]))
                return false;
            ++file.codeCount;
        }
        std::sort(pictures_.begin(), pictures_.end(), byFoldedName);
        return !noMemory_;
    }

    // The names of pictures the file holds, sorted without regard to case; a name may come
    // more than once.
    const PlainArray<PictureName>& pictures() const { return pictures_; }
    bool tooManyPictures() const { return tooManyPictures_; }
    // Whether the next block handed to scan() starts the file.
    bool atFileStart = true;

  private:
    static bool isNameChar(char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               c == '-' || c == '.';
    }
    // What may stand right before a value that is a picture's name alone.
    static bool opensValue(char c) {
        return c == '"' || c == '\'' || c == ';' || c == '=' || c == '>' || c == ' ' || c == '\t' ||
               c == '\r' || c == '\n';
    }
    static bool isImageType(const char* at) {
        char type[3] = {lowered(at[0]), lowered(at[1]), lowered(at[2])};
        for (const char* known : {"jpg", "png", "gif", "bmp"}) {
            if (std::memcmp(type, known, 3) == 0)
                return true;
        }
        return false;
    }

    void scanPictures(const char* data, std::size_t length, std::size_t from, bool atEnd) {
        for (std::size_t at = from; at < length; ++at) {
            const void* found = std::memchr(data + at, '.', length - at);
            if (!found)
                return;
            at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
            // The type word and what follows it must be here to tell.
            if (length - at < 5 && !atEnd)
                return;
            if (length - at < 4 || !isImageType(data + at + 1))
                continue;
            const std::size_t end = at + 4;
            if (end < length && (isNameChar(data[end]) || data[end] == '/'))
                continue;
            std::size_t start = at;
            while (start > 0 && at - start < kPictureNameSize && isNameChar(data[start - 1]))
                --start;
            const std::size_t size = end - start;
            if (start == at || size >= kPictureNameSize ||
                (start > 0 && !opensValue(data[start - 1])))
                continue;
            if (start == 0 && !atFileStart)
                continue;
            addPicture(data + start, size);
        }
    }
    void addPicture(const char* name, std::size_t size) {
        if (pictures_.size() >= kMostPictureNames) {
            tooManyPictures_ = true;
            return;
        }
        PictureName picture{};
        std::memcpy(picture.text, name, size);
        noMemory_ = noMemory_ || !pictures_.push(picture);
    }

    // The element whose '<' is at at; where to look on from.
    std::size_t element(const char* data, std::size_t length, std::size_t at) {
        const std::size_t nameStart = at + 1;
        std::size_t nameEnd = nameStart;
        while (nameEnd < length && nameEnd - nameStart < 64 && !isNameEnd(data[nameEnd]))
            ++nameEnd;
        const char* name = data + nameStart;
        const std::size_t n = nameEnd - nameStart;
        auto is = [&](const char* word) {
            return n == std::strlen(word) && std::memcmp(name, word, n) == 0;
        };
        if (is("wpt")) {
            endWaypoint();
            inWaypoint_ = true;
            return nameEnd;
        }
        if (is("/wpt")) {
            endWaypoint();
            return nameEnd;
        }
        if (!inWaypoint_ || n == 0 || name[0] == '/' || name[0] == '!' || name[0] == '?')
            return nameEnd;
        if (is("name") && !haveCode_) {
            haveCode_ = true;
            return text(data, length, nameEnd, code_, sizeof code_);
        }
        if (is("desc") && !haveDesc_) {
            haveDesc_ = true;
            return text(data, length, nameEnd, desc_, sizeof desc_);
        }
        const char* colon = static_cast<const char*>(std::memchr(name, ':', n));
        if (colon && endsWith(name, n, ":name") && !haveCacheName_) {
            haveCacheName_ = true;
            return text(data, length, nameEnd, cacheName_, sizeof cacheName_);
        }
        // A cache element of any namespace ("...:cache", "...:terracache"), or of none.
        const char* local = colon ? colon + 1 : name;
        if (endsWith(local, static_cast<std::size_t>(name + n - local), "cache"))
            isCache_ = true;
        return nameEnd;
    }
    static bool isNameEnd(char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/';
    }
    // The text of the element whose name ends at at, into out; where to look on from.
    std::size_t text(const char* data, std::size_t length, std::size_t at, char* out,
                     std::size_t size) {
        TextCopy copy(out, size);
        const std::size_t limit = std::min(length, at + kLook);
        while (at < limit && data[at] != '>')
            ++at;
        if (at == limit || data[at - 1] == '/') {
            copy.finish();
            return at;
        }
        ++at;
        static constexpr char kCdata[] = "<![CDATA[";
        constexpr std::size_t kCdataLength = sizeof kCdata - 1;
        if (limit - at >= kCdataLength && std::memcmp(data + at, kCdata, kCdataLength) == 0) {
            const std::size_t from = at + kCdataLength;
            std::size_t end = from;
            while (end + 3 <= limit && std::memcmp(data + end, "]]>", 3) != 0)
                ++end;
            copy.add(data + from, end - from, false);
            copy.finish();
            return end;
        }
        std::size_t end = at;
        while (end < limit && data[end] != '<')
            ++end;
        copy.add(data + at, end - at, true);
        copy.finish();
        return end;
    }
    void endWaypoint() {
        if (!inWaypoint_)
            return;
        WaypointCode w{};
        std::memcpy(w.code, code_, sizeof w.code);
        w.cache = isCache_;
        noMemory_ = noMemory_ || !waypoints_.push(w);
        CacheLabel label{};
        std::memcpy(label.code, code_, sizeof label.code);
        std::memcpy(label.name, cacheName_[0] ? cacheName_ : desc_, sizeof label.name);
        // The first few of the geocaches, and of all waypoints for a file that marks none
        // as a geocache.
        if (isCache_ && cacheLabelCount_ < kFirstCaches)
            cacheLabels_[cacheLabelCount_++] = label;
        if (allLabelCount_ < kFirstCaches)
            allLabels_[allLabelCount_++] = label;
        inWaypoint_ = false;
        haveCode_ = haveDesc_ = haveCacheName_ = isCache_ = false;
        code_[0] = desc_[0] = cacheName_[0] = '\0';
    }

    bool inWaypoint_ = false;
    bool haveCode_ = false;
    bool haveDesc_ = false;
    bool haveCacheName_ = false;
    bool isCache_ = false;
    char code_[kCacheCodeSize] = {};
    char desc_[kCacheNameSize] = {};
    char cacheName_[kCacheNameSize] = {};
    CacheLabel cacheLabels_[kFirstCaches] = {};
    CacheLabel allLabels_[kFirstCaches] = {};
    std::size_t cacheLabelCount_ = 0;
    std::size_t allLabelCount_ = 0;
    PlainArray<WaypointCode> waypoints_;
    PlainArray<PictureName> pictures_;
    bool tooManyPictures_ = false;
    bool noMemory_ = false;
};

// The block a file is read through.
constexpr std::size_t kBlockSize = std::size_t{1} << 16;

// Reads the open GPX file (file.bytes long) into file and found, at most budget bytes of it,
// which then holds what is left; its pictures when picturesToo. False when there is no memory.
bool readGpxFile(FileHandle handle, const UnitFolders& folders, bool picturesToo, GpxOnUnit& file,
                 UnitGeocaches& found, uint64_t& budget, char* block) {
    GpxScanner scanner;
    const uint64_t most = std::min({file.bytes, kMostGpxBytes, budget});
    uint64_t read = 0;
    std::size_t held = 0; // bytes of the block carried over from the one before
    std::size_t from = 0;
    bool ended = false;
    while (!ended) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<uint64_t>(kBlockSize - held, most - read));
        const std::ptrdiff_t got = want > 0 ? readSome(handle, block + held, want) : 0;
        if (got < 0)
            break;
        read += static_cast<uint64_t>(got);
        ended = got == 0 || read >= most;
        const std::size_t length = held + static_cast<std::size_t>(got);
        // The names of pictures are looked for again in what was kept of the block before;
        // one found twice is the same name.
        const std::size_t consumed = scanner.scan(block, length, from, 0, ended);
        scanner.atFileStart = false;
        // What the next block needs of this one: what the elements did not get to, and
        // enough for a picture's name that goes on.
        const std::size_t keep =
            std::min(consumed, length > GpxScanner::kOverlap ? length - GpxScanner::kOverlap : 0);
        std::memmove(block, block + keep, length - keep);
        held = length - keep;
        from = consumed - keep;
    }
    budget -= std::min(budget, read);
    if (!scanner.finish(file, found))
        return false;
    file.whole = ended && read == file.bytes && !scanner.tooManyPictures();
    // The pictures it references are the names it holds that are files of the image folder.
    file.picturesAt = found.pictures.size();
    file.pictureCount = 0;
    file.pictureBytes = 0;
    UnitPath path;
    const PlainArray<PictureName>& names = scanner.pictures();
    for (std::size_t i = 0; picturesToo && i < names.size(); ++i) {
        const PictureName& picture = names[i];
        uint64_t size = 0;
        if ((i > 0 && comparedFolded(picture.text, names[i - 1].text) == 0) ||
            !joinPath(path, folders.images, picture.text) || !plainFileSize(path.c_str(), size))
            continue;
        if (!found.pictures.push(picture))
            return false;
        ++file.pictureCount;
        file.pictureBytes += size;
    }
    return true;
}

struct Names {
    PlainArray<GpxOnUnit>* files;
    bool tooMany = false;
    bool noMemory = false;
};

void addGpxName(void* context, const char* name) {
    auto& names = *static_cast<Names*>(context);
    const std::size_t length = std::strlen(name);
    if (length < 4 || length >= kUnitFileNameSize)
        return;
    const char* type = name + length - 4;
    if (!(type[0] == '.' && lowered(type[1]) == 'g' && lowered(type[2]) == 'p' &&
          lowered(type[3]) == 'x'))
        return;
    if (names.files->size() >= kMostGpxFiles) {
        names.tooMany = true;
        return;
    }
    GpxOnUnit file{};
    std::memcpy(file.name, name, length + 1);
    names.noMemory = names.noMemory || !names.files->push(file);
}

} // namespace

bool unitFolders(const Unit& unit, UnitFolders& folders) {
    return joinPath(folders.gpx, unit.root, GPX_PATH) &&
           joinPath(folders.images, unit.root, unit.touch ? TOUCH_IMAGE_PATH : COMPASS_IMAGE_PATH);
}

bool isOurGpxName(const char* name) {
    static constexpr char kStart[] = "geocache";
    constexpr std::size_t kStartLength = sizeof kStart - 1;
    if (std::strncmp(name, kStart, kStartLength) != 0)
        return false;
    const char* at = name + kStartLength;
    const char* digits = at;
    while (isDigit(*at))
        ++at;
    if (at == digits || *at++ != '_')
        return false;
    digits = at;
    while (isDigit(*at))
        ++at;
    return at != digits && std::strcmp(at, ".gpx") == 0;
}

bool readUnitGeocaches(const UnitFolders& folders, UnitGeocaches& found) {
    found = UnitGeocaches{};
    // The levels below the unit's root are the unit's own folders, never links: the root is
    // where the Geocaches folder's name begins.
    const std::size_t rootLength = std::strlen(folders.gpx.c_str()) - std::strlen(GPX_PATH);
    if (!noLinkOnTheWay(folders.gpx.c_str(), rootLength))
        return false;
    if (!pathTaken(folders.gpx.c_str()))
        return true;
    // Pictures behind a link are none of the unit's: none is counted, and none removed.
    const bool picturesToo = noLinkOnTheWay(folders.images.c_str(), rootLength);
    found.complete = picturesToo;
    Names names{&found.files};
    if (!forEachEntry(folders.gpx.c_str(), addGpxName, &names) || names.noMemory)
        return false;
    found.complete = found.complete && !names.tooMany;
    std::unique_ptr<char[]> block(new (std::nothrow) char[kBlockSize]);
    if (!block)
        return false;
    uint64_t budget = kMostBytesInAll;
    UnitPath path;
    PlainArray<GpxOnUnit> named = std::move(found.files);
    found.files = PlainArray<GpxOnUnit>();
    for (GpxOnUnit file : named) {
        PlainFileFacts facts;
        UniqueFile handle;
        if (joinPath(path, folders.gpx, file.name))
            handle = openPlainFile(path.c_str(), facts);
        // A link, a folder or a file gone meanwhile is no GPX file of the unit's.
        if (!handle)
            continue;
        file.ours = isOurGpxName(file.name);
        file.modified = facts.modified;
        file.bytes = facts.bytes;
        if (!readGpxFile(handle.get(), folders, picturesToo, file, found, budget, block.get()) ||
            !found.files.push(file))
            return false;
        found.complete = found.complete && file.whole;
    }
    std::sort(found.files.begin(), found.files.end(), [](const GpxOnUnit& a, const GpxOnUnit& b) {
        return a.modified != b.modified ? a.modified > b.modified : std::strcmp(a.name, b.name) < 0;
    });
    return true;
}

namespace {

// Which files of a reading are to go: chosen by a function over the reading.
using Choice = bool (*)(const void* context, const UnitGeocaches& found, std::size_t file);

// Whether file references the picture (its pictures are sorted).
bool references(const UnitGeocaches& found, const GpxOnUnit& file, const PictureName& picture) {
    const PictureName* first = found.pictures.begin() + file.picturesAt;
    return std::binary_search(first, first + file.pictureCount, picture, byFoldedName);
}

void logLine(LogLines& log, const char* source, const char* what, const char* path) {
    char line[UnitPath::kMaxLength + 128];
    std::snprintf(line, sizeof line, "%s - %s%s", source, what, path);
    log.addEscaped(line);
}

// What the log lines of a replacement of an earlier copy begin with.
constexpr char kReplacing[] = "replaceEarlier";

// The removal itself, under the hold taken alone.
Removal removeChosen(const UnitFolders& folders, const char* source, Choice choose,
                     const void* context, std::size_t asked) {
    Removal removal;
    if (!pathTaken(folders.gpx.c_str())) {
        removal.refused = asked;
        return removal;
    }
    bool alone = false;
    const UniqueFile hold = holdFolder(folders.gpx.c_str(), &alone);
    LogLines log;
    if (!hold || !alone) {
        removal.end = hold ? Removal::End::Busy : Removal::End::Failed;
        // After a transfer, that another is under way is no news: only an asked-for removal
        // tells it.
        if (std::strcmp(source, kReplacing) != 0)
            logLine(log, source,
                    hold ? "Nothing removed, a transfer is under way: "
                         : "Nothing removed, cannot hold: ",
                    folders.gpx.c_str());
        log.write();
        return removal;
    }
    UnitGeocaches found;
    if (!readUnitGeocaches(folders, found)) {
        removal.end = Removal::End::Failed;
        logLine(log, source, "Nothing removed, cannot read: ", folders.gpx.c_str());
        log.write();
        return removal;
    }
    // First the GPX files: one that stays keeps every picture it references.
    std::unique_ptr<bool[]> gone(new (std::nothrow) bool[found.files.size() + 1]());
    if (!gone) {
        removal.end = Removal::End::Failed;
        return removal;
    }
    UnitPath path;
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < found.files.size(); ++i) {
        const GpxOnUnit& file = found.files[i];
        if (!file.ours || !choose(context, found, i))
            continue;
        ++chosen;
        if (!joinPath(path, folders.gpx, file.name) || !removeFile(path.c_str())) {
            ++removal.failed;
            logLine(log, source, "Error removing file: ", path.c_str());
            continue;
        }
        gone[i] = true;
        ++removal.gpxFiles;
        logLine(log, source, "Removed: ", path.c_str());
    }
    removal.refused = asked > chosen ? asked - chosen : 0;
    // Then the pictures that only removed files referenced; when a file could not be read
    // whole, no picture is sure to be referenced by nothing, and all stay.
    if (removal.gpxFiles > 0 && !found.complete)
        logLine(log, source,
                "Pictures kept, not every GPX file could be read whole: ", folders.gpx.c_str());
    for (std::size_t i = 0; found.complete && i < found.files.size(); ++i) {
        if (!gone[i])
            continue;
        const GpxOnUnit& file = found.files[i];
        for (std::size_t p = 0; p < file.pictureCount; ++p) {
            const PictureName& picture = found.pictures[file.picturesAt + p];
            bool referenced = false;
            for (std::size_t j = 0; !referenced && j < found.files.size(); ++j)
                referenced = !gone[j] && references(found, found.files[j], picture);
            // A picture two removed files shared is removed with the first.
            if (referenced || !joinPath(path, folders.images, picture.text) ||
                !pathTaken(path.c_str()))
                continue;
            if (removeFile(path.c_str())) {
                ++removal.pictures;
                logLine(log, source, "Removed: ", path.c_str());
            } else {
                ++removal.failed;
                logLine(log, source, "Error removing file: ", path.c_str());
            }
        }
    }
    log.write();
    if (removal.gpxFiles > 0 || removal.pictures > 0) {
        const char* changed[] = {folders.gpx.c_str(), folders.images.c_str()};
        static_cast<void>(flushUnit(hold.get(), changed, std::size(changed)));
    }
    return removal;
}

struct NamesAsked {
    const char* const* names;
    std::size_t count;
};

bool isNamed(const void* context, const UnitGeocaches& found, std::size_t file) {
    const auto& asked = *static_cast<const NamesAsked*>(context);
    for (std::size_t i = 0; i < asked.count; ++i) {
        if (asked.names[i] && std::strcmp(asked.names[i], found.files[file].name) == 0)
            return true;
    }
    return false;
}

bool isBefore(const void* context, const UnitGeocaches& found, std::size_t file) {
    return found.files[file].modified < *static_cast<const int64_t*>(context);
}

// The file a transfer just wrote, by name.
struct NewCopy {
    const char* name;
};

bool sameCodes(const UnitGeocaches& found, const GpxOnUnit& a, const GpxOnUnit& b) {
    if (a.codeCount != b.codeCount)
        return false;
    for (std::size_t i = 0; i < a.codeCount; ++i) {
        if (std::strcmp(found.codes[a.codesAt + i].text, found.codes[b.codesAt + i].text) != 0)
            return false;
    }
    return true;
}

bool isEarlierCopy(const void* context, const UnitGeocaches& found, std::size_t file) {
    const char* name = static_cast<const NewCopy*>(context)->name;
    const GpxOnUnit* copy = nullptr;
    for (const GpxOnUnit& candidate : found.files) {
        if (std::strcmp(candidate.name, name) == 0)
            copy = &candidate;
    }
    const GpxOnUnit& earlier = found.files[file];
    return copy && copy != &earlier && copy->whole && earlier.whole && copy->codeCount > 0 &&
           earlier.modified <= copy->modified && sameCodes(found, *copy, earlier);
}

} // namespace

Removal removeGpxFiles(const UnitFolders& folders, const char* const* names, std::size_t count) {
    const NamesAsked asked{names, count};
    return removeChosen(folders, "removeFromUnit", isNamed, &asked, count);
}

Removal removeGpxFilesBefore(const UnitFolders& folders, int64_t cutoff) {
    return removeChosen(folders, "removeFromUnit", isBefore, &cutoff, 0);
}

Removal replaceEarlierCopies(const UnitFolders& folders, const char* newGpxPath) {
    const char* name = newGpxPath;
    for (const char* at = newGpxPath; *at; ++at) {
        if (*at == '/' || *at == '\\')
            name = at + 1;
    }
    const NewCopy copy{name};
    return removeChosen(folders, kReplacing, isEarlierCopy, &copy, 0);
}

#include "device/device_detection.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/ascii.h"
#include "diag/log.h"
#include "platform/files.h"
#include "platform/places.h"

char devicePath[kDevicePathSize];
bool isTouchDevice = false;

namespace {

// Where the identification file lies below a unit's root.
constexpr char kUnitIdBelowRoot[] = "SYS/USBTRANS/UNIT_ID.DAT";

// Unit-type codes; earlier entries win. Only the first is a model without a touch screen.
constexpr const char* quendralDeviceIDs[] = {"147", "148", "149", "150", "151",
                                             "153", "154", "155", "156", "157"};

// Lines are examined in pieces of at most this many bytes plus the terminating zero.
constexpr std::size_t kLineBufferSize = 1000;

// Whether the lower-cased line identifies a unit, and then whether a touch model.
bool identifies(const char* line, bool& touch) {
    if (!std::strstr(line, "id"))
        return false;
    for (std::size_t i = 0; i < std::size(quendralDeviceIDs); ++i) {
        if (std::strstr(line, quendralDeviceIDs[i])) {
            touch = i > 0;
            return true;
        }
    }
    return false;
}

// Reads a file line by line as fgets does: each piece ends after a line feed or when the
// buffer (less its terminating zero) is full; line ends stay in the piece.
class LineReader {
  public:
    explicit LineReader(FileHandle file) : file_(file) {}
    // The next piece into line (size bytes, zero-terminated); false at the end or on an error.
    bool next(char* line, std::size_t size) {
        std::size_t n = 0;
        while (n + 1 < size) {
            if (at_ == end_ && !fill())
                break;
            const char c = buffer_[at_++];
            line[n++] = c;
            if (c == '\n')
                break;
        }
        line[n] = '\0';
        return n > 0;
    }

  private:
    bool fill() {
        const std::ptrdiff_t n = readSome(file_, buffer_, sizeof buffer_);
        at_ = 0;
        end_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        return end_ > 0;
    }
    FileHandle file_;
    char buffer_[4096];
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

// Lower-cases ASCII letters up to the first zero byte, which ends the copy.
void lowerCase(const char* from, char* to) {
    for (; *from; ++from, ++to)
        *to = asciiLower(*from);
    *to = '\0';
}

// The first root whose identification file opens: its root and the open file.
struct Found {
    UnitPath root;
    UniqueFile idFile;
};

bool tryRoot(void* context, const char* root) {
    auto& found = *static_cast<Found*>(context);
    if (std::strlen(root) > kLongestUnitRoot)
        return false;
    UnitPath idFile(root);
    if (!idFile.append(kUnitIdBelowRoot))
        return false;
    found.idFile = openForReading(idFile.c_str());
    if (!found.idFile)
        return false;
    found.root = UnitPath(root);
    return true;
}

enum class Search { NoFile, NoId, Found };

// Looks for the unit; fills unit when one is found.
Search search(Unit& unit) {
    Found found;
    forEachUnitRoot(tryRoot, &found);
    if (!found.idFile)
        return Search::NoFile;
    LineReader reader(found.idFile.get());
    char line[kLineBufferSize];
    char lowered[kLineBufferSize];
    while (reader.next(line, sizeof line)) {
        lowerCase(line, lowered);
        bool touch = false;
        if (identifies(lowered, touch)) {
            unit.root = found.root;
            unit.touch = touch;
            return Search::Found;
        }
    }
    return Search::NoId;
}

// What every detection does first, whatever follows: the unit found earlier is forgotten.
void startDetection() {
    logTextLn("isDeviceAvailabe");
    devicePath[0] = '\0';
    isTouchDevice = false;
}

} // namespace

bool checkDeviceID(const char* line) {
    bool touch = false;
    if (!identifies(line, touch))
        return false;
    if (touch)
        isTouchDevice = true;
    return true;
}

std::optional<Unit> lookForUnit() {
    Unit unit{};
    if (search(unit) != Search::Found)
        return std::nullopt;
    return unit;
}

void refuseDetection() {
    startDetection();
    refuseArguments();
}

std::optional<Unit> detectUnit() {
    startDetection();
    Unit unit{};
    switch (search(unit)) {
    case Search::NoFile:
        setError("No DAT file!");
        return std::nullopt;
    case Search::NoId:
        setStatus("DAT file found, but no ID found!");
        return std::nullopt;
    case Search::Found:
        break;
    }
    setStatus("DAT file found and ID 147 found too!");
    std::snprintf(devicePath, sizeof devicePath, "%s", unit.root.c_str());
    isTouchDevice = unit.touch;
    logTextLn(devicePath);
    return unit;
}

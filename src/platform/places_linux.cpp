// The unit's places on Linux: /volumes/QUENDRAL/ where it is mounted or linked by hand, and
// wherever the system mounted a volume named QUENDRAL (a desktop's /media/$USER/QUENDRAL or
// /run/media/$USER/QUENDRAL).
#include "platform/places.h"

#include <cstdio>
#include <cstring>
#include <memory>

const char* logFilePath() {
    return "/Temp/log1.txt";
}

namespace {

// Decodes a field of /proc/self/mountinfo in place: the kernel writes a blank, a tab, a line
// feed and a backslash in a path as \040, \011, \012 and \134.
void decodeMountField(char* field) {
    char* to = field;
    for (const char* from = field; *from; ++to) {
        if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' &&
            from[2] <= '7' && from[3] >= '0' && from[3] <= '7') {
            *to = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
            from += 4;
        } else {
            *to = *from++;
        }
    }
    *to = '\0';
}

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

void forEachUnitRoot(RootVisitor visit, void* context) {
    if (visit(context, "/volumes/QUENDRAL/"))
        return;
    std::unique_ptr<std::FILE, CloseFile> mounts(std::fopen("/proc/self/mountinfo", "re"));
    if (!mounts)
        return;
    // A mount point is at most PATH_MAX bytes, escaped up to four times as long; a longer
    // line is read in pieces, none of which then names a whole mount point.
    constexpr std::size_t kMountLineSize = 8192;
    char line[kMountLineSize];
    char root[kMountLineSize + 1];
    while (std::fgets(line, sizeof line, mounts.get())) {
        // The mount point is the fifth field: id, parent, device, root, mount point.
        char* point = line;
        for (int field = 0; field < 4 && point; ++field) {
            point = std::strchr(point, ' ');
            if (point)
                ++point;
        }
        char* end = point ? std::strchr(point, ' ') : nullptr;
        if (!end)
            continue;
        *end = '\0';
        decodeMountField(point);
        const char* name = std::strrchr(point, '/');
        if (!name || std::strcmp(name, "/QUENDRAL") != 0)
            continue;
        const int n = std::snprintf(root, sizeof root, "%s/", point);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof root && visit(context, root))
            return;
    }
}

void toSystemPath(char*) {}

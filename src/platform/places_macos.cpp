// The unit's places on macOS, which mounts every volume below /Volumes by its name; the
// file system ignores the letter case, so /volumes/QUENDRAL/ is the unit's own mount point.
#include "platform/places.h"

const char* logFilePath() {
    return "/Temp/log1.txt";
}

void forEachUnitRoot(RootVisitor visit, void* context) {
    visit(context, "/volumes/QUENDRAL/");
}

void toSystemPath(char*) {}

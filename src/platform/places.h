// Where this system keeps what npquendral looks for: the folders where a unit may be
// mounted, and the log file. One implementation per system (places_linux.cpp,
// places_macos.cpp, places_windows.cpp).
#pragma once

// The path of the log file: "/Temp/log1.txt", or "\Temp\log1.txt" on the system drive of
// Windows. Its folder is never created.
const char* logFilePath();

// Calls visit with each folder that may be a unit's root, ending in its separator, in the
// order they are to be tried: on Linux and macOS "/volumes/QUENDRAL/" first, then where the
// system mounted a volume named QUENDRAL (Linux: /proc/self/mountinfo); on Windows each drive
// labelled so, as "R:\", in the order of their letters. Stops at the first for which visit
// returns true.
using RootVisitor = bool (*)(void* context, const char* root);
void forEachUnitRoot(RootVisitor visit, void* context);

// Puts path (zero-terminated, changed in place) in the system's own form, as its tools show
// paths: on Windows with '\' between folders in place of '/'; elsewhere as it is.
void toSystemPath(char* path);

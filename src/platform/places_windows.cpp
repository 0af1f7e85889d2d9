// Where the unit and the log are on Windows: the unit is a drive whose volume is labelled
// QUENDRAL (in any letter case), and the log lives in \Temp on the drive Windows runs from.
#include "platform/places.h"

#include <windows.h>

#include <cstdio>

namespace {

// The label the unit's volume carries.
constexpr wchar_t kUnitLabel[] = L"QUENDRAL";

// Drives whose volume cannot be asked without a long wait or a question to the user: a
// network share may hang for its time-out, and a CD drive holds no unit.
bool mayBeUnit(const wchar_t* root) {
    switch (GetDriveTypeW(root)) {
    case DRIVE_REMOVABLE:
    case DRIVE_FIXED:
    case DRIVE_RAMDISK:
        return true;
    default:
        return false;
    }
}

bool labelledAsUnit(const wchar_t* root) {
    wchar_t label[MAX_PATH + 1] = {};
    // A card reader without a card must not make Windows ask the user to insert a disk.
    DWORD previous = 0;
    const bool quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous) != 0;
    const bool read = GetVolumeInformationW(root, label, MAX_PATH + 1, nullptr, nullptr, nullptr,
                                            nullptr, 0) != 0;
    if (quiet)
        SetThreadErrorMode(previous, nullptr);
    // Windows compares volume labels without regard to letter case, and so does the search:
    // a unit whose label was written as "Quendral" is the same unit.
    return read && CompareStringOrdinal(label, -1, kUnitLabel, -1, TRUE) == CSTR_EQUAL;
}

} // namespace

const char* logFilePath() {
    // The system drive does not change while the process runs; it is read once.
    static const char* const path = [] {
        static char text[32] = "C:\\Temp\\log1.txt";
        wchar_t drive[8] = {};
        const DWORD n = GetEnvironmentVariableW(L"SystemDrive", drive, 8);
        if (n == 2 && drive[1] == L':' &&
            ((drive[0] >= L'A' && drive[0] <= L'Z') || (drive[0] >= L'a' && drive[0] <= L'z')))
            text[0] = static_cast<char>(drive[0]);
        return text;
    }();
    return path;
}

void forEachUnitRoot(RootVisitor visit, void* context) {
    const DWORD drives = GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter) {
        if (!(drives & (DWORD{1} << letter)))
            continue;
        const wchar_t root[] = {static_cast<wchar_t>(L'A' + letter), L':', L'\\', L'\0'};
        if (!mayBeUnit(root) || !labelledAsUnit(root))
            continue;
        const char text[] = {static_cast<char>('A' + letter), ':', '\\', '\0'};
        if (visit(context, text))
            return;
    }
}

void toSystemPath(char* path) {
    for (; *path; ++path) {
        if (*path == '/')
            *path = '\\';
    }
}

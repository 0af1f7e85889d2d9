// Making sure a chain of folders exists on the unit before files are written into it.
#pragma once

#include "platform/export.h"

extern "C" {
// Creates every missing slash-ended level of path, from the root down. True when the path
// exists as a folder, or when the last creation attempted succeeded (or none was needed).
// Reports through DEBUG_STATUS only.
NPQ_EXPORT bool createDirectory(const char* path);
}

// Making sure a chain of folders exists on the unit before files are written into it.
#pragma once

#include "platform/export.h"

extern "C" {
// Creates every missing slash-ended level of path, from the root down. True when the path
// exists as a folder, or when the last creation attempted succeeded (or none was needed); a
// level that another process made meanwhile counts as made. Below the root of the unit that
// the latest detection found (below the file system's root when none was found, or path
// lies elsewhere), a level must be a folder itself: a link there, even to a folder, is a
// level that cannot be made, and nothing is made below it. Tells each level made or that
// failed in DEBUG_STATUS; a failure is logged as well.
NPQ_EXPORT bool createDirectory(const char* path);
}

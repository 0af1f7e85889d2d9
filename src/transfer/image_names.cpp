#include "transfer/image_names.h"

#include <cstdint>
#include <cstdio>

#include "platform/clock.h"

int32_t fileNo = 0;

void generateFileNameFromCurrentTime(char* out, std::size_t size, const char* ext) {
    // After the largest Int32 the count starts again at 1, as in a fresh process: names
    // keep their form, and a name that is taken gives way to the next.
    fileNo = fileNo == INT32_MAX ? 1 : fileNo + 1;
    const UtcTime now = currentUtcTime();
    std::snprintf(out, size, "%d%d%d_%d%d%d%d%d.%s", now.year, now.month, now.day, now.hour,
                  now.minute, wholeSeconds(now), milliseconds(now), fileNo, ext);
}

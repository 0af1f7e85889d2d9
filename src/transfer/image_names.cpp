#include "transfer/image_names.h"

#include <cstdio>

#include "platform/clock.h"

int32_t fileNo = 0;

void generateFileNameFromCurrentTime(char* out, std::size_t size, const char* ext) {
    ++fileNo;
    const UtcTime now = currentUtcTime();
    std::snprintf(out, size, "%d%d%d_%d%d%d%d%d.%s", now.year, now.month, now.day, now.hour,
                  now.minute, wholeSeconds(now), milliseconds(now), fileNo, ext);
}

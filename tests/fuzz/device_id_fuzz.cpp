// Identification lines: an identifying line holds "id" and a unit-type code, and only a
// touch code marks a touch unit.
#include <cstdint>
#include <string>

#include "device/device_detection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const char* text = line.c_str();
    const std::string seen(text);
    isTouchDevice = false;
    const bool identified = checkDeviceID(text);
    bool anyCode = false;
    bool touchCode = false;
    for (const char* code : {"147", "148", "149", "150", "151", "153", "154", "155", "156", "157"})
        anyCode |= seen.find(code) != std::string::npos;
    for (const char* code : {"148", "149", "150", "151", "153", "154", "155", "156", "157"})
        touchCode |= seen.find(code) != std::string::npos;
    const bool hasId = seen.find("id") != std::string::npos;
    const bool has147 = seen.find("147") != std::string::npos;
    if (identified != (hasId && anyCode) || isTouchDevice != (identified && !has147 && touchCode))
        __builtin_trap();
    return 0;
}

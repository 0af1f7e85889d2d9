// The GPX writer over arbitrary text, with fetches answered by an HTTP stub: it must write
// the repaired text, and a text without "src" byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "transfer/gpx_writer.h"

namespace {

const std::string& folder() {
    static const std::string path = [] {
        std::string p = "/tmp/npq-fuzz-writer-" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(p);
        return p;
    }();
    return path;
}

std::string repaired(std::string text) {
    for (const auto& [from, to] : {std::pair{"&amp;lt", "&lt"}, std::pair{"&amp;gt", "&gt"}}) {
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + std::strlen(to)))
            text.replace(at, std::strlen(from), to);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = std::string(reinterpret_cast<const char*>(data), size).c_str();
    const std::string path = folder() + "geocache.gpx";
    char* buffer = strdup(text.c_str());
    const int written = writeGPXFile(folder().c_str(), "media/images/", path.c_str(), &buffer);
    std::free(buffer);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream file;
    file << in.rdbuf();
    if (written != 1 ||
        (repaired(text).find("src") == std::string::npos && file.str() != repaired(text)))
        __builtin_trap();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored))
        std::filesystem::remove(entry.path(), ignored);
    return 0;
}

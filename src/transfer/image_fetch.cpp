#include "transfer/image_fetch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "diag/log.h"
#include "net/http_download.h"
#include "platform/ascii.h"
#include "platform/clock.h"

int32_t fileNo = 0;

namespace {

constexpr std::size_t kAddressSize = kMaxImageAddressLength + 1;
constexpr std::size_t kPathSize = 2048;
// Names taken by earlier files are skipped; this bounds the search on a crowded folder.
constexpr int kNameAttempts = 1000;

} // namespace

const char* getFileExt(const char* ref, int32_t len) {
    if (len <= 7)
        return nullptr;
    int32_t at = len - 1;
    while (at > 0 && ref[at] != '.')
        --at;
    const char* type = ref[at] == '.' ? ref + at + 1 : ref;
    if (startsWithIgnoringCase(type, "gif", 3))
        return "gif";
    if (startsWithIgnoringCase(type, "png", 3))
        return "png";
    if (startsWithIgnoringCase(type, "bmp", 3))
        return "bmp";
    if (startsWithIgnoringCase(type, "jpg", 3) || startsWithIgnoringCase(type, "jpeg", 4))
        return "jpg";
    return nullptr;
}

void generateFileNameFromCurrentTime(char* out, std::size_t size, const char* ext) {
    ++fileNo;
    const UtcTime now = currentUtcTime();
    std::snprintf(out, size, "%d%d%d_%d%d%d%d%d.%s", now.year, now.month, now.day, now.hour,
                  now.minute, wholeSeconds(now), milliseconds(now), fileNo, ext);
}

void maskAddressPassword(const char* address, char* out, std::size_t size) {
    const std::string_view url(address);
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd != std::string_view::npos) {
        const std::size_t authority = schemeEnd + 3;
        const std::size_t authorityEnd = url.find_first_of("/?#", authority);
        const std::string_view host = url.substr(authority, authorityEnd - authority);
        const std::size_t at = host.rfind('@');
        const std::size_t colon = host.substr(0, at == std::string_view::npos ? 0 : at).find(':');
        if (at != std::string_view::npos && colon != std::string_view::npos) {
            const std::string_view before = url.substr(0, authority + colon + 1);
            const std::string_view after = url.substr(authority + at);
            std::snprintf(out, size, "%.*s***%.*s", static_cast<int>(before.size()), before.data(),
                          static_cast<int>(after.size()), after.data());
            return;
        }
    }
    std::snprintf(out, size, "%s", address);
}

bool downloadImage(const char* ref, int32_t refLen, char* nameOut, std::size_t room,
                   const char* imageFolder) {
    if (!ref || *ref == '\0' || refLen > kMaxImageAddressLength)
        return false;
    const char* ext = getFileExt(ref, refLen);
    if (!ext)
        return false;
    if (room < kImageNameSize || std::strlen(imageFolder) + kImageNameSize > kPathSize)
        return false;

    char address[kAddressSize];
    std::memcpy(address, ref, static_cast<std::size_t>(refLen));
    address[refLen] = '\0';
    char shown[kAddressSize];
    maskAddressPassword(address, shown, sizeof shown);

    std::FILE* file = nullptr;
    char path[kPathSize];
    for (int attempt = 0; attempt < kNameAttempts && !file; ++attempt) {
        generateFileNameFromCurrentTime(nameOut, room, ext);
        if (attempt == 0)
            logTextLn(shown);
        std::snprintf(path, sizeof path, "%s%s", imageFolder, nameOut);
        file = std::fopen(path, "wbx");
        if (!file && errno != EEXIST)
            break;
    }
    if (!file) {
        logTextLn("totalBytes == 0");
        return false;
    }
    return downloadToFile(address, file, path);
}

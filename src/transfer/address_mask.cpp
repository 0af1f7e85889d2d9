#include "transfer/address_mask.h"

#include <cstdio>
#include <cstring>

#include "base/ascii.h"

namespace {

// Bytes a browser removes from an address wherever they stand.
bool dropped(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

const char* skipDropped(const char* c) {
    while (dropped(*c))
        ++c;
    return c;
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeByte(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isSlash(char c, bool backslashToo) {
    return c == '/' || (backslashToo && c == '\\');
}

// The schemes whose addresses a browser reads with '\' as '/' and with the slashes before
// their authority optional.
bool isWebScheme(const char* scheme, std::size_t length) {
    static const char* const kSchemes[] = {"http", "https", "ws", "wss", "ftp", "file"};
    for (const char* web : kSchemes) {
        if (std::strlen(web) == length && startsWithIgnoringCase(scheme, web, length))
            return true;
    }
    return false;
}

// Where the authority of address starts, or null when a browser finds none in it; *web tells
// whether '\' ends it as '/' does.
const char* authorityStart(const char* address, bool* web) {
    const char* c = address;
    while (*c && (static_cast<unsigned char>(*c) <= ' ' || dropped(*c)))
        ++c;
    // The scheme, if any: a letter, then letters, digits, '+', '-' or '.', then ':'.
    char scheme[8];
    std::size_t length = 0;
    const char* after = c;
    bool schemeValid = isAsciiLetter(*after);
    while (schemeValid && *after && *after != ':') {
        if (!dropped(*after)) {
            if (!isSchemeByte(*after))
                schemeValid = false;
            else if (length < sizeof scheme)
                scheme[length] = *after;
            ++length;
        }
        ++after;
    }
    if (schemeValid && *after == ':') {
        *web = length <= sizeof scheme && isWebScheme(scheme, length);
        c = skipDropped(after + 1);
        if (*web) {
            while (isSlash(*c, true) || dropped(*c))
                ++c;
            return c;
        }
        if (c[0] != '/')
            return nullptr;
        c = skipDropped(c + 1);
        return c[0] == '/' ? c + 1 : nullptr;
    }
    // Without a scheme the address takes that of the page, a web one.
    *web = true;
    if (!isSlash(*c, true))
        return nullptr;
    c = skipDropped(c + 1);
    if (!isSlash(*c, true))
        return nullptr;
    while (isSlash(*c, true) || dropped(*c))
        ++c;
    return c;
}

} // namespace

void maskUnreadAddress(const char* address, char* out, std::size_t size) {
    bool web = false;
    const char* authority = authorityStart(address, &web);
    const char* at = nullptr;
    if (authority) {
        for (const char* c = authority; *c && !std::strchr(web ? "/\\?#" : "/?#", *c); ++c) {
            if (*c == '@')
                at = c;
        }
    }
    if (!at) {
        std::snprintf(out, size, "%s", address);
        return;
    }
    std::snprintf(out, size, "%.*s***%s", static_cast<int>(authority - address), address, at);
}

/*
 * Converts between UTF-8 and wide text in fixed buffers; malformed or oversized input gives a
 * false result instead of a shortened path.
 */
#include "platform/wide_path_windows.h"

#include <windows.h>

#include <cwchar>

WidePath::WidePath(const char* path, const wchar_t* ending) {
    if (!path)
        return;
    // Without a terminating zero in its count, the conversion writes none: room is kept.
    const int written = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, text_,
                                            static_cast<int>(kCapacity));
    if (written <= 0)
        return;
    // written counts the zero: "R:\" gives 4, so length is 3 and the ending overwrites that zero.
    const std::size_t length = static_cast<std::size_t>(written) - 1;
    if (ending) {
        const std::size_t more = std::wcslen(ending);
        // With L"\\*" more is 2, so 2045 units of path just fit: 2045 + 2 + 1 = 2048.
        if (length + more + 1 > kCapacity) {
            text_[0] = L'\0';
            return;
        }
        std::wmemcpy(text_ + length, ending, more + 1);
    }
    valid_ = true;
}

bool utf8FromWide(const wchar_t* text, char* out, std::size_t size) {
    if (size == 0)
        return false;
    const int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out,
                                            static_cast<int>(size), nullptr, nullptr);
    if (written <= 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

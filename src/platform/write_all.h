// Writing a whole buffer to a descriptor: write() may take less than it is given (a pipe, a
// signal, a file system near full), and only a write that took every byte counts.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// True when all count bytes went to fd; false at the first write that failed or took nothing.
inline bool writeAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

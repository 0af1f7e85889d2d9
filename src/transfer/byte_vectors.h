// 16 bytes of text looked at at once, with the compiler's portable vector types (SSE2 on
// x86-64, NEON on ARM): comparing each of them with one byte gives 0xff where they match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline Bytes16 load16(const char* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline bool anyByteSet(Bytes16 v) {
    uint64_t halves[2];
    std::memcpy(halves, &v, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The index of the first byte of v that is set, or 16 when none is; v's bytes are 0 or 0xff.
inline std::size_t firstSet(Bytes16 v) {
    uint64_t halves[2];
    std::memcpy(halves, &v, sizeof halves);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (halves[0])
        return static_cast<std::size_t>(__builtin_ctzll(halves[0])) / 8;
    if (halves[1])
        return 8 + static_cast<std::size_t>(__builtin_ctzll(halves[1])) / 8;
    return 16;
#else
    if (!(halves[0] | halves[1]))
        return 16;
    std::size_t i = 0;
    while (!v[i])
        ++i;
    return i;
#endif
}

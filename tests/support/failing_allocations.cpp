// Put in front of a program with LD_PRELOAD: counts the heap allocations the program makes
// once a library whose path holds NPQ_ALLOCATIONS_AFTER is loaded (all of them without it),
// makes the one numbered NPQ_FAIL_ALLOCATION fail (counting from 1) as an exhausted heap
// does, and at the program's end writes the count to the file NPQ_ALLOCATION_COUNT names.
// What is counted: malloc, calloc, realloc, the aligned forms, strdup through them, and the
// global operator new (which is served from malloc here, so that a failure reaches it in
// every build); that takes in what loaded libraries (libcurl and those it loads) allocate,
// but not what the loader allocates inside dlopen.
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using Malloc = void* (*)(std::size_t);
using Calloc = void* (*)(std::size_t, std::size_t);
using Realloc = void* (*)(void*, std::size_t);
using Free = void (*)(void*);
using Memalign = int (*)(void**, std::size_t, std::size_t);
using Dlopen = void* (*)(const char*, int);

Malloc realMalloc;
Calloc realCalloc;
Realloc realRealloc;
Free realFree;
Memalign realMemalign;
Dlopen realDlopen;

// dlsym may allocate while the real functions are being looked up: from here.
alignas(std::max_align_t) char early[8192];
std::size_t earlyUsed = 0;
bool isEarly(const void* p) {
    return p >= early && p < early + sizeof early;
}
void* earlyAlloc(std::size_t size) {
    size = (size + 15) & ~std::size_t{15};
    if (size > sizeof early - earlyUsed)
        return nullptr;
    void* at = early + earlyUsed;
    earlyUsed += size;
    return at;
}

template <typename T> T find(const char* name) {
    T function = nullptr;
    void* found = dlsym(RTLD_NEXT, name);
    std::memcpy(&function, &found, sizeof function);
    return function;
}

std::atomic<bool> resolving{false};
std::atomic<bool> counting{false};
std::atomic<unsigned long> made{0};
unsigned long failAt = 0;
const char* after = nullptr;

void resolve() {
    if (realMalloc || resolving.exchange(true))
        return;
    realCalloc = find<Calloc>("calloc");
    realRealloc = find<Realloc>("realloc");
    realFree = find<Free>("free");
    realMemalign = find<Memalign>("posix_memalign");
    realDlopen = find<Dlopen>("dlopen");
    realMalloc = find<Malloc>("malloc");
    const char* at = std::getenv("NPQ_FAIL_ALLOCATION");
    failAt = at ? std::strtoul(at, nullptr, 10) : 0;
    after = std::getenv("NPQ_ALLOCATIONS_AFTER");
    counting = !after || !*after;
}

// The thread is inside dlopen: what the loader allocates is not counted (a failure there is
// one way for a library not to load, the same for each of its many allocations).
thread_local bool loading = false;

// Whether this allocation is the one to fail.
bool fails() {
    if (!counting.load(std::memory_order_relaxed) || loading)
        return false;
    const unsigned long n = made.fetch_add(1, std::memory_order_relaxed) + 1;
    return n == failAt;
}

struct Report {
    ~Report() {
        const char* path = std::getenv("NPQ_ALLOCATION_COUNT");
        if (!path)
            return;
        if (FILE* out = std::fopen(path, "w")) {
            std::fprintf(out, "%lu\n", made.load());
            std::fclose(out);
        }
    }
} report;

void* allocate(std::size_t size) {
    resolve();
    if (!realMalloc)
        return earlyAlloc(size);
    if (fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return realMalloc(size);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(std::size_t size) {
    return allocate(size);
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) {
    resolve();
    if (!realCalloc) {
        void* p = earlyAlloc(count * size);
        if (p)
            std::memset(p, 0, count * size);
        return p;
    }
    if (fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return realCalloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, std::size_t size) {
    resolve();
    if (isEarly(p)) {
        void* moved = allocate(size);
        if (moved)
            std::memcpy(moved, p, size < sizeof early ? size : sizeof early);
        return moved;
    }
    if (!realRealloc)
        return earlyAlloc(size);
    if (fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    return realRealloc(p, size);
}

__attribute__((visibility("default"))) void free(void* p) {
    if (!p || isEarly(p))
        return;
    resolve();
    if (realFree)
        realFree(p);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment,
                                                          std::size_t size) {
    resolve();
    if (!realMemalign)
        return ENOMEM;
    if (fails())
        return ENOMEM;
    return realMemalign(out, alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment,
                                                           std::size_t size) {
    void* p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size) {
    return aligned_alloc(alignment, size);
}

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    resolve();
    loading = true;
    void* handle = realDlopen(file, mode);
    loading = false;
    if (handle && file && after && *after && std::strstr(file, after))
        counting = true;
    return handle;
}

} // extern "C"

// operator new as the standard library's: malloc, the new-handler, then bad_alloc.
namespace {
void* newBytes(std::size_t size) {
    for (;;) {
        if (void* p = std::malloc(size ? size : 1))
            return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}
} // namespace

__attribute__((visibility("default"))) void* operator new(std::size_t size) {
    return newBytes(size);
}
__attribute__((visibility("default"))) void* operator new[](std::size_t size) {
    return newBytes(size);
}
__attribute__((visibility("default"))) void* operator new(std::size_t size,
                                                          const std::nothrow_t&) noexcept {
    try {
        return newBytes(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
__attribute__((visibility("default"))) void* operator new[](std::size_t size,
                                                            const std::nothrow_t&) noexcept {
    try {
        return newBytes(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
__attribute__((visibility("default"))) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((visibility("default"))) void operator delete[](void* p) noexcept {
    std::free(p);
}
__attribute__((visibility("default"))) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
__attribute__((visibility("default"))) void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
__attribute__((visibility("default"))) void operator delete(void* p,
                                                            const std::nothrow_t&) noexcept {
    std::free(p);
}
__attribute__((visibility("default"))) void operator delete[](void* p,
                                                              const std::nothrow_t&) noexcept {
    std::free(p);
}

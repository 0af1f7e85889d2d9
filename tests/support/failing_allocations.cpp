// Put in front of a program with LD_PRELOAD: counts the heap allocations the program makes
// once a library whose path holds NPQ_ALLOCATIONS_AFTER is loaded (all of them without it),
// makes the one numbered NPQ_FAIL_ALLOCATION fail (counting from 1) as an exhausted heap
// does, and at the program's end writes the count to the file NPQ_ALLOCATION_COUNT names.
// What is counted: malloc, calloc, realloc, the aligned forms, strdup through them, and the
// global operator new (which is served from malloc here, so that a failure reaches it in
// every build); that takes in what loaded libraries (libcurl and those it loads) allocate,
// but not what the loader allocates inside dlopen. The blocks that the loaded library's own
// code allocated (directly, or through operator new) and that are not freed by the end are
// counted too, and written after the count (then how many it allocated in all): a leak of
// the library's shows there.
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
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

// The counted blocks not freed yet, by address: an open-addressed table under a spin lock
// (the program's threads allocate at once), so that the end can tell how many stayed.
constexpr std::size_t kSlots = 1 << 18;
constexpr std::uintptr_t kEmpty = 0;
constexpr std::uintptr_t kGone = 1;
std::uintptr_t slots[kSlots];
std::atomic_flag tableLock = ATOMIC_FLAG_INIT;
long live = 0;
long own = 0;
bool overflowed = false;

struct TableHold {
    TableHold() {
        while (tableLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TableHold() { tableLock.clear(std::memory_order_release); }
};

std::size_t slotOf(std::uintptr_t p) {
    return static_cast<std::size_t>((p >> 4) * 0x9e3779b97f4a7c15ull) & (kSlots - 1);
}

// Where the code of the library named by NPQ_ALLOCATIONS_AFTER lies, once it is loaded; and
// who asked for the allocation under way.
std::uintptr_t ownStart = 0;
std::uintptr_t ownEnd = 0;
// Where the program's own code lies: what it allocates is the browser's, not counted.
std::uintptr_t programStart = 0;
std::uintptr_t programEnd = 0;
thread_local const void* newCaller = nullptr;

void codeOf(const dl_phdr_info* info, std::uintptr_t& start, std::uintptr_t& end) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X))
            continue;
        start = info->dlpi_addr + segment.p_vaddr;
        end = start + segment.p_memsz;
    }
}

int findCode(dl_phdr_info* info, std::size_t, void*) {
    // The program comes first, without a name.
    if (programEnd == 0 && info->dlpi_name && !*info->dlpi_name)
        codeOf(info, programStart, programEnd);
    if (info->dlpi_name && *info->dlpi_name && std::strstr(info->dlpi_name, after))
        codeOf(info, ownStart, ownEnd);
    return 0;
}

std::uintptr_t callerOf(const void* from) {
    return reinterpret_cast<std::uintptr_t>(newCaller ? newCaller : from);
}

void noteMade(void* p, const void* from) {
    const std::uintptr_t caller = callerOf(from);
    if (!p || caller < ownStart || caller >= ownEnd)
        return;
    const auto key = reinterpret_cast<std::uintptr_t>(p);
    TableHold hold;
    for (std::size_t i = slotOf(key), tries = 0; tries < kSlots;
         i = (i + 1) & (kSlots - 1), ++tries) {
        if (slots[i] == kEmpty || slots[i] == kGone) {
            slots[i] = key;
            ++live;
            ++own;
            return;
        }
    }
    overflowed = true;
}

void noteFreed(void* p) {
    if (!p)
        return;
    const auto key = reinterpret_cast<std::uintptr_t>(p);
    TableHold hold;
    for (std::size_t i = slotOf(key), tries = 0; tries < kSlots;
         i = (i + 1) & (kSlots - 1), ++tries) {
        if (slots[i] == kEmpty)
            return;
        if (slots[i] == key) {
            slots[i] = kGone;
            --live;
            return;
        }
    }
}

// Whether this allocation is the one to fail.
bool counted(const void* from) {
    if (!counting.load(std::memory_order_relaxed) || loading)
        return false;
    const std::uintptr_t caller = callerOf(from);
    return caller < programStart || caller >= programEnd;
}

bool fails(const void* from) {
    if (!counted(from))
        return false;
    const unsigned long n = made.fetch_add(1, std::memory_order_relaxed) + 1;
    return n == failAt;
}

struct Report {
    ~Report() {
        // The report's own allocations are not the program's.
        counting = false;
        const char* path = std::getenv("NPQ_ALLOCATION_COUNT");
        if (!path)
            return;
        if (FILE* out = std::fopen(path, "w")) {
            std::fprintf(out, "%lu %ld %ld\n", made.load(), overflowed ? -1L : live, own);
            std::fclose(out);
        }
    }
} report;

void* allocate(std::size_t size, const void* from) {
    resolve();
    if (!realMalloc)
        return earlyAlloc(size);
    if (fails(from)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = realMalloc(size);
    if (counted(from))
        noteMade(p, from);
    return p;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(std::size_t size) {
    return allocate(size, __builtin_return_address(0));
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) {
    resolve();
    if (!realCalloc) {
        void* p = earlyAlloc(count * size);
        if (p)
            std::memset(p, 0, count * size);
        return p;
    }
    if (fails(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = realCalloc(count, size);
    if (counted(__builtin_return_address(0)))
        noteMade(p, __builtin_return_address(0));
    return p;
}

__attribute__((visibility("default"))) void* realloc(void* p, std::size_t size) {
    resolve();
    if (isEarly(p)) {
        void* moved = allocate(size, __builtin_return_address(0));
        if (moved)
            std::memcpy(moved, p, size < sizeof early ? size : sizeof early);
        return moved;
    }
    if (!realRealloc)
        return earlyAlloc(size);
    if (fails(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    void* moved = realRealloc(p, size);
    if (moved || size == 0)
        noteFreed(p);
    if (counted(__builtin_return_address(0)))
        noteMade(moved, __builtin_return_address(0));
    return moved;
}

__attribute__((visibility("default"))) void free(void* p) {
    if (!p || isEarly(p))
        return;
    resolve();
    noteFreed(p);
    if (realFree)
        realFree(p);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment,
                                                          std::size_t size) {
    resolve();
    if (!realMemalign)
        return ENOMEM;
    if (fails(__builtin_return_address(0)))
        return ENOMEM;
    const int failed = realMemalign(out, alignment, size);
    if (failed == 0 && counted(__builtin_return_address(0)))
        noteMade(*out, __builtin_return_address(0));
    return failed;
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
    if (handle && file && after && *after && std::strstr(file, after) && !counting) {
        dl_iterate_phdr(findCode, nullptr);
        counting = true;
    }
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
// The same for the nothrow forms: null where the others throw.
void* newBytesOrNull(std::size_t size) noexcept {
    try {
        return newBytes(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
} // namespace

// Notes who asked for a block while operator new serves it from malloc.
struct NewCaller {
    explicit NewCaller(const void* from) { newCaller = from; }
    ~NewCaller() { newCaller = nullptr; }
};

__attribute__((visibility("default"))) void* operator new(std::size_t size) {
    const NewCaller hold(__builtin_return_address(0));
    return newBytes(size);
}
__attribute__((visibility("default"))) void* operator new[](std::size_t size) {
    const NewCaller hold(__builtin_return_address(0));
    return newBytes(size);
}
__attribute__((visibility("default"))) void* operator new(std::size_t size,
                                                          const std::nothrow_t&) noexcept {
    const NewCaller hold(__builtin_return_address(0));
    return newBytesOrNull(size);
}
__attribute__((visibility("default"))) void* operator new[](std::size_t size,
                                                            const std::nothrow_t&) noexcept {
    const NewCaller hold(__builtin_return_address(0));
    return newBytesOrNull(size);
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

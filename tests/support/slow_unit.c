/* Put in front of the native host with LD_PRELOAD: a unit whose writes are slow. Every write
 * to a file below /volumes/QUENDRAL/ first sleeps NPQ_SLOW_WRITE_MS milliseconds, and, when
 * NPQ_SLOW_WRITE_NOTES names a file, notes "write" there as it begins to sleep, so that a
 * test knows the host is inside such a write. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static const char kUnit[] = "/volumes/QUENDRAL/";

static void slowIfOnTheUnit(int fd) {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    if (strncmp(path, kUnit, sizeof kUnit - 1) != 0)
        return;
    const char* notesPath = getenv("NPQ_SLOW_WRITE_NOTES");
    if (notesPath) {
        FILE* notes = fopen(notesPath, "a");
        if (notes) {
            fprintf(notes, "write\n");
            fclose(notes);
        }
    }
    const char* ms = getenv("NPQ_SLOW_WRITE_MS");
    const long wait = ms ? atol(ms) : 0;
    struct timespec left = {wait / 1000, (wait % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

/* A function pointer comes back from dlsym as an object pointer; POSIX allows the copy. */
static void* next(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* bytes, size_t count) {
    ssize_t (*real)(int, const void*, size_t) = NULL;
    void* found = next("write");
    memcpy(&real, &found, sizeof real);
    slowIfOnTheUnit(fd);
    return real(fd, bytes, count);
}

__attribute__((visibility("default"))) ssize_t writev(int fd, const struct iovec* vectors,
                                                      int count) {
    ssize_t (*real)(int, const struct iovec*, int) = NULL;
    void* found = next("writev");
    memcpy(&real, &found, sizeof real);
    slowIfOnTheUnit(fd);
    return real(fd, vectors, count);
}

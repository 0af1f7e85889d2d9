/* Put in front of wine with LD_PRELOAD: wine carries FlushFileBuffers out as fsync, and each
 * fsync (or fdatasync) is noted here with the path of what it flushed, one a line, in the
 * file NPQ_FLUSH_NOTES names. While the file NPQ_FLUSH_FAILS names exists, every flush fails
 * as a unit pulled out makes it fail. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(int fd) {
    const char* notesPath = getenv("NPQ_FLUSH_NOTES");
    if (!notesPath)
        return;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    FILE* notes = fopen(notesPath, "a");
    if (notes) {
        fprintf(notes, "%s\n", path);
        fclose(notes);
    }
}

static int failing(void) {
    const char* switchPath = getenv("NPQ_FLUSH_FAILS");
    return switchPath && access(switchPath, F_OK) == 0;
}

/* Notes the flush of fd, then fails it or makes it with the system's function of that name. */
static int flush(int fd, const char* name) {
    note(fd);
    if (failing()) {
        errno = EIO;
        return -1;
    }
    /* A function pointer comes back from dlsym as an object pointer; POSIX allows the copy. */
    int (*real)(int) = NULL;
    void* found = dlsym(RTLD_NEXT, name);
    memcpy(&real, &found, sizeof real);
    return real ? real(fd) : 0;
}

__attribute__((visibility("default"))) int fsync(int fd) {
    return flush(fd, "fsync");
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
    return flush(fd, "fdatasync");
}

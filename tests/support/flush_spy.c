/* Put in front of a program with LD_PRELOAD: every syncfs() it makes is noted, with the size
 * the files on the unit have at that moment, in the file NPQ_FLUSH_NOTES names; with
 * NPQ_FLUSH_FAILS set the flush fails as a unit pulled out makes it fail. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static void noteFolder(FILE* notes, const char* folder) {
    DIR* dir = opendir(folder);
    if (!dir)
        return;
    struct dirent* entry;
    while ((entry = readdir(dir))) {
        char path[4096];
        struct stat info;
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        if (entry->d_name[0] != '.' && stat(path, &info) == 0 && S_ISREG(info.st_mode))
            fprintf(notes, "%s %lld\n", path, (long long)info.st_size);
    }
    closedir(dir);
}

__attribute__((visibility("default"))) int syncfs(int fd) {
    const char* notesPath = getenv("NPQ_FLUSH_NOTES");
    if (notesPath) {
        FILE* notes = fopen(notesPath, "a");
        if (notes) {
            fprintf(notes, "syncfs\n");
            noteFolder(notes, "/volumes/QUENDRAL/Geocaches");
            noteFolder(notes, "/volumes/QUENDRAL/Images/geocaches");
            fclose(notes);
        }
    }
    if (getenv("NPQ_FLUSH_FAILS")) {
        errno = EIO;
        return -1;
    }
    /* A function pointer comes back from dlsym as an object pointer; POSIX allows the copy. */
    int (*real)(int) = NULL;
    void* found = dlsym(RTLD_NEXT, "syncfs");
    memcpy(&real, &found, sizeof real);
    return real ? real(fd) : 0;
}

// The main of every test program that touches the plug-in's fixed paths: it refuses to run
// unless /volumes is a private tmpfs, as scripts/sandbox makes it, so that no test ever
// writes to a real unit or creates the fixed folders on the machine.
#include <sys/vfs.h>

#include <cstdio>

#include "selected_tests.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

bool isTmpfs(const char* path) {
    struct statfs info {};
    return statfs(path, &info) == 0 && info.f_type == kTmpfsMagic;
}

} // namespace

int main(int argc, char** argv) {
    if (!isTmpfs("/volumes")) {
        std::fprintf(stderr, "%s: run me inside scripts/sandbox (/volumes is no private tmpfs)\n",
                     argv[0]);
        return 2;
    }
    return runSelectedTests(argc, argv);
}

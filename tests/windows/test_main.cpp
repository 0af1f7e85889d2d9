// The main of the Windows test programs.
#include "selected_tests.h"

int main(int argc, char** argv) {
    return runSelectedTests(argc, argv);
}

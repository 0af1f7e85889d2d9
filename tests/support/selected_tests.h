// Runs the tests that the command line selects, for the mains of the test programs.
#pragma once

#include <cstdio>

#include <gtest/gtest.h>

// Runs the selected tests and answers the program's exit status: a failure when any test
// fails, and when the selection is empty, so that a filter naming a suite that is not there
// (misspelt, renamed) does not pass.
inline int runSelectedTests(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "%s: the filter selects no test\n", argv[0]);
        return 1;
    }
    return failed;
}

/*
 * Prepares the test environment, then runs the GoogleTest cases.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/testenv.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Death-test children re-execute the program, so testenv_init() runs in them too.
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    testenv_init();
    return RUN_ALL_TESTS();
}

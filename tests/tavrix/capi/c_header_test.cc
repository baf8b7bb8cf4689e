/*
 * Checks that tavrixHeaderCheck, declared with C linkage, returns 71.
 */
#include <gtest/gtest.h>

extern "C" int tavrixHeaderCheck(void);

TEST(CHeaderTest, TheHeaderCompilesAsCWithTheWholeRecord) { EXPECT_EQ(tavrixHeaderCheck(), 71); }

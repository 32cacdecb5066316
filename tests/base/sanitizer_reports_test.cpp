// A test program's undefined behaviour must still fail its run, and say
// where: its own units trap instead of calling the sanitizer runtime, so the
// trap has to reach the address sanitizer's report.
#include <gtest/gtest.h>

#include <climits>

namespace {

#if defined(__SANITIZE_ADDRESS__)
int addForTest(int a, int b) { return a + b; }
#endif

TEST(SanitizerReportsTest, SignedOverflowInTestCodeFailsWithItsLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  volatile int big = INT_MAX;
  volatile int one = 1;
  EXPECT_DEATH(addForTest(big, one), "sanitizer_reports_test\\.cpp:11");
#else
  GTEST_SKIP() << "built without the sanitizers";
#endif
}

}  // namespace

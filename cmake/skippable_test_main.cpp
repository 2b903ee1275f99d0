// main() of the tests that skip when what they need is absent (public data
// beside the repository, a program; tavlo_skippable_test): GoogleTest's own,
// except that a run in which every test skipped and none failed exits with
// 77, the code the helper registers as ctest's SKIP_RETURN_CODE, so that
// ctest reports the suite as skipped rather than passed.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0 &&
      run.failed_test_count() == 0)
    return 77;
  return status;
}

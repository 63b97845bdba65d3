// The main of every test program. GoogleTest's own main reports a run in which every selected
// case skipped, or none was selected, as a pass; CTest should count the first as skipped and
// the second, a filter that matches nothing, as a broken registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace {
// CTest's SKIP_RETURN_CODE of every test entry.
constexpr int kAllSkipped = 77;
} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (status != 0 || GTEST_FLAG_GET(list_tests)) {
        return status;
    }
    if (run.test_to_run_count() == 0) {
        std::fprintf(stderr, "no test case matches the filter\n");
        return 1;
    }
    if (run.successful_test_count() == 0 && run.skipped_test_count() > 0) {
        return kAllSkipped;
    }
    return 0;
}

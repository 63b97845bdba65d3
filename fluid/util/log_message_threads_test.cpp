/*
 * Eight threads write 1000 numbered lines each to one log file, which is then parsed back line by
 * line. A line torn by another thread fails the pattern or the tail comparison, and a lost or
 * repeated one breaks the per-thread numbering or the total.
 */
#include "fluid/util/log_message.h"

#include "fluid/util/testing/log_capture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

TEST(LogMessageThreads, LinesOfEightThreadsNeverInterleave) {
    fluidTesting::LogCapture log;
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                TRNUtils::logMessage("[INFO] thread %d line %d %s\n", t, i,
                                     "with a tail long enough to be written in pieces");
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::istringstream in(log.text());
    std::string line;
    int count = 0;
    std::vector<int> next(kThreads, 0);
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        char tail[64] = {};
        // The scan set takes the tail with its spaces, and the width 63 leaves room for the
        // terminator in tail[64].
        ASSERT_EQ(std::sscanf(line.c_str(), "[INFO] thread %d line %d %63[^\n]", &t, &i, tail), 3)
            << line;
        ASSERT_STREQ(tail, "with a tail long enough to be written in pieces");
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[size_t(t)]++); // each thread's lines in its own order
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

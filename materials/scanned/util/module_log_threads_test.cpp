/*
 * Lets eight threads log at once to one file, then parses it line by line to show that lines stay
 * whole and in order per thread.
 */
#include "materials/scanned/util/module_log.h"

#include "materials/scanned/util/testing/log_file.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lines of several threads never mix: each line is whole, and each thread's lines appear in the
// order it wrote them.
TEST(ModuleLogThreads, LinesOfThreadsNeverInterleave) {
    scanTesting::LogFile log;
    KovaScan::setLogTimeStamps(true);
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    // Without spaces, and at 40 characters within the 63 that the scan below reads, so a cut or
    // mixed payload fails the comparison.
    const std::string payload(40, '=');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                KovaScan::logPrintf("thread %d line %d %s\n", t, i, payload.c_str());
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::istringstream in(log.text());
    // A thread's missing entry starts at 0, the number of its first line.
    std::map<int, int> next;
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        const size_t close = line.find("] ");
        ASSERT_NE(close, std::string::npos) << line;
        ASSERT_EQ(line[0], '[') << line;
        int t = -1, i = -1;
        char rest[64] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + close + 2, "thread %d line %d %63s", &t, &i, rest), 3)
            << line;
        EXPECT_EQ(rest, payload) << line;
        EXPECT_EQ(i, next[t]++) << line;
    }
    // Catches lines lost at the end of a thread's output, which the order check cannot see.
    EXPECT_EQ(lines, kThreads * kLines);
}

} // namespace

// The render's log from render threads: every line whole, in the order each thread wrote
// its own, at most 100 lines of one format a render, the rest counted at its end.
#include "platform/kova/render/kova_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace KUtils;

TEST(RenderLog, LinesFromEightThreadsStayWholeAndBounded) {
    KovaCore core{KovaCoreConfig{}};
    RecordingMessageSink sink(&core);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&sink, t] {
            for (int i = 0; i < 10; ++i) {
                sink.message("thread %d line %d of a long enough text to tear if unlocked", t, i);
                sink.levelMessage(4, 10000, "flip %d/%d", t, i);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    std::vector<std::string> log = sink.renderLog();
    ASSERT_EQ(log.size(), 160u);
    std::vector<int> next(8, 0), nextFlip(8, 0);
    for (const std::string& line : log) {
        int t = -1, i = -1;
        if (std::sscanf(line.c_str(),
                        "renderlog \"thread %d line %d of a long enough text to tear if unlocked\"",
                        &t, &i) == 2) {
            ASSERT_TRUE(t >= 0 && t < 8) << line;
            EXPECT_EQ(i, next[size_t(t)]++) << line;
        } else {
            ASSERT_EQ(
                std::sscanf(line.c_str(), "renderlog level 4 code 10000 \"flip %d/%d\"", &t, &i), 2)
                << line;
            EXPECT_EQ(i, nextFlip[size_t(t)]++) << line;
        }
    }
    const auto& record = core.recordLines();
    EXPECT_EQ(std::count(record.begin(), record.end(),
                         std::string("sink level 4 code 10000 \"flip 3/7\"")),
              1);
    // A format reported per occurrence: its first 100 lines, then a count at the render's end.
    for (int i = 0; i < 250; ++i) {
        sink.message("hit %d", i);
    }
    log = sink.endRenderLog();
    ASSERT_EQ(log.size(), 160u + 100u + 1u);
    EXPECT_EQ(log[259], "renderlog \"hit 99\"");
    EXPECT_EQ(log.back(), "renderlog \"150 more: hit %d\"");
    EXPECT_TRUE(sink.renderLog().empty());
    sink.message("hit %d", 1);
    EXPECT_EQ(sink.renderLog().size(), 1u) << "a fresh render counts afresh";
}

} // namespace

#include "fluid/cache/frame_list.h"
#include "fluid/cache/testing/ixt_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace cacheTesting;

// Threads asking for the same file share one listed frame: every reference taken is dropped and
// the list ends as it began.
TEST(FrameListThreads, SharedFrameUnderConcurrentRequests) {
    IxtBuilder b(5);
    b.tag(4).body.i32(1);
    const std::string path = writeTemp(b.build(), "framelist");
    const int before = FrameDataArray::listed();
    std::atomic<int> loads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                TorvaneFrameData* slot = nullptr;
                if (loadOrReuseFrame(&slot, 1, path.c_str(), "", true, true, true, false, false) ==
                    0) {
                    loads += slot && slot->frameNumber == 1 ? 1 : 0;
                }
                FrameDataArray::release(slot);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(loads.load(), 8 * 40);
    EXPECT_EQ(FrameDataArray::listed(), before);
    std::remove(path.c_str());
}

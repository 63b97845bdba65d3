#include "texture/buffers/mip_map_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace KUtils;

// Buffers of one instantiation come and go on several threads while others ask for the shared
// manager: the count and the manager stay consistent (no leak, no double delete).
TEST(MipMapBufferThreads, SharedManagerUnderConcurrentLifetimes) {
    using Buffer = MipMapBmpBuf<MonoS8BmpMaya>;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                Buffer b(nullptr, nullptr);
                if ((i + t) % 3 == 0) {
                    b.threadManager = Buffer::getThreadManager();
                    EXPECT_NE(b.threadManager.load(), nullptr);
                }
            }
        });
    }
    Buffer keeper(nullptr, nullptr); // keeps one manager alive for the askers
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                EXPECT_NE(Buffer::getThreadManager(), nullptr);
            }
        });
    }
    for (int t = 0; t < 8; ++t) {
        threads[size_t(t)].join();
    }
    stop.store(true);
    for (size_t t = 8; t < threads.size(); ++t) {
        threads[t].join();
    }
    EXPECT_EQ((MipMapBuffer<MonoS8BmpMaya, 0>::statics().instanceCount), 1);
}

/*
 * Checks that a reader of a cache path whose file lock is already held sleeps instead of failing,
 * and completes once the lock is released. The test thread takes the lock, starts a second reader,
 * and uses the clock both to learn that the reader is waiting and to decide when it may go on.
 */
#include "fluid/cache/cache_file_lock.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/native_reader.h"
#include "fluid/cache/testing/ixt_builder.h"
#include "platform/os/clock_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace cacheTesting;

namespace {

// Sleeps count, and hold the sleeper until the test opens the gate.
class GateClock : public KovaOS::FakeClock {
public:
    void sleep(uint32_t ms) override {
        // Counted before the hold, so the test can see a sleeper that is still blocked.
        sleeps.fetch_add(1);
        FakeClock::sleep(ms);
        while (!open.load()) {
            std::this_thread::yield();
        }
    }
    std::atomic<int> sleeps{0};
    std::atomic<bool> open{false};
};

} // namespace

TEST(NativeReaderThreads, ASecondReaderOfOnePathWaitsForTheFirst) {
    IxtBuilder b(5);
    b.tag(4).body.i32(42);
    const std::string path = writeTemp(b.build());
    GateClock clock;
    KovaOS::setClock(&clock);
    FILE* held = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(lockCacheFile(nullptr, held, path.c_str(), false));
    std::atomic<int32_t> result{-1};
    TorvaneFrameData frame;
    std::thread second([&] {
        result.store(readIxtaCacheFile(path.c_str(), &frame, true, false, false, nullptr));
    });
    while (clock.sleeps.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(result.load(), -1); // still waiting
    // Unlock before opening the gate, so the woken reader finds the lock free.
    EXPECT_TRUE(unlockCacheFile(nullptr, held, path.c_str()));
    clock.open.store(true);
    second.join();
    // Only after the join, since the reader uses this local clock.
    KovaOS::setClock(nullptr);
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(frame.frameNumber, 42);
    EXPECT_FALSE(isCacheFileOpen(path.c_str()));
    std::remove(path.c_str());
}

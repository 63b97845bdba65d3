/*
 * Checks that the object behind a shared reference is deleted once when the owner and eight copies
 * let go concurrently, and that an empty reference can be released and copied. The deletion
 * counter outlives the object, so it can be read after the threads are joined.
 */
#include "fluid/mesher/camera/shared_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Counted {
    explicit Counted(std::atomic<int>& d) : deletions(d) {}
    virtual ~Counted() { deletions.fetch_add(1); }
    std::atomic<int>& deletions;
};

TEST(SharedRef, CopiesReleasedFromEightThreadsDeleteOnce) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> deletions{0};
        SharedRef<Counted> owner;
        ASSERT_TRUE(owner.adopt(new Counted(deletions)));
        std::vector<SharedRef<Counted>> copies(8, owner);
        EXPECT_EQ(owner.holders(), 9);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                // Every thread waits here, so that the releases overlap with each other and with
                // the owner's instead of following thread creation.
                while (!go.load()) {
                }
                copies[size_t(i)].release();
                EXPECT_FALSE(copies[size_t(i)]);
            });
        }
        go.store(true);
        owner.release();
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(deletions.load(), 1);
        EXPECT_FALSE(owner);
    }
}

TEST(SharedRef, ReleaseNullsAnEmptyReference) {
    SharedRef<Counted> empty;
    empty.release();
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_EQ(empty.holders(), 0);
    SharedRef<Counted> copy(empty);
    EXPECT_FALSE(copy);
}

} // namespace

/*
 * Hands out malloc blocks, counts the live ones and can be told to fail after a given number of
 * allocations.
 */
#include "platform/host/host_heap.h"

#include "platform/host/testing.h"

#include <atomic>
#include <cstdlib>

namespace KovaHost {

namespace {
std::atomic<long> liveBlocks{0};
std::atomic<long> failAfter{-1};
} // namespace

void* hostHeapAlloc(std::size_t size) noexcept {
    long budget = failAfter.load();
    // A negative budget means no limit. A budget of 2 lets two calls pass, then each later one
    // gets null.
    while (budget >= 0) {
        if (budget == 0) {
            return nullptr;
        }
        // A lost race reloads budget, and the loop tests it again.
        if (failAfter.compare_exchange_weak(budget, budget - 1)) {
            break;
        }
    }
    // malloc(0) may answer null, which would look like a failure.
    void* p = std::malloc(size ? size : 1);
    if (p) {
        ++liveBlocks;
    }
    return p;
}

void hostHeapFree(void* block) noexcept {
    if (block) {
        --liveBlocks;
        std::free(block);
    }
}

namespace testing {

long hostHeapLiveBlocks() {
    return liveBlocks.load();
}

void hostHeapFailAfter(long allocations) {
    failAfter.store(allocations);
}

} // namespace testing
} // namespace KovaHost

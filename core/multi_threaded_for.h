// Parallel-for jobs: a MultiThreadedFor processes items 0 .. n - 1, one at a time, on the
// threads of a ThreadManager run while the caller waits. Threads take the next item from one
// shared atomic counter, so there is no fixed partition and each item is processed exactly
// once. Concrete jobs keep their inputs and outputs as members and implement processItem.
#pragma once

#include "core/thread_manager.h"

#include <atomic>
#include <cstdint>

namespace KUtils {

class MultiThreadedFor : public MultiThreaded {
public:
    // Processes `itemCount` items of `job` on `threadCount` threads of `manager` (0: the pool's
    // default) and answers the job's stop value (0 when every item ran). Without a manager the
    // calling thread processes every item itself, with flush-to-zero and denormals-are-zero set
    // (they stay set) and a stop flag of its own.
    static int32_t run(MultiThreadedFor* job, ThreadManager* manager, int32_t itemCount,
                       int32_t threadCount, ProgressCallback* progress, int32_t reportProgress);

    // The worker loop on one thread: takes items until they run out or the stop flag is set,
    // and answers the stop flag.
    int32_t run(std::atomic<int32_t>* stopFlag, std::atomic<int32_t>* processedItems,
                int32_t threadIndex, int32_t threadCount) override;

    // Processes one item. Writing a nonzero value into *stopFlag ends the run on every thread
    // after their current items; that value becomes the run's result. Exceptions must not
    // leave: report failures through members and the stop flag.
    virtual void processItem(int32_t item, std::atomic<int32_t>* stopFlag, int32_t threadIndex,
                             int32_t threadCount) = 0;

    // 64 bits: every thread takes one number past the last item, which must not wrap into
    // negative items when the count is near INT32_MAX.
    std::atomic<int64_t> m_nextItem{0};
    int32_t m_itemCount = 0;
};

} // namespace KUtils

/*
 * Hands out a job's items from one atomic counter, to a manager's threads or to the caller alone.
 * The static run resets the counter, and the worker loop then takes numbers until they run out or
 * the stop flag is set. That state lives in the job, so a job can serve only one run at a time.
 */
#include "core/multi_threaded_for.h"

#include "platform/os/float_control.h"

namespace KUtils {

int32_t MultiThreadedFor::run(MultiThreadedFor* job, ThreadManager* manager, int32_t itemCount,
                              int32_t threadCount, ProgressCallback* progress,
                              int32_t reportProgress) {
    // Written before any worker starts, since the workers read this plain integer without a lock.
    job->m_itemCount = itemCount;
    job->m_nextItem.store(0);
    if (manager) {
        return manager->run(threadCount, job, progress, reportProgress);
    }
    KovaOS::setFlushToZeroAndDenormalsAreZero();
    std::atomic<int32_t> stopFlag{0};
    std::atomic<int32_t> processed{0};
    return job->run(&stopFlag, &processed, 0, 1);
}

int32_t MultiThreadedFor::run(std::atomic<int32_t>* stopFlag, std::atomic<int32_t>* processedItems,
                              int32_t threadIndex, int32_t threadCount) {
    while (stopFlag->load(std::memory_order_relaxed) == 0) {
        // Relaxed order is enough: the atomic addition alone makes each number unique.
        const int64_t item = m_nextItem.fetch_add(1, std::memory_order_relaxed);
        if (item >= m_itemCount) {
            break;
        }
        processItem(int32_t(item), stopFlag, threadIndex, threadCount);
        // Only this thread writes its counter; the waiting caller reads it for progress.
        processedItems->store(processedItems->load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
    }
    return stopFlag->load(std::memory_order_relaxed);
}

} // namespace KUtils

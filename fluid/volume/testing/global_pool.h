// Test support: the process's global thread manager for one scope, so passes run their jobs
// on threads.
#pragma once

#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

namespace volumeTesting {

struct GlobalPool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    GlobalPool() { TRNUtils::setGlobalThreadManager(&manager); }
    ~GlobalPool() { TRNUtils::releaseGlobalThreadManager(); }
    GlobalPool(const GlobalPool&) = delete;
    GlobalPool& operator=(const GlobalPool&) = delete;
};

} // namespace volumeTesting

// libFuzzer harness: the liquid mesher's marching cubes on hostile grids, with 1 and 3 jobs.
#include "core/thread_manager.h"
#include "fluid/mesher/testing/grid_fuzz_body.h"
#include "platform/kova/memory_tracker.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    if (!meshTesting::meshHostileGrid(data, size, &pool)) {
        std::abort();
    }
    return 0;
}

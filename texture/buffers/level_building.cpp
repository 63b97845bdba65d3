/*
 * Keeps one process-wide observer pointer; release and acquire let a building thread see the
 * observer's earlier writes.
 */
#include "texture/buffers/level_building.h"

#include <atomic>

namespace KUtils {

namespace {
std::atomic<LevelBuildObserver*> gObserver{nullptr};
} // namespace

void setLevelBuildObserver(LevelBuildObserver* observer) {
    gObserver.store(observer, std::memory_order_release);
}

LevelBuildObserver* levelBuildObserver() {
    return gObserver.load(std::memory_order_acquire);
}

} // namespace KUtils

/*
 * Recycles shading contexts and lighting blocks through free lists, so that a thread allocates
 * only when a list is empty. Contexts are owned by all_ and wait in free_ or inUse_. Releasing a
 * context also returns its lighting block, and releaseOutstanding sweeps up what is still out.
 */
#include "platform/kova/render/thread_data.h"

#include "platform/kova/render/kova_context.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace KUtils {

LightingResultsAllocator::~LightingResultsAllocator() {
    for (float* block : free_) {
        delete[] block;
    }
}

float* LightingResultsAllocator::newLightingResults() {
    float* block;
    if (free_.empty()) {
        block = new float[kFloats];
    } else {
        block = free_.back();
        free_.pop_back();
    }
    // Runs for recycled blocks too, which still hold their last user's values.
    std::fill(block, block + kFloats, 0.0f);
    ++outstanding_;
    return block;
}

void LightingResultsAllocator::deleteLightingResult(float* block) {
    if (!block) {
        return;
    }
    --outstanding_;
    free_.push_back(block);
}

KovaThreadData::KovaThreadData(uint32_t threadIndex, uint32_t threadDataIndex)
    : threadIndex_(threadIndex), threadDataIndex_(threadDataIndex) {}

KovaThreadData::~KovaThreadData() = default;

uint32_t KovaThreadData::nextRaySerial() {
    uint32_t c = ++rayCounter_;
    if (c == 0x80000000u) { // 2 * c would wrap to 0
        c = rayCounter_ = 1;
    }
    return 2 * c;
}

uint32_t KovaThreadData::nextCallerRaySerial() {
    // Shares the counter with nextRaySerial, but is odd: from 4, this answers 11 where the other
    // would answer 10.
    return 2 * (++rayCounter_) + 1;
}

KovaContext* KovaThreadData::acquireContext(bool spawned) {
    KovaContext* ctx;
    if (free_.empty()) {
        all_.push_back(std::make_unique<KovaContext>());
        ctx = all_.back().get();
    } else {
        ctx = free_.back();
        free_.pop_back();
    }
    ++counters_.live;
    inUse_.push_back(ctx);
    if (spawned) {
        ++counters_.spawned;
    }
    return ctx;
}

void KovaThreadData::releaseContext(KovaContext* context) {
    // Searches newest first, so last-in, first-out releases match at once.
    auto it = std::find(inUse_.rbegin(), inUse_.rend(), context);
    if (it == inUse_.rend()) {
        return; // not one of this pool's, or released twice
    }
    // base() points one past a reverse iterator's element, hence the next.
    inUse_.erase(std::next(it).base());
    if (context->lightingResults) {
        lighting.deleteLightingResult(context->lightingResults);
        context->lightingResults = nullptr;
    }
    --counters_.live;
    ++counters_.released;
    free_.push_back(context);
}

int KovaThreadData::releaseOutstanding() {
    int n = int(inUse_.size());
    // releaseContext shortens inUse_, which ends the loop.
    while (!inUse_.empty()) {
        ++counters_.leaked;
        releaseContext(inUse_.back());
    }
    return n;
}

} // namespace KUtils

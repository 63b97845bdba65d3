// What one render thread owns: its indices, its ray counters, its lighting-results blocks and
// its pool of shading contexts. A thread data is used by one thread at a time; nothing in it is
// locked.
#pragma once

#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/raycast_query.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace KUtils {

class KovaContext;

// Thread data a render thread may own (settings.threadDataCount is clamped to 1 .. this).
constexpr int kMaxThreadData = 16;

// Blocks of 64 x 4 floats, zeroed, for a shade's lighting results; outstanding blocks counted.
class LightingResultsAllocator {
public:
    static constexpr int kFloats = 64 * 4;
    ~LightingResultsAllocator();
    float* newLightingResults();
    void deleteLightingResult(float* block);
    int outstanding() const { return outstanding_; }

private:
    std::vector<float*> free_;
    int outstanding_ = 0;
};

// Live, spawned and released contexts of a pool: live is back to 0 after every render.
struct ContextCounters {
    int64_t live = 0;
    int64_t spawned = 0;
    int64_t released = 0;
    int64_t leaked = 0; // spawned contexts the core released for a BSDF that did not
};

// Written on every ray by its one thread: whole cache lines of its own, so thread data made
// side by side do not share lines between threads.
class alignas(64) KovaThreadData {
public:
    KovaThreadData(uint32_t threadIndex, uint32_t threadDataIndex);
    ~KovaThreadData();
    KovaThreadData(const KovaThreadData&) = delete;
    KovaThreadData& operator=(const KovaThreadData&) = delete;

    uint32_t threadIndex() const { return threadIndex_; }
    uint32_t threadDataIndex() const { return threadDataIndex_; }
    // The core's ray serials, 2 * (++counter): even, never 0.
    uint32_t nextRaySerial();
    // Serials of callers that trace for themselves, 2 * (++counter) + 1.
    uint32_t nextCallerRaySerial();
    uint64_t rayStatistics = 0;
    LightingResultsAllocator lighting;
    // The light-select layer records of the thread's contexts (kLightSelectLayers).
    LightSelectLayerRecord* lightSelectLayers() { return layers_; }
    // A stamp no other context of the thread has had (never 0).
    uint32_t nextLightSelectStamp() { return ++stampCounter_ ? stampCounter_ : ++stampCounter_; }

    // A cleared context from the pool (spawned counts a child of another context).
    KovaContext* acquireContext(bool spawned);
    void releaseContext(KovaContext* context);
    // Releases every context still out (the end of a sample), counting each as leaked; answers
    // how many there were.
    int releaseOutstanding();
    const ContextCounters& counters() const { return counters_; }

private:
    uint32_t threadIndex_;
    uint32_t threadDataIndex_;
    uint32_t rayCounter_ = 0;
    std::vector<std::unique_ptr<KovaContext>> all_;
    std::vector<KovaContext*> free_;
    std::vector<KovaContext*> inUse_;
    ContextCounters counters_;
    LightSelectLayerRecord layers_[kLightSelectLayers];
    uint32_t stampCounter_ = 0;
};

} // namespace KUtils

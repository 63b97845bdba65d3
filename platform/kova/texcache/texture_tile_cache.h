// The tile cache of the file-backed texture buffers: it makes registered resources (tiled
// levels and their tiles) resident on demand, keeps them pinned while acquired and evicts
// them within its budget. The buffers receive one from their creator and only call it; the
// stand-in implementation lives beside this header. Header only.
#pragma once

#include "platform/kova/texcache/render_log.h"
#include "platform/kova/texcache/resource.h"

#include <atomic>
#include <cstdint>

namespace KUtils {

class TextureTileCache {
public:
    virtual ~TextureTileCache() = default;

    // The cache later calls the resource's load and unload with userData (the buffer for a
    // level, the tile loader for a tile).
    virtual void registerResource(int threadIndex, Resource* resource, void* userData) = 0;
    virtual void unregisterResource(int threadIndex, Resource* resource) = 0;
    // Makes the resource resident (calling its load when it is not) and pins it until
    // releaseResource.
    virtual void acquireResource(int threadIndex, Resource* resource) = 0;
    virtual void releaseResource(int threadIndex, Resource* resource, int reserved) = 0;
    // Around one access of a thread of the buffer's pool (not called for thread index -1).
    virtual void beginThread(int threadIndex) = 0;
    virtual void endThread(int threadIndex) = 0;
    // The renderer's log, or null.
    virtual RenderLog* getLog() = 0;

    // 1 when the resource is resident and may be used without a pin (its last-use stamp is
    // then refreshed when stamps are kept); 0 in locking mode, where every use goes through
    // acquireResource. Takes no lock. The resource must be registered.
    int touchTile(Resource* resource) {
        if (lockingMode.load(std::memory_order_relaxed)) {
            return 0;
        }
        CacheEntry* entry = resource->cacheEntry;
        if (!entry || !entry->resident()) {
            return 0;
        }
        if (keepStamps.load(std::memory_order_relaxed)) {
            // Store only a new stamp: threads reading the same tile then share its entry's
            // cache line instead of taking it from each other on every access.
            const uint32_t stamp = currentStamp.load(std::memory_order_relaxed);
            if (entry->lastUse.load(std::memory_order_relaxed) != stamp) {
                entry->lastUse.store(stamp, std::memory_order_relaxed);
            }
        }
        return 1;
    }

    // Fields the buffers read: nonzero while every use must acquire; nonzero when last-use
    // stamps are kept; the stamp of the current use.
    std::atomic<int32_t> lockingMode{0};
    std::atomic<int64_t> keepStamps{0};
    std::atomic<uint32_t> currentStamp{0};
};

} // namespace KUtils

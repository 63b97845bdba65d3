// The unit the texture tile cache manages: a tiled level image or one of its tiles. The cache
// writes its bookkeeping entry into the resource and drives the resource's operations; the
// texture code derives its level images and tiles from it. Header only.
#pragma once

#include <atomic>
#include <cstdint>

namespace KUtils {

class TextureTileCache;

// The cache's record for one resource. The texture code reads the state and writes the
// last-use stamp without a lock while the cache works on the same entry, so both are atomics.
// The stamp is relaxed; the state is stored with release and read with acquire, so that a
// reader who finds the resource resident without a pin also sees the contents its load wrote
// (on x86 both are plain moves).
struct CacheEntry {
    // The resource is resident while the state is above this value.
    static constexpr uint16_t kResidentAbove = 500;

    std::atomic<uint16_t> state{0};
    std::atomic<uint32_t> lastUse{0};

    bool resident() const { return state.load(std::memory_order_acquire) > kResidentAbove; }
};

class Resource {
public:
    Resource() = default;
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;
    virtual ~Resource() = default;

    // 1 when the cache may drop the resource's contents; in-memory levels answer 0.
    virtual int canUnload() { return 0; }
    // Brings the contents in; answers the bytes it allocated. context is what the resource was
    // registered with.
    virtual uint32_t load(TextureTileCache* cache, int threadIndex, void* context) { return 0; }
    // Drops the contents; answers the bytes it released.
    virtual uint32_t unload(TextureTileCache* cache, int threadIndex, void* context) { return 0; }
    virtual int reserved() { return 0; }

    // The level a tile belongs to; null for a level.
    Resource* parent = nullptr;
    // Written and owned by the cache; null until the resource is registered.
    CacheEntry* cacheEntry = nullptr;
    // A level's number within its buffer, or a tile's number within its level.
    int32_t index = 0;
};

} // namespace KUtils

// Resources for the tile cache tests: a tile that answers a chosen byte count and a level that
// registers its tiles from its load, as the texture code's levels do. Both check that their
// load and unload never overlap.
#pragma once

#include "platform/kova/texcache/tile_cache.h"

#include <atomic>
#include <memory>
#include <vector>

namespace KUtils::texcacheTesting {

// Stands in for the texture code's levels and tiles when the cache is tested. The cache calls load
// and unload with the context given at registration, and each call marks the resource busy while
// it runs, counts itself and answers a byte count for the budget. A level's load builds and
// registers its tiles and its unload takes them back, so both re-enter the cache from inside a
// call-back.
class FakeTile : public Resource {
public:
    // Zero for unloadBytes means the same answer as load: FakeTile(100) answers 100 both times,
    // FakeTile(0, 4096) answers 0 and then 4096.
    explicit FakeTile(uint32_t bytes, uint32_t unloadBytes = 0)
        : bytes_(bytes), unloadBytes_(unloadBytes ? unloadBytes : bytes) {}

    int canUnload() override { return 1; }
    uint32_t load(TextureTileCache*, int, void* context) override {
        enter();
        lastContext = context;
        loaded.store(true, std::memory_order_relaxed);
        loads.fetch_add(1, std::memory_order_relaxed);
        leave();
        return bytes_;
    }
    uint32_t unload(TextureTileCache*, int, void*) override {
        enter();
        loaded.store(false, std::memory_order_relaxed);
        unloads.fetch_add(1, std::memory_order_relaxed);
        leave();
        return unloadBytes_;
    }

    std::atomic<bool> loaded{false};
    std::atomic<int> loads{0};
    std::atomic<int> unloads{0};
    std::atomic<int> overlaps{0};
    void* lastContext = nullptr;

private:
    void enter() {
        // exchange hands back the old flag, so true means another call is still inside. The
        // overlap is only counted, not blocked.
        if (busy_.exchange(true)) {
            overlaps.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void leave() { busy_.store(false); }

    uint32_t bytes_;
    uint32_t unloadBytes_;
    std::atomic<bool> busy_{false};
};

class FakeLevel : public Resource {
public:
    FakeLevel(int tileCount, uint32_t tileBytes) : tileCount_(tileCount), tileBytes_(tileBytes) {}
    ~FakeLevel() override = default;

    int canUnload() override { return 1; }
    uint32_t load(TextureTileCache* cache, int threadIndex, void*) override {
        if (busy_.exchange(true)) {
            overlaps.fetch_add(1, std::memory_order_relaxed);
        }
        tiles.clear();
        for (int i = 0; i < tileCount_; ++i) {
            auto tile = std::make_unique<FakeTile>(tileBytes_);
            // The cache keys its load history by parent and index, so a tile rebuilt at another
            // address still counts as loaded before.
            tile->parent = this;
            tile->index = i;
            cache->registerResource(threadIndex, tile.get(), &tileContext);
            tiles.push_back(std::move(tile));
        }
        loads.fetch_add(1, std::memory_order_relaxed);
        busy_.store(false);
        return static_cast<uint32_t>(tileCount_ * 64);
    }
    uint32_t unload(TextureTileCache* cache, int threadIndex, void*) override {
        if (busy_.exchange(true)) {
            overlaps.fetch_add(1, std::memory_order_relaxed);
        }
        // Unregister before the tiles are destroyed: the cache finds entries by tile address and
        // clears cacheEntry in the tile itself.
        for (auto& tile : tiles) {
            cache->unregisterResource(threadIndex, tile.get());
        }
        tiles.clear();
        unloads.fetch_add(1, std::memory_order_relaxed);
        busy_.store(false);
        return static_cast<uint32_t>(tileCount_ * 64);
    }

    std::vector<std::unique_ptr<FakeTile>> tiles;
    std::atomic<int> loads{0};
    std::atomic<int> unloads{0};
    std::atomic<int> overlaps{0};
    int tileContext = 0;

private:
    int tileCount_;
    uint32_t tileBytes_;
    std::atomic<bool> busy_{false};
};

} // namespace KUtils::texcacheTesting

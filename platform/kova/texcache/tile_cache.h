// The renderer core's texture tile cache: makes registered levels and tiles resident on
// demand, pins them while acquired and evicts unpinned ones, oldest use first, to stay within
// a byte budget.
//
// A resource's load may register further resources with the same cache (a level registers
// its tiles), so no call-back ever runs under the cache's lock: each entry carries a state and
// other threads wait while it is being loaded or unloaded.
//
// Outside locking mode a resident resource is read without a pin, so eviction only retires
// it; its unload runs at collect(), which the owner calls where no lookup runs. In locking
// mode every access pins, and eviction unloads at once.
#pragma once

#include "platform/kova/texcache/texture_tile_cache.h"
#include "platform/kova/valloc.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace KUtils {

class KOVA2020_API TileCache : public TextureTileCache {
public:
    // Entry states; resident ones lie above CacheEntry::kResidentAbove.
    static constexpr uint16_t kNotLoaded = 0;
    static constexpr uint16_t kLoading = 100;
    static constexpr uint16_t kRetired = 200;
    static constexpr uint16_t kUnloading = 300;
    static constexpr uint16_t kResident = 1000;

    // Thread indices 0..kMaxThreads-1 are checked for paired brackets.
    static constexpr int kMaxThreads = 256;

    // budgetBytes: the bytes that may stay resident; log: handed out by getLog, not owned.
    explicit TileCache(uint64_t budgetBytes, RenderLog* log = nullptr);
    // Resources still registered are forgotten; their contents stay with their owners.
    ~TileCache() override;

    void registerResource(int threadIndex, Resource* resource, void* userData) override;
    void unregisterResource(int threadIndex, Resource* resource) override;
    void acquireResource(int threadIndex, Resource* resource) override;
    void releaseResource(int threadIndex, Resource* resource, int reserved) override;
    void beginThread(int threadIndex) override;
    void endThread(int threadIndex) override;
    RenderLog* getLog() override;

    // Evicts one unpinned resident resource, or every one.
    void evict(Resource* resource);
    void evictAll();
    // Unloads the retired resources. Call only where no lookup runs.
    void collect();

    void setBudget(uint64_t budgetBytes);
    void setLockingMode(bool on);
    void setKeepStamps(bool on);

    struct Counters {
        int64_t registered = 0; // resources registered now
        int64_t loads = 0;
        int64_t loadsAgain = 0; // loads of a resource loaded before
        int64_t unloads = 0;
        // The same for tiles alone (resources with an owner).
        int64_t tileLoads = 0;
        int64_t tileLoadsAgain = 0;
        int64_t tileUnloads = 0;
        int64_t acquires = 0;
        int64_t releases = 0;
        int64_t pinsHeld = 0;
        int64_t unbalancedReleases = 0; // releases of an unpinned or unknown resource
        uint64_t bytesResident = 0;     // including retired resources not yet collected
        uint64_t bytesRetired = 0;
    };
    Counters counters() const;

    struct ResourceCounters {
        bool registered = false;
        uint16_t state = kNotLoaded;
        int64_t loads = 0;
        int64_t unloads = 0;
        int64_t acquires = 0;
        int64_t releases = 0;
        int64_t pins = 0;
        uint32_t bytes = 0;
    };
    ResourceCounters countersOf(Resource* resource) const;

    // Brackets that ended without a begin, began twice, or used an index out of range; and
    // thread indices whose bracket is open now.
    int64_t bracketFaults() const { return bracketFaults_.load(std::memory_order_relaxed); }
    int openBrackets() const;

private:
    struct Entry : CacheEntry {
        Resource* resource = nullptr;
        void* userData = nullptr;
        int64_t pins = 0;
        uint32_t bytes = 0;
        bool inRetired = false;
        int64_t loads = 0;
        int64_t unloads = 0;
        int64_t acquires = 0;
        int64_t releases = 0;
    };
    using Lock = std::unique_lock<std::mutex>;

    Entry* find(Resource* resource) const;
    void setState(Entry* entry, uint16_t state);
    uint16_t stateOf(const Entry* entry) const;
    void enforceBudget(Lock& lock, int threadIndex);
    void evictEntry(Lock& lock, Entry* entry, int threadIndex);
    void unloadEntry(Lock& lock, Entry* entry, int threadIndex);
    void dropRetired(Entry* entry);
    std::pair<Resource*, int32_t> historyKey(const Resource* resource) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<Resource*, std::unique_ptr<Entry>> entries_;
    std::vector<Entry*> retired_;
    // Resources loaded at least once, by owner and index, so that tiles a level recreated
    // count as loaded again.
    std::set<std::pair<Resource*, int32_t>> everLoaded_;
    uint64_t budget_;
    RenderLog* log_;
    Counters counters_;
    // One cache line per thread index: the brackets are on every fetch's path.
    struct alignas(64) Bracket {
        std::atomic<int> depth{0};
    };
    // On the heap: tests keep caches on small thread stacks.
    std::unique_ptr<Bracket[]> brackets_{new Bracket[kMaxThreads]};
    std::atomic<int64_t> bracketFaults_{0};
};

} // namespace KUtils

/*
 * Keeps registered resources loaded within a byte budget. One mutex guards the entry map, the
 * retired list and the counters; load and unload run with it released, while the entry's state
 * marks it busy and others wait on changed_. An acquire loads or revives the resource, pins it and
 * then enforces the budget, as a release does after unpinning. Eviction unloads at once in locking
 * mode; otherwise it puts the entry on the retired list, from which an acquire takes it back or
 * collect unloads it.
 */
#include "platform/kova/texcache/tile_cache.h"

#include <algorithm>

namespace KUtils {

TileCache::TileCache(uint64_t budgetBytes, RenderLog* log) : budget_(budgetBytes), log_(log) {}

TileCache::~TileCache() = default;

TileCache::Entry* TileCache::find(Resource* resource) const {
    auto it = entries_.find(resource);
    return it == entries_.end() ? nullptr : it->second.get();
}

void TileCache::setState(Entry* entry, uint16_t state) {
    entry->state.store(state, std::memory_order_release);
}

uint16_t TileCache::stateOf(const Entry* entry) const {
    // Relaxed is enough because the callers hold the mutex; touchTile, which does not, reads the
    // state through the entry itself.
    return entry->state.load(std::memory_order_relaxed);
}

std::pair<Resource*, int32_t> TileCache::historyKey(const Resource* resource) const {
    // A tile is known by its level and index, not its address: after a level is unloaded and
    // loaded again, its new tile 2 has the key {level, 2} of the old one. A resource without a
    // parent uses its own address and -1.
    if (resource->parent) {
        return {resource->parent, resource->index};
    }
    return {const_cast<Resource*>(resource), -1};
}

void TileCache::registerResource(int /*threadIndex*/, Resource* resource, void* userData) {
    if (!resource) {
        return;
    }
    Lock lock(mutex_);
    if (Entry* existing = find(resource)) {
        // Registering twice only swaps the context; state, pins and byte count stay as they were.
        existing->userData = userData;
        return;
    }
    auto entry = std::make_unique<Entry>();
    entry->resource = resource;
    entry->userData = userData;
    resource->cacheEntry = entry.get();
    entries_.emplace(resource, std::move(entry));
    ++counters_.registered;
}

void TileCache::dropRetired(Entry* entry) {
    if (entry->inRetired) {
        retired_.erase(std::remove(retired_.begin(), retired_.end(), entry), retired_.end());
        entry->inRetired = false;
    }
}

void TileCache::unregisterResource(int /*threadIndex*/, Resource* resource) {
    if (!resource) {
        return;
    }
    Lock lock(mutex_);
    Entry* entry = find(resource);
    if (!entry) {
        return;
    }
    // The entry must not go while its load or unload runs without the lock, since that call writes
    // to it afterwards. A resource that unregistered itself from its own load or unload would wait
    // here forever.
    changed_.wait(lock, [&] {
        uint16_t s = stateOf(entry);
        return s != kLoading && s != kUnloading;
    });
    uint16_t s = stateOf(entry);
    if (s == kRetired) {
        // Retired bytes are counted in both totals, so both give them up. No unload is called.
        counters_.bytesRetired -= entry->bytes;
        counters_.bytesResident -= entry->bytes;
    } else if (entry->resident()) {
        counters_.bytesResident -= entry->bytes;
    }
    dropRetired(entry);
    counters_.pinsHeld -= entry->pins;
    resource->cacheEntry = nullptr;
    entries_.erase(resource);
    --counters_.registered;
}

void TileCache::acquireResource(int threadIndex, Resource* resource) {
    if (!resource) {
        return;
    }
    Lock lock(mutex_);
    Entry* entry = find(resource);
    if (!entry) {
        return;
    }
    ++entry->acquires;
    ++counters_.acquires;
    for (;;) {
        uint16_t s = stateOf(entry);
        if (s == kLoading || s == kUnloading) {
            changed_.wait(lock);
            // The resource may have been unregistered meanwhile.
            entry = find(resource);
            if (!entry) {
                return;
            }
            continue;
        }
        if (s == kRetired) {
            // Its contents were never dropped: resident again without a second load.
            dropRetired(entry);
            counters_.bytesRetired -= entry->bytes;
            setState(entry, kResident);
        } else if (s == kNotLoaded) {
            setState(entry, kLoading);
            void* userData = entry->userData;
            // load may register tiles here, which takes the same mutex. The entry outlives the gap
            // because unregisterResource waits while it is kLoading, and its address holds because
            // the map stores it by pointer.
            lock.unlock();
            uint32_t bytes = resource->load(this, threadIndex, userData);
            lock.lock();
            entry->bytes = bytes;
            counters_.bytesResident += bytes;
            ++entry->loads;
            ++counters_.loads;
            const bool again = !everLoaded_.insert(historyKey(resource)).second;
            counters_.loadsAgain += again ? 1 : 0;
            if (resource->parent) {
                ++counters_.tileLoads;
                counters_.tileLoadsAgain += again ? 1 : 0;
            }
            setState(entry, kResident);
            changed_.notify_all();
        }
        break;
    }
    // The lock has been held since the entry was found or made resident, and the pin comes before
    // enforceBudget, so this resource cannot be picked for eviction below.
    ++entry->pins;
    ++counters_.pinsHeld;
    // fetch_add answers the old value, hence the + 1: in a fresh cache the first acquire stamps 1,
    // the second 2.
    entry->lastUse.store(currentStamp.fetch_add(1, std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    enforceBudget(lock, threadIndex);
}

void TileCache::releaseResource(int threadIndex, Resource* resource, int /*reserved*/) {
    Lock lock(mutex_);
    Entry* entry = resource ? find(resource) : nullptr;
    if (!entry || entry->pins <= 0) {
        ++counters_.unbalancedReleases;
        return;
    }
    --entry->pins;
    ++entry->releases;
    ++counters_.releases;
    --counters_.pinsHeld;
    enforceBudget(lock, threadIndex);
}

void TileCache::unloadEntry(Lock& lock, Entry* entry, int threadIndex) {
    Resource* resource = entry->resource;
    void* userData = entry->userData;
    setState(entry, kUnloading);
    lock.unlock();
    // The answer may exceed what load counted (a tile that never loaded answers a full
    // tile): the budget forgets what load counted.
    resource->unload(this, threadIndex, userData);
    lock.lock();
    counters_.bytesResident -= entry->bytes;
    entry->bytes = 0;
    ++entry->unloads;
    ++counters_.unloads;
    counters_.tileUnloads += resource->parent ? 1 : 0;
    setState(entry, kNotLoaded);
    changed_.notify_all();
}

void TileCache::evictEntry(Lock& lock, Entry* entry, int threadIndex) {
    if (lockingMode.load(std::memory_order_relaxed)) {
        unloadEntry(lock, entry, threadIndex);
        return;
    }
    // Readers without a pin may still be using the contents, so they stay loaded. From here
    // touchTile answers 0 and users must go through acquireResource.
    setState(entry, kRetired);
    entry->inRetired = true;
    retired_.push_back(entry);
    counters_.bytesRetired += entry->bytes;
}

void TileCache::enforceBudget(Lock& lock, int threadIndex) {
    // Retired bytes are part of bytesResident, so the subtraction cannot go below zero. With a
    // budget of 200, having 300 resident and 100 of them retired ends the loop.
    while (counters_.bytesResident - counters_.bytesRetired > budget_) {
        Entry* oldest = nullptr;
        uint32_t oldestUse = 0;
        for (auto& [resource, entry] : entries_) {
            // Evicting an entry of zero bytes would not lower the total.
            if (entry->pins > 0 || stateOf(entry.get()) != kResident || entry->bytes == 0) {
                continue;
            }
            uint32_t use = entry->lastUse.load(std::memory_order_relaxed);
            if (!oldest || use < oldestUse) {
                oldest = entry.get();
                oldestUse = use;
            }
        }
        // What is left is pinned, busy, retired or empty: the cache stays over budget until a
        // later call tries again.
        if (!oldest) {
            return;
        }
        // Runs after the scan has ended, because an unload may change the map while the lock is
        // released; the next round scans afresh.
        evictEntry(lock, oldest, threadIndex);
    }
}

void TileCache::evict(Resource* resource) {
    Lock lock(mutex_);
    Entry* entry = resource ? find(resource) : nullptr;
    if (entry && entry->pins == 0 && stateOf(entry) == kResident) {
        evictEntry(lock, entry, 0);
    }
}

void TileCache::evictAll() {
    Lock lock(mutex_);
    // Unloads run without the lock and may unregister entries, so pick one at a time.
    for (;;) {
        Entry* next = nullptr;
        for (auto& [resource, entry] : entries_) {
            if (entry->pins == 0 && stateOf(entry.get()) == kResident) {
                next = entry.get();
                break;
            }
        }
        if (!next) {
            return;
        }
        evictEntry(lock, next, 0);
    }
}

void TileCache::collect() {
    Lock lock(mutex_);
    // Look at the list afresh each round: a level's unload unregisters its tiles, which takes them
    // off this list too.
    while (!retired_.empty()) {
        Entry* entry = retired_.back();
        retired_.pop_back();
        entry->inRetired = false;
        // Must come before unloadEntry, which sets the entry's bytes to zero.
        counters_.bytesRetired -= entry->bytes;
        unloadEntry(lock, entry, 0);
    }
}

void TileCache::setBudget(uint64_t budgetBytes) {
    Lock lock(mutex_);
    budget_ = budgetBytes;
    enforceBudget(lock, 0);
}

void TileCache::setLockingMode(bool on) {
    lockingMode.store(on ? 1 : 0, std::memory_order_relaxed);
}

void TileCache::setKeepStamps(bool on) {
    keepStamps.store(on ? 1 : 0, std::memory_order_relaxed);
}

TileCache::Counters TileCache::counters() const {
    Lock lock(mutex_);
    return counters_;
}

TileCache::ResourceCounters TileCache::countersOf(Resource* resource) const {
    Lock lock(mutex_);
    ResourceCounters out;
    Entry* entry = find(resource);
    if (!entry) {
        return out;
    }
    out.registered = true;
    out.state = stateOf(entry);
    out.loads = entry->loads;
    out.unloads = entry->unloads;
    out.acquires = entry->acquires;
    out.releases = entry->releases;
    out.pins = entry->pins;
    out.bytes = entry->bytes;
    return out;
}

void TileCache::beginThread(int threadIndex) {
    if (threadIndex < 0 || threadIndex >= kMaxThreads) {
        bracketFaults_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // fetch_add answers the depth before this call, so a second begin without an end sees 1 and
    // counts a fault.
    if (brackets_[threadIndex].depth.fetch_add(1, std::memory_order_relaxed) != 0) {
        bracketFaults_.fetch_add(1, std::memory_order_relaxed);
    }
}

void TileCache::endThread(int threadIndex) {
    if (threadIndex < 0 || threadIndex >= kMaxThreads) {
        bracketFaults_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (brackets_[threadIndex].depth.fetch_sub(1, std::memory_order_relaxed) != 1) {
        bracketFaults_.fetch_add(1, std::memory_order_relaxed);
    }
}

int TileCache::openBrackets() const {
    int open = 0;
    for (int i = 0; i < kMaxThreads; ++i) {
        open += brackets_[i].depth.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    }
    return open;
}

RenderLog* TileCache::getLog() {
    return log_;
}

} // namespace KUtils

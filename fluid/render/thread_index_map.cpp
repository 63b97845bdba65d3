/*
 * Numbers keys in order of first arrival: indexOf() looks a key up and, on a miss, inserts it with
 * the current entry count as its value. The count can serve as the next index because entries
 * leave the table only through reset(). When place() cannot fit a key, insert() widens the
 * neighbourhood or rehashes into more buckets, then tries again.
 */
#include "fluid/render/thread_index_map.h"

#include "core/lookup3.h"
#include "platform/os/thread.h"

#include <algorithm>
#include <new>

namespace TrnRender {

namespace {

constexpr size_t kMinBuckets = 8;
constexpr float kMaxLoadCap = 0.85f;
constexpr size_t kHopStart = 4;
constexpr size_t kHopStep = 4;
constexpr size_t kHopGrowLimit = 31;

// Doubles until the load limit holds: 10 entries at 0.8 exceed 8 buckets (6.4) and get 16 (12.8).
size_t bucketsFor(size_t capacity, float maxLoad) {
    size_t b = kMinBuckets;
    while (double(capacity) > double(b) * double(maxLoad) && b < (size_t(1) << 40)) {
        b *= 2;
    }
    return b;
}

} // namespace

HopscotchIndexTable::HopscotchIndexTable(size_t capacity, float maxLoad, float minLoad) {
    reset(capacity, maxLoad, minLoad);
}

bool HopscotchIndexTable::reset(size_t capacity, float maxLoad, float minLoad) {
    maxLoad_ = std::clamp(maxLoad, 0.1f, kMaxLoadCap);
    minLoad_ = std::min(0.4f * maxLoad_, minLoad);
    count_ = 0;
    hop_ = kHopStart;
    try {
        buckets_.assign(bucketsFor(capacity, maxLoad_), Entry{});
    } catch (const std::bad_alloc&) {
        // A failed assign keeps the old buckets, so they are cleared to match count_ = 0. If there
        // were none, insert() tries the allocation again.
        std::fill(buckets_.begin(), buckets_.end(), Entry{});
        return false;
    }
    return true;
}

size_t HopscotchIndexTable::homeOf(uint64_t key, size_t buckets) const {
    return size_t(KUtils::hashKey64(key)) & (buckets - 1);
}

const uint32_t* HopscotchIndexTable::find(uint64_t key) const {
    const size_t n = buckets_.size();
    if (n == 0) {
        return nullptr;
    }
    const size_t home = homeOf(key, n);
    // An empty bucket does not end the scan: place() can give up after a move and leave a hole
    // before an entry.
    for (size_t d = 0; d < std::min(hop_, n); ++d) {
        const Entry& e = buckets_[(home + d) & (n - 1)];
        if (!e.empty && e.key == key) {
            return &e.value;
        }
    }
    return nullptr;
}

// Takes the nearest free bucket and walks it back towards home by moving entries into it that stay
// within hop of their own home. With 8 buckets, hop 4, home 2 and buckets 2 to 6 taken, bucket 7
// is free at distance 5; an entry in 4 whose home is 4 moves to 7, and the key takes 4.
bool HopscotchIndexTable::place(std::vector<Entry>& buckets, size_t hop, uint64_t key,
                                uint32_t value) {
    const size_t n = buckets.size();
    const size_t mask = n - 1;
    hop = std::min(hop, n);
    const size_t home = size_t(KUtils::hashKey64(key)) & mask;
    size_t d = 0;
    while (d < n && !buckets[(home + d) & mask].empty) {
        ++d;
    }
    if (d == n) {
        return false;
    }
    size_t free = (home + d) & mask;
    while (d >= hop) {
        bool moved = false;
        for (size_t j = hop - 1; j >= 1; --j) {
            const size_t cand = (free - j) & mask;
            if (buckets[cand].empty) {
                continue; // before home: not a bucket this key may use
            }
            const size_t candHome = size_t(KUtils::hashKey64(buckets[cand].key)) & mask;
            if (((free - candHome) & mask) < hop) {
                buckets[free] = buckets[cand];
                buckets[cand].empty = 1;
                free = cand;
                d -= j;
                moved = true;
                break;
            }
        }
        if (!moved) {
            return false;
        }
    }
    buckets[free] = Entry{key, value, 0};
    return true;
}

bool HopscotchIndexTable::grow() {
    size_t n = buckets_.size() * 2;
    size_t hop = hop_;
    for (;;) {
        // Entries go into a separate array, so running out of memory leaves the current table
        // usable.
        std::vector<Entry> next;
        try {
            next.assign(n, Entry{});
        } catch (const std::bad_alloc&) {
            return false;
        }
        bool all = true;
        for (const Entry& e : buckets_) {
            if (!e.empty && !place(next, hop, e.key, e.value)) {
                all = false;
                break;
            }
        }
        if (all) {
            buckets_.swap(next);
            hop_ = hop;
            return true;
        }
        // Very unlucky keys: a wider neighbourhood first, then more buckets.
        if (hop <= kHopGrowLimit) {
            hop += kHopStep;
        } else {
            n *= 2;
        }
    }
}

bool HopscotchIndexTable::insert(uint64_t key, uint32_t value) {
    if (buckets_.empty() && !reset(kMinBuckets, maxLoad_, minLoad_)) {
        return false;
    }
    // Counts the new entry too, so at least one bucket is free for place() to find.
    if (double(count_ + 1) > double(buckets_.size()) * double(maxLoad_) && !grow()) {
        return false;
    }
    for (;;) {
        if (place(buckets_, hop_, key, value)) {
            ++count_;
            return true;
        }
        const double load = double(count_) / double(buckets_.size());
        if ((hop_ > kHopGrowLimit && load >= 0.5) || hop_ >= buckets_.size()) {
            if (!grow()) {
                return false;
            }
        } else {
            // Widening needs no rehash: entries placed under the smaller neighbourhood also lie
            // within the larger one.
            hop_ += kHopStep;
        }
    }
}

ThreadIndexMap::ThreadIndexMap(size_t capacity, float maxLoad, float minLoad)
    : capacity_(capacity), maxLoad_(maxLoad), minLoad_(minLoad),
      table_(capacity, maxLoad, minLoad) {}

int ThreadIndexMap::threadIndex() {
    return indexOf(KovaOS::currentThreadId());
}

int ThreadIndexMap::indexOf(uint64_t key) {
    // One lock spans lookup and insert, or two new threads could read the same count and share an
    // index.
    std::lock_guard<std::mutex> g(lock_);
    if (const uint32_t* v = table_.find(key)) {
        return int(*v);
    }
    const uint32_t next = uint32_t(table_.size());
    return table_.insert(key, next) ? int(next) : -1;
}

void ThreadIndexMap::reset() {
    std::lock_guard<std::mutex> g(lock_);
    // Numbering restarts at 0, so an index kept from before can now belong to another thread.
    table_.reset(capacity_, maxLoad_, minLoad_);
}

size_t ThreadIndexMap::size() {
    std::lock_guard<std::mutex> g(lock_);
    return table_.size();
}

} // namespace TrnRender

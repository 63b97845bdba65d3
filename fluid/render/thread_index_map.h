// Small indices for the render threads that call the atmosphere: the first thread to ask gets
// 0, the next 1, and so on, the same index for every later call of a thread. The table is a
// hopscotch hash (every entry lies within a neighbourhood of its home bucket) keyed by the
// 64-bit thread id and hashed with lookup3 (KUtils::hashKey64).
//
// Threads: HopscotchIndexTable is not locked; ThreadIndexMap locks it for every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace TrnRender {

class HopscotchIndexTable {
public:
    // Empty, with room for capacity entries (see reset).
    HopscotchIndexTable(size_t capacity, float maxLoad, float minLoad);

    // Empties the table: buckets a power of two, at least 8, with capacity <= buckets x the
    // maximum load (capped at 0.85); the minimum load becomes min(0.4 x maximum, minLoad).
    // False (the table then empty with 8 buckets or its old ones) when memory runs out.
    bool reset(size_t capacity, float maxLoad, float minLoad);
    // The key's value, or null.
    const uint32_t* find(uint64_t key) const;
    // Adds a key that is not in the table. False when memory runs out (the table unchanged).
    bool insert(uint64_t key, uint32_t value);

    size_t size() const { return count_; }
    size_t bucketCount() const { return buckets_.size(); }
    size_t neighbourhood() const { return hop_; }
    float maxLoad() const { return maxLoad_; }
    float minLoad() const { return minLoad_; }

private:
    struct Entry {
        uint64_t key = 0;
        uint32_t value = 0;
        uint8_t empty = 1;
    };
    size_t homeOf(uint64_t key, size_t buckets) const;
    // Places the entry within its neighbourhood, moving others closer to their home; false
    // when no free bucket can be brought near enough.
    static bool place(std::vector<Entry>& buckets, size_t hop, uint64_t key, uint32_t value);
    // Doubles the buckets and inserts every entry again; false when memory runs out.
    bool grow();

    std::vector<Entry> buckets_;
    size_t count_ = 0;
    size_t hop_ = 4;
    float maxLoad_ = 0.8f;
    float minLoad_ = 0.25f;
};

class ThreadIndexMap {
public:
    explicit ThreadIndexMap(size_t capacity = 10, float maxLoad = 0.8f, float minLoad = 0.25f);

    // The calling thread's index: the number of threads that asked before it on first call.
    // -1 when memory runs out (the thread then has no index).
    int threadIndex();
    // The same for any key.
    int indexOf(uint64_t key);
    // Forgets every thread: back to the stored capacity and loads.
    void reset();
    size_t size();

private:
    std::mutex lock_;
    size_t capacity_;
    float maxLoad_, minLoad_;
    HopscotchIndexTable table_;
};

} // namespace TrnRender

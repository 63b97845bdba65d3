/*
 * Keeps names in a power-of-two array of buckets, each key lying within a window that starts at
 * its home bucket. Insertion looks the name up first, then places a copy in the nearest free
 * bucket, moving other keys when that lies outside the window. When no move helps, the window
 * widens or the table doubles. Moves and rebuilds relocate keys, so a bucket pointer is good only
 * until the next insertion, create or clear.
 */
#include "shader/framework/tweak_name_table.h"

#include "core/exception_msg.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace KovaShader {

namespace {
constexpr int kMaxCapacity = 1 << 30;
}

uint32_t TweakNameTable::defaultHash(std::string_view key) {
    uint32_t h = 0x811c9dc5u;
    for (unsigned char c : key) {
        // Exclusive-or first, then multiply: the reverse of fnv1Hash, so the two give different
        // values for the same bytes.
        h = (h ^ c) * 16777619u;
    }
    return h;
}

TweakNameTable::TweakNameTable(HashFn hash) : hashFn_(hash ? hash : &defaultHash) {}

TweakNameTable::~TweakNameTable() = default;

// Drops any keys already held. The capacity must stay a power of two, because homes and wraparound
// are computed with the mask capacity - 1.
void TweakNameTable::create(int requestedSize, double load, double minimum) {
    requestedSize_ = std::max(requestedSize, 0);
    maxLoad_ = std::min(load, 0.85);
    minLoad_ = std::min(0.4 * load, minimum);
    int cap = 8;
    while (cap < kMaxCapacity && double(cap) * maxLoad_ < double(requestedSize_)) {
        cap *= 2;
    }
    buckets_.reset(new Bucket[size_t(cap)]);
    capacity_ = cap;
    size_ = 0;
    neighbourhood_ = 4;
}

void TweakNameTable::recreate() {
    create(requestedSize_, maxLoad_, minLoad_);
}

// The requested size and loads are kept, so that a later insert can build the table again.
void TweakNameTable::clear() {
    buckets_.reset();
    capacity_ = 0;
    size_ = 0;
}

const TweakNameTable::Bucket* TweakNameTable::lookup(std::string_view key, uint32_t hash) const {
    if (!buckets_) {
        return nullptr;
    }
    // Every bucket of the window is looked at, free or not: a move can free a bucket in front
    // of a key that still belongs to this home.
    const int steps = std::min(neighbourhood_, capacity_);
    const int home = homeOf(hash);
    for (int d = 0; d < steps; ++d) {
        const Bucket& b = buckets_[size_t((home + d) & (capacity_ - 1))];
        // The length test keeps a prefix from matching and memcmp from reading past the stored
        // copy.
        if (b.key && b.hash == hash && b.keyLength == key.size() &&
            std::memcmp(b.key.get(), key.data(), key.size()) == 0) {
            return &b;
        }
    }
    return nullptr;
}

const TweakNameTable::Bucket* TweakNameTable::find(std::string_view key) const {
    return lookup(key, hashFn_(key));
}

TweakNameTable::Bucket* TweakNameTable::insert(std::string_view key, uint64_t record) {
    if (!buckets_) {
        recreate();
    }
    // The load is measured before the new key is counted: 16 buckets take 13 keys, and the next
    // insert sees 13 / 16 = 0.8125 and doubles.
    if (double(size_) / double(capacity_) > maxLoad_) {
        rebuild(capacity_ * 2);
    }
    const uint32_t hash = hashFn_(key);
    if (const Bucket* found = lookup(key, hash)) {
        return const_cast<Bucket*>(found);
    }
    std::unique_ptr<char[]> copy(new char[key.size() + 1]);
    std::memcpy(copy.get(), key.data(), key.size());
    copy[key.size()] = '\0';
    return place(std::move(copy), key.size(), hash, record);
}

// The key must not be in the table yet, as no duplicate check is made here. With a window of 4,
// home 0 and the first free bucket at 4, a key in bucket 1 whose home is 1 can move to 4, a
// distance of 3; bucket 1 is then free, within reach of home 0.
TweakNameTable::Bucket* TweakNameTable::place(std::unique_ptr<char[]> key, size_t length,
                                              uint32_t hash, uint64_t record) {
    for (;;) {
        const int mask = capacity_ - 1;
        const int home = homeOf(hash);
        int d = 0;
        while (d < capacity_ && buckets_[size_t((home + d) & mask)].key) {
            ++d;
        }
        if (d == capacity_) {
            rebuild(capacity_ * 2);
            continue;
        }
        int free = (home + d) & mask;
        bool restart = false;
        while (d >= neighbourhood_) {
            bool moved = false;
            // Tries the longest hop first; the limit d keeps the free bucket from passing behind
            // the new key's home.
            for (int j = std::min(neighbourhood_, d); j >= 1 && !moved; --j) {
                const int c = (free - j) & mask;
                Bucket& from = buckets_[size_t(c)];
                const int distance = (free - homeOf(from.hash)) & mask;
                if (distance <= neighbourhood_ - 1) {
                    buckets_[size_t(free)] = std::move(from);
                    from = Bucket();
                    free = c;
                    d -= j;
                    moved = true;
                }
            }
            if (moved) {
                continue;
            }
            // Widening keeps all placed keys findable but lengthens every lookup, so from a window
            // of 32 and a half-full table it doubles instead.
            if (neighbourhood_ >= 32 && double(size_) / double(capacity_) >= 0.5) {
                rebuild(capacity_ * 2);
                restart = true;
                break;
            }
            neighbourhood_ += 4;
        }
        // The rebuild changed the mask and the homes, so the search for a free bucket starts over.
        if (restart) {
            continue;
        }
        Bucket& b = buckets_[size_t(free)];
        b.key = std::move(key);
        b.keyLength = length;
        b.hash = hash;
        b.record = record;
        ++size_;
        return &b;
    }
}

void TweakNameTable::rebuild(int newCapacity) {
    if (newCapacity > kMaxCapacity) {
        throw KUtils::ExceptionMsg("TweakNameTable: the table cannot grow past %d buckets",
                                   kMaxCapacity);
    }
    std::unique_ptr<Bucket[]> old = std::move(buckets_);
    const int oldCapacity = capacity_;
    buckets_.reset(new Bucket[size_t(newCapacity)]);
    capacity_ = newCapacity;
    size_ = 0;
    neighbourhood_ = 4;
    for (int i = 0; i < oldCapacity; ++i) {
        Bucket& b = old[size_t(i)];
        if (b.key) {
            // The stored hash spares hashing again. A nested rebuild is harmless to this loop: old
            // still owns the remaining keys, and place reads the current capacity.
            place(std::move(b.key), b.keyLength, b.hash, b.record);
        }
    }
}

} // namespace KovaShader

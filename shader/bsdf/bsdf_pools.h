// Per-thread pools of the family's BSDF objects: each render thread takes from and gives back to
// its own free list and block store (blocks of 10, every element constructed when its block is
// made), so threads never share an object or take a lock, and a warm pool allocates nothing.
#pragma once

#include "core/exception_msg.h"
#include "core/memory.h"
#include "core/sequence_st.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace KUtils {

// T followed by its free-list link, null while the object is in use.
template <class T>
class PoolElement : public T {
public:
    PoolElement* poolLink = nullptr;
};

template <class T>
struct PerThreadPoolRecord {
    static constexpr int kBlockCapacity = 10;
    PoolElement<T>* freeHead = nullptr;
    int handedOut = 0;
    SequenceST<PoolElement<T>, kBlockCapacity> store;
};

// One record per render thread, in one 128-byte aligned array from alignedAlloc with the record
// count in the eight bytes before the first record.
template <class T>
class PerThreadPoolArray {
public:
    using Record = PerThreadPoolRecord<T>;
    PerThreadPoolArray() = default;
    PerThreadPoolArray(const PerThreadPoolArray&) = delete;
    PerThreadPoolArray& operator=(const PerThreadPoolArray&) = delete;
    ~PerThreadPoolArray() { free(); }

    // Frees what the pool held, then makes threads fresh records. When the array cannot be had
    // it throws ExceptionMsg and the pool is left with no array and count 0.
    void init(int threads) {
        free();
        if (threads <= 0) {
            return;
        }
        const size_t bytes = kArrayOffset + size_t(threads) * sizeof(Record);
        auto* raw = static_cast<unsigned char*>(alignedAlloc(bytes));
        if (!raw) {
            throw ExceptionMsg("[PerThreadPoolArray] Could not allocate %d thread records",
                               threads);
        }
        *reinterpret_cast<int64_t*>(raw + kArrayOffset - sizeof(int64_t)) = threads;
        records_ = reinterpret_cast<Record*>(raw + kArrayOffset);
        for (int i = 0; i < threads; ++i) {
            new (&records_[i]) Record();
        }
        count_ = threads;
    }

    // Both block chains of every record (elements destroyed last first), then the records.
    void free() noexcept {
        if (!records_) {
            count_ = 0;
            return;
        }
        for (int i = count_ - 1; i >= 0; --i) {
            records_[i].store.freeAll();
            records_[i].~Record();
        }
        alignedFree(reinterpret_cast<unsigned char*>(records_) - kArrayOffset);
        records_ = nullptr;
        count_ = 0;
    }

    // An object of thread threadIndex's pool (handed-out + 1), from its free list or its store;
    // null without records or for an index at or above the count. A failed block throws.
    T* take(uint32_t threadIndex) {
        if (!records_ || threadIndex >= uint32_t(count_)) {
            return nullptr;
        }
        Record& r = records_[threadIndex];
        PoolElement<T>* e = r.freeHead;
        if (e) {
            r.freeHead = e->poolLink;
        } else {
            e = r.store.allocate(1);
        }
        e->poolLink = nullptr;
        ++r.handedOut;
        return e;
    }

    // object (one this pool handed out) onto thread threadIndex's free list; neither destroyed
    // nor cleared. Nothing for an index without a record.
    void giveBack(T* object, uint32_t threadIndex) noexcept {
        if (!object || !records_ || threadIndex >= uint32_t(count_)) {
            return;
        }
        Record& r = records_[threadIndex];
        auto* e = static_cast<PoolElement<T>*>(object);
        e->poolLink = r.freeHead;
        r.freeHead = e;
        --r.handedOut;
    }

    Record* records() const { return records_; }
    int count() const { return count_; }

private:
    // The records start one alignment unit in, so they stay 128-byte aligned behind the count.
    static constexpr size_t kArrayOffset = 128;
    Record* records_ = nullptr;
    int count_ = 0;
};

} // namespace KUtils

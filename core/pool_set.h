// Block pools of small fixed-size records shared between threads (ThreadSafePool), and PoolSet,
// the store of a point kd-tree: a record pool, the pools of its inner nodes and leaves, and the
// tree's root and reader lock. Blocks hold runs of records that never move; recycling keeps the
// blocks for reuse instead of freeing them, and each pool counts the bytes it holds so that
// memory can be reported without walking the lists.
#pragma once

#include "core/critical_section_lock.h"
#include "core/exception_msg.h"
#include "core/sequence_st.h"
#include "core/thread_rw_lock.h"

#include <cstdint>
#include <new>
#include <type_traits>

namespace KUtils {

// A pool block: next, previous, records used, records held, the records.
template <class T>
using PoolBlock = SequenceDetail::Block<T>;

static_assert(sizeof(PoolBlock<char>) == SequenceDetail::kBlockHeaderBytes,
              "the bytes counted for a block record are its size");

// Frees a chain of blocks from first on (each block's records with operator delete[], then the
// block record) and takes capacity × record size + the block record's size off bytes per block.
template <class T>
void freeBlockList(PoolBlock<T>* first, IntCounter* bytes) noexcept {
    SequenceDetail::freeBlockList<T, IntCounter>(first, bytes);
}

template <class T>
class ThreadSafePool {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "pool records are plain data");

public:
    using Block = PoolBlock<T>;
    static constexpr int32_t kDefaultBlockSize = 20000;

    // blockSize: the records of a new block (at least 1).
    explicit ThreadSafePool(int32_t blockSize = kDefaultBlockSize) noexcept
        : m_blockSize(blockSize > 0 ? blockSize : 1) {}
    ThreadSafePool(const ThreadSafePool&) = delete;
    ThreadSafePool& operator=(const ThreadSafePool&) = delete;
    ~ThreadSafePool() { clear(); }

    // n >= 1 consecutive records, not initialised: from the current block, else the first block
    // of the free list with room, else a new block of max(block size, n) records. The caller
    // holds lock(). Throws ExceptionMsg "[SequenceDetail::Block] Could not allocate memory"
    // when a new block cannot be had; the pool is then unchanged.
    T* allocate(int32_t n) {
        Block* block = m_current;
        if (!block || !block->elements || block->capacity - block->used < n) {
            block = SequenceDetail::takeSpareBlock(m_free, n);
            if (!block) {
                block = makeBlock(n > m_blockSize ? n : m_blockSize);
            }
            SequenceDetail::appendBlock(m_first, m_current, block);
        }
        T* records = block->elements + block->used;
        block->used += n;
        m_recordCount += n;
        return records;
    }

    // Under the lock: every used block gets used = 0 and the used list, in its order, goes in
    // front of the free list; the record count becomes 0 and the bytes held stay.
    void recycle() noexcept {
        CriticalSectionLock hold(m_lock);
        for (Block* block = m_first; block; block = block->next) {
            block->used = 0;
        }
        if (m_first) {
            m_current->next = m_free;
            m_free = m_first;
        }
        m_first = nullptr;
        m_current = nullptr;
        m_recordCount = 0;
    }

    // Under the lock: frees both lists; the record count and the bytes held become 0. The pool
    // stays usable.
    void clear() noexcept {
        CriticalSectionLock hold(m_lock);
        freeBlockList(m_first, &m_bytes);
        freeBlockList(m_free, &m_bytes);
        m_first = nullptr;
        m_current = nullptr;
        m_free = nullptr;
        m_recordCount = 0;
        m_bytes = IntCounter();
    }

    CriticalSection& lock() noexcept { return m_lock; }
    // Records handed out since the last recycle or clear.
    int32_t recordCount() const noexcept { return m_recordCount; }
    int32_t blockSize() const noexcept { return m_blockSize; }
    // Σ capacity × record size + the block record's size over every block of both lists.
    int64_t bytesHeld() const noexcept { return m_bytes.value(); }
    // The two figures read under the lock.
    int32_t lockedRecordCount() {
        CriticalSectionLock hold(m_lock);
        return m_recordCount;
    }
    int64_t lockedBytesHeld() {
        CriticalSectionLock hold(m_lock);
        return m_bytes.value();
    }
    Block* firstBlock() const noexcept { return m_first; }
    Block* currentBlock() const noexcept { return m_current; }
    Block* freeBlocks() const noexcept { return m_free; }

private:
    Block* makeBlock(int32_t capacity) {
        T* records = new (std::nothrow) T[size_t(capacity)];
        Block* block = records ? new (std::nothrow) Block : nullptr;
        if (!block) {
            delete[] records;
            throw ExceptionMsg("[SequenceDetail::Block] Could not allocate memory");
        }
        block->elements = records;
        block->capacity = capacity;
        m_bytes.add(block->accountedBytes());
        return block;
    }

    CriticalSection m_lock{kCriticalSectionSpinCount};
    Block* m_first = nullptr;
    Block* m_current = nullptr;
    Block* m_free = nullptr;
    int32_t m_recordCount = 0;
    int32_t m_blockSize;
    IntCounter m_bytes;
};

// The kinds of a tree's root and children.
enum PointTreeKind : int32_t { kPointTreeNode = 0, kPointTreeLeaf = 2 };

// Flags of an inner node: the split axis in the low two bits, and which children are leaves.
constexpr uint32_t kPointTreeAxisMask = 3;
constexpr uint32_t kPointTreeLeftLeaf = 0x80;
constexpr uint32_t kPointTreeRightLeaf = 0x40;
constexpr int32_t kPointTreeLeafSize = 8;

struct PointTreeNode {
    float boxMin[3];
    float boxMax[3];
    uint32_t flags;
    float split;
    void* left; // a PointTreeNode, or a PointTreeLeaf when flags has kPointTreeLeftLeaf
    void* right;
    float radius; // 1e18, not read
};

struct PointTreeLeaf {
    float boxMin[3];
    float boxMax[3];
    int32_t count; // 1 to 8
    float positions[kPointTreeLeafSize][3];
    void* records[kPointTreeLeafSize];
};

// Two lists of raw byte blocks, kept with the set and emptied with it.
struct RawBlockLists {
    PoolBlock<uint8_t>* lists[2] = {nullptr, nullptr};
    int32_t count = 0;
    int32_t growthStep = 100;
    IntCounter bytes;
};
// Frees both lists, taking their bytes off the counter, and empties the heads and the count.
void freeRawBlockLists(RawBlockLists& raw) noexcept;

// The store of a kd-tree over records of type R, each beginning with its position (three
// floats). Built by buildPointTree (core/point_tree.h).
template <class R>
class PoolSet {
public:
    static constexpr int32_t kSettingAfterReset = 500;

    PoolSet() {
        reset();
        readerLock.setNumThreads(1);
        useReaderLock = 0;
    }
    PoolSet(const PoolSet&) = delete;
    PoolSet& operator=(const PoolSet&) = delete;
    // The raw block lists, then the leaf, inner-node and record pools (each pool clears again
    // as it goes).
    ~PoolSet() {
        freeRawBlockLists(raw);
        leaves.clear();
        nodes.clear();
        points.clear();
    }

    // Clears the record, inner-node and leaf pools in that order, the setting becomes 500, the
    // maximum depth 1 and the root none; frees the raw block lists and zeroes the counters.
    void reset() noexcept {
        points.clear();
        nodes.clear();
        leaves.clear();
        setting = kSettingAfterReset;
        maxDepth = 1;
        rootKind = kPointTreeNode;
        root = nullptr;
        freeRawBlockLists(raw);
        counters[0] = 0;
        counters[1] = 0;
    }

    int32_t rootKind = kPointTreeNode;
    void* root = nullptr; // null: no tree
    int32_t maxDepth = 1;
    ThreadSafePool<R> points;
    ThreadSafePool<PointTreeNode> nodes;
    ThreadSafePool<PointTreeLeaf> leaves;
    RawBlockLists raw;
    uint64_t counters[2] = {0, 0};
    ThreadRWLock readerLock;
    int32_t useReaderLock = 0;
    int32_t setting = kSettingAfterReset;
};

} // namespace KUtils

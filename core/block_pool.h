// BlockPool: a chunked allocator of fixed-size items. Runs of items are handed out from linked
// blocks (the block record and free rule of SequenceST) and never move; blocks are freed only
// with the pool. BlockQueue is the queue kind: a first-in first-out queue whose items come
// from the pool and go back to a free list when popped.
//
// Neither class locks by itself; BlockQueue carries a critical section for callers that share
// one queue between threads.
#pragma once

#include "core/exception_msg.h"
#include "core/sequence_st.h"
#include "platform/kova/valloc.h"
#include "platform/os/critical_section.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace KUtils {

template <class T>
class BlockPool {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "pool items are plain data");

public:
    using Block = SequenceDetail::Block<T>;

    // capacity: the items of a block (at least 1).
    explicit BlockPool(int32_t capacity) noexcept : m_capacity(capacity > 0 ? capacity : 1) {}
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool() { freeAll(); }

    // Room for n consecutive zeroed items (n >= 1): from the current block, else the first
    // spare block with room, else a new block of max(capacity, n) items. Throws ExceptionMsg
    // "[SequenceDetail::Block] Could not allocate memory" when a block's items cannot be had.
    T* allocate(int32_t n) {
        Block* block = m_current;
        if (!block || !block->elements || block->used + n > block->capacity) {
            block = SequenceDetail::takeSpareBlock(m_spare, n);
            if (!block) {
                block = makeBlock(n > m_capacity ? n : m_capacity);
            }
            SequenceDetail::appendBlock(m_first, m_current, block);
        }
        T* items = block->elements + block->used;
        std::memset(static_cast<void*>(items), 0, sizeof(T) * size_t(n));
        block->used += n;
        m_handedOut += n;
        return items;
    }

    // Items handed out since the pool was made or last recycled.
    int32_t handedOut() const noexcept { return m_handedOut; }
    int32_t blockCapacity() const noexcept { return m_capacity; }
    // Capacity × item size + 32 bytes for every block the pool holds.
    int64_t bytesHeld() const noexcept { return m_bytes.value(); }
    Block* firstBlock() const noexcept { return m_first; }
    Block* currentBlock() const noexcept { return m_current; }
    Block* spareBlocks() const noexcept { return m_spare; }

protected:
    // Every in-use block becomes spare with nothing used, in front of the old spare chain.
    void recycle() noexcept {
        for (Block* block = m_first; block; block = block->next) {
            block->used = 0;
        }
        if (m_first) {
            m_current->next = m_spare;
            m_spare = m_first;
        }
        m_first = nullptr;
        m_current = nullptr;
        m_handedOut = 0;
    }

private:
    struct Items {
        static void freeElements(T* elements) noexcept { vfree(elements); }
    };

    Block* makeBlock(int32_t capacity) {
        T* elements = static_cast<T*>(vmalloc(sizeof(T) * size_t(capacity)));
        if (!elements) {
            throw ExceptionMsg("[SequenceDetail::Block] Could not allocate memory");
        }
        Block* block;
        try {
            block = new Block;
        } catch (...) {
            vfree(elements);
            throw;
        }
        block->elements = elements;
        block->capacity = capacity;
        m_bytes.add(block->accountedBytes());
        return block;
    }

    void freeAll() noexcept {
        SequenceDetail::freeBlockList<Items>(m_first, &m_bytes);
        SequenceDetail::freeBlockList<Items>(m_spare, &m_bytes);
        m_first = nullptr;
        m_current = nullptr;
        m_spare = nullptr;
        m_handedOut = 0;
    }

    Block* m_first = nullptr;
    Block* m_current = nullptr;
    Block* m_spare = nullptr;
    int32_t m_handedOut = 0;
    int32_t m_capacity;
    IntCounter m_bytes;
};

// An item of a BlockQueue: an 8-byte value and the next item.
template <class V>
struct BlockQueueItem {
    static_assert(sizeof(V) <= 8, "queue values are at most 8 bytes");
    V value;
    BlockQueueItem* next;
};

template <class V>
class BlockQueue : public BlockPool<BlockQueueItem<V>> {
public:
    using Item = BlockQueueItem<V>;

    explicit BlockQueue(int32_t capacity) : BlockPool<Item>(capacity) {}

    // Appends value; its item comes from the free list, else from the pool.
    void push(V value) {
        Item* item = m_free;
        if (item) {
            m_free = item->next;
        } else {
            item = this->allocate(1);
        }
        item->value = value;
        item->next = nullptr;
        (m_tail ? m_tail->next : m_head) = item;
        m_tail = item;
        ++m_count;
    }

    // Takes the first value; false when the queue is empty.
    bool pop(V& value) noexcept {
        Item* item = m_head;
        if (!item) {
            return false;
        }
        value = item->value;
        m_head = item->next;
        if (!m_head) {
            m_tail = nullptr;
        }
        item->next = m_free;
        m_free = item;
        --m_count;
        return true;
    }

    // Empties the queue and makes every block of the pool spare for reuse.
    void reset() noexcept {
        m_head = nullptr;
        m_tail = nullptr;
        m_free = nullptr;
        m_count = 0;
        this->recycle();
    }

    int32_t size() const noexcept { return m_count; }
    bool empty() const noexcept { return m_count == 0; }
    KovaOS::CriticalSection& lock() noexcept { return m_lock; }

private:
    Item* m_head = nullptr;
    Item* m_tail = nullptr;
    Item* m_free = nullptr;
    int32_t m_count = 0;
    KovaOS::CriticalSection m_lock;
};

} // namespace KUtils

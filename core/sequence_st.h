// SequenceST: a single-threaded sequence of linked blocks that hands out element storage that
// never moves, and counts the bytes its blocks hold (capacity × element size + 32 per block).
// Blocks handed back by the owner (recycleBlocks) wait on a spare chain for reuse.
#pragma once

#include "core/exception_msg.h"

#include <cstdint>
#include <new>

namespace KUtils {

// The byte counter of a sequence.
struct IntCounter {
    int64_t bytes = 0;
    void add(int64_t n) noexcept { bytes += n; }
    void subtract(int64_t n) noexcept { bytes -= n; }
    int64_t value() const noexcept { return bytes; }
};

// Element buffers from operator new[], value-initialised (zero, null), and destroyed with
// operator delete[] (last element first).
template <class T, class Counter = IntCounter>
struct DefaultAllocator {
    using Element = T;
    using CounterType = Counter;
    static T* allocateElements(int n) { return new T[size_t(n)](); }
    static void freeElements(T* elements) noexcept { delete[] elements; }
};

namespace SequenceDetail {

// Bytes a block accounts for beyond its elements.
constexpr int64_t kBlockHeaderBytes = 32;

template <class T>
struct Block {
    Block* next = nullptr;
    Block* previous = nullptr;
    int32_t used = 0;
    int32_t capacity = 0;
    T* elements = nullptr;

    int64_t accountedBytes() const noexcept {
        return int64_t(capacity) * int64_t(sizeof(T)) + kBlockHeaderBytes;
    }
};

// Unlinks and answers the first block of a spare chain with room for n more elements, or null.
template <class T>
Block<T>* takeSpareBlock(Block<T>*& spare, int32_t n) noexcept {
    Block<T>* previous = nullptr;
    for (Block<T>* block = spare; block; previous = block, block = block->next) {
        if (block->elements && block->used + n <= block->capacity) {
            (previous ? previous->next : spare) = block->next;
            return block;
        }
    }
    return nullptr;
}

// Links block in as the last block of the chain first .. last.
template <class T>
void appendBlock(Block<T>*& first, Block<T>*& last, Block<T>* block) noexcept {
    block->next = nullptr;
    block->previous = last;
    if (last) {
        last->next = block;
    } else {
        first = block;
    }
    last = block;
}

// Frees a chain of blocks from first on (buffers and headers) and takes their bytes off the
// counter. A null chain changes nothing.
template <class Allocator, class T, class Counter>
void freeBlockList(Block<T>* first, Counter* counter) noexcept {
    while (first) {
        Block<T>* next = first->next;
        if (counter) {
            counter->subtract(first->accountedBytes());
        }
        Allocator::freeElements(first->elements);
        delete first;
        first = next;
    }
}

template <class T, class Counter>
void freeBlockList(Block<T>* first, Counter* counter) noexcept {
    freeBlockList<DefaultAllocator<T, Counter>>(first, counter);
}

} // namespace SequenceDetail

template <class T, int Granularity, int Reserved = 0,
          class Allocator = DefaultAllocator<T, IntCounter>>
class SequenceST {
public:
    using Block = SequenceDetail::Block<T>;
    using Counter = typename Allocator::CounterType;

    SequenceST() noexcept = default;
    SequenceST(const SequenceST&) = delete;
    SequenceST& operator=(const SequenceST&) = delete;
    ~SequenceST() { freeAll(); }

    // n consecutive free elements (n >= 1), from the current block, a spare block with room,
    // or a new block of max(granularity, n) elements.
    T* allocate(int n) {
        Block* block = m_last;
        if (!block || !block->elements || block->used + n > block->capacity) {
            block = SequenceDetail::takeSpareBlock(m_spare, n);
            if (!block) {
                block = makeBlock(n > m_granularity ? n : m_granularity);
            }
            SequenceDetail::appendBlock(m_first, m_last, block);
        }
        T* result = block->elements + block->used;
        block->used += n;
        m_total += n;
        return result;
    }

    // Moves every used block to the spare chain with its used count reset; the elements keep
    // their values until handed out again.
    void recycleBlocks() noexcept {
        for (Block* block = m_first; block;) {
            Block* next = block->next;
            block->used = 0;
            block->previous = nullptr;
            block->next = m_spare;
            m_spare = block;
            block = next;
        }
        m_first = nullptr;
        m_last = nullptr;
        m_total = 0;
    }

    // Frees both chains.
    void freeAll() noexcept {
        SequenceDetail::freeBlockList<Allocator>(m_first, &m_memory);
        SequenceDetail::freeBlockList<Allocator>(m_spare, &m_memory);
        m_first = nullptr;
        m_last = nullptr;
        m_spare = nullptr;
        m_total = 0;
    }

    int32_t total() const noexcept { return m_total; }
    int32_t granularity() const noexcept { return m_granularity; }
    int64_t memoryBytes() const noexcept { return m_memory.value(); }
    Counter& memoryCounter() noexcept { return m_memory; }
    Block* firstBlock() const noexcept { return m_first; }
    Block* currentBlock() const noexcept { return m_last; }
    Block* spareBlocks() const noexcept { return m_spare; }

    // Calls f(element) for every handed-out element, block by block in order.
    template <class F>
    void forEach(F&& f) const {
        for (Block* block = m_first; block; block = block->next) {
            for (int32_t i = 0; i < block->used; ++i) {
                f(block->elements[i]);
            }
        }
    }

private:
    Block* makeBlock(int capacity) {
        auto* block = new Block;
        try {
            block->elements = Allocator::allocateElements(capacity);
        } catch (...) {
            delete block;
            throw;
        }
        if (!block->elements) {
            delete block;
            throw ExceptionMsg("[SequenceDetail::Block] Could not allocate memory");
        }
        block->capacity = capacity;
        m_memory.add(block->accountedBytes());
        return block;
    }

    Block* m_first = nullptr;
    Block* m_last = nullptr;
    Block* m_spare = nullptr;
    int32_t m_total = 0;
    int32_t m_granularity = Granularity;
    Counter m_memory;
};

} // namespace KUtils

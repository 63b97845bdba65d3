// PointerMultiMap: a hash map from a pointer to one or more pointer values, in the family of
// the core hash maps (open addressing, probe window of 4 that widens, doubling past the high
// load, backward-shift removal and halving below the low load; the load is keys / capacity).
// The first value of a key lies in its slot; further values are cells chained from the slot,
// newest first, taken from a pool of cells that keeps released cells on a free list.
#pragma once

#include "core/hash_map.h"
#include "core/sequence_st.h"

#include <cstdint>

namespace KUtils {

namespace multiMapDetail {

struct Cell {
    const void* value;
    Cell* next;
};

struct MultiSlotPolicy {
    struct Slot {
        uint64_t key = 0;
        const void* value = nullptr;
        Cell* chain = nullptr;
        uint8_t empty = 1;
    };
    using LookupKey = uint64_t;

    static uint32_t hashKey(uint64_t key) noexcept { return hashKey64(key); }
    static uint32_t slotHash(const Slot& slot) noexcept { return hashKey64(slot.key); }
    static bool isEmpty(const Slot& slot) noexcept { return slot.empty != 0; }
    static bool matches(const Slot& slot, uint64_t key, uint32_t) noexcept {
        return slot.key == key;
    }
    static void move(Slot& to, Slot& from) noexcept {
        to = from;
        from = Slot();
    }
    // Chains are handed back to the cell pool by the map before slots are released.
    static void release(Slot& slot) noexcept { slot = Slot(); }
};

} // namespace multiMapDetail

class PointerMultiMap {
public:
    using Cell = multiMapDetail::Cell;
    static constexpr int kCellBlock = 1000;

    explicit PointerMultiMap(uint32_t initialSize = 10, float highLoad = 0.8f,
                             float lowLoad = 0.25f);
    PointerMultiMap(const PointerMultiMap&) = delete;
    PointerMultiMap& operator=(const PointerMultiMap&) = delete;
    ~PointerMultiMap();

    // Adds value to key's values (the same value may be added twice).
    void insert(const void* key, const void* value);
    // Removes one occurrence of value from key's values; false when it is not there.
    bool remove(const void* key, const void* value);
    // Removes key with all its values; false when absent.
    bool removeKey(const void* key);
    // Empties the map, keeping its cell pool for reuse.
    void clear();

    bool contains(const void* key) const;
    // Calls f(value) for each value of key: the slot's value, then the chained ones.
    template <class F>
    void forEachValue(const void* key, F&& f) const {
        const uint32_t slot = m_table.find(keyOf(key));
        if (slot >= m_table.capacity()) {
            return;
        }
        const auto& s = m_table.slotAt(slot);
        f(s.value);
        for (const Cell* cell = s.chain; cell; cell = cell->next) {
            f(cell->value);
        }
    }
    // Calls f(key, value) for every value of every key, in slot order.
    template <class F>
    void forEach(F&& f) const {
        for (uint32_t i = 0; i < m_table.capacity(); ++i) {
            if (!m_table.isOccupied(i)) {
                continue;
            }
            const auto& s = m_table.slotAt(i);
            const void* key = reinterpret_cast<const void*>(uintptr_t(s.key));
            f(key, s.value);
            for (const Cell* cell = s.chain; cell; cell = cell->next) {
                f(key, cell->value);
            }
        }
    }

    uint32_t keyCount() const { return m_table.count(); }
    uint32_t valueCount() const { return m_values; }
    uint32_t capacity() const { return m_table.capacity(); }
    uint32_t window() const { return m_table.window(); }
    int32_t cellsMade() const { return m_cellsMade; }
    int32_t freeCells() const { return m_freeCount; }

private:
    struct Table : HashTableCore<multiMapDetail::MultiSlotPolicy> {
        using HashTableCore::HashTableCore;
        using HashTableCore::insertKey;
    };

    static uint64_t keyOf(const void* key) { return pointerKey(key); }
    Cell* takeCell();
    void giveBack(Cell* cell);
    void giveBackChains();

    Table m_table;
    uint32_t m_values = 0;
    int32_t m_cellsMade = 0;
    int32_t m_freeCount = 0;
    SequenceST<Cell, kCellBlock> m_cells;
    Cell* m_freeHead = nullptr;
};

} // namespace KUtils

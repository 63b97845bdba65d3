/*
 * Adds, removes and clears the values that a pointer-keyed hash table holds. Cells travel between
 * the chains and the free list, and their memory stays with m_cells until the destructor. The
 * table knows nothing of the pool, so each path that drops a slot first hands its chain back.
 * m_values counts slot values and chained values together.
 */
#include "scene/lang/pointer_multi_map.h"

namespace KUtils {

PointerMultiMap::PointerMultiMap(uint32_t initialSize, float highLoad, float lowLoad)
    : m_table(initialSize, highLoad, lowLoad) {}

PointerMultiMap::~PointerMultiMap() {
    // Walking the chains reads and writes cells, so it has to come before their memory is freed.
    giveBackChains();
    m_cells.freeAll();
}

PointerMultiMap::Cell* PointerMultiMap::takeCell() {
    if (Cell* cell = m_freeHead) {
        m_freeHead = cell->next;
        --m_freeCount;
        return cell;
    }
    Cell* cell = m_cells.allocate(1);
    ++m_cellsMade;
    return cell;
}

void PointerMultiMap::giveBack(Cell* cell) {
    cell->value = nullptr;
    cell->next = m_freeHead;
    m_freeHead = cell;
    ++m_freeCount;
}

void PointerMultiMap::giveBackChains() {
    for (uint32_t i = 0; i < m_table.capacity(); ++i) {
        if (!m_table.isOccupied(i)) {
            continue;
        }
        auto& slot = m_table.slotAt(i);
        for (Cell* cell = slot.chain; cell;) {
            // giveBack overwrites next with the free list's head, so the rest of the chain is read
            // first.
            Cell* next = cell->next;
            giveBack(cell);
            cell = next;
        }
        slot.chain = nullptr;
    }
}

void PointerMultiMap::insert(const void* key, const void* value) {
    const uint64_t k = keyOf(key);
    const uint32_t present = m_table.find(k);
    if (present < m_table.capacity()) {
        Cell* cell = takeCell();
        auto& slot = m_table.slotAt(present);
        cell->value = value;
        cell->next = slot.chain;
        slot.chain = cell;
        ++m_values;
        return;
    }
    bool inserted = false;
    m_table.insertKey(k, inserted, [&](Table::Slot& s, uint32_t) {
        s.key = k;
        s.value = value;
        s.chain = nullptr;
        s.empty = 0;
    });
    ++m_values;
}

bool PointerMultiMap::remove(const void* key, const void* value) {
    const uint32_t index = m_table.find(keyOf(key));
    if (index >= m_table.capacity()) {
        return false;
    }
    auto& slot = m_table.slotAt(index);
    if (slot.value != value) {
        // link is the pointer that leads to the cell, so the chain's head and a later cell are
        // unlinked by the same assignment.
        for (Cell** link = &slot.chain; *link; link = &(*link)->next) {
            if ((*link)->value == value) {
                Cell* cell = *link;
                *link = cell->next;
                giveBack(cell);
                --m_values;
                return true;
            }
        }
        return false;
    }
    --m_values;
    // The key stays while it has values: with 1 in the slot and 3, 2 chained, removing 1 leaves 3
    // in the slot and 2 chained.
    if (Cell* first = slot.chain) {
        slot.value = first->value;
        slot.chain = first->next;
        giveBack(first);
    } else {
        m_table.removeAt(index);
    }
    return true;
}

bool PointerMultiMap::removeKey(const void* key) {
    const uint32_t index = m_table.find(keyOf(key));
    if (index >= m_table.capacity()) {
        return false;
    }
    auto& slot = m_table.slotAt(index);
    for (Cell* cell = slot.chain; cell;) {
        Cell* next = cell->next;
        giveBack(cell);
        --m_values;
        cell = next;
    }
    slot.chain = nullptr;
    --m_values;
    // Last, because closing the gap or halving the table can put another key where slot points.
    m_table.removeAt(index);
    return true;
}

bool PointerMultiMap::contains(const void* key) const {
    return m_table.find(keyOf(key)) < m_table.capacity();
}

void PointerMultiMap::clear() {
    giveBackChains();
    m_table.clear();
    m_values = 0;
}

} // namespace KUtils

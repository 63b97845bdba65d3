// The hash-map family: open addressing over a power-of-two slot array (at least 8), home slot
// = hash AND (capacity - 1), entries kept within a probe window of their home that starts at 4
// slots and widens by 4 when displacement cannot make room. The table doubles when its load
// passes the high load, or when the window has passed 31 at half load or more; removal shifts
// entries back into the hole and halves the table when the load falls below the low load.
//
// HashTableCore holds the algorithm; a slot policy says how a slot stores its key and value.
// IntHashMap, IntPairHashMap, ShortHashMap, PointerHashMap, DigestHashMap (and U64HashMap,
// StringHashMap elsewhere) are its members. None of them locks.
#pragma once

#include "core/lookup3.h"
#include "platform/kova/valloc.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace KUtils {

// Reads the renderer core's default-allocation setting and writes the same value back when the
// scope ends, also when an exception leaves it. The maps holding shared strings wrap every
// copy and release of a stored value in one.
class DefaultAllocationScope {
public:
    DefaultAllocationScope() noexcept : m_saved(vallocGetDefaultAllocationsEnable()) {}
    ~DefaultAllocationScope() { vallocSetDefaultAllocations(m_saved); }
    DefaultAllocationScope(const DefaultAllocationScope&) = delete;
    DefaultAllocationScope& operator=(const DefaultAllocationScope&) = delete;

private:
    int m_saved;
};

namespace hashDetail {

// A DefaultAllocationScope when Guard is set, nothing otherwise.
template <bool Guard>
struct ValueScope {
    DefaultAllocationScope scope;
};
template <>
struct ValueScope<false> {};

// The scope a policy asks for around a whole operation that copies or releases values (its
// OperationScope), or none.
template <class Policy>
struct OperationScopeOf {
    using type = ValueScope<false>;
};
template <class Policy>
requires requires {
    typename Policy::OperationScope;
}
struct OperationScopeOf<Policy> {
    using type = typename Policy::OperationScope;
};

} // namespace hashDetail

// The open-addressing algorithm over a slot policy. A policy provides:
//   Slot (default-constructible, empty when default), LookupKey,
//   hashKey(LookupKey), slotHash(const Slot&), isEmpty(const Slot&),
//   matches(const Slot&, LookupKey, hash), move(Slot& to, Slot& from) (from becomes empty,
//   never throws), release(Slot&) (the slot becomes empty, never throws); optionally an
//   OperationScope type, held around every operation that copies or releases values.
template <class Policy>
class HashTableCore {
public:
    using Slot = typename Policy::Slot;
    using LookupKey = typename Policy::LookupKey;
    using OperationScope = typename hashDetail::OperationScopeOf<Policy>::type;
    static constexpr uint32_t kStartWindow = 4;
    static constexpr uint32_t kMinCapacity = 8;

    explicit HashTableCore(uint32_t initialSize = 10, float highLoad = 0.8f,
                           float lowLoad = 0.25f) {
        init(initialSize, highLoad, lowLoad);
    }
    HashTableCore(const HashTableCore& other) { copyFrom(other); }
    HashTableCore(HashTableCore&& other) noexcept { takeFrom(other); }
    ~HashTableCore() { freeSlots(); }

    HashTableCore& operator=(const HashTableCore& other) {
        if (this != &other) {
            HashTableCore copy(other);
            freeSlots();
            takeFrom(copy);
        }
        return *this;
    }
    HashTableCore& operator=(HashTableCore&& other) noexcept {
        if (this != &other) {
            freeSlots();
            takeFrom(other);
        }
        return *this;
    }

    // (Re)builds an empty table: capacity is the smallest power of two, at least 8, with
    // initialSize <= capacity × highLoad; the loads kept are min(highLoad, 0.85) and
    // min(0.4 × highLoad, lowLoad).
    void init(uint32_t initialSize, float highLoad, float lowLoad) {
        uint32_t capacity = kMinCapacity;
        while (capacity < (1u << 30) && float(initialSize) > float(capacity) * highLoad) {
            capacity *= 2;
        }
        Slot* fresh = allocateSlots(capacity);
        freeSlots();
        m_slots = fresh;
        m_capacity = capacity;
        m_count = 0;
        m_window = kStartWindow;
        m_lowLoad = std::min(0.4f * highLoad, lowLoad);
        m_highLoad = std::min(highLoad, 0.85f);
        m_initialSize = initialSize;
        m_requestedHighLoad = highLoad;
    }

    uint32_t capacity() const noexcept { return m_capacity; }
    uint32_t count() const noexcept { return m_count; }
    uint32_t window() const noexcept { return m_window; }
    float highLoad() const noexcept { return m_highLoad; }
    float lowLoad() const noexcept { return m_lowLoad; }
    uint32_t initialSize() const noexcept { return m_initialSize; }

    bool isOccupied(uint32_t slot) const noexcept {
        return slot < m_capacity && !Policy::isEmpty(m_slots[slot]);
    }
    Slot& slotAt(uint32_t slot) noexcept { return m_slots[slot]; }
    const Slot& slotAt(uint32_t slot) const noexcept { return m_slots[slot]; }

    // The slot holding key, or capacity() when it is absent.
    uint32_t find(const LookupKey& key) const { return findWithHash(key, Policy::hashKey(key)); }

    // Empties a slot found by find and closes the hole by shifting later entries back; may
    // halve the table (never below 8 slots, never below what the initial size needs).
    void removeAt(uint32_t slot) noexcept {
        if (!isOccupied(slot)) {
            return;
        }
        {
            [[maybe_unused]] OperationScope scope;
            Policy::release(m_slots[slot]);
        }
        --m_count;
        const uint32_t mask = m_capacity - 1;
        uint32_t hole = slot;
        for (uint32_t k = 1; k < m_window; ++k) {
            const uint32_t j = (hole + k) & mask;
            if (Policy::isEmpty(m_slots[j])) {
                break;
            }
            // The entry may stay when its home lies cyclically in (hole, j].
            const uint32_t fromHole = (Policy::slotHash(m_slots[j]) - hole) & mask;
            if (fromHole == 0 || fromHole > k) {
                Policy::move(m_slots[hole], m_slots[j]);
                hole = j;
                k = 0;
            }
        }
        // The 8-slot floor matters for maps made for 3 entries or fewer: the load rule alone
        // would halve them down to one slot and then to none.
        if (float(m_count) / float(m_capacity) < m_lowLoad && m_capacity > kMinCapacity &&
            float(m_capacity / 2) * m_highLoad >= float(m_initialSize)) {
            // Shrinking is optional: without memory for the smaller array the table stays.
            if (Slot* fresh = allocateSlots(m_capacity / 2, std::nothrow)) {
                rehashInto(fresh, m_capacity / 2);
            }
        }
    }

    // Releases every entry and frees the slot array; the next insert rebuilds the table with
    // the initial size and loads it was made with.
    void clear() noexcept {
        freeSlots();
        m_count = 0;
        m_window = kStartWindow;
    }

    // One displacement attempt for an insert whose key has its home at home and whose first
    // empty slot lies dist slots on: moves the farthest entry that may move into the empty
    // slot, so that the empty slot comes nearer; true (and dist reduced) when one moved.
    bool displace(uint32_t home, uint32_t& dist) noexcept {
        const uint32_t mask = m_capacity - 1;
        const uint32_t empty = (home + dist) & mask;
        for (uint32_t i = 0; i < m_window; ++i) {
            const uint32_t candidate = (empty - m_window + i) & mask;
            if (Policy::isEmpty(m_slots[candidate])) {
                continue;
            }
            const uint32_t homeToEmpty = (empty - Policy::slotHash(m_slots[candidate])) & mask;
            if (homeToEmpty != 0 && homeToEmpty < m_window) {
                Policy::move(m_slots[empty], m_slots[candidate]);
                dist -= m_window - i;
                return true;
            }
        }
        return false;
    }

protected:
    uint32_t findWithHash(const LookupKey& key, uint32_t hash) const {
        if (m_capacity == 0) {
            return 0;
        }
        const uint32_t mask = m_capacity - 1;
        uint32_t s = hash & mask;
        for (uint32_t i = 0; i < m_window; ++i, s = (s + 1) & mask) {
            const Slot& slot = m_slots[s];
            if (Policy::isEmpty(slot)) {
                break;
            }
            if (Policy::matches(slot, key, hash)) {
                return s;
            }
        }
        return m_capacity;
    }

    // Finds key, or makes room for it and calls store(slot, hash) to fill the empty slot
    // chosen; store may throw, leaving the slot empty and the table sound.
    template <class Store>
    uint32_t insertKey(const LookupKey& key, bool& inserted, Store&& store) {
        if (!m_slots) {
            init(m_initialSize, m_requestedHighLoad, m_lowLoad);
        }
        const uint32_t hash = Policy::hashKey(key);
        for (;;) {
            if (float(m_count) / float(m_capacity) > m_highLoad) {
                rehash(m_capacity * 2);
            }
            const uint32_t found = findWithHash(key, hash);
            if (found != m_capacity) {
                inserted = false;
                return found;
            }
            const uint32_t mask = m_capacity - 1;
            const uint32_t home = hash & mask;
            uint32_t dist = distanceToEmpty(home);
            if (dist == m_capacity) {
                rehash(m_capacity * 2);
                continue;
            }
            bool regrown = false;
            while (dist >= m_window) {
                if (displace(home, dist)) {
                    continue;
                }
                if (m_window > 31 && float(m_count) / float(m_capacity) >= 0.5f) {
                    rehash(m_capacity * 2);
                    regrown = true;
                    break;
                }
                m_window += 4;
            }
            if (regrown) {
                continue;
            }
            const uint32_t slot = (home + dist) & mask;
            store(m_slots[slot], hash);
            ++m_count;
            inserted = true;
            return slot;
        }
    }

    void rehash(uint32_t capacity) { rehashInto(allocateSlots(capacity), capacity); }

    // True when p points into the slot array (a value that a rehash would move).
    bool ownsAddress(const void* p) const noexcept {
        const auto address = reinterpret_cast<uintptr_t>(p);
        const auto first = reinterpret_cast<uintptr_t>(m_slots);
        return m_slots && address >= first && address < first + m_capacity * sizeof(Slot);
    }

private:
    // Slots from home to the first empty one, or capacity() when there is none (only
    // reachable with a broken load).
    uint32_t distanceToEmpty(uint32_t home) const noexcept {
        const uint32_t mask = m_capacity - 1;
        for (uint32_t d = 0; d < m_capacity; ++d) {
            if (Policy::isEmpty(m_slots[(home + d) & mask])) {
                return d;
            }
        }
        return m_capacity;
    }

    void rehashInto(Slot* fresh, uint32_t capacity) noexcept {
        Slot* old = m_slots;
        const uint32_t oldCapacity = m_capacity;
        m_slots = fresh;
        m_capacity = capacity;
        m_window = kStartWindow;
        const uint32_t mask = capacity - 1;
        for (uint32_t j = 0; j < oldCapacity; ++j) {
            if (Policy::isEmpty(old[j])) {
                continue;
            }
            const uint32_t home = Policy::slotHash(old[j]) & mask;
            uint32_t dist = 0;
            while (!Policy::isEmpty(m_slots[(home + dist) & mask])) {
                ++dist;
            }
            while (dist >= m_window) {
                if (!displace(home, dist)) {
                    m_window += 4;
                }
            }
            Policy::move(m_slots[(home + dist) & mask], old[j]);
        }
        delete[] old;
    }

    static Slot* allocateSlots(uint32_t capacity) { return new Slot[capacity]; }
    static Slot* allocateSlots(uint32_t capacity, std::nothrow_t) noexcept {
        return new (std::nothrow) Slot[capacity];
    }

    void freeSlots() noexcept {
        if (m_slots) {
            [[maybe_unused]] OperationScope scope;
            for (uint32_t i = 0; i < m_capacity; ++i) {
                if (!Policy::isEmpty(m_slots[i])) {
                    Policy::release(m_slots[i]);
                }
            }
            delete[] m_slots;
        }
        m_slots = nullptr;
        m_capacity = 0;
        m_count = 0;
    }

    void copyFrom(const HashTableCore& other) {
        m_initialSize = other.m_initialSize;
        m_lowLoad = other.m_lowLoad;
        m_highLoad = other.m_highLoad;
        m_requestedHighLoad = other.m_requestedHighLoad;
        m_window = other.m_window;
        if (!other.m_slots) {
            return;
        }
        Slot* fresh = allocateSlots(other.m_capacity);
        [[maybe_unused]] OperationScope scope;
        try {
            for (uint32_t i = 0; i < other.m_capacity; ++i) {
                if (!Policy::isEmpty(other.m_slots[i])) {
                    Policy::copy(fresh[i], other.m_slots[i]);
                }
            }
        } catch (...) {
            for (uint32_t i = 0; i < other.m_capacity; ++i) {
                if (!Policy::isEmpty(fresh[i])) {
                    Policy::release(fresh[i]);
                }
            }
            delete[] fresh;
            throw;
        }
        m_slots = fresh;
        m_capacity = other.m_capacity;
        m_count = other.m_count;
    }

    void takeFrom(HashTableCore& other) noexcept {
        m_slots = std::exchange(other.m_slots, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_count = std::exchange(other.m_count, 0);
        m_window = std::exchange(other.m_window, kStartWindow);
        m_lowLoad = other.m_lowLoad;
        m_highLoad = other.m_highLoad;
        m_initialSize = other.m_initialSize;
        m_requestedHighLoad = other.m_requestedHighLoad;
    }

    Slot* m_slots = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_count = 0;
    uint32_t m_window = kStartWindow;
    float m_lowLoad = 0.25f;
    float m_highLoad = 0.8f;
    uint32_t m_initialSize = 10;
    float m_requestedHighLoad = 0.8f;
};

// Hashes of the numeric keys.
struct Key64Hash {
    uint32_t operator()(uint64_t key) const noexcept { return hashKey64(key); }
};
struct Key32Hash {
    uint32_t operator()(int32_t key) const noexcept {
        const uint32_t word = uint32_t(key);
        return hashword(&word, 1, 0);
    }
};
// A pair of 32-bit integers, such as the two vertices of an edge.
struct IntPair {
    int32_t first = 0;
    int32_t second = 0;
    friend constexpr bool operator==(IntPair a, IntPair b) = default;
};
// lookup3 over the pair's two words.
struct IntPairHash {
    uint32_t operator()(IntPair key) const noexcept {
        const uint32_t words[2] = {uint32_t(key.first), uint32_t(key.second)};
        return hashword(words, 2, 0);
    }
};
// A 16-byte property digest, compared byte for byte.
struct Digest16 {
    uint8_t bytes[16] = {};
    friend constexpr bool operator==(const Digest16& a, const Digest16& b) = default;
};
// lookup3 over the digest's 16 bytes.
struct Digest16Hash {
    uint32_t operator()(const Digest16& key) const noexcept { return hashlittle(key.bytes, 16, 0); }
};
struct Key16Hash {
    uint32_t operator()(uint16_t key) const noexcept {
        const unsigned char bytes[2] = {static_cast<unsigned char>(key),
                                        static_cast<unsigned char>(key >> 8)};
        return hashlittle(bytes, 2, 0);
    }
};

// Slots of the numeric-key maps: key, empty flag, value. Values of empty slots are
// default-constructed (a CharString holds nothing then).
template <class Key, class Value, class Hash, bool Guard>
struct NumericSlotPolicy {
    static_assert(std::is_nothrow_move_assignable_v<Value> &&
                      std::is_nothrow_default_constructible_v<Value>,
                  "map values must move and default-construct without throwing");

    struct Slot {
        Key key{};
        uint8_t empty = 1;
        Value value{};
    };
    using LookupKey = Key;
    // Copies and releases of values happen inside one of these per operation (Guard maps).
    using OperationScope = hashDetail::ValueScope<Guard>;

    static uint32_t hashKey(const Key& key) noexcept { return Hash{}(key); }
    static uint32_t slotHash(const Slot& slot) noexcept { return Hash{}(slot.key); }
    static bool isEmpty(const Slot& slot) noexcept { return slot.empty != 0; }
    static bool matches(const Slot& slot, const Key& key, uint32_t) noexcept {
        return slot.key == key;
    }
    // The target is always an empty slot, so a move hands the value over without copying or
    // releasing anything: it needs no scope.
    static void move(Slot& to, Slot& from) noexcept {
        to.key = from.key;
        to.value = std::move(from.value);
        to.empty = 0;
        from.value = Value();
        from.empty = 1;
    }
    static void release(Slot& slot) noexcept {
        slot.value = Value();
        slot.empty = 1;
    }
    static void copy(Slot& to, const Slot& from) { store(to, from.key, from.value); }
    template <class V>
    static void store(Slot& to, const Key& key, V&& value) {
        to.value = std::forward<V>(value); // may throw: the slot stays empty
        to.key = key;
        to.empty = 0;
    }
};

// A map from a numeric key to a value. Guard wraps every copy and release of a value in a
// DefaultAllocationScope.
template <class Key, class Value, class Hash, bool Guard = false>
class OpenHashMap : public HashTableCore<NumericSlotPolicy<Key, Value, Hash, Guard>> {
    using Base = HashTableCore<NumericSlotPolicy<Key, Value, Hash, Guard>>;
    using Policy = NumericSlotPolicy<Key, Value, Hash, Guard>;

public:
    using Base::Base;

    // The slot of key, inserting it with a copy of value when absent (a present key keeps
    // its value).
    uint32_t findOrInsert(const Key& key, const Value& value, bool* inserted = nullptr) {
        if (this->ownsAddress(&value)) {
            const Value copy(value);
            return findOrInsert(key, copy, inserted);
        }
        bool placed = false;
        [[maybe_unused]] typename Base::OperationScope scope;
        const uint32_t slot =
            this->insertKey(key, placed, [&](auto& s, uint32_t) { Policy::store(s, key, value); });
        if (inserted) {
            *inserted = placed;
        }
        return slot;
    }

    // The value of key, inserting an empty value when absent.
    Value& operator[](const Key& key) {
        bool placed = false;
        [[maybe_unused]] typename Base::OperationScope scope;
        const uint32_t slot = this->insertKey(
            key, placed, [&](auto& s, uint32_t) { Policy::store(s, key, Value()); });
        return this->slotAt(slot).value;
    }

    // The value of key, or null when absent.
    Value* lookup(const Key& key) noexcept {
        const uint32_t slot = this->find(key);
        return slot < this->capacity() ? &this->slotAt(slot).value : nullptr;
    }
    const Value* lookup(const Key& key) const noexcept {
        const uint32_t slot = this->find(key);
        return slot < this->capacity() ? &this->slotAt(slot).value : nullptr;
    }

    bool erase(const Key& key) noexcept {
        const uint32_t slot = this->find(key);
        if (slot >= this->capacity()) {
            return false;
        }
        this->removeAt(slot);
        return true;
    }

    const Key& keyAt(uint32_t slot) const noexcept { return this->slotAt(slot).key; }
    Value& valueAt(uint32_t slot) noexcept { return this->slotAt(slot).value; }
    const Value& valueAt(uint32_t slot) const noexcept { return this->slotAt(slot).value; }

    // Calls f(key, value) for every entry in slot order.
    template <class F>
    void forEach(F&& f) const {
        for (uint32_t i = 0; i < this->capacity(); ++i) {
            if (this->isOccupied(i)) {
                f(this->slotAt(i).key, this->slotAt(i).value);
            }
        }
    }
};

template <class T>
using IntHashMap = OpenHashMap<int32_t, T, Key32Hash>;
template <class T>
using IntPairHashMap = OpenHashMap<IntPair, T, IntPairHash>;
template <class T>
using ShortHashMap = OpenHashMap<uint16_t, T, Key16Hash>;
// Keys are pointers (or other 64-bit words), hashed as their two 32-bit halves.
template <class T>
using PointerHashMap = OpenHashMap<uint64_t, T, Key64Hash>;
template <class T>
using DigestHashMap = OpenHashMap<Digest16, T, Digest16Hash>;

struct HashTable64 {
    // The slot of an 8-byte key (an object-record pointer), or the bucket count when absent.
    template <class Map>
    static uint32_t findSlot(const Map& table, uint64_t key) {
        return table.find(key);
    }
    template <class Map, class T>
    static uint32_t findSlot(const Map& table, const T* key) {
        return table.find(uint64_t(reinterpret_cast<uintptr_t>(key)));
    }
};

} // namespace KUtils

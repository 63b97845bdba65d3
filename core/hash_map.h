// The hash-map family: open addressing over a power-of-two slot array (at least 8), home slot
// = hash AND (capacity - 1), entries kept within a probe window of their home that starts at 4
// slots and widens by 4 when displacement cannot make room. The table doubles when its load
// passes the high load, or when the window has passed 31 at half load or more; removal shifts
// entries back into the hole and halves the table when the load falls below the low load.
//
// HashTableCore holds the algorithm; a slot policy says how a slot stores its key and value.
// Beside the slots the core keeps one tag byte a slot (empty, or seven bits of the hash), so a
// probe reads a few bytes of tags, compared 16 at a time, and touches a slot only on a tag match.
// IntHashMap, IntPairHashMap, ShortHashMap, PointerHashMap, DigestHashMap (and U64HashMap,
// StringHashMap elsewhere) are its members. None of them locks.
#pragma once

#include "core/lookup3.h"
#include "platform/kova/valloc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Slot tags: kEmptyTag, or the top seven bits of the key's hash (the home slot takes the low
// bits, so the tag still tells keys of one home apart).
inline constexpr uint8_t kEmptyTag = 0x80;
inline constexpr uint32_t kTagGroup = 16;
constexpr uint8_t tagOf(uint32_t hash) noexcept {
    return uint8_t(hash >> 25);
}

// Bit i set where group[i] equals tag, and where group[i] is empty; group holds kTagGroup bytes.
struct TagMasks {
    uint32_t match;
    uint32_t empty;
};
inline TagMasks tagMasks(const uint8_t* group, uint8_t tag) noexcept {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
    const auto match = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(char(tag)))));
    // Tags are below 0x80, so the sign bits are the empty slots.
    return {match, uint32_t(_mm_movemask_epi8(bytes))};
#else
    TagMasks masks{0, 0};
    for (uint32_t i = 0; i < kTagGroup; ++i) {
        masks.match |= uint32_t(group[i] == tag) << i;
        masks.empty |= uint32_t(group[i] == kEmptyTag) << i;
    }
    return masks;
#endif
}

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
        const Storage fresh = allocateStorage(capacity);
        freeSlots();
        m_slots = fresh.slots;
        m_tags = fresh.tags;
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
        return slot < m_capacity && m_tags[slot] != hashDetail::kEmptyTag;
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
        setTag(slot, hashDetail::kEmptyTag);
        --m_count;
        const uint32_t mask = m_capacity - 1;
        uint32_t hole = slot;
        for (uint32_t k = 1; k < m_window; ++k) {
            const uint32_t j = (hole + k) & mask;
            if (m_tags[j] == hashDetail::kEmptyTag) {
                break;
            }
            // The entry may stay when its home lies cyclically in (hole, j].
            const uint32_t fromHole = (Policy::slotHash(m_slots[j]) - hole) & mask;
            if (fromHole == 0 || fromHole > k) {
                moveSlot(hole, j);
                hole = j;
                k = 0;
            }
        }
        // The 8-slot floor matters for maps made for 3 entries or fewer: the load rule alone
        // would halve them down to one slot and then to none.
        if (float(m_count) / float(m_capacity) < m_lowLoad && m_capacity > kMinCapacity &&
            float(m_capacity / 2) * m_highLoad >= float(m_initialSize)) {
            // Shrinking is optional: without memory for the smaller array the table stays.
            const Storage fresh = allocateStorage(m_capacity / 2, std::nothrow);
            if (fresh.slots) {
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
            if (m_tags[candidate] == hashDetail::kEmptyTag) {
                continue;
            }
            const uint32_t homeToEmpty = (empty - Policy::slotHash(m_slots[candidate])) & mask;
            if (homeToEmpty != 0 && homeToEmpty < m_window) {
                moveSlot(empty, candidate);
                dist -= m_window - i;
                return true;
            }
        }
        return false;
    }

protected:
    // The probe visits the slots from the home on, in order, up to the window or the first
    // empty slot, as a slot-by-slot loop would; only slots whose tag is the key's are compared.
    uint32_t findWithHash(const LookupKey& key, uint32_t hash) const {
        if (m_capacity == 0) {
            return 0;
        }
        const uint32_t mask = m_capacity - 1;
        const uint8_t tag = hashDetail::tagOf(hash);
        uint32_t s = hash & mask;
        // Hits mostly lie at their home, the probe's first slot: one tag and one key compared
        // answer them without the group's masks. The home's fetch starts before the tag is
        // looked at, so that large slots' compares do not wait for it behind the branch.
        __builtin_prefetch(m_slots + s);
        if (m_tags[s] == tag && Policy::matches(m_slots[s], key, hash)) {
            return s;
        }
        if (m_window <= hashDetail::kTagGroup) {
            // The usual window, one group: the loop below without its steps.
            const hashDetail::TagMasks masks = hashDetail::tagMasks(m_tags + s, tag);
            const uint32_t inWindow = (1u << m_window) - 1u;
            const uint32_t empty = masks.empty & inWindow;
            uint32_t match = masks.match & inWindow & ((empty & (0u - empty)) - 1u);
            for (; match; match &= match - 1u) {
                const uint32_t slot = (s + uint32_t(__builtin_ctz(match))) & mask;
                if (Policy::matches(m_slots[slot], key, hash)) {
                    return slot;
                }
            }
            return m_capacity;
        }
        for (uint32_t i = 0; i < m_window; i += hashDetail::kTagGroup) {
            const uint32_t left = m_window - i;
            const uint32_t inWindow = left >= hashDetail::kTagGroup ? 0xffffu : (1u << left) - 1u;
            const hashDetail::TagMasks masks = hashDetail::tagMasks(m_tags + s, tag);
            const uint32_t empty = masks.empty & inWindow;
            uint32_t match = masks.match & inWindow;
            if (empty) {
                match &= (empty & (0u - empty)) - 1u; // the slots before the first empty one
            }
            for (; match; match &= match - 1u) {
                const uint32_t slot = (s + uint32_t(__builtin_ctz(match))) & mask;
                if (Policy::matches(m_slots[slot], key, hash)) {
                    return slot;
                }
            }
            if (empty) {
                break;
            }
            s = (s + hashDetail::kTagGroup) & mask;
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
            setTag(slot, hashDetail::tagOf(hash));
            ++m_count;
            inserted = true;
            return slot;
        }
    }

    void rehash(uint32_t capacity) { rehashInto(allocateStorage(capacity), capacity); }

    // True when p points into the slot array (a value that a rehash would move).
    bool ownsAddress(const void* p) const noexcept {
        const auto address = reinterpret_cast<uintptr_t>(p);
        const auto first = reinterpret_cast<uintptr_t>(m_slots);
        return m_slots && address >= first && address < first + m_capacity * sizeof(Slot);
    }

private:
    struct Storage {
        Slot* slots;
        uint8_t* tags;
    };

    // Tags past the last slot repeat the first kTagGroup slots' (cyclically, for tables
    // smaller than a group), so a group read at any slot needs no wrap.
    void setTag(uint32_t slot, uint8_t tag) noexcept {
        m_tags[slot] = tag;
        for (uint32_t p = slot + m_capacity; p < m_capacity + hashDetail::kTagGroup;
             p += m_capacity) {
            m_tags[p] = tag;
        }
    }

    // Moves the entry in slot from into the empty slot to.
    void moveSlot(uint32_t to, uint32_t from) noexcept {
        Policy::move(m_slots[to], m_slots[from]);
        setTag(to, m_tags[from]);
        setTag(from, hashDetail::kEmptyTag);
    }

    // Slots from home to the first empty one, or capacity() when there is none (only
    // reachable with a broken load).
    uint32_t distanceToEmpty(uint32_t home) const noexcept {
        const uint32_t mask = m_capacity - 1;
        for (uint32_t d = 0; d < m_capacity; ++d) {
            if (m_tags[(home + d) & mask] == hashDetail::kEmptyTag) {
                return d;
            }
        }
        return m_capacity;
    }

    void rehashInto(Storage fresh, uint32_t capacity) noexcept {
        Slot* old = m_slots;
        uint8_t* oldTags = m_tags;
        const uint32_t oldCapacity = m_capacity;
        m_slots = fresh.slots;
        m_tags = fresh.tags;
        m_capacity = capacity;
        m_window = kStartWindow;
        const uint32_t mask = capacity - 1;
        for (uint32_t j = 0; j < oldCapacity; ++j) {
            if (oldTags[j] == hashDetail::kEmptyTag) {
                continue;
            }
            const uint32_t home = Policy::slotHash(old[j]) & mask;
            uint32_t dist = 0;
            while (m_tags[(home + dist) & mask] != hashDetail::kEmptyTag) {
                ++dist;
            }
            while (dist >= m_window) {
                if (!displace(home, dist)) {
                    m_window += 4;
                }
            }
            const uint32_t slot = (home + dist) & mask;
            Policy::move(m_slots[slot], old[j]);
            setTag(slot, oldTags[j]);
        }
        delete[] old;
        delete[] oldTags;
    }

    static uint8_t* allocateTags(uint32_t capacity, std::nothrow_t) noexcept {
        auto* tags = new (std::nothrow) uint8_t[capacity + hashDetail::kTagGroup];
        if (tags) {
            std::memset(tags, hashDetail::kEmptyTag, capacity + hashDetail::kTagGroup);
        }
        return tags;
    }
    static Storage allocateStorage(uint32_t capacity) {
        Slot* slots = new Slot[capacity];
        uint8_t* tags = allocateTags(capacity, std::nothrow);
        if (!tags) {
            delete[] slots;
            throw std::bad_alloc();
        }
        return {slots, tags};
    }
    static Storage allocateStorage(uint32_t capacity, std::nothrow_t) noexcept {
        Slot* slots = new (std::nothrow) Slot[capacity];
        uint8_t* tags = slots ? allocateTags(capacity, std::nothrow) : nullptr;
        if (!tags) {
            delete[] slots;
            return {nullptr, nullptr};
        }
        return {slots, tags};
    }

    void freeSlots() noexcept {
        if (m_slots) {
            [[maybe_unused]] OperationScope scope;
            for (uint32_t i = 0; i < m_capacity; ++i) {
                if (m_tags[i] != hashDetail::kEmptyTag) {
                    Policy::release(m_slots[i]);
                }
            }
            delete[] m_slots;
            delete[] m_tags;
        }
        m_slots = nullptr;
        m_tags = nullptr;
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
        const Storage fresh = allocateStorage(other.m_capacity);
        [[maybe_unused]] OperationScope scope;
        try {
            for (uint32_t i = 0; i < other.m_capacity; ++i) {
                if (other.m_tags[i] != hashDetail::kEmptyTag) {
                    Policy::copy(fresh.slots[i], other.m_slots[i]);
                }
            }
        } catch (...) {
            for (uint32_t i = 0; i < other.m_capacity; ++i) {
                if (!Policy::isEmpty(fresh.slots[i])) {
                    Policy::release(fresh.slots[i]);
                }
            }
            delete[] fresh.slots;
            delete[] fresh.tags;
            throw;
        }
        std::memcpy(fresh.tags, other.m_tags, other.m_capacity + hashDetail::kTagGroup);
        m_slots = fresh.slots;
        m_tags = fresh.tags;
        m_capacity = other.m_capacity;
        m_count = other.m_count;
    }

    void takeFrom(HashTableCore& other) noexcept {
        m_slots = std::exchange(other.m_slots, nullptr);
        m_tags = std::exchange(other.m_tags, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_count = std::exchange(other.m_count, 0);
        m_window = std::exchange(other.m_window, kStartWindow);
        m_lowLoad = other.m_lowLoad;
        m_highLoad = other.m_highLoad;
        m_initialSize = other.m_initialSize;
        m_requestedHighLoad = other.m_requestedHighLoad;
    }

    Slot* m_slots = nullptr;
    uint8_t* m_tags = nullptr;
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
// A pointer as a PointerHashMap key.
inline uint64_t pointerKey(const void* pointer) noexcept {
    return uint64_t(reinterpret_cast<uintptr_t>(pointer));
}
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
        return table.find(pointerKey(key));
    }
};

} // namespace KUtils

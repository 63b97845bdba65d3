/*
 * Finds the renderer key for an attribute name and reads its value afresh on each call. The typed
 * getters go through lookup, which searches the table under the read lock and, on a miss, resolves
 * the name with no lock held before storing it under the write lock. Each stored entry owns one
 * key reference, and a reader takes another for the time of its read. An entry always lies within
 * m_neighbourhood slots of its home slot, which lets a search stop early; moving entries, widening
 * the window and rehashing all keep that rule.
 */
#include "shader/osl/engine/node_attribute_cache.h"

#include "core/lookup3.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KovaOSL {

using KUtils::AttributeKey;
using KUtils::AttributeValue;

NodeAttributeCache::NodeAttributeCache(NodeAttributeReader& reader) : m_reader(reader) {
    init(10, 0.8f, 0.25f);
}

NodeAttributeCache::~NodeAttributeCache() {
    freeSlots();
}

void NodeAttributeCache::init(uint32_t size, float maxLoad, float minLoad) {
    m_requestedSize = size;
    m_requestedMax = maxLoad;
    m_requestedMin = minLoad;
    m_neighbourhood = 4;
    m_maxLoad = std::min(maxLoad, 0.85f);
    m_minLoad = std::min(0.4f * maxLoad, minLoad);
    m_count = 0;
    m_capacity = 8;
    // For size 10 and load 0.8, 8 slots hold 6.4 and 16 hold 12.8, so 16 is chosen. Capacity stays
    // a power of two because slot numbers are wrapped with a mask, and the upper bound keeps the
    // doubling from overflowing.
    while (float(m_capacity) * maxLoad < float(size) && m_capacity < (1u << 30))
        m_capacity *= 2;
    m_slots = new Slot[m_capacity];
    for (uint32_t i = 0; i < m_capacity; ++i)
        m_slots[i] = {nullptr, nullptr, 0, 1};
}

// Does not take the lock itself: clear holds the write lock around it. Ends with a null table, so
// init must follow before the next search.
void NodeAttributeCache::freeSlots() {
    if (!m_slots)
        return;
    for (uint32_t i = 0; i < m_capacity; ++i)
        if (!m_slots[i].empty)
            m_slots[i].key->release();
    delete[] m_slots;
    m_slots = nullptr;
}

// The result depends on the capacity, so homes must be worked out again after a rehash.
uint32_t NodeAttributeCache::homeOf(const char* name) const {
    return KUtils::hashLookup3(name, int(std::strlen(name))) & (m_capacity - 1);
}

int64_t NodeAttributeCache::find(const char* name) const {
    const uint32_t home = homeOf(name);
    // The whole window: moves toward a free slot can leave holes inside another's window.
    for (uint32_t i = 0; i < m_neighbourhood && i < m_capacity; ++i) {
        const uint32_t s = (home + i) & (m_capacity - 1);
        if (!m_slots[s].empty && std::strcmp(m_slots[s].name, name) == 0)
            return s;
    }
    return -1;
}

// Looks at the H slots before the free one, farthest first, for an entry that may move into it.
// With home 0, distance 5 and H 4 it tries slots 1 to 4; if slot 2 holds an entry whose home is 2,
// that entry moves to 5 (3 steps from home) and the distance becomes 2. False means no entry can
// move.
bool NodeAttributeCache::moveFreeSlotCloser(uint32_t home, uint32_t& distance) {
    const uint32_t mask = m_capacity - 1;
    const uint32_t H = m_neighbourhood;
    const uint32_t f = (home + distance) & mask;
    for (uint32_t i = 0; i < H; ++i) {
        const uint32_t c = (home + distance - H + i) & mask;
        if (m_slots[c].empty)
            continue;
        const uint32_t h = homeOf(m_slots[c].name);
        if (((f - h) & mask) < H) { // the entry stays within its window at f
            m_slots[f] = m_slots[c];
            m_slots[c] = {nullptr, nullptr, 0, 1};
            distance = distance + i - H;
            return true;
        }
    }
    return false;
}

bool NodeAttributeCache::place(const Slot& entry, bool mayRehash) {
    const uint32_t mask = m_capacity - 1;
    const uint32_t home = homeOf(entry.name);
    uint32_t d = 0;
    // Probes past the window if need be; the loop below then brings the free slot back within
    // reach.
    while (d < m_capacity && !m_slots[(home + d) & mask].empty)
        ++d;
    if (d == m_capacity)
        return false; // full: only a rehash helps
    while (d >= m_neighbourhood) {
        if (moveFreeSlotCloser(home, d))
            continue;
        // The window grows by 4 at a time. Once it has reached 32 and the table is at least half
        // full, a larger table is asked for instead; in a sparser table the window simply keeps
        // growing.
        if (mayRehash && m_neighbourhood >= 32 && float(m_count) / float(m_capacity) >= 0.5f)
            return false;
        m_neighbourhood += 4;
    }
    m_slots[(home + d) & mask] = entry;
    ++m_count;
    return true;
}

void NodeAttributeCache::rehash(uint32_t capacity) {
    Slot* old = m_slots;
    const uint32_t oldCapacity = m_capacity;
    m_slots = new Slot[capacity];
    m_capacity = capacity;
    for (uint32_t i = 0; i < capacity; ++i)
        m_slots[i] = {nullptr, nullptr, 0, 1};
    // The window starts small again, and place rebuilds both it and the count.
    m_neighbourhood = 4;
    m_count = 0;
    for (uint32_t i = 0; i < oldCapacity; ++i)
        if (!old[i].empty)
            place(old[i], false); // the references move with the entries
    delete[] old;
}

// Needs the write lock. The load test runs before the search, since a rehash would make a found
// slot number stale. With 16 slots and a limit of 0.8, 13 entries (0.8125) trigger the doubling.
AttributeKey* NodeAttributeCache::insert(const char* name, AttributeKey* key) {
    for (;;) {
        if (float(m_count) / float(m_capacity) > m_maxLoad)
            rehash(m_capacity * 2);
        if (const int64_t s = find(name); s >= 0)
            return m_slots[s].key;
        const Slot entry{name, key, key->id(), 0};
        if (place(entry, true)) {
            // The reference is taken only once the entry is placed, so a retry after a rehash does
            // not count twice.
            key->addRef();
            return key;
        }
        rehash(m_capacity * 2);
    }
}

AttributeValue NodeAttributeCache::read(const void* context, AttributeKey* key) {
    AttributeValue value;
    // A failed read clears the value, so nothing the reader wrote part way reaches the getters.
    if (!m_reader.readAttribute(value, context, key))
        value.clear();
    return value;
}

AttributeValue NodeAttributeCache::lookup(const void* context, OIIO::ustring name) {
    if (name.empty())
        return AttributeValue();
    const char* text = name.c_str();
    m_lock.lockRead();
    if (const int64_t s = find(text); s >= 0) {
        AttributeKey* key = m_slots[s].key;
        key->addRef(); // held while read: a clear on another thread may drop the cache's own
        m_lock.unlockRead();
        AttributeValue value = read(context, key);
        key->release();
        return value;
    }
    m_lock.unlockRead();
    KUtils::AttributeRegistry* registry = m_reader.registry(context);
    if (!registry)
        return AttributeValue();
    AttributeKey* resolved = registry->resolve(KUtils::CharString(text));
    if (!resolved)
        return AttributeValue(); // not cached: asked again next time
    m_lock.lockWrite();
    // Another thread may have stored the name since the read lock was dropped; insert then hands
    // back that thread's key, and this one is used for the read.
    AttributeKey* key = insert(text, resolved);
    // Taken before unlocking, so a clear on another thread cannot free the key during the read
    // below.
    key->addRef();
    m_lock.unlockWrite();
    resolved->release();
    AttributeValue value = read(context, key);
    key->release();
    return value;
}

// Search and rebuild cannot overlap, as the write lock covers both steps; reads already under way
// hold their own key references.
void NodeAttributeCache::clear() {
    m_lock.lockWrite();
    freeSlots();
    init(m_requestedSize, m_requestedMax, m_requestedMin);
    m_lock.unlockWrite();
}

int NodeAttributeCache::getInt(int& out, const void* context, OIIO::ustring name) {
    const AttributeValue v = lookup(context, name);
    if (v.kind == AttributeValue::kFloat) {
        const float f = std::trunc(v.f[0]);
        // Converting an out-of-range float to int is undefined, so the value is clamped first;
        // 2147483520 is the largest float below 2^31. Thus -2.7 gives -2, 3e9 gives 2147483520,
        // and NaN or infinity gives 0, still as a success.
        out = std::isfinite(f) ? int(std::clamp(f, -2147483648.0f, 2147483520.0f)) : 0;
        return 1;
    }
    if (v.kind == AttributeValue::kTextInt) {
        out = v.integer;
        return 1;
    }
    return 0;
}

int NodeAttributeCache::getFloat(float& out, const void* context, OIIO::ustring name) {
    const AttributeValue v = lookup(context, name);
    if (v.kind == AttributeValue::kFloat) {
        out = v.f[0];
        return 1;
    }
    if (v.kind == AttributeValue::kTextInt) {
        // Integers beyond 2^24 may be rounded: 16777217 becomes 16777216.
        out = float(v.integer);
        return 1;
    }
    return 0;
}

int NodeAttributeCache::getColor(float out[3], const void* context, OIIO::ustring name) {
    const AttributeValue v = lookup(context, name);
    // A single number is not spread over three channels; it answers 0 and leaves out unchanged.
    if (v.kind != AttributeValue::kColor)
        return 0;
    std::memcpy(out, v.f, sizeof v.f);
    return 1;
}

int NodeAttributeCache::getString(OIIO::ustring& out, const void* context, OIIO::ustring name) {
    const AttributeValue v = lookup(context, name);
    switch (v.kind) {
    case AttributeValue::kText:
    case AttributeValue::kTextInt:
        out = OIIO::ustring(v.text.c_str());
        return 1;
    case AttributeValue::kFloat:
    case AttributeValue::kColor:
        // A numeric attribute exists but has no text, so the call succeeds with an empty string
        // rather than reporting the name as absent.
        out = OIIO::ustring("");
        return 1;
    default:
        return 0;
    }
}

} // namespace KovaOSL

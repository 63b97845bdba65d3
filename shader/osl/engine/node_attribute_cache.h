// The node attribute cache of the renderer services: an attribute name (an interned OSL string)
// to the renderer's attribute key, resolved once through the renderer's registry; the value is
// read for every shading point through the reader. A hopscotch table under a reader-writer spin
// lock; lookups come from every render thread.
#pragma once

#include "core/rw_spin_lock.h"
#include "platform/kova/render/attribute_value.h"

#include <OpenImageIO/ustring.h>

#include <cstdint>

namespace KovaOSL {

// What the services give the cache: the registry of the renderer a shading context refers to,
// and the read of one object's attribute.
class NodeAttributeReader {
public:
    virtual KUtils::AttributeRegistry* registry(const void* context) = 0;
    // Fills value from the context's object for key; non-zero when it did.
    virtual int readAttribute(KUtils::AttributeValue& value, const void* context,
                              KUtils::AttributeKey* key) = 0;

protected:
    ~NodeAttributeReader() = default;
};

class NodeAttributeCache {
public:
    // Requested size 10, maximum load 0.8, minimum load 0.25: 16 slots.
    explicit NodeAttributeCache(NodeAttributeReader& reader);
    ~NodeAttributeCache();
    NodeAttributeCache(const NodeAttributeCache&) = delete;
    NodeAttributeCache& operator=(const NodeAttributeCache&) = delete;

    // 1 on success, 0 otherwise. getInt and getFloat take kinds 1 (getInt truncating toward
    // zero) and 4; getColor kind 2; getString kinds 3 and 4, and "" for kinds 1 and 2.
    int getInt(int& out, const void* context, OIIO::ustring name);
    int getFloat(float& out, const void* context, OIIO::ustring name);
    int getColor(float out[3], const void* context, OIIO::ustring name);
    int getString(OIIO::ustring& out, const void* context, OIIO::ustring name);

    // Kind 0 for an empty name (the registry is not asked) or a name no object carries (not
    // cached: asked again next time). The key is held while the reader reads it.
    KUtils::AttributeValue lookup(const void* context, OIIO::ustring name);

    // Drops the cache's own references to its keys and starts again with the stored sizes.
    void clear();

    uint32_t capacity() const { return m_capacity; }
    uint32_t count() const { return m_count; }
    uint32_t neighbourhood() const { return m_neighbourhood; }
    float maxLoad() const { return m_maxLoad; }
    float minLoad() const { return m_minLoad; }

private:
    struct Slot {
        const char* name;          // the interned string's characters
        KUtils::AttributeKey* key; // one reference held while here
        int32_t integer;           // the key's integer
        uint8_t empty;             // 1: free
    };

    void init(uint32_t size, float maxLoad, float minLoad);
    void freeSlots();
    uint32_t homeOf(const char* name) const;
    int64_t find(const char* name) const;
    // The key now stored for name (the existing one when present).
    KUtils::AttributeKey* insert(const char* name, KUtils::AttributeKey* key);
    // Places an entry known to be absent, growing the window as needed; false when a rehash
    // is due first.
    bool place(const Slot& entry, bool mayRehash);
    bool moveFreeSlotCloser(uint32_t home, uint32_t& distance);
    void rehash(uint32_t capacity);
    KUtils::AttributeValue read(const void* context, KUtils::AttributeKey* key);

    NodeAttributeReader& m_reader;
    Slot* m_slots = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_count = 0;
    uint32_t m_neighbourhood = 4;
    float m_minLoad = 0.0f;
    float m_maxLoad = 0.0f;
    uint32_t m_requestedSize = 0;
    float m_requestedMax = 0.0f, m_requestedMin = 0.0f;
    mutable KUtils::RWSpinLock m_lock;
};

} // namespace KovaOSL

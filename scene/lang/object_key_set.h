// The program's set of object nodes keyed by type and name ("type\tname", hashed with its
// terminating zero byte). It holds node pointers and the keys' hashes: a node's type or name
// must not change while it is in the set.
#pragma once

#include "core/hash_map.h"

#include <cstdint>

namespace KUtils {

class ObjectAST;
class CharString;

namespace objectKeyDetail {

// The hash of the key of (type, name); null texts count as empty.
uint32_t hashObjectKey(const char* type, const char* name);
bool sameObjectKey(const ObjectAST& a, const char* type, const char* name);
const char* typeOf(const ObjectAST& node);
const char* nameOf(const ObjectAST& node);

struct TypeAndName {
    const char* type;
    const char* name;
};

// The slot keeps the key's hash beside the node, so that probing and rehashing need not
// rebuild keys from the nodes.
struct ObjectKeyPolicy {
    struct Slot {
        ObjectAST* object = nullptr;
        uint32_t hash = 0;
        uint8_t empty = 1;
    };
    using LookupKey = TypeAndName;

    static uint32_t hashKey(const TypeAndName& key) { return hashObjectKey(key.type, key.name); }
    static uint32_t slotHash(const Slot& slot) noexcept { return slot.hash; }
    static bool isEmpty(const Slot& slot) noexcept { return slot.empty != 0; }
    static bool matches(const Slot& slot, const TypeAndName& key, uint32_t hash) {
        return slot.hash == hash && sameObjectKey(*slot.object, key.type, key.name);
    }
    static void move(Slot& to, Slot& from) noexcept {
        to = from;
        from = Slot();
    }
    static void release(Slot& slot) noexcept { slot = Slot(); }
    static void copy(Slot& to, const Slot& from) noexcept { to = from; }
};

} // namespace objectKeyDetail

class ObjectKeySet : public HashTableCore<objectKeyDetail::ObjectKeyPolicy> {
    using Base = HashTableCore<objectKeyDetail::ObjectKeyPolicy>;

public:
    using Base::Base;

    // The node of that type and name, or null.
    ObjectAST* find(const char* type, const char* name) const;
    // Adds node unless a node of its type and name is present; returns the node now in the
    // set under that key, and through inserted whether node was added.
    ObjectAST* insert(ObjectAST* node, bool* inserted = nullptr);
    // Removes node itself (not another node of the same key); false when it is not in the set.
    bool remove(const ObjectAST* node);
};

} // namespace KUtils

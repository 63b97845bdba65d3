// An object's properties found by name: an open-addressing table of property pointers with
// each name's hash beside it, so that a probe that misses never reads a name, and an insert
// costs no allocation of its own. Names are compared up to their first NUL (as C strings); a
// property's name must not change while it is in the index.
#pragma once

#include "core/hash_map.h"

#include <cstdint>
#include <string_view>

namespace KUtils {

class PropertyAST;

namespace propertyIndexDetail {

std::string_view nameOf(const PropertyAST& property);

struct PropertySlotPolicy {
    struct Slot {
        PropertyAST* property = nullptr;
        uint32_t hash = 0;
    };
    using LookupKey = std::string_view;

    static uint32_t hashKey(std::string_view name) noexcept;
    static uint32_t slotHash(const Slot& slot) noexcept { return slot.hash; }
    static bool isEmpty(const Slot& slot) noexcept { return slot.property == nullptr; }
    static bool matches(const Slot& slot, std::string_view name, uint32_t hash) noexcept {
        return slot.hash == hash && nameOf(*slot.property) == name;
    }
    static void move(Slot& to, Slot& from) noexcept {
        to = from;
        from = Slot();
    }
    static void release(Slot& slot) noexcept { slot = Slot(); }
    static void copy(Slot& to, const Slot& from) noexcept { to = from; }
};

} // namespace propertyIndexDetail

class PropertyNameIndex : public HashTableCore<propertyIndexDetail::PropertySlotPolicy> {
    using Base = HashTableCore<propertyIndexDetail::PropertySlotPolicy>;

public:
    explicit PropertyNameIndex(uint32_t initialSize) : Base(initialSize) {}

    // The property indexed under that name, or null.
    PropertyAST* find(std::string_view name) const;
    // Indexes p unless a property of its name is there; answers the one now indexed.
    PropertyAST* insert(PropertyAST* p);
};

} // namespace KUtils

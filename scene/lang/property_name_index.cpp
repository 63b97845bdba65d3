/*
 * Finds and adds properties by the text of their names, on top of a hash table that signals a miss
 * with a slot at or past its capacity.
 */
#include "scene/lang/property_name_index.h"

#include "core/lookup3.h"
#include "scene/lang/ast.h"

namespace KUtils {

namespace propertyIndexDetail {

std::string_view nameOf(const PropertyAST& property) {
    return std::string_view(property.name.c_str());
}

uint32_t PropertySlotPolicy::hashKey(std::string_view name) noexcept {
    return hashlittle(name.data(), name.size(), 0);
}

} // namespace propertyIndexDetail

PropertyAST* PropertyNameIndex::find(std::string_view name) const {
    const uint32_t slot = Base::find(name);
    return slot < capacity() ? slotAt(slot).property : nullptr;
}

// The inserted flag is not passed on: callers compare the answer with p, and a different pointer
// means a namesake was there first.
PropertyAST* PropertyNameIndex::insert(PropertyAST* p) {
    bool inserted = false;
    const uint32_t slot =
        insertKey(propertyIndexDetail::nameOf(*p), inserted, [p](Slot& s, uint32_t hash) {
            s.property = p;
            s.hash = hash;
        });
    return slotAt(slot).property;
}

} // namespace KUtils

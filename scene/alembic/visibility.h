// The visibility an Alembic object inherits: its own "visible" value, or, where it has none or
// defers (-1), its parent's; visible (1) at the top.
#pragma once

#include "core/string_hash_map.h"
#include "platform/alembic/alembic.h"

#include <cstdint>

namespace KUtils {

// 0 hidden, 1 visible. With useMemo, answers found in memo (by full name) are reused and every
// object walked gets its answer stored. The walk up the parents is a loop, so a deep hierarchy
// costs no stack.
int32_t getInheritedVisibility(const Alembic::Abc::IObject& object,
                               const Alembic::Abc::ISampleSelector& selector,
                               StringHashMap<int32_t>* memo, bool useMemo);

} // namespace KUtils

// Layered archives: several archives read as one, merged in list order, the way Alembic layers
// them as we read its rule:
// - Objects: the children of an object merge by name, in order of first appearance. A later
//   child whose metadata holds "prune=1" removes what earlier archives gave under that name
//   (and adds nothing); one with "replace=1" drops what earlier archives gave and stands alone.
//   Merged metadata keeps the first value of each key.
// - Properties merge the same way by name, except that a scalar or array property of a later
//   archive replaces the earlier one (keeping its place), and compounds merge (a later compound
//   with non-empty metadata supplies the header).
// - An object built from more than one archive has no property or children digest: instancing
//   must not link objects whose data came from different files.
// - Time samplings: the first archive's, then every later one not equal to one already there.
// Merging is one pass per level, so prune and replace cannot loop.
#pragma once

#include "platform/alembic/archive_index.h"

namespace Alembic::AbcCoreAbstract {

// Throws when the list is empty.
ArchiveIndexPtr layerIndices(const std::vector<ArchiveIndexPtr>& layers);

} // namespace Alembic::AbcCoreAbstract

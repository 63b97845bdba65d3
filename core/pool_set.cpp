/*
 * Empties the raw block lists; the nulled heads let reset and destruction repeat it.
 */
#include "core/pool_set.h"

namespace KUtils {

void freeRawBlockLists(RawBlockLists& raw) noexcept {
    for (PoolBlock<uint8_t>*& list : raw.lists) {
        freeBlockList(list, &raw.bytes);
        list = nullptr;
    }
    raw.count = 0;
}

} // namespace KUtils

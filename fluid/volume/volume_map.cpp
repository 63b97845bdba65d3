/*
 * Creates, clears and counts references to vector grids shared by several holders. allocate
 * installs a map whose count starts at 1, share adds one, and the drop that finds the count at 1
 * clears the contents and deletes the record. Each reference keeps its own valid flag and box,
 * copied by share and reset by drop.
 */
#include "fluid/volume/volume_map.h"

#include "fluid/cache/vdb_access.h"
#include "fluid/util/log_message.h"

#include <new>

namespace TrnVolume {

VolumeMap* VolumeMap::create(const int size[3]) {
    if (size[0] < 0 || size[1] < 0 || size[2] < 0) {
        return nullptr;
    }
    // Three int sizes can multiply to about 93 bits, so 128-bit arithmetic keeps the limit check
    // on the true count.
    const __int128 n = __int128(size[0]) * size[1] * size[2];
    if (n > __int128(INT64_MAX / int64_t(sizeof(Vector)))) {
        return nullptr;
    }
    auto* map = new (std::nothrow) VolumeMap;
    if (!map) {
        TRNUtils::logMessage("[ERROR] newObject failed to allocate!\n");
        return nullptr;
    }
    if (!map->elements.setSize(int64_t(n), nullptr, true)) {
        delete map;
        return nullptr;
    }
    map->refCount.store(1, std::memory_order_relaxed);
    for (int i = 0; i < 3; ++i) {
        map->size[i] = size[i];
    }
    return map;
}

void VolumeMap::clearData() {
    if (storageKind != 0) {
        CacheIO::deleteVDBgridData(gridHandle, gridId);
    }
    elements.clear();
    gridHandle = nullptr;
    gridId = 0;
    boxMin = {FLT_MAX, FLT_MAX, FLT_MAX};
    boxMax = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
}

bool VolumeMapRef::allocate(const int size[3]) {
    drop();
    map = VolumeMap::create(size);
    valid = map != nullptr;
    return valid;
}

void VolumeMapRef::share(const VolumeMapRef& other) {
    // Sharing from itself must stop here, as drop would clear the very fields read below.
    if (other.map == map) {
        return;
    }
    drop();
    if (other.map) {
        other.map->refCount.fetch_add(1, std::memory_order_relaxed);
    }
    map = other.map;
    valid = other.valid;
    boxMin = other.boxMin;
    boxMax = other.boxMax;
}

void VolumeMapRef::drop() {
    // Only the thread that sees the old count 1 frees; acq_rel makes the other holders' earlier
    // writes visible to it.
    if (map && map->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        map->clearData();
        delete map;
    }
    map = nullptr;
    valid = false;
    boxMin = {FLT_MAX, FLT_MAX, FLT_MAX};
    boxMax = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
}

void VolumeMapRef::invalidate() {
    if (map) {
        map->clearData();
        valid = false;
    }
    boxMin = {FLT_MAX, FLT_MAX, FLT_MAX};
    boxMax = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
}

} // namespace TrnVolume

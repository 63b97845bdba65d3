// VolumeMap: a reference-counted three-component grid built by the preparation passes (the
// self-illumination light and the motion-blur velocities), shared by the shaders of one render.
// VolumeMapRef: one holder's reference to it.
#pragma once

#include "fluid/util/trn_array.h"
#include "fluid/volume/volume_types.h"

#include <atomic>
#include <cfloat>
#include <cstdint>

namespace TrnVolume {

struct VolumeMap {
    uint8_t storageKind = 0; // 0 dense elements, else a grid held by the importer
    std::atomic<int32_t> refCount{0};
    TRNUtils::TrnArray<Vector, int64_t> elements;
    void* gridHandle = nullptr; // the importer's grid, for storage kind != 0
    int32_t gridId = 0;
    int32_t size[3] = {0, 0, 0};
    Vector boxMin{FLT_MAX, FLT_MAX, FLT_MAX};
    Vector boxMax{-FLT_MAX, -FLT_MAX, -FLT_MAX};

    // A new dense map of the given size with reference count 1 and nx * ny * nz elements; null
    // when the size does not fit or the elements cannot be allocated.
    static VolumeMap* create(const int size[3]);
    // Frees the contents (elements, importer grid) and leaves the box empty; the record and its
    // count stay.
    void clearData();
};

struct VolumeMapRef {
    VolumeMap* map = nullptr;
    bool valid = false;
    Vector boxMin{FLT_MAX, FLT_MAX, FLT_MAX};
    Vector boxMax{-FLT_MAX, -FLT_MAX, -FLT_MAX};

    VolumeMapRef() = default;
    VolumeMapRef(const VolumeMapRef&) = delete;
    VolumeMapRef& operator=(const VolumeMapRef&) = delete;
    ~VolumeMapRef() { drop(); }

    // Takes a new map of the given size, dropping the one held; false when it cannot be made.
    bool allocate(const int size[3]);
    // Shares other's map (one more reference).
    void share(const VolumeMapRef& other);
    // Decrements the count and destroys the map when it reaches zero (contents, then record);
    // then null, invalid and an empty box. Safe to call from many threads on distinct
    // references to one map.
    void drop();
    // The reset's form: the map's contents cleared, the reference marked invalid and the box
    // emptied; the map itself stays referenced.
    void invalidate();
};

} // namespace TrnVolume

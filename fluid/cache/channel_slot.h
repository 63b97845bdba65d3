// Grid channels of a cache frame: the channel ids and their names, the reference-counted channel
// storage (ChannelData) and the slot through which a frame or a shader holds one (ChannelSlot).
//
// Cell (x, y, z) of a grid (nx, ny, nz) is element (z * ny + y) * nx + x of ChannelData::values.
// Reference rules: a slot holding data owns one reference; ChannelSlot::reset drops it, and the
// last reference frees the data and deletes the block. The count is atomic: a render thread and
// another frame's lock holder may reach one block at once.
#pragma once

#include "fluid/util/trn_array.h"

#include <atomic>
#include <cfloat>
#include <cstdint>

namespace GridChannels {
enum Enum : int32_t {
    None = 0,
    Temperature = 1, // temperature or liquid
    Smoke = 2,
    Speed = 3, // derived from 4..6 when the file has none
    VelocityX = 4,
    VelocityY = 5,
    VelocityZ = 6,
    ColorR = 7, // 7..9 split from 18 on request
    ColorG = 8,
    ColorB = 9,
    Fuel = 10,
    WaveletEnergy = 14,
    AdvectionOriginX = 15,
    AdvectionOriginY = 16,
    AdvectionOriginZ = 17,
    PackedColor = 18, // one word per cell, 0x00RRGGBB
    WaveletU = 19,
    WaveletV = 20,
    WaveletW = 21,
    Viscosity = 22,
    TexU = 23,
    TexV = 24,
    TexW = 25,
};
} // namespace GridChannels

// Ids 0..26 have a table entry; ids without a channel have the name "".
constexpr int kChannelNameCount = 27;
// The channel's name, "" for ids without a name or outside the table.
const char* channelNameOf(int id);
// The id of a non-empty name (exact), -1 when no channel has it.
int channelIdOf(const char* name);

struct ChannelData {
    bool external = false; // the voxels are held by the importer (gridHandle, gridId)
    std::atomic<int32_t> refs{0};
    TRNUtils::TrnArray<float, int64_t> values;
    void* gridHandle = nullptr;
    int32_t gridId = 0;
    int32_t size[3] = {0, 0, 0};
    float min = FLT_MAX; // min > max: unset
    float max = -FLT_MAX;

    // Drops one reference; the last frees the data and deletes the block (answers true then).
    bool release();
    // Hands external data back to the importer or frees the dense values; the range becomes
    // unset. The block and its count stay.
    void freeData();
    int64_t cellCount() const { return int64_t(size[0]) * size[1] * size[2]; }
    // The value at a cell index, through the importer for external data.
    float valueAt(int64_t cell) const;
    void setValue(int64_t cell, float value);
};

struct ChannelSlot {
    ChannelData* data = nullptr; // shared
    bool present = false;
    float min = FLT_MAX; // min > max: unset
    float max = -FLT_MAX;

    // Drops the slot's reference and leaves it empty.
    void reset();
    // Takes other's data, present flag and range with a reference of its own; nothing when
    // both already hold the same data.
    void share(const ChannelSlot& other);
    // A fresh, empty block: not external, no references, no values, size zero, the range
    // unset. Null (logged as the fluid allocator logs) when it cannot be had.
    static ChannelData* newData();
    // A fresh dense block of nx * ny * nz zeroed floats, one reference, present. False
    // (the slot not present) when it cannot be had or the size is negative.
    bool allocate(const int32_t size[3]);
    float* values() const { return data && !data->external ? data->values.data : nullptr; }
};

/*
 * Holds the channel name table and the life cycle of grid storage shared by reference count. A
 * slot gets a block by allocating a zeroed one or by sharing another slot's, and drops what it
 * held before. Whether the voxels lie with the importer or in the dense array decides how a block
 * is read, written and freed.
 */
#include "fluid/cache/channel_slot.h"

#include "fluid/cache/vdb_access.h"
#include "fluid/util/fluid_alloc.h"
#include "platform/os/large_pages.h"

#include <cstring>
#include <new>

namespace {

// The position is the channel id, so the empty entries must stay: removing one would shift the ids
// of the names behind it.
constexpr const char* kChannelNames[kChannelNameCount] = {
    "",
    "Temperature_trn",
    "Smoke_trn",
    "Speed_trn",
    "VelocityX_trn",
    "VelocityY_trn",
    "VelocityZ_trn",
    "ColorR_trn",
    "ColorG_trn",
    "ColorB_trn",
    "Fuel_trn",
    "",
    "",
    "",
    "WaveletEnergy_trn",
    "AdvectionOriginX_trn",
    "AdvectionOriginY_trn",
    "AdvectionOriginZ_trn",
    "",
    "WaveletU_trn",
    "WaveletV_trn",
    "WaveletW_trn",
    "Viscosity_trn",
    "TexU_trn",
    "TexV_trn",
    "TexW_trn",
    "",
};

} // namespace

const char* channelNameOf(int id) {
    return id >= 0 && id < kChannelNameCount ? kChannelNames[id] : "";
}

// An empty name is turned away first because it would match entry 0, whose name is empty too.
int channelIdOf(const char* name) {
    if (!name || !*name) {
        return -1;
    }
    for (int id = 0; id < kChannelNameCount; ++id) {
        if (std::strcmp(kChannelNames[id], name) == 0) {
            return id;
        }
    }
    return -1;
}

// fetch_sub answers the count before the subtraction, so 1 means this was the last reference.
// After an answer of true the block is gone and must not be touched.
bool ChannelData::release() {
    if (refs.fetch_sub(1) > 1) {
        return false;
    }
    freeData();
    delete this;
    return true;
}

void ChannelData::freeData() {
    if (external) {
        CacheIO::deleteVDBgridData(gridHandle, gridId);
        gridHandle = nullptr;
        gridId = 0;
    } else {
        values.clear();
    }
    min = FLT_MAX;
    max = -FLT_MAX;
}

float ChannelData::valueAt(int64_t cell) const {
    return external ? CacheIO::readVDBvoxel(gridHandle, gridId, cell) : values.data[cell];
}

void ChannelData::setValue(int64_t cell, float value) {
    if (external) {
        CacheIO::writeVDBvoxel(gridHandle, gridId, cell, value);
    } else {
        values.data[cell] = value;
    }
}

void ChannelSlot::reset() {
    if (data) {
        data->release();
    }
    data = nullptr;
    present = false;
    min = FLT_MAX;
    max = -FLT_MAX;
}

// Without the early return a slot sharing itself would drop its reference in reset and then copy
// its own emptied fields.
void ChannelSlot::share(const ChannelSlot& other) {
    if (data == other.data) {
        return;
    }
    reset();
    data = other.data;
    present = other.present;
    min = other.min;
    max = other.max;
    if (data) {
        data->refs.fetch_add(1);
    }
}

ChannelData* ChannelSlot::newData() {
    return TRNUtils::newObject<ChannelData>();
}

bool ChannelSlot::allocate(const int32_t size[3]) {
    reset();
    if (size[0] < 0 || size[1] < 0 || size[2] < 0) {
        return false;
    }
    ChannelData* block = newData();
    if (!block) {
        return false;
    }
    std::memcpy(block->size, size, sizeof(block->size));
    if (!block->values.setSize(block->cellCount(), nullptr, true)) {
        // Deleted directly, not through release: no reference has been counted yet.
        delete block;
        return false;
    }
    // Zeroed: a decode whose zones leave cells unwritten (a damaged stream) must not hand old
    // heap contents on to a render.
    if (block->cellCount() > 0) {
        std::memset(block->values.data, 0, size_t(block->cellCount()) * sizeof(float));
    }
    // Samplers read a grid at random points: large pages spare them most translation misses.
    KovaOS::adviseLargePages(block->values.data, size_t(block->cellCount()) * sizeof(float));
    block->refs.store(1);
    data = block;
    present = true;
    return true;
}

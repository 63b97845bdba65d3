// Test support: cache frames with dense channels filled from functions of the cell, and the
// binding of their channels to a shader's slots.
#pragma once

#include "fluid/cache/frame_data.h"
#include "fluid/volume/volume_shader.h"

#include <functional>
#include <map>
#include <memory>

namespace volumeTesting {

using CellFunction = std::function<float(int x, int y, int z)>;

// Fills a slot with a fresh dense channel of the given size.
inline bool fillSlot(ChannelSlot& slot, const int32_t size[3], const CellFunction& f) {
    if (!slot.allocate(size)) {
        return false;
    }
    float* v = slot.values();
    for (int z = 0; z < size[2]; ++z) {
        for (int y = 0; y < size[1]; ++y) {
            for (int x = 0; x < size[0]; ++x) {
                v[(int64_t(z) * size[1] + y) * size[0] + x] = f(x, y, z);
            }
        }
    }
    return true;
}

// A frame of nx x ny x nz cells whose channel id holds fill(x, y, z) for every entry.
inline std::unique_ptr<TorvaneFrameData> makeDenseFrame(int nx, int ny, int nz,
                                                        const std::map<int, CellFunction>& fills) {
    auto frame = std::make_unique<TorvaneFrameData>();
    frame->gridSize[0] = nx;
    frame->gridSize[1] = ny;
    frame->gridSize[2] = nz;
    for (const auto& [id, f] : fills) {
        fillSlot(frame->slots[id], frame->gridSize, f);
        frame->channelMask |= 1 << id;
    }
    return frame;
}

// Shares channel id of the frame into the shader's slot.
inline void bindChannel(TrnVolume::VolumeShader& shader, int slot, TorvaneFrameData& frame,
                        int id) {
    ChannelSlot* source = frame.getChannel(id);
    if (source && source->present) {
        shader.channels[slot].share(*source);
    }
}

// A shader with a grid of the frame's size.
inline void setGrid(TrnVolume::VolumeShader& shader, int nx, int ny, int nz) {
    const int size[3] = {nx, ny, nz};
    shader.setGridSize(size);
}

} // namespace volumeTesting

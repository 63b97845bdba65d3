// The benchmarks' grids: cache frames with dense channels filled from a function of the cell,
// shared into a shader's slots.
#pragma once

#include "fluid/cache/frame_data.h"
#include "fluid/volume/volume_shader.h"

#include <functional>
#include <map>
#include <memory>

namespace volumeBench {

using CellFunction = std::function<float(int x, int y, int z)>;

inline std::unique_ptr<TorvaneFrameData> makeDenseFrame(int nx, int ny, int nz,
                                                        const std::map<int, CellFunction>& fills) {
    auto frame = std::make_unique<TorvaneFrameData>();
    frame->gridSize[0] = nx;
    frame->gridSize[1] = ny;
    frame->gridSize[2] = nz;
    for (const auto& [id, f] : fills) {
        // The id indexes the slots directly and is also the bit position in channelMask below, so
        // it must be valid for both.
        ChannelSlot& slot = frame->slots[id];
        // A failed allocation skips the channel and leaves its mask bit clear; the remaining
        // channels are still filled.
        if (!slot.allocate(frame->gridSize)) {
            continue;
        }
        float* v = slot.values();
        for (int z = 0; z < nz; ++z) {
            for (int y = 0; y < ny; ++y) {
                for (int x = 0; x < nx; ++x) {
                    // x runs fastest, then y, then z: with nx = 4 and ny = 3, cell (1, 2, 1) lands
                    // at (1 * 3 + 2) * 4 + 1 = 21. The cast makes the index arithmetic 64-bit.
                    v[(int64_t(z) * ny + y) * nx + x] = f(x, y, z);
                }
            }
        }
        frame->channelMask |= 1 << id;
    }
    return frame;
}

inline void bindChannel(TrnVolume::VolumeShader& shader, int slot, TorvaneFrameData& frame,
                        int id) {
    ChannelSlot* source = frame.getChannel(id);
    // With no such channel present, the shader's slot is left as it was.
    if (source && source->present) {
        shader.channels[slot].share(*source);
    }
}

inline void setGrid(TrnVolume::VolumeShader& shader, int nx, int ny, int nz) {
    const int size[3] = {nx, ny, nz};
    shader.setGridSize(size);
}

} // namespace volumeBench

// Test helper: files of the Field3D stand-in's dense fixture format, written from its table in
// platform/field3dio/README.md.
#pragma once

#include "fluid/cache/testing/stream_builder.h"

#include <string>
#include <vector>

namespace cacheTesting {

struct F3DChannel {
    std::string name;
    uint8_t flag = 0;
    std::vector<float> values; // nx * ny * nz, x fastest
};

inline Bytes f3dFile(int nx, int ny, int nz, const std::vector<F3DChannel>& channels,
                     const std::vector<float>& transform = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}) {
    ByteSink s;
    s.raw({'K', 'V', 'F', '3', 'D', 'F', 'I', 'X'}).i32(1).i32(nx).i32(ny).i32(nz);
    for (float v : transform) {
        s.f32(v);
    }
    s.i32(int32_t(channels.size()));
    for (const F3DChannel& c : channels) {
        s.i32(int32_t(c.name.size())).raw(Bytes(c.name.begin(), c.name.end()));
        s.bytes.push_back(c.flag);
        for (float v : c.values) {
            s.f32(v);
        }
    }
    return s.bytes;
}

} // namespace cacheTesting

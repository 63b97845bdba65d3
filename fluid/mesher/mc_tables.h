// The marching-cubes tables in the classic cube numbering: corners v0..v7 at (0,0,0), (1,0,0),
// (1,1,0), (0,1,0), (0,0,1), (1,0,1), (1,1,1), (0,1,1); edges e0..e11 v0-v1, v1-v2, v2-v3,
// v3-v0, v4-v5, v5-v6, v6-v7, v7-v4, v0-v4, v1-v5, v2-v6, v3-v7. Case bit i is set when
// corner vi is liquid.
#pragma once

#include <array>
#include <cstdint>

namespace MarchingCubes {

// Up to five triangles a case as edge triples, ended by -1. Row 1 is 0, 8, 3. Each triangle's
// normal (e1 - e0) x (e2 - e0) points into the liquid. On a face whose liquid corners lie
// diagonally the liquid corners are kept apart, the same rule on every face, so neighbouring
// cubes always agree and the surface is closed.
// Built at compile time: 16,384 bytes of constant data.
extern const std::array<std::array<int32_t, 16>, 256> kTriangleTable;

// The edge of corner offset k = dx + 2 dy + 4 dz along axis a, or -1.
extern const int8_t kCornerEdge[8][3];

// The classic corner index of corner offset k (offsets 2 and 3, and 6 and 7, swap).
constexpr int cornerBit(int k) {
    return k == 2 ? 3 : k == 3 ? 2 : k == 6 ? 7 : k == 7 ? 6 : k;
}

// The two corners of each edge.
extern const int8_t kEdgeCorners[12][2];

} // namespace MarchingCubes

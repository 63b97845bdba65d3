/*
 * Answers time-dependent and position-dependent queries about the grid: the transforms at a
 * shutter time, the cell that holds a point, and the gradient of a displacement field there. The
 * gradient builds on the cell lookup and uses its edge bits to leave out corners beyond the grid.
 */
#include "fluid/volume/volume_shader.h"

namespace TrnVolume {

void VolumeShader::worldToGridTMAt(float time, GridTM& out) const {
    if (flags & kVolFlagWorldIsGrid) {
        out = GridTM::identity();
    } else if (params.nodeMotion) {
        out = lerpGridTM(worldToGridOpen, worldToGridClose, time);
    } else {
        out = worldToGridOpen;
    }
}

void VolumeShader::gridToWorldTMAt(float time, GridTM& out) const {
    if (flags & kVolFlagWorldIsGrid) {
        out = GridTM::identity();
    } else if (params.nodeMotion) {
        // The stored inverses are blended; re-inverting the blend would differ.
        out = lerpGridTM(gridToWorldOpen, gridToWorldClose, time);
    } else {
        out = gridToWorldOpen;
    }
}

// Splits each coordinate into a cell index and a fraction. With 4 cells on an axis, 2.7 gives cell
// 2, f 0.7 and w 0.3, while 3.2 gives cell 3, f 0 and the axis's edge bit. Returns the linear
// index, x running fastest.
int64_t VolumeShader::cellAndWeights(const Vector& p, Vector& f, Vector& w, int cell[3],
                                     int& edge) const {
    edge = 0;
    int idx[3];
    for (int a = 0; a < 3; ++a) {
        const int n = gridSize[a];
        const float c = p[a];
        // Truncation toward zero; NaN and huge values are settled before converting.
        const float tr = std::trunc(c);
        // Written as a negated comparison so that NaN fails it and lands on the last cell, before
        // the conversion to int.
        if (!(tr < float(n - 1))) { // also NaN
            edge |= 1 << a;
            idx[a] = n - 1 < 0 ? 0 : n - 1;
            f[a] = 0.0f;
            w[a] = 1.0f;
        } else if (tr < 0.0f) {
            idx[a] = 0;
            f[a] = 0.0f;
            w[a] = 1.0f;
        } else {
            idx[a] = int(tr);
            f[a] = c - tr;
            w[a] = 1.0f - f[a];
        }
    }
    if (cell) {
        for (int a = 0; a < 3; ++a) {
            cell[a] = idx[a];
        }
    }
    return int64_t(idx[0]) +
           int64_t(gridSize[0]) * (int64_t(idx[1]) + int64_t(gridSize[1]) * idx[2]);
}

void VolumeShader::displacementJacobian(const Vector& p,
                                        const TRNUtils::TrnArray<Vector, int64_t>& D,
                                        Vector J[3]) const {
    Vector f, w;
    int cell[3];
    int edge = 0;
    cellAndWeights(p, f, w, cell, edge);
    J[0] = J[1] = J[2] = Vector{};
    const int64_t nx = gridSize[0], ny = gridSize[1];
    for (int c = 0; c < 8; ++c) {
        // Bit a of c selects the upper neighbour on axis a. On an edge axis that neighbour lies
        // outside the grid and has weight 0.
        if (c & edge) {
            continue;
        }
        int node[3];
        float W = 1.0f;
        for (int a = 0; a < 3; ++a) {
            const bool upper = (c >> a) & 1;
            node[a] = cell[a] + (upper ? 1 : 0);
            W *= upper ? f[a] : w[a];
        }
        const int64_t at = node[0] + nx * (node[1] + ny * int64_t(node[2]));
        if (at < 0 || at >= D.count) {
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            int64_t next = at;
            // Forward difference along each axis; on the last node next stays at the node itself,
            // so it contributes zero.
            if (node[a] < gridSize[a] - 1) {
                next = at + (a == 0 ? 1 : (a == 1 ? nx : nx * ny));
            }
            if (next >= D.count) {
                next = at;
            }
            J[a] = J[a] + (D.data[next] - D.data[at]) * W;
        }
    }
}

} // namespace TrnVolume

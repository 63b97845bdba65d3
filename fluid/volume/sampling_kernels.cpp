/*
 * Interpolates grid channels and vector maps at a point given in cell coordinates, using
 * nearest-cell, trilinear or quadratic three-node weights. Each kernel takes its grid size from
 * the first usable entry, turns every axis into nodes and weights, and applies them to the
 * selected entries of that same size. Memory-backed data is read by linear index, while external
 * grids go through the cache's VDB calls. Outputs of entries that take no part are left untouched,
 * so the caller must preset them. channelSamplerTable gives the channel kernels one signature, so
 * that the filter and the wrapped axes are chosen by index.
 */
#include "fluid/volume/sampling_kernels.h"

#include "fluid/cache/trilinear.h"
#include "fluid/cache/vdb_access.h"

#include <cmath>

namespace TrnVolume {

namespace {

// The index wraps at 32, which keeps the shift defined; slot 33 therefore shares bit 1.
bool bit(uint32_t mask, int32_t i) {
    return (mask >> (uint32_t(i) & 31u)) & 1u;
}

// NaN as 0 and the magnitude bounded, so floors and truncations convert safely.
float tame(float c) {
    if (std::isnan(c)) {
        return 0.0f;
    }
    return c > 1e9f ? 1e9f : (c < -1e9f ? -1e9f : c);
}

// The mask is not consulted, so a channel that was not requested can still set the grid size.
const ChannelData* firstPresent(const ChannelSlot* slots, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (slots[i].present && slots[i].data) {
            return slots[i].data;
        }
    }
    return nullptr;
}

// The kernels compute one set of indices for one size, so a channel of another size would be read
// at the wrong cells or out of bounds. External grids hold no values array and skip the count
// test.
bool takesPart(const ChannelSlot& s, const int32_t size[3]) {
    if (!s.present || !s.data) {
        return false;
    }
    const ChannelData& d = *s.data;
    if (d.size[0] != size[0] || d.size[1] != size[1] || d.size[2] != size[2]) {
        return false;
    }
    return d.external || d.values.count >= d.cellCount();
}

bool validSize(const int32_t size[3]) {
    return size[0] > 0 && size[1] > 0 && size[2] > 0;
}

// x runs fastest, then y, then z. Widening z first keeps the products in 64 bits. In a 4 x 3 x 2
// grid, cell (1, 2, 1) is (1 * 3 + 2) * 4 + 1 = 21.
int64_t linear(const int32_t size[3], int x, int y, int z) {
    return (int64_t(z) * size[1] + y) * size[0] + x;
}

// Up to three nodes of one axis with their weights.
struct AxisNodes {
    int node[3];
    float w[3];
    int n = 0;
    // True when the nodes may touch or cross a border. False guarantees three consecutive nodes
    // inside the grid, which sumCube3x3 relies on.
    bool edge = false;
};

// The spherical kernel's nodes of one axis (n cells), wrapped or clamped.
AxisNodes sphericalAxis(float c, int n, bool wrap) {
    AxisNodes a;
    c = tame(c);
    if (wrap) {
        // c equal to n is let through; its centre node n becomes 0 in the modulo below.
        if (c < 0.0f || c > float(n)) {
            c = std::fmod(c, float(n));
            if (c < 0.0f) {
                c += float(n);
            }
        }
        const int k = int(std::floor(c + 0.5f));
        // e lies in 0 to 1 and measures c from half a cell below node k. The quadratic B-spline
        // weights sum to 1: c = 2.25 gives k = 2, e = 0.75 and weights 0.03125, 0.6875 and 0.28125
        // on nodes 1, 2 and 3.
        const float e = c - float(k) + 0.5f;
        const int nodes[3] = {k - 1, k, k + 1};
        const float w[3] = {0.5f * e * e - e + 0.5f, -e * e + e + 0.5f, 0.5f * e * e};
        a.n = 3;
        for (int i = 0; i < 3; ++i) {
            // The remainder of a negative node is negative, so node -1 of 8 cells needs n added to
            // become 7.
            int m = nodes[i] % n;
            a.node[i] = m < 0 ? m + n : m;
            a.w[i] = w[i];
        }
        // The test is conservative: c = 0.7 has nodes 0, 1 and 2 and still counts as edge.
        a.edge = c < 1.0f || c > float(n - 2);
        return a;
    }
    if (n <= 2) {
        a.n = 1;
        a.node[0] = 0;
        a.w[0] = 1.0f;
        a.edge = true;
        return a;
    }
    const int k = int(std::floor(c + 0.5f));
    // Below 0.5 the three-node stencil would need node -1, so the axis turns linear between nodes
    // 0 and 1. At c = 0.5 both forms give 0.5 and 0.5, so the result has no jump. Negative
    // coordinates clamp to node 0.
    if (k <= 0) {
        const float e = c > 0.0f ? c : 0.0f;
        a.n = 2;
        a.node[0] = 0;
        a.node[1] = 1;
        a.w[0] = 1.0f - e;
        a.w[1] = e;
        a.edge = true;
    } else if (k > n - 2) {
        // The upper border mirrors the lower one: linear over the last two nodes, with e capped at
        // 1 so that coordinates past the last node hold its value.
        float e = c - float(n - 2);
        e = e < 1.0f ? e : 1.0f;
        a.n = 2;
        a.node[0] = n - 2;
        a.node[1] = n - 1;
        a.w[0] = 1.0f - e;
        a.w[1] = e;
        a.edge = true;
    } else {
        const float e = c - float(k) + 0.5f;
        a.n = 3;
        a.node[0] = k - 1;
        a.node[1] = k;
        a.node[2] = k + 1;
        a.w[0] = 0.5f * e * e - e + 0.5f;
        a.w[1] = -e * e + e + 0.5f;
        a.w[2] = 0.5f * e * e;
    }
    return a;
}

// The separable sum over the axes' nodes of value(x, y, z).
template <class Value>
float separableSum(const AxisNodes ax[3], Value value) {
    // Rows are summed along x, then weighted by y and z, so value is called once per node
    // combination, at most 27 times.
    float sum = 0.0f;
    for (int k = 0; k < ax[2].n; ++k) {
        float sy = 0.0f;
        for (int j = 0; j < ax[1].n; ++j) {
            float sx = 0.0f;
            for (int i = 0; i < ax[0].n; ++i) {
                sx += ax[0].w[i] * value(ax[0].node[i], ax[1].node[j], ax[2].node[k]);
            }
            sy += ax[1].w[j] * sx;
        }
        sum += ax[2].w[k] * sy;
    }
    return sum;
}

// Needs three consecutive nodes on each axis, because the block sum receives only the centre cell.
// The caller ensures this by checking the edge flags first.
float sumCube3x3(const ChannelData& d, const AxisNodes ax[3]) {
    const int32_t centre[3] = {ax[0].node[1], ax[1].node[1], ax[2].node[1]};
    float weights[27];
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) {
                // Weights are stored with x fastest, then y, then z.
                weights[(k * 3 + j) * 3 + i] = ax[0].w[i] * ax[1].w[j] * ax[2].w[k];
            }
        }
    }
    // The importer's block sum; voxel reads while it is not bound.
    if (CacheIO::vdbEntries().sumCube3x3) {
        return CacheIO::sumVDBcube3x3(d.gridHandle, d.gridId, centre, weights, 0.0f);
    }
    return separableSum(ax,
                        [&](int x, int y, int z) { return d.valueAt(linear(d.size, x, y, z)); });
}

// Shared by the clamped and wrapped spherical samplers. Bit a of wrapMode wraps axis a, and 0
// clamps all three.
void sphericalKernel(const ChannelSlot* slots, const float point[3], float* values, int32_t count,
                     uint32_t mask, int wrapMode) {
    const ChannelData* first = firstPresent(slots, count);
    if (!first || !validSize(first->size)) {
        return;
    }
    const int32_t size[3] = {first->size[0], first->size[1], first->size[2]};
    AxisNodes ax[3];
    bool edge = false;
    for (int a = 0; a < 3; ++a) {
        ax[a] = sphericalAxis(point[a], size[a], (wrapMode >> a) & 1);
        edge = edge || ax[a].edge;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!bit(mask, i) || !takesPart(slots[i], size)) {
            continue;
        }
        const ChannelData& d = *slots[i].data;
        // An edge on a single axis is enough to send external channels to voxel reads, since
        // wrapped nodes are not contiguous and clamped axes may have fewer than three.
        if (d.external && !edge) {
            values[i] = sumCube3x3(d, ax);
        } else if (d.external) {
            values[i] = separableSum(
                ax, [&](int x, int y, int z) { return d.valueAt(linear(size, x, y, z)); });
        } else {
            const float* v = d.values.data;
            values[i] =
                separableSum(ax, [&](int x, int y, int z) { return v[linear(size, x, y, z)]; });
        }
    }
}

// The two nodes and fraction of one trilinear axis, wrapped or clamped.
void linearAxis(float c, int n, bool wrap, int& lo, int& hi, float& f) {
    c = tame(c);
    if (wrap) {
        c = std::fmod(c, float(n));
        if (c < 0.0f) {
            c += float(n);
        }
        // Adding n to a tiny negative remainder can round to n itself, which would make lo an
        // invalid cell; position n is the same as 0.
        if (!(c < float(n))) {
            c = 0.0f;
        }
        lo = int(c);
        // The last cell blends into the first: with n = 8, c = -0.25 becomes 7.75, giving lo 7, hi
        // 0 and f 0.75.
        hi = lo == n - 1 ? 0 : lo + 1;
        f = c - float(lo);
        return;
    }
    // Clamping to 0 and n - 1 holds the border value outside the grid. At the last cell hi equals
    // lo and f is 0, so no node past the end is read.
    c = c > 0.0f ? c : 0.0f;
    c = c < float(n - 1) ? c : float(n - 1);
    lo = int(c);
    hi = lo < n - 1 ? lo + 1 : lo;
    f = c - float(lo);
}

} // namespace

// Only a hint for later reads, with no output. It touches the clamped trilinear corners, and each
// channel uses its own size, so the sizes need not agree.
void prefetchChannels(const ChannelSlot* slots, const float point[3], int32_t count,
                      uint32_t mask) {
    for (int32_t i = 0; i < count; ++i) {
        if (!bit(mask, i) || !slots[i].present || !slots[i].data) {
            continue;
        }
        const ChannelData& d = *slots[i].data;
        if (d.external || !validSize(d.size) || d.values.count < d.cellCount()) {
            continue;
        }
        int64_t lo[3], step[3];
        for (int a = 0; a < 3; ++a) {
            // Written so that NaN clamps to 0.
            float c = point[a] > 0.0f ? point[a] : 0.0f;
            c = c < float(d.size[a] - 1) ? c : float(d.size[a] - 1);
            lo[a] = int64_t(c);
            // A zero step on the last cell keeps the prefetched addresses inside the array.
            step[a] = lo[a] < d.size[a] - 1 ? 1 : 0;
        }
        const int64_t nx = d.size[0], nxy = nx * d.size[1];
        const float* row = d.values.data + lo[0] + nx * lo[1] + nxy * lo[2];
        const int64_t dy = nx * step[1], dz = nxy * step[2];
        // Both x nodes of each row: they can sit on two cache lines.
        for (const float* r : {row, row + dy, row + dz, row + dy + dz}) {
            __builtin_prefetch(r);
            __builtin_prefetch(r + step[0]);
        }
    }
}

// Reads the nearest cell, with both masks treated alike and no density weighting.
void sampleChannelsBox(const ChannelSlot* slots, const float point[3], float* values, int32_t count,
                       uint32_t firstMask, uint32_t secondMask, int32_t weightSlot) {
    (void)weightSlot;
    const uint32_t mask = firstMask | secondMask;
    const ChannelData* first = nullptr;
    // Here the size comes from the first requested channel, unlike the other kernels, which ignore
    // the mask.
    for (int32_t i = 0; i < count && !first; ++i) {
        if (bit(mask, i) && slots[i].present && slots[i].data) {
            first = slots[i].data;
        }
    }
    if (!first || !validSize(first->size)) {
        return;
    }
    const int32_t size[3] = {first->size[0], first->size[1], first->size[2]};
    int idx[3];
    for (int a = 0; a < 3; ++a) {
        // Rounds to the nearest node, halves upwards: 2.5 picks cell 3. Positions outside clamp to
        // the border cells.
        const float k = std::floor(tame(point[a]) + 0.5f);
        idx[a] = k > float(size[a] - 1) ? size[a] - 1 : (k > 0.0f ? int(k) : 0);
    }
    const int64_t at = linear(size, idx[0], idx[1], idx[2]);
    for (int32_t i = 0; i < count; ++i) {
        if (bit(mask, i) && takesPart(slots[i], size)) {
            values[i] = slots[i].data->valueAt(at);
        }
    }
}

// Channels in firstMask get plain trilinear weights. Those in secondMask are also weighted by the
// density in weightSlot, so that empty cells do not dilute them; a channel in both masks ends with
// the second result.
void sampleChannelsTrilinearWrapped(const ChannelSlot* slots, const float point[3], float* values,
                                    int32_t count, uint32_t firstMask, uint32_t secondMask,
                                    int32_t weightSlot, int wrapMode) {
    const ChannelData* first = firstPresent(slots, count);
    if (!first || !validSize(first->size)) {
        return;
    }
    const int32_t size[3] = {first->size[0], first->size[1], first->size[2]};
    int lo[3], hi[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        linearAxis(point[a], size[a], (wrapMode >> a) & 1, lo[a], hi[a], f[a]);
    }
    float w[8];
    int64_t index[8];
    for (int k = 0; k < 8; ++k) {
        // Bits 0, 1 and 2 of k select the upper node in x, y and z. For f = (0.25, 0.5, 0.5),
        // corner 5 is upper in x and z and weighs 0.25 * 0.5 * 0.5 = 0.0625. The indices below use
        // the same order.
        w[k] = ((k & 1) ? f[0] : 1.0f - f[0]) * ((k & 2) ? f[1] : 1.0f - f[1]) *
               ((k & 4) ? f[2] : 1.0f - f[2]);
        index[k] =
            linear(size, (k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]);
    }
    auto cornerSum = [&](const ChannelData& d, const float* weights) {
        if (d.external) {
            const int32_t corner[3] = {lo[0], lo[1], lo[2]};
            return CacheIO::sumVDBcube2x2(d.gridHandle, d.gridId, corner, weights);
        }
        float s = 0.0f;
        for (int k = 0; k < 8; ++k) {
            s += weights[k] * d.values.data[index[k]];
        }
        return s;
    };
    for (int32_t i = 0; i < count; ++i) {
        if (bit(firstMask, i) && takesPart(slots[i], size)) {
            values[i] = cornerSum(*slots[i].data, w);
        }
    }
    if (secondMask == 0) {
        return;
    }
    // The weight channel needs no mask bit, but it must match the common size. Without it the
    // second group falls back to plain trilinear weights.
    const bool density =
        weightSlot >= 0 && weightSlot < count && takesPart(slots[weightSlot], size);
    if (!density) {
        for (int32_t i = 0; i < count; ++i) {
            if (bit(secondMask, i) && takesPart(slots[i], size)) {
                values[i] = cornerSum(*slots[i].data, w);
            }
        }
        return;
    }
    const ChannelData& dens = *slots[weightSlot].data;
    float weighted[8];
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k) {
        // These weights depend only on the density, so they are built once and shared by the whole
        // second group.
        weighted[k] = w[k] * dens.valueAt(index[k]);
        sum += weighted[k];
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!bit(secondMask, i) || !takesPart(slots[i], size)) {
            continue;
        }
        // Dividing by the summed density makes this an average: two corners of weight 0.5 with
        // densities 1 and 3 and values 10 and 20 give (5 + 30) / 2 = 17.5. Where the density sum
        // is at most 1e-6 or NaN, the result is 0 rather than an unstable quotient.
        values[i] = sum > 1e-6f ? cornerSum(*slots[i].data, weighted) / sum : 0.0f;
    }
}

// Clamped on all axes. Both masks get the same weights, so weightSlot has no effect.
void sampleChannelsSpherical(const ChannelSlot* slots, const float point[3], float* values,
                             int32_t count, uint32_t firstMask, uint32_t secondMask,
                             int32_t weightSlot) {
    (void)weightSlot;
    sphericalKernel(slots, point, values, count, firstMask | secondMask, 0);
}

void sampleChannelsSphericalWrapped(const ChannelSlot* slots, const float point[3], float* values,
                                    int32_t count, uint32_t firstMask, uint32_t secondMask,
                                    int32_t weightSlot, int wrapMode) {
    (void)weightSlot;
    sphericalKernel(slots, point, values, count, firstMask | secondMask, wrapMode);
}

namespace {

// Fixes the wrap mode at compile time, because the table's function signature has no parameter for
// it.
template <int Mode>
void linearWrapped(const ChannelSlot* s, const float p[3], float* v, int32_t n, uint32_t a,
                   uint32_t b, int32_t w) {
    sampleChannelsTrilinearWrapped(s, p, v, n, a, b, w, Mode);
}

template <int Mode>
void sphericalWrapped(const ChannelSlot* s, const float p[3], float* v, int32_t n, uint32_t a,
                      uint32_t b, int32_t w) {
    sampleChannelsSphericalWrapped(s, p, v, n, a, b, w, Mode);
}

void trilinear(const ChannelSlot* s, const float p[3], float* v, int32_t n, uint32_t a, uint32_t b,
               int32_t w) {
    // A NaN coordinate as 0 before the cache's kernel sees it.
    const float q[3] = {tame(p[0]), tame(p[1]), tame(p[2])};
    sampleChannelsTrilinear(s, q, v, n, a, b, w);
}

} // namespace

// The index is 8 times the filter (0 box, 1 trilinear, 2 spherical) plus the wrap bits for x, y
// and z. Entry 13 is 8 + 5, trilinear wrapped in x and z. Box entries ignore the wrap bits and
// clamp.
const ChannelKernel channelSamplerTable[24] = {
    sampleChannelsBox,   sampleChannelsBox,       sampleChannelsBox,
    sampleChannelsBox,   sampleChannelsBox,       sampleChannelsBox,
    sampleChannelsBox,   sampleChannelsBox,       trilinear,
    linearWrapped<1>,    linearWrapped<2>,        linearWrapped<3>,
    linearWrapped<4>,    linearWrapped<5>,        linearWrapped<6>,
    linearWrapped<7>,    sampleChannelsSpherical, sphericalWrapped<1>,
    sphericalWrapped<2>, sphericalWrapped<3>,     sphericalWrapped<4>,
    sphericalWrapped<5>, sphericalWrapped<6>,     sphericalWrapped<7>,
};

namespace {

const VolumeMap* firstValid(const VolumeMapRef* maps, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (maps[i].valid && maps[i].map) {
            return maps[i].map;
        }
    }
    return nullptr;
}

// Guards the shared indices as takesPart does for channels. Maps with a nonzero storageKind are
// read through their grid handle and need no elements.
bool mapTakesPart(const VolumeMapRef& r, const int32_t size[3]) {
    if (!r.valid || !r.map) {
        return false;
    }
    const VolumeMap& m = *r.map;
    if (m.size[0] != size[0] || m.size[1] != size[1] || m.size[2] != size[2]) {
        return false;
    }
    return m.storageKind != 0 || m.elements.count >= int64_t(size[0]) * size[1] * size[2];
}

} // namespace

// Writes three floats per map, so values needs room for 3 * count. All axes clamp, and both masks
// are treated alike.
void sampleMapTrilinear(const VolumeMapRef* maps, const float point[3], float* values,
                        int32_t count, uint32_t firstMask, uint32_t secondMask) {
    const VolumeMap* first = firstValid(maps, count);
    if (!first || !validSize(first->size)) {
        return;
    }
    const int32_t size[3] = {first->size[0], first->size[1], first->size[2]};
    int lo[3], hi[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        linearAxis(point[a], size[a], false, lo[a], hi[a], f[a]);
    }
    float w[8];
    int64_t index[8];
    for (int k = 0; k < 8; ++k) {
        w[k] = ((k & 1) ? f[0] : 1.0f - f[0]) * ((k & 2) ? f[1] : 1.0f - f[1]) *
               ((k & 4) ? f[2] : 1.0f - f[2]);
        index[k] =
            linear(size, (k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]);
    }
    const uint32_t mask = firstMask | secondMask;
    for (int32_t i = 0; i < count; ++i) {
        if (!bit(mask, i) || !mapTakesPart(maps[i], size)) {
            continue;
        }
        const VolumeMap& m = *maps[i].map;
        float* out = values + 3 * i;
        if (m.storageKind != 0) {
            const int32_t corner[3] = {lo[0], lo[1], lo[2]};
            // The external sum is a single scalar, so it is repeated in all three components.
            out[0] = out[1] = out[2] = CacheIO::sumVDBcube2x2(m.gridHandle, m.gridId, corner, w);
            continue;
        }
        Vector s;
        for (int k = 0; k < 8; ++k) {
            s = s + m.elements.data[index[k]] * w[k];
        }
        out[0] = s.x;
        out[1] = s.y;
        out[2] = s.z;
    }
}

// The three-node counterpart of sampleMapTrilinear, with the same output layout and clamped axes.
void sampleMapSpherical(const VolumeMapRef* maps, const float point[3], float* values,
                        int32_t count, uint32_t firstMask, uint32_t secondMask) {
    const VolumeMap* first = firstValid(maps, count);
    if (!first || !validSize(first->size)) {
        return;
    }
    const int32_t size[3] = {first->size[0], first->size[1], first->size[2]};
    AxisNodes ax[3];
    for (int a = 0; a < 3; ++a) {
        ax[a] = sphericalAxis(point[a], size[a], false);
    }
    const uint32_t mask = firstMask | secondMask;
    for (int32_t i = 0; i < count; ++i) {
        if (!bit(mask, i) || !mapTakesPart(maps[i], size)) {
            continue;
        }
        const VolumeMap& m = *maps[i].map;
        float* out = values + 3 * i;
        if (m.storageKind != 0) {
            // External maps are read voxel by voxel, so this path works at borders without an edge
            // test.
            const float v = separableSum(ax, [&](int x, int y, int z) {
                return CacheIO::readVDBvoxel(m.gridHandle, m.gridId, linear(size, x, y, z));
            });
            out[0] = out[1] = out[2] = v;
            continue;
        }
        // Each component is summed separately because separableSum accumulates a single float.
        for (int c = 0; c < 3; ++c) {
            out[c] = separableSum(
                ax, [&](int x, int y, int z) { return m.elements.data[linear(size, x, y, z)][c]; });
        }
    }
}

} // namespace TrnVolume

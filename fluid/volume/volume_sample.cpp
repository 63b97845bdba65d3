/*
 * Evaluates a voxel volume at points in grid space: channel values, displacement, gradients,
 * motion shift and self-illumination. Most paths meet in sample, which moves the point by the
 * displacement, then by the motion, reads the channels with the chosen kernel and remaps the
 * results. displacementAt and gradientAt call sample back, and displacementAt does so with
 * kReqNoDisplacement so that the two do not recurse without end. The methods are const and hand
 * results back through the caller's arguments.
 */
#include "fluid/cache/frame_data.h"
#include "fluid/cache/trilinear.h"
#include "fluid/volume/sampling_kernels.h"
#include "fluid/volume/volume_shader.h"

#include <cmath>

namespace TrnVolume {

namespace {

int clampSampler(int s) {
    // The kernel table has three kinds; a hostile setting must not index past it.
    return s < 0 ? 0 : (s > 2 ? 2 : s);
}

bool finite(const Vector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

float mean3(const AColor& c) {
    return (c.r + c.g + c.b) * 0.33333334f;
}

} // namespace

void VolumeShader::prefetchSample(const Vector& p, int request) const {
    if (!(request & kReqAnyChannel) || !(flags & kVolFlagGridSet)) {
        return;
    }
    const float q[3] = {p.x, p.y, p.z};
    prefetchChannels(channels, q, 7, uint32_t(request & (kReqChannelMask | kReqColorMask)));
}

// Takes the coordinates from the texture channels when the first of them is present, else from the
// position as a fraction of the grid: x = 16 on a 32-cell axis gives 0.5. The division needs
// nonzero sizes, which sample checks before it calls.
Vector& VolumeShader::getUVW(Vector& out, const Vector& p, int sampler) const {
    if (channels[kSlotTexU].present) {
        float uvw[3] = {0, 0, 0};
        const float q[3] = {p.x, p.y, p.z};
        channelSamplerTable[clampSampler(sampler) * 8](channels + kSlotTexU, q, uvw, 3, 7, 0, 2);
        out = {uvw[0], uvw[1], uvw[2]};
        return out;
    }
    out = {p.x / float(gridSize[0]), p.y / float(gridSize[1]), p.z / float(gridSize[2])};
    return out;
}

void VolumeShader::sample(const Vector& p, SampleResult& r, int request, DisplacementSample* d,
                          float time, int sampler) const {
    // A sampler of -1 means the shader's own setting; the clamp covers both sources.
    const int s = clampSampler(sampler == -1 ? params.sampler : sampler);
    // Cleared first, so that the early returns below leave zeros and not the caller's old values.
    for (float& v : r.values) {
        v = 0.0f;
    }
    r.uvw = {};
    if (!(flags & kVolFlagGridSet) || gridSize[0] <= 0 || gridSize[1] <= 0 || gridSize[2] <= 0) {
        // Without cells the texture coordinates would be infinite: the empty answer.
        r.point = {};
        return;
    }
    r.point = p;
    getUVW(r.uvw, r.point, s);
    if (request == 0) {
        return;
    }
    // The caller's d is written only when a displacement is really applied. The texture
    // coordinates are taken again after each move, because the lookups that follow must match the
    // final point.
    if ((flags & kVolFlagDisplaced) && !(request & kReqNoDisplacement)) {
        DisplacementSample local;
        displacementAt(r.point, local, time);
        if (d) {
            *d = local;
        }
        r.point = r.point + local.vector;
        getUVW(r.uvw, r.point, s);
    }
    if (params.nodeMotion) {
        shiftByMotion(r.point, time);
        getUVW(r.uvw, r.point, s);
    }
    // A nonzero request that names no channel still gets the moved point and its coordinates.
    if (!(request & kReqAnyChannel)) {
        return;
    }
    const float q[3] = {r.point.x, r.point.y, r.point.z};
    // The kernel selects a group of eight table entries and request bits 17 to 19 the entry within
    // it: kernel 2 with those bits at 5 gives index 21.
    channelSamplerTable[s * 8 + ((request >> 17) & 7)](
        channels, q, r.values, 7, uint32_t(request & kReqChannelMask),
        uint32_t(request & kReqColorMask), kSlotTransparency);
    if (!(request & kReqNoRemap)) {
        for (int i = 0; i < 4; ++i) {
            if (request & (1 << i)) {
                r.values[i] = sourceRemap[i].scale * r.values[i] + sourceRemap[i].offset;
            }
        }
    }
    // Runs after the remap loop because the map replaces the channel's value; the remap is then
    // applied here, once.
    if ((flags & kVolFlagSurfaceTexmap) && (request & kReqSurface)) {
        AColor c;
        evalTexmap(c, kMapSurface, r.uvw, r.point);
        r.values[3] = mean3(c) * sourceRemap[3].scale + sourceRemap[3].offset;
    }
}

// Finds the offset for p in one of three ways. Mode 3 takes the map colour at p as the vector. The
// other modes first find a base point and a direction, from the stored buffers or else from the
// slope of the surface channel; mode 2 then uses the colour at the base point as the vector, and
// the rest push along the unit direction by the map's mean.
void VolumeShader::displacementAt(const Vector& p, DisplacementSample& d, float time) const {
    auto M = [&](const Vector& q) {
        Vector uvw;
        getUVW(uvw, q, params.sampler);
        AColor m;
        evalTexmap(m, kMapDisplacement, uvw, q);
        return m;
    };
    if (params.displ2d == 3) {
        const AColor m = M(p);
        d.vector = Vector(m.r, m.g, m.b) * -params.displMul;
        d.point = p + d.vector;
        d.direction = d.vector;
        d.amount = 1.0f;
        return;
    }
    Vector base;
    Vector dir;
    if (displacement.count > 0) {
        Vector f, w;
        int cell[3];
        int edge = 0;
        cellAndWeights(p, f, w, cell, edge);
        const int64_t nx = gridSize[0], ny = gridSize[1];
        for (int c = 0; c < 8; ++c) {
            // Bit a of c picks the upper neighbour on axis a, and the same bit of edge is set when
            // the cell is the last one there, so that neighbour would lie outside the grid.
            if (c & edge) {
                continue;
            }
            float W = 1.0f;
            int64_t at = 0;
            for (int a = 0; a < 3; ++a) {
                const bool upper = (c >> a) & 1;
                W *= upper ? f[a] : w[a];
            }
            // With nx = ny = 8, cell (1, 2, 3) and c = 5, the corner is (2, 2, 4) and the index 2
            // + 8 * (2 + 8 * 4) = 274.
            at =
                (cell[0] + (c & 1)) + nx * ((cell[1] + ((c >> 1) & 1)) + ny * (cell[2] + (c >> 2)));
            // The buffers' lengths are checked apart from the grid size, and separately, as either
            // may hold fewer entries than there are cells.
            if (at < 0 || at >= displacement.count) {
                continue;
            }
            base = base + displacement.data[at] * W;
            if (at < displacementShift.count) {
                dir = dir - displacementShift.data[at] * W;
            }
        }
    } else {
        base = p;
        SampleResult r;
        // Time 0 keeps shiftByMotion from moving the point, so the differences below compare
        // positions exactly one cell apart.
        sample(p, r, kReqNoDisplacement | kReqSurface, nullptr, 0.0f, params.sampler);
        const float s0 = r.values[3];
        for (int a = 0; a < 3; ++a) {
            Vector q = p;
            q[a] += 1.0f;
            sample(q, r, kReqNoDisplacement | kReqSurface, nullptr, 0.0f, params.sampler);
            dir[a] = r.values[3] - s0;
        }
    }
    if (params.displ2d == 2) {
        const AColor m = M(base);
        d.vector = Vector(m.r, m.g, m.b) * -params.displMul;
        d.point = base;
        d.direction = d.vector;
        d.amount = 1.0f;
        return;
    }
    const float len = length(dir);
    const float biggest =
        std::fmax(std::fabs(dir.x), std::fmax(std::fabs(dir.y), std::fabs(dir.z)));
    // False for a zero or NaN direction, which skips the division by a zero length.
    if (biggest < 1e18f * len) {
        dir = dir * (1.0f / len);
    }
    // A unit direction gives 1 here. Zero fails the test, and so does NaN thanks to the negated
    // form; both end as no displacement.
    if (!(dot(dir, dir) >= 0.5f)) {
        d = DisplacementSample{};
        return;
    }
    const AColor m = M(base);
    GridTM A;
    worldToGridTMAt(time, A);
    // The length of the transform's x axis turns a world distance into grid cells: length 2, mean
    // 0.5 and multiplier 3 give 3 cells.
    const float amount = length(A.axis[0]) * mean3(m) * params.displMul;
    d.vector = dir * amount;
    d.point = base;
    d.direction = dir;
    d.amount = amount;
}

// Estimates the slope of channel k by differences of sample. A surface map is differenced
// directly; otherwise the point is displaced first, differenced, and the result corrected for the
// way the displacement itself varies. A null d is computed here; a caller that already has it can
// pass it in.
float* VolumeShader::gradientAt(float g[3], const Vector& p0, const DisplacementSample* d, int k,
                                float time) const {
    const int request = (1 << k) | kReqNoDisplacement;
    auto value = [&](const Vector& q, int req) {
        SampleResult r;
        sample(q, r, req, nullptr, time, params.sampler);
        return r.values[k];
    };
    if (k == kSlotSurface && (flags & kVolFlagSurfaceTexmap)) {
        // One shared base sample and three steps of 0.02, whose inverse is the 50 below. These
        // requests lack kReqNoDisplacement, so sample does the displacing and p0 must go in
        // undisplaced.
        const Vector corner = p0 - Vector(0.01f, 0.01f, 0.01f);
        const float s0 = value(corner, kReqSurface);
        for (int a = 0; a < 3; ++a) {
            Vector q = corner;
            q[a] += 0.02f;
            g[a] = (value(q, kReqSurface) - s0) * 50.0f;
        }
        return g;
    }
    Vector p = p0;
    DisplacementSample local;
    if (flags & kVolFlagDisplaced) {
        if (!d) {
            displacementAt(p, local, time);
            d = &local;
        }
        // Moved by hand, since the requests made from here on tell sample not to displace.
        p = p + d->vector;
    }
    if (params.sampler != 0 || (flags & kVolFlagDisplaced)) {
        for (int a = 0; a < 3; ++a) {
            Vector hi = p, lo = p;
            hi[a] += 0.0005f;
            lo[a] -= 0.0005f;
            g[a] = (value(hi, request) - value(lo, request)) * 999.99994f;
        }
    } else {
        // A box lookup is constant within a cell, so a tiny step would nearly always read 0. Only
        // the axis whose fraction is nearest 0.5 is probed: at (5.5, 5.1, 5.1) the distances are
        // 0, 0.4 and 0.4, so x is compared at 5.6 and 5.4 and the other two stay 0. On a tie the
        // earlier axis wins.
        int j = 0;
        float best = 0.0f;
        for (int a = 0; a < 3; ++a) {
            const float off = std::fabs(p[a] - (std::floor(p[a]) + 0.5f));
            if (a == 0 || off < best) {
                best = off;
                j = a;
            }
        }
        g[0] = g[1] = g[2] = 0.0f;
        Vector hi = p, lo = p;
        hi[j] += 0.1f;
        lo[j] -= 0.1f;
        g[j] = (value(hi, request) - value(lo, request)) * 0.5f;
    }
    if (!(flags & kVolFlagDisplaced)) {
        return g;
    }
    // Without stored displacement the base point moves along with p, hence the identity. The rows
    // are shortened to 0.01 as difference steps, and the factor 100 below undoes that.
    Vector J[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    if (displacement.count > 0) {
        displacementJacobian(p, displacement, J);
    }
    for (Vector& v : J) {
        v = v * 0.01f;
    }
    float S = 1.0f;
    if (!(flags & kVolFlagWorldIsGrid)) {
        // Blended by time under node motion: scales 2 and 4 at time 0.25 give 2.5.
        S = params.nodeMotion ? (1.0f - time) * scaleOpen + time * scaleClose : scaleOpen;
    }
    const Vector G{g[0], g[1], g[2]};
    Vector kappa;
    for (int a = 0; a < 3; ++a) {
        const Vector q = d->point + J[a];
        Vector uvw;
        getUVW(uvw, q, params.sampler);
        AColor m;
        evalTexmap(m, kMapDisplacement, uvw, q);
        Vector e;
        if (params.displ2d == 2 || params.displ2d == 3) {
            e = Vector(m.r, m.g, m.b) * -params.displMul - d->vector;
        } else {
            e = d->direction * (mean3(m) * S * params.displMul - d->amount);
        }
        // The step itself joins the change in displacement, so e is how far the displaced point
        // moves and its dot product with G is the change in value. If the map is constant over the
        // step, e is the step alone and kappa ends up equal to G.
        e[a] += 0.01f;
        kappa[a] = dot(e, G);
    }
    kappa = kappa * 100.0f;
    const float gg = dot(G, G);
    if (gg != 0.0f) {
        // Adds only the part of kappa at right angles to G. When kappa equals G this returns G
        // unchanged; the guard above avoids dividing by zero for a flat field.
        const Vector out = G + kappa - G * (dot(G, kappa) / gg);
        g[0] = out.x;
        g[1] = out.y;
        g[2] = out.z;
    }
    return g;
}

// Adds the part of the gradient perpendicular to n, which must have unit length for the projection
// to hold. n is replaced in either case; the result says whether it moved by more than about
// 0.001.
bool VolumeShader::bendByGradient(const Vector& p, Vector& n, float factor, float time) const {
    float g[3];
    gradientAt(g, p, nullptr, kSlotSurface, time);
    const Vector G{g[0], g[1], g[2]};
    const float h = factor * params.heatHaze;
    Vector bent = n + (G - n * dot(n, G)) * h;
    const float len = length(bent);
    if (len > 0.0f && std::isfinite(len)) {
        bent = bent * (1.0f / len);
    }
    const Vector diff = n - bent;
    n = bent;
    return dot(diff, diff) > 1e-6f;
}

bool VolumeShader::isInsideAt(TorvaneFrameData* frame, const Vector& P, float time) const {
    GridTM A;
    worldToGridTMAt(time, A);
    const Vector p = A.apply(P);
    float v = 0.0f;
    if (frame) {
        const float q[3] = {p.x, p.y, p.z};
        // This path reads the frame directly, without the shader's displacement, motion shift or
        // remap.
        frame->sampleChannels(q, 1, 1, &v);
    } else {
        SampleResult r;
        sample(p, r, kReqSurface, nullptr, time, -1);
        v = r.values[3];
    }
    return v > 0.99f;
}

void VolumeShader::lookupSelfIllum(Color& out, const Vector& P) const {
    out = {};
    const float k = selfIllumFactor;
    const Vector q{P.x / k, P.y / k, P.z / k};
    for (int a = 0; a < 3; ++a) {
        const float t = std::trunc(q[a]);
        // Written as negations so that NaN is rejected too. Truncation lets coordinates above -1
        // through: -0.5 becomes -0, which passes. Outside the map the colour stays black.
        if (!(t >= 0.0f) || !(t < float(selfIllumSize[a]))) {
            return;
        }
    }
    float v[3] = {0, 0, 0};
    const float at[3] = {q.x, q.y, q.z};
    sampleMapSpherical(&selfIllumMap, at, v, 1, 1, 0);
    out = {v[0], v[1], v[2]};
}

void VolumeShader::shiftByMotion(Vector& P, float x) const {
    if (!(x >= 1e-6f)) {
        return;
    }
    // Maps x from 0..1 onto the shutter interval: length 1 and centre 0 turn x = 1 into 0.5.
    const float s = (x - 0.5f) * params.shutterLength + params.shutterCenter;
    Vector v;
    if (flags & kVolFlagAdvectionShift) {
        float o[3] = {0, 0, 0};
        const float at[3] = {P.x, P.y, P.z};
        sampleChannelsTrilinear(channels + kSlotAdvectionX, at, o, 3, 7, 0, 0);
        // The channels hold fractions of the grid, so 0.25 on a 32-cell axis is position 8.
        const Vector origin{float(gridSize[0]) * o[0], float(gridSize[1]) * o[1],
                            float(gridSize[2]) * o[2]};
        v = (P - origin) * (params.mbMult * params.playSpeed);
    } else if (motionBlurMap.valid) {
        float m[3] = {0, 0, 0};
        const float at[3] = {P.x, P.y, P.z};
        sampleMapTrilinear(&motionBlurMap, at, m, 1, 1, 0);
        v = -Vector(m[0], m[1], m[2]);
    } else {
        velocityAt(v, P);
        // Only this source is scaled by the frame's duration; the other two are used as they come.
        v = v * params.frameSeconds;
    }
    Vector d = v * -s;
    if (!finite(d)) {
        // Junk velocities would move the sample to infinity, where the clamps make it the edge
        // cell: the point stays.
        return;
    }
    if (cutter) {
        // The ray keeps the full length of d, so tmax is a fraction of the shift: a hit at 0.25
        // leaves a quarter of it, and the point stops at the cutter.
        const GridTM T = lerpGridTM(cutterInverse, cutterAuxInverse, s);
        const Vector o = T.apply(P);
        const Vector dir = T.applyVector(d);
        TRNUtils::TrnKDTree::Ray ray{};
        ray.tmin = 0.0f;
        ray.tmax = 1.0f;
        for (int i = 0; i < 3; ++i) {
            ray.origin[i] = o[i];
            ray.dir[i] = dir[i];
            // A zero component gets a large finite inverse in place of infinity.
            float inv = dir[i] != 0.0f ? 1.0f / dir[i] : 1e18f;
            ray.invDir[i] = inv > 1e18f ? 1e18f : (inv < -1e18f ? -1e18f : inv);
        }
        int code = 0;
        if (cutter->intersect(ray, nullptr, 0, &code) >= 0) {
            d = d * ray.tmax;
        }
    }
    P = P + d;
}

} // namespace TrnVolume

/*
 * Keeps a volume shader's state between renders and turns a grid sample into emission, diffuse
 * colour and opacity. The constructor, the destructor and release() share one reset; grid size and
 * transforms have to be set after it, since it zeroes the sizes, deletes the light cache and puts
 * identities in the transforms. setTransforms works out the inverses, scales and shutter motion
 * once, so the const methods only read them. The shading methods take values already sampled and,
 * steered by bits in flags, either look them up in ramp tables through rampIndex or ask the
 * virtual evalTexmap.
 */
#include "fluid/volume/volume_shader.h"

#include "fluid/cache/frame_list.h"
#include "fluid/util/log_message.h"
#include "fluid/volume/grid_light_cache.h"
#include "fluid/volume/illuminator.h"
#include "fluid/volume/sample_exp.h"

#include <algorithm>
#include <cfloat>
#include <new>

namespace TrnVolume {

namespace {

Matrix3 zeroMatrix() {
    return Matrix3{};
}

// e2 x e3, e3 x e1, e1 x e2, negated together when the transform flips orientation.
Matrix3 normalMatrix(const GridTM& m) {
    const Vector& e1 = m.axis[0];
    const Vector& e2 = m.axis[1];
    const Vector& e3 = m.axis[2];
    Matrix3 n{{cross(e2, e3), cross(e3, e1), cross(e1, e2)}};
    // The cross products equal the inverse transpose times the determinant, so a mirroring
    // transform would flip the normals if the sign stayed. With axes (-1,0,0), (0,1,0), (0,0,1)
    // the rows start as (1,0,0), (0,-1,0), (0,0,-1); the triple product is -1, and negating gives
    // (-1,0,0), (0,1,0), (0,0,1). The rows are not normalised.
    if (dot(cross(e1, e2), e3) < 0.0f) {
        for (Vector& v : n.row) {
            v = -v;
        }
    }
    return n;
}

float meanAxisLength(const GridTM& m) {
    return (length(m.axis[0]) + length(m.axis[1]) + length(m.axis[2])) / 3.0f;
}

float clamp01(float v) {
    // The negated comparison sends NaN to 0 too, so the pow calls below get a base 1 - v between 0
    // and 1.
    if (!(v > 0.0f)) {
        return 0.0f;
    }
    return v < 1.0f ? v : 1.0f;
}

} // namespace

VolumeShader::VolumeShader() {
    // Members start as declared (flags and rayVisibility 0, no tables, no maps); the reset
    // then puts the shader in its ready-for-settings state.
    releaseVolumeShaderInternal();
}

VolumeShader::~VolumeShader() {
    // Has to come before the slots are emptied: the reset goes by each slot's present mark to
    // decide which frame references to give back.
    releaseVolumeShaderInternal();
    for (ChannelSlot& slot : channels) {
        slot.reset();
    }
    // The map references, displacement arrays and transparency arrays free themselves.
}

void VolumeShader::release() {
    releaseVolumeShaderInternal();
}

void VolumeShader::releaseVolumeShaderInternal() {
    // Tested before flags is overwritten further down; in the constructor flags is still 0, so a
    // new shader logs nothing.
    if (flags & kVolFlagGridSet) {
        TRNUtils::logMessage("VolumeShader::releaseVolumeShaderInternal\n");
    }
    displacement.clear();
    displacementShift.clear();
    for (ChannelSlot& slot : displacedChannels) {
        slot.reset();
    }
    delete lightCache;
    lightCache = nullptr;
    for (int i = 0; i < kChannelSlotCount; ++i) {
        if (channels[i].present) {
            // The slot's hold on its frame goes with the slot.
            FrameDataArray::release(channelFrames[i]);
            channels[i].reset();
            channelFrames[i] = nullptr;
        }
    }
    transparencyMap.cellCount = 0;
    transparencyMap.bits.clear();
    transparencyMap.workerCounters.clear();
    selfIllumMap.invalidate();
    motionBlurMap.invalidate();
    gridSize[0] = gridSize[1] = gridSize[2] = 0;
    for (int i = 0; i < kChannelSlotCount; ++i) {
        if (channels[i].data) {
            channels[i].reset();
        }
        channelFrames[i] = nullptr;
    }
    // Only forgotten, like the ramp tables below: unlike lightCache these are not owned here, and
    // their lifetime is up to whoever attached them.
    cutter = nullptr;
    displacement.clear();
    displacementShift.clear();
    for (void*& p : reservedA) {
        p = nullptr;
    }
    motionTranslation = {};
    motionRotation = zeroMatrix();
    rayVisibility = 3;
    flags = kVolFlagsReset;
    params = VolumeShaderParams();
    emissionLut = nullptr;
    fireOpacityLut = nullptr;
    diffuseLut = nullptr;
    transparencyLut = nullptr;
    objectId = -1;
    worldToGridOpen = GridTM::identity();
    worldToGridClose = GridTM::identity();
    gridToWorldOpen = GridTM::identity();
    gridToWorldClose = GridTM::identity();
    frameTM = GridTM::identity();
    scaleOpen = scaleClose = 1.0f;
    for (Remap& r : sourceRemap) {
        r = Remap{};
    }
    lightCacheFailed = false;
    m_singular = false;
}

VolumeShader::ITrnGridLightCache* VolumeShader::newGridLightCache() {
    return new (std::nothrow) TrnGridLightCacheBasic;
}

void VolumeShader::setGridSize(const int size[3]) {
    flags |= kVolFlagGridSet;
    for (int i = 0; i < 3; ++i) {
        gridSize[i] = size[i] < 0 ? 0 : size[i];
    }
    TRNUtils::logMessage("VolumeShader::setGridSize: %d %d %d\n", gridSize[0], gridSize[1],
                         gridSize[2]);
    // The replacement is made before the old cache is deleted, so lightCache does not point at
    // freed memory while the virtual factory runs. A null from the factory is stored as it is, so
    // lightCache may be null afterwards.
    ITrnGridLightCache* fresh = newGridLightCache();
    delete lightCache;
    lightCache = fresh;
    // Grid space is measured in cells, so a 10 x 20 x 30 grid spans (0,0,0) to (10,20,30).
    gridBoxMin = {0.0f, 0.0f, 0.0f};
    gridBoxMax = {float(gridSize[0]), float(gridSize[1]), float(gridSize[2])};
}

void VolumeShader::box(Vector& lo, Vector& hi) const {
    if (m_singular) {
        lo = {FLT_MAX, FLT_MAX, FLT_MAX};
        hi = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
        return;
    }
    lo = gridBoxMin;
    hi = gridBoxMax;
}

int64_t VolumeShader::cellCount() const {
    // The cast on the first factor makes both products 128 bits wide. Three sizes of 3000000 give
    // 2.7e19, past the 64-bit limit of about 9.2e18, and so answer INT64_MAX.
    const __int128 n = __int128(gridSize[0]) * gridSize[1] * gridSize[2];
    return n > __int128(INT64_MAX) ? INT64_MAX : int64_t(n);
}

float VolumeShader::stepFraction(bool shading) const {
    const float f = shading ? params.rendStep : params.rendShadStep;
    // NaN fails this comparison and therefore ends at the lower bound as well.
    return f >= 1e-4f ? f : 1e-4f;
}

float VolumeShader::reductionFactor() const {
    const float r = params.gridReductInv;
    // std::clamp would hand NaN back unchanged, because both of its comparisons are false for it.
    if (std::isnan(r)) {
        return 1.0f;
    }
    return std::clamp(r, 1e-3f, 1e3f);
}

void VolumeShader::setTransforms(const GridTM& open, const GridTM& close, const GridTM& frame) {
    worldToGridOpen = open;
    worldToGridClose = close;
    frameTM = frame;
    GridTM invOpen, invClose;
    // The inverses go into locals first, so a failure of either one leaves no half-updated pair in
    // the members.
    if (!invertGridTM(open, invOpen) || !invertGridTM(close, invClose)) {
        // A singular transform would put infinities into every march: store identities and
        // let no ray enter until the next regular transform.
        TRNUtils::logMessage("[ERROR] VolumeShader::setTransforms: singular transform\n");
        gridToWorldOpen = GridTM::identity();
        gridToWorldClose = GridTM::identity();
        scaleOpen = scaleClose = 1.0f;
        motionTranslation = {};
        motionRotation = zeroMatrix();
        m_singular = true;
        return;
    }
    m_singular = false;
    gridToWorldOpen = invOpen;
    gridToWorldClose = invClose;
    scaleOpen = meanAxisLength(open);
    scaleClose = meanAxisLength(close);
    motionTranslation = invClose.t - invOpen.t;

    const Vector* o = invOpen.axis;
    const Vector* k = invClose.axis;
    // For a rigid turn by angle a, the cross products of old and new axes add up to 2 sin(a) along
    // the rotation axis. Dividing by the squared axis length removes a uniform grid scale, and
    // halving leaves a vector of length sin(a).
    Vector omega;
    for (int i = 0; i < 3; ++i) {
        const float kk = dot(k[i], k[i]);
        if (kk > 0.0f) {
            omega = omega + cross(o[i], k[i]) * (1.0f / kk);
        }
    }
    omega = omega * 0.5f;
    const float w = length(omega);
    // The sine alone is ambiguous: turns of 60 and 120 degrees both give 0.866. atan2 over the
    // summed cross and dot products tells them apart, with (1.732, 1) giving 1.047 and (1.732, -1)
    // giving 2.094 radians. Below the threshold sine and angle practically agree, and dividing by
    // w would be unstable.
    if (w >= 0.0001f) {
        const Vector n = omega * (1.0f / w);
        Vector crossSum;
        float dotSum = 0.0f;
        for (int i = 0; i < 3; ++i) {
            // Removes the part along the rotation axis, which does not turn but would still add to
            // dotSum. For the 60 degree case it would make dotSum 2 instead of 1 and the angle
            // 0.714 instead of 1.047.
            const Vector op = o[i] - n * dot(o[i], n);
            const Vector kp = k[i] - n * dot(k[i], n);
            crossSum = crossSum + cross(op, kp);
            dotSum += dot(op, kp);
        }
        omega = n * std::atan2(dot(n, crossSum), dotSum);
    }
    for (int i = 0; i < 3; ++i) {
        // Row i is the rate at which the turn moves open axis i, for the whole span from open to
        // close, not per second.
        motionRotation.row[i] = cross(omega, o[i]);
    }
}

void VolumeShader::setAuxTransforms(const GridTM& cutterTM, const GridTM& aux) {
    // The two matrices are handled independently, so a singular one falls back to identity without
    // affecting the other. The normal matrices need no inversion and are built from the matrices
    // as given.
    if (!invertGridTM(cutterTM, cutterInverse)) {
        TRNUtils::logMessage("[ERROR] VolumeShader::setAuxTransforms: singular transform\n");
        cutterInverse = GridTM::identity();
    }
    if (!invertGridTM(aux, cutterAuxInverse)) {
        TRNUtils::logMessage("[ERROR] VolumeShader::setAuxTransforms: singular transform\n");
        cutterAuxInverse = GridTM::identity();
    }
    cutterNormalTM = normalMatrix(cutterTM);
    cutterAuxNormalTM = normalMatrix(aux);
}

void VolumeShader::getGridSize(int out[3]) const {
    for (int i = 0; i < 3; ++i) {
        out[i] = gridSize[i];
    }
}

void VolumeShader::getGridToWorldTMs(GridTM& open, GridTM& close) const {
    open = gridToWorldOpen;
    close = gridToWorldClose;
}

AColor& VolumeShader::evalTexmap(AColor& out, int map, const Vector& uvw, const Vector& p) const {
    (void)map;
    (void)uvw;
    (void)p;
    // An override must both fill out and return it: some callers use the returned reference,
    // others ignore it and read their own variable.
    out = AColor{};
    return out;
}

void VolumeShader::velocityAt(Vector& out, const Vector& p) const {
    (void)p;
    out = {};
}

void VolumeShader::emissionColor(Color& out, const SampleResult& s, float step) const {
    if (!(flags & kVolFlagEmission)) {
        out = {};
        return;
    }
    AColor m;
    if (flags & kVolFlagFireTexmap) {
        out = rgbOf(evalTexmap(m, kMapFireColor, s.uvw, s.point)) * params.eMult;
    } else {
        if (emissionLut) {
            out = emissionLut[rampIndex(s.values[0])];
        } else {
            out = {s.values[4], s.values[5], s.values[6]};
        }
        if (flags & kVolFlagFireMulTexmap) {
            out = out * rgbOf(evalTexmap(m, kMapFireColor, s.uvw, s.point));
        }
    }
    if (params.fireOpacityMode == 2) {
        if (flags & kVolFlagFireOpacityTexmap) {
            evalTexmap(m, kMapFireOpacity, s.uvw, s.point);
            const float e = step * params.etMult;
            for (int c = 0; c < 3; ++c) {
                // The map gives the opacity of one unit, and the exponent scales it to the step:
                // opacity 0.5 with e = 2 gives 1 - 0.25 = 0.75.
                component(out, c) *= 1.0f - std::pow(1.0f - clamp01(component(rgbOf(m), c)), e);
            }
        } else if (fireOpacityLut) {
            const float e = fireOpacityLut[rampIndex(s.values[0])];
            // The table holds logarithms of transparency, so values this close to 0 mean no
            // opacity and hence no glow. fireOpacity uses the same limit; change both together.
            if (e >= -0.001f) {
                out = {};
            } else {
                out = out * (1.0f - sampleExp(e * step));
                if (flags & kVolFlagFireOpacityMulTexmap) {
                    out = out * rgbOf(evalTexmap(m, kMapFireOpacity, s.uvw, s.point));
                }
            }
        } else {
            out = {s.values[4], s.values[5], s.values[6]};
        }
    }
    for (int c = 0; c < 3; ++c) {
        // Catches NaN as well as negative values, either of which would spoil the light summed
        // along a ray.
        if (!(component(out, c) >= 0.0f)) {
            component(out, c) = 0.0f;
        }
    }
}

void VolumeShader::diffuseColor(Color& out, const SampleResult& s) const {
    AColor m;
    if (flags & kVolFlagSmokeTexmap) {
        out = rgbOf(evalTexmap(m, kMapSmokeColor, s.uvw, s.point));
        return;
    }
    if (diffuseLut) {
        out = diffuseLut[rampIndex(s.values[1])];
    } else if (params.diffuseFromRGB && (params.requestMask & 0x70u)) {
        // Mask 0x70 is bits 4, 5 and 6, matching the indices read here; one set bit is enough to
        // take this branch.
        out = {s.values[4], s.values[5], s.values[6]};
    } else {
        out = {params.simpleColor[0], params.simpleColor[1], params.simpleColor[2]};
    }
    if (flags & kVolFlagSmokeMulTexmap) {
        out = out * rgbOf(evalTexmap(m, kMapSmokeColor, s.uvw, s.point));
    }
}

void VolumeShader::smokeOpacity(Color& out, const SampleResult& s, float step) const {
    AColor m;
    if (flags & kVolFlagSmokeOpacityTexmap) {
        evalTexmap(m, kMapSmokeOpacity, s.uvw, s.point);
        for (int c = 0; c < 3; ++c) {
            // Raising to the step makes the result independent of how a distance is divided:
            // opacity 0.5 over half a step is 0.293, and two such halves let 0.707 x 0.707 = 0.5
            // through.
            component(out, c) = 1.0f - std::pow(1.0f - clamp01(component(rgbOf(m), c)), step);
        }
        return;
    }
    float o = 0.0f;
    if (transparencyLut) {
        const float d = transparencyLut[rampIndex(s.values[2])];
        if (d != 0.0f) {
            o = 1.0f - sampleExp(d * step);
        }
    } else {
        const float v = s.values[2];
        if (v != 0.0f) {
            o = 1.0f - sampleExp(v * params.smokeTranspLog * step);
        }
    }
    out = {o, o, o};
    // With zero opacity the product would stay zero, so the texture lookup is spared.
    if ((flags & kVolFlagSmokeOpacityMulTexmap) && o > 0.0f) {
        out = out * rgbOf(evalTexmap(m, kMapSmokeOpacity, s.uvw, s.point));
    }
}

bool VolumeShader::fireOpacity(const SampleResult& s, float step, Color& out) const {
    if (params.fireOpacityMode != 2) {
        return false;
    }
    AColor m;
    if (flags & kVolFlagFireOpacityTexmap) {
        evalTexmap(m, kMapFireOpacity, s.uvw, s.point);
        const float p = step * params.etMult;
        bool matters = false;
        for (int c = 0; c < 3; ++c) {
            const float e = std::pow(1.0f - clamp01(component(rgbOf(m), c)), p);
            component(out, c) = 1.0f - e;
            // One component letting through less than 0.999 is enough. On this path out is filled
            // even when the answer is false.
            matters = matters || e < 0.999f;
        }
        return matters;
    }
    if (!fireOpacityLut) {
        return false;
    }
    const float e = fireOpacityLut[rampIndex(s.values[0])];
    // Leaves out untouched, so callers must check the result before reading it.
    if (e >= -0.001f) {
        return false;
    }
    const float f = sampleExp(e * step);
    out = Color{1.0f, 1.0f, 1.0f} * (1.0f - f);
    if ((flags & kVolFlagFireOpacityMulTexmap) && f < 1.0f) {
        out = out * rgbOf(evalTexmap(m, kMapFireOpacity, s.uvw, s.point));
    }
    return out.r > 0.001f || out.g > 0.001f || out.b > 0.001f;
}

} // namespace TrnVolume

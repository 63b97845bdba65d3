// Test support for the self-illumination pass: reduced-grid media (optical depth per cell and
// emitters) run through MTCalcSelfIllumMap on the calling thread, and a shader over a frame
// with fire and smoke channels for the whole pass.
#pragma once

#include "fluid/volume/self_illum.h"
#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/scripted_shader.h"

#include <functional>
#include <memory>
#include <vector>

namespace volumeTesting {

using namespace TrnVolume;

struct Medium {
    int32_t n[3] = {1, 1, 1};
    std::vector<float> depth; // tau <= 0 per reduced cell
    std::vector<SelfIllumCell> emitters;
    std::vector<Color> colours;

    Medium(int nx, int ny, int nz) : n{nx, ny, nz}, depth(size_t(nx) * ny * nz, 0.0f) {}
    int64_t cells() const { return int64_t(n[0]) * n[1] * n[2]; }
    int64_t at(int x, int y, int z) const { return x + int64_t(n[0]) * (y + int64_t(n[1]) * z); }
    float& tau(int x, int y, int z) { return depth[size_t(at(x, y, z))]; }
    void emit(int x, int y, int z, Color c) {
        emitters.push_back({x, y, z});
        colours.push_back(c);
    }
};

// The empty-space inputs of a medium: the box over non-zero depths, the skip mask and the
// sweep codes (all zero when not optimised).
struct SweepInputs {
    SelfIllumBox box;
    std::vector<uint32_t> mask;
    std::vector<uint16_t> codes[6];

    SweepInputs(const Medium& m, bool optimise) {
        for (int z = 0; z < m.n[2]; ++z) {
            for (int y = 0; y < m.n[1]; ++y) {
                for (int x = 0; x < m.n[0]; ++x) {
                    if (m.depth[size_t(m.at(x, y, z))] != 0.0f) {
                        const int32_t c[3] = {x, y, z};
                        box.add(c);
                    }
                }
            }
        }
        mask.assign(size_t(skipMaskWords(m.cells())), 0u);
        uint16_t* p[6];
        for (int d = 0; d < 6; ++d) {
            codes[d].assign(size_t(m.cells()), 0);
            p[d] = codes[d].data();
        }
        if (optimise) {
            markSkippableCells(m.depth.data(), m.n, box, mask.data());
            buildSweepCodes(mask.data(), m.n, box, p);
        }
    }
    void wholeGridBox(const Medium& m) {
        for (int a = 0; a < 3; ++a) {
            box.min[a] = 0;
            box.max[a] = m.n[a] - 1;
        }
    }
};

struct SweepSettings {
    bool opacity = false;
    float stopTransp = 0.01f;
    int decay = 2;
    float albedo = 0.5f;
    float depthScale = 1.0f;
};

// A job over the medium with its own map, set up for the calling thread.
struct SweepJob {
    VolumeShader shader;
    MTCalcSelfIllumMap job;

    SweepJob(const Medium& m, const SweepInputs& in, const SweepSettings& s) {
        shader.params.stopTransp = s.stopTransp;
        for (int a = 0; a < 3; ++a) {
            job.reducedSize[a] = m.n[a];
            job.boxMin[a] = in.box.min[a];
            job.boxMax[a] = in.box.max[a];
        }
        job.emitterCells = m.emitters.data();
        job.emitterColors = m.colours.data();
        job.emitterCount = int32_t(m.emitters.size());
        job.opticalDepth = m.depth.data();
        for (int d = 0; d < 6; ++d) {
            job.sweepCodes[d] = in.codes[d].data();
        }
        job.map.allocate(m.n);
        job.opacityMode = s.opacity;
        job.depthScale = s.depthScale;
        job.decayMode = s.decay;
        const float albedo[3] = {s.albedo, s.albedo, s.albedo};
        buildTransferTable(albedo, job.transferTable, job.transferSlope);
        job.setup(shader);
    }
    Vector cell(const Medium& m, int x, int y, int z) const {
        return job.map.map->elements.data[m.at(x, y, z)];
    }
};

// Propagates every emitter of the medium in order; after each, `after` sees the scratch.
inline std::vector<Vector> propagateAll(
    const Medium& m, const SweepInputs& in, const SweepSettings& s,
    const std::function<void(const SelfIllumScratch&, const MTCalcSelfIllumMap&)>& after = {}) {
    SweepJob j(m, in, s);
    SelfIllumScratch scratch;
    if (!scratch.prepare(j.job)) {
        return {};
    }
    for (int32_t e = 0; e < j.job.emitterCount; ++e) {
        j.job.propagateEmitter(scratch, e);
        if (after) {
            after(scratch, j.job);
        }
    }
    const VolumeMap& map = *j.job.map.map;
    return std::vector<Vector>(map.elements.data, map.elements.data + map.elements.count);
}

class SelfIllumProgress : public KUtils::ProgressCallback {
public:
    int32_t pollAbort() override { return aborted ? 1 : 0; }
    bool aborted = false;
};

// A shader over a frame of fire (RGB channels 7 to 9, emission on, fully visible) and smoke
// (channel 2 as the opacity source, ln 0.5 per unit), both from functions of the cell.
class FireSmokeShader : public ScriptedShader {
public:
    FireSmokeShader(int nx, int ny, int nz, CellFunction fire, CellFunction smoke)
        : frame(makeDenseFrame(nx, ny, nz,
                               {{2, std::move(smoke)}, {7, fire}, {8, fire}, {9, fire}})) {
        setGrid(*this, nx, ny, nz);
        bindChannel(*this, kSlotTransparency, *frame, 2);
        for (int k = 0; k < 3; ++k) {
            bindChannel(*this, kSlotRed + k, *frame, 7 + k);
        }
        flags |= kVolFlagEmission;
        params.fireOpacityMode = 1;
        params.selfIllumMinPow = 0.0f;
        params.simpleColor[0] = params.simpleColor[1] = params.simpleColor[2] = 0.5f;
    }
    KUtils::ProgressCallback* getProgress() override { return withProgress ? &progress : nullptr; }

    std::unique_ptr<TorvaneFrameData> frame;
    SelfIllumProgress progress;
    bool withProgress = true;
};

} // namespace volumeTesting

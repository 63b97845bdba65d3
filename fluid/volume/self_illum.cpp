#include "fluid/volume/self_illum.h"

#include "core/progress_callback.h"
#include "fluid/util/log_message.h"
#include "fluid/volume/downsample_grid.h"
#include "fluid/volume/fast_math.h"
#include "fluid/volume/volume_shader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace TrnVolume {

namespace {

constexpr const char* kOutOfMemory = "[ERROR] calcSelfIllumMap: not enough memory\n";

int64_t cellIndex(const int32_t n[3], int64_t x, int64_t y, int64_t z) {
    return x + int64_t(n[0]) * (y + int64_t(n[1]) * z);
}

} // namespace

bool selfIllumGridSize(float base, const int32_t gridSize[3], SelfIllumGridSize& out) {
    if (!(base > 0.0f) || !std::isfinite(base)) {
        return false;
    }
    const float f = std::pow(base, 0.33333334f);
    if (!(f > 0.0f) || !std::isfinite(f)) {
        return false;
    }
    const float inv = 1.0f / f;
    SelfIllumGridSize r;
    r.factor = f;
    r.cells = 1;
    for (int a = 0; a < 3; ++a) {
        const float p = float(std::max(gridSize[a], 0)) * inv;
        if (!std::isfinite(p) || p >= 2147483647.0f) {
            return false;
        }
        int64_t n = int64_t(p);
        if (p > 0.0f && float(n) != p) {
            ++n;
        }
        r.size[a] = int32_t(std::max<int64_t>(n, 1));
        const __int128 cells = __int128(r.cells) * r.size[a];
        if (cells > (__int128(1) << 40)) {
            return false; // far beyond any allocation; keeps every index product in 64 bits
        }
        r.cells = int64_t(cells);
    }
    out = r;
    return true;
}

SelfIllumProgressText selfIllumProgressText(int64_t emitters) {
    SelfIllumProgressText out;
    char* text = out.text;
    const size_t size = sizeof out.text;
    if (emitters < 500) {
        std::snprintf(text, size, "Calculating self-illumination from %d cells", int(emitters));
    } else if (emitters < 500000) {
        std::snprintf(text, size, "Calculating self-illumination from %.1fK cells",
                      double(emitters) * 0.001);
    } else {
        std::snprintf(text, size, "Calculating self-illumination from %.1fM cells",
                      double(emitters) * 0.000001);
    }
    return out;
}

void SelfIllumBox::add(const int32_t c[3]) {
    for (int a = 0; a < 3; ++a) {
        min[a] = std::min(min[a], c[a]);
        max[a] = std::max(max[a], c[a]);
    }
}

namespace {

// The mask by looking at every cell's 27 neighbours: the way without scratch memory.
void markSkippableDirect(const float* depth, const int32_t n[3], const int32_t lo[3],
                         const int32_t hi[3], uint32_t* mask) {
    for (int32_t z = lo[2]; z <= hi[2]; ++z) {
        for (int32_t y = lo[1]; y <= hi[1]; ++y) {
            for (int32_t x = lo[0]; x <= hi[0]; ++x) {
                bool empty = true;
                // A neighbour outside the grid is the cell itself.
                for (int dz = -1; dz <= 1 && empty; ++dz) {
                    const int32_t zz = z + dz < 0 || z + dz >= n[2] ? z : z + dz;
                    for (int dy = -1; dy <= 1 && empty; ++dy) {
                        const int32_t yy = y + dy < 0 || y + dy >= n[1] ? y : y + dy;
                        for (int dx = -1; dx <= 1 && empty; ++dx) {
                            const int32_t xx = x + dx < 0 || x + dx >= n[0] ? x : x + dx;
                            empty = depth[cellIndex(n, xx, yy, zz)] == 0.0f;
                        }
                    }
                }
                const int64_t i = cellIndex(n, x, y, z);
                if (empty) {
                    mask[i >> 5] |= 1u << (i & 31);
                } else {
                    mask[i >> 5] &= ~(1u << (i & 31));
                }
            }
        }
    }
}

} // namespace

void markSkippableCells(const float* depth, const int32_t n[3], const SelfIllumBox& box,
                        uint32_t* mask) {
    if (box.empty()) {
        return;
    }
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::max(box.min[a] - 1, 0);
        hi[a] = std::min(box.max[a] + 1, n[a] - 1);
    }
    // The 27-neighbour test taken axis by axis: per plane, whether a row's three cells along x
    // hold some depth, then whether a cell's 3 x 3 in the plane does, three planes kept. A
    // neighbour outside the grid is the cell itself, so every axis clamps to the cell.
    const int64_t wx = hi[0] - lo[0] + 1, wy = hi[1] - lo[1] + 1;
    const int32_t rowLo = std::max(lo[1] - 1, 0), rowHi = std::min(hi[1] + 1, n[1] - 1);
    TRNUtils::TrnArray<uint8_t, int64_t> scratch;
    const int64_t rowsSize = (rowHi - rowLo + 1) * wx, planeSize = wy * wx;
    if (!scratch.setSize(rowsSize + 3 * planeSize, nullptr, true)) {
        markSkippableDirect(depth, n, lo, hi, mask);
        return;
    }
    uint8_t* rows = scratch.data;
    int32_t held[3] = {-1, -1, -1};
    auto plane = [&](int32_t z) {
        uint8_t* p = rows + rowsSize + (z % 3) * planeSize;
        if (held[z % 3] == z) {
            return p;
        }
        held[z % 3] = z;
        for (int32_t y = rowLo; y <= rowHi; ++y) {
            const float* d = depth + cellIndex(n, 0, y, z);
            uint8_t* r = rows + (y - rowLo) * wx;
            for (int32_t x = lo[0]; x <= hi[0]; ++x) {
                const int32_t xm = x > 0 ? x - 1 : x, xp = x + 1 < n[0] ? x + 1 : x;
                r[x - lo[0]] = !(d[xm] == 0.0f && d[x] == 0.0f && d[xp] == 0.0f);
            }
        }
        for (int32_t y = lo[1]; y <= hi[1]; ++y) {
            const int32_t ym = y > 0 ? y - 1 : y, yp = y + 1 < n[1] ? y + 1 : y;
            const uint8_t* rm = rows + (ym - rowLo) * wx;
            const uint8_t* r0 = rows + (y - rowLo) * wx;
            const uint8_t* rp = rows + (yp - rowLo) * wx;
            uint8_t* out = p + (y - lo[1]) * wx;
            for (int64_t x = 0; x < wx; ++x) {
                out[x] = uint8_t(rm[x] | r0[x] | rp[x]);
            }
        }
        return p;
    };
    for (int32_t z = lo[2]; z <= hi[2]; ++z) {
        // The planes below and above first, so the ring still holds this one.
        const uint8_t* pm = plane(z > 0 ? z - 1 : z);
        const uint8_t* pp = plane(z + 1 < n[2] ? z + 1 : z);
        const uint8_t* p0 = plane(z);
        for (int32_t y = lo[1]; y <= hi[1]; ++y) {
            const int64_t at = (y - lo[1]) * wx;
            for (int32_t x = lo[0]; x <= hi[0]; ++x) {
                const int64_t k = at + (x - lo[0]);
                const bool empty = !(pm[k] | p0[k] | pp[k]);
                const int64_t i = cellIndex(n, x, y, z);
                if (empty) {
                    mask[i >> 5] |= 1u << (i & 31);
                } else {
                    mask[i >> 5] &= ~(1u << (i & 31));
                }
            }
        }
    }
}

namespace {

// The bits a neighbour ahead at lateral step (da, db) cannot clear: every bit but the flags of
// the quarter-cones that hold it (0x1000 +a+b, 0x2000 -a+b, 0x4000 +a-b, 0x8000 -a-b).
constexpr uint16_t coneKeep(int da, int db) {
    uint16_t held = 0;
    held |= da >= 0 && db >= 0 ? 0x1000 : 0;
    held |= da <= 0 && db >= 0 ? 0x2000 : 0;
    held |= da >= 0 && db <= 0 ? 0x4000 : 0;
    held |= da <= 0 && db <= 0 ? 0x8000 : 0;
    return uint16_t(~held);
}
constexpr uint16_t kConeKeep[3][3] = {
    {coneKeep(-1, -1), coneKeep(0, -1), coneKeep(1, -1)},
    {coneKeep(-1, 0), coneKeep(0, 0), coneKeep(1, 0)},
    {coneKeep(-1, 1), coneKeep(0, 1), coneKeep(1, 1)},
};

} // namespace

namespace {

// The run lengths along axis m (y or z) of up to 64 neighbouring lines along x at once, so
// that each step along m reads and writes consecutive cells. Per line the count follows the
// one-line walk: a run grows while the cell is skippable, below the box maximum and shorter
// than 4095; the cell that stops it starts none and gives the run its counts toward the end.
void runLengthsAcrossX(const uint32_t* mask, const int64_t stride[3], const SelfIllumBox& box,
                       int m, uint16_t* neg, uint16_t* pos) {
    constexpr int kLines = 64;
    const int o = m == 1 ? 2 : 1;
    const int64_t sm = stride[m];
    for (int32_t co = box.min[o]; co <= box.max[o]; ++co) {
        for (int32_t x0 = box.min[0]; x0 <= box.max[0]; x0 += kLines) {
            const int w = int(std::min<int64_t>(kLines, int64_t(box.max[0]) - x0 + 1));
            int32_t k[kLines] = {};
            for (int32_t c = box.min[m]; c <= box.max[m]; ++c) {
                const int64_t base = x0 + c * sm + co * stride[o];
                const bool below = c < box.max[m];
                for (int l = 0; l < w; ++l) {
                    const int64_t i = base + l;
                    if (below && k[l] < 4095 && skippable(mask, i)) {
                        neg[i] = uint16_t(++k[l]);
                    } else if (k[l] > 0) {
                        for (int32_t t = 1; t <= k[l]; ++t) {
                            pos[i - t * sm] = uint16_t(t);
                        }
                        k[l] = 0;
                    }
                }
            }
        }
    }
}

} // namespace

void buildSweepCodes(const uint32_t* mask, const int32_t n[3], const SelfIllumBox& box,
                     uint16_t* const codes[6]) {
    if (box.empty()) {
        return;
    }
    const int64_t stride[3] = {1, n[0], int64_t(n[0]) * n[1]};
    // Run lengths per axis: runs end strictly below the box maximum, at most 4095 long, and
    // the cell that stops a count starts none.
    for (int m = 0; m < 3; ++m) {
        const int p = (m + 1) % 3, q = (m + 2) % 3;
        uint16_t* neg = codes[m];
        uint16_t* pos = codes[m + 3];
        if (m > 0) {
            runLengthsAcrossX(mask, stride, box, m, neg, pos);
            continue;
        }
        for (int32_t cq = box.min[q]; cq <= box.max[q]; ++cq) {
            for (int32_t cp = box.min[p]; cp <= box.max[p]; ++cp) {
                const int64_t line = cp * stride[p] + cq * stride[q];
                int32_t c = box.min[m];
                while (c <= box.max[m]) {
                    if (!skippable(mask, line + c * stride[m])) {
                        ++c;
                        continue;
                    }
                    const int32_t start = c;
                    int32_t k = 0;
                    while (c < box.max[m] && skippable(mask, line + c * stride[m]) && k < 4095) {
                        ++k;
                        neg[line + c * stride[m]] = uint16_t(k);
                        ++c;
                    }
                    for (int32_t t = 0; t < k; ++t) {
                        pos[line + (start + t) * stride[m]] = uint16_t(k - t);
                    }
                    ++c;
                }
            }
        }
    }
    // Cone flags: from the far end of the box toward the near end, a flag survives while the
    // three cells ahead on its side (inside the box) keep it.
    for (int d = 0; d < 6; ++d) {
        const int m = d % 3;
        const int s = d < 3 ? -1 : 1;
        const int a = m == 0 ? 1 : 0, b = m == 2 ? 1 : 2;
        uint16_t* code = codes[d];
        const int32_t far = s < 0 ? box.min[m] : box.max[m];
        const int32_t near = s < 0 ? box.max[m] : box.min[m];
        for (int32_t cm = far;; cm -= s) {
            const bool first = cm == far;
            for (int32_t cb = box.min[b]; cb <= box.max[b]; ++cb) {
                for (int32_t ca = box.min[a]; ca <= box.max[a]; ++ca) {
                    const int64_t i = cm * stride[m] + ca * stride[a] + cb * stride[b];
                    if (!skippable(mask, i)) {
                        continue;
                    }
                    uint16_t v = uint16_t(code[i] | 0xF000);
                    if (!first) {
                        const int daLo = ca > box.min[a] ? -1 : 0, daHi = ca < box.max[a] ? 1 : 0;
                        const int dbLo = cb > box.min[b] ? -1 : 0, dbHi = cb < box.max[b] ? 1 : 0;
                        const uint16_t* ahead = code + i + s * stride[m];
                        for (int db = dbLo; db <= dbHi; ++db) {
                            for (int da = daLo; da <= daHi; ++da) {
                                v &= uint16_t(ahead[da * stride[a] + db * stride[b]] |
                                              kConeKeep[db + 1][da + 1]);
                            }
                        }
                    }
                    code[i] = v;
                }
            }
            if (cm == near) {
                break;
            }
        }
    }
}

void buildTransferTable(const float albedo[3], Color table[100], Color slope[100]) {
    for (int m = 0; m < 100; ++m) {
        for (int k = 0; k < 3; ++k) {
            const float alpha = albedo[k];
            float v;
            if (m == 0) {
                v = 1.0f;
            } else if (alpha > 0.99f) {
                v = 1.0f / float(1 + m);
            } else {
                const float x = float(m) * (1.0f - alpha);
                v = x >= 12.0f ? 0.0f : (1.0f - alpha) / (fastExp(x) - alpha);
            }
            component(table[m], k) = v;
        }
    }
    for (int m = 0; m < 100; ++m) {
        for (int k = 0; k < 3; ++k) {
            component(slope[m], k) =
                m < 99 ? component(table[m + 1], k) - component(table[m], k) : 0.0f;
        }
    }
}

bool SelfIllumScratch::prepare(const MTCalcSelfIllumMap& job) {
    const int32_t* n = job.reducedSize;
    const int32_t zero = 0;
    bool ok = lightBuffer.setSize(job.totalCells, nullptr, true);
    int64_t largestFace = 1;
    for (int d = 0; d < 6 && ok; ++d) {
        const int m = d % 3;
        const int64_t face = job.totalCells / n[m];
        largestFace = std::max(largestFace, face);
        ok = reach[d].setSize(face, &zero, true) && touched[d].setSize(face, &zero, true);
        const int64_t nA = n[m == 0 ? 1 : 0], nB = n[m == 2 ? 1 : 2];
        wordsA[d] = (nA + 63) / 64;
        wordsB[d] = (nB + 63) / 64;
        const uint64_t none = 0;
        ok = ok && reachBitsA[d].setSize(wordsA[d] * nB, &none, true) &&
             reachBitsB[d].setSize(wordsB[d] * nA, &none, true);
    }
    const int64_t longest = std::max({n[0], n[1], n[2]});
    ok = ok && diagonals.setSize(longest + 1, nullptr, true) &&
         sideRows.setSize(2 * largestFace + 2, nullptr, true);
    if (ok) {
        std::fill(lightBuffer.data, lightBuffer.data + lightBuffer.count, job.restValue());
    }
    sideCount = 0;
    return ok;
}

bool SelfIllumScratch::atRest(float restValue) const {
    for (int64_t i = 0; i < lightBuffer.count; ++i) {
        if (!(lightBuffer.data[i] == restValue)) {
            return false;
        }
    }
    for (int d = 0; d < 6; ++d) {
        for (int64_t i = 0; i < reach[d].count; ++i) {
            if (reach[d].data[i] != 0 || touched[d].data[i] != 0) {
                return false;
            }
        }
        for (const auto* bits : {&reachBitsA[d], &reachBitsB[d]}) {
            for (int64_t i = 0; i < bits->count; ++i) {
                if (bits->data[i] != 0) {
                    return false;
                }
            }
        }
    }
    return true;
}

void MTCalcSelfIllumMap::setup(const VolumeShader& s) {
    shader = &s;
    totalCells = int64_t(reducedSize[0]) * reducedSize[1] * reducedSize[2];
    planeCells = int64_t(reducedSize[0]) * reducedSize[1];
    strides[0] = 1;
    strides[1] = reducedSize[0];
    strides[2] = planeCells;
    stopTransp = s.params.stopTransp;
    sharedMap = jobCount > 1;
}

void MTCalcSelfIllumMap::work(TRNUtils::Job& job) {
    SelfIllumScratch scratch;
    if (!scratch.prepare(*this)) {
        scratchOk.store(false);
    }
    if (barrier() != 0 || !scratchOk.load()) {
        return;
    }
    const int32_t K = std::max(jobCount, 1);
    int64_t done = 0;
    for (int64_t e = job.index; e < emitterCount; e += K) {
        propagateEmitter(scratch, int32_t(e));
        ++done;
        if (done == 1 || (done - 1) % 256 == 0) {
            if (shouldStop()) {
                break;
            }
            if (job.index == 0) {
                progress.exchange(int32_t(e));
            }
        }
    }
}

bool VolumeShader::calcSelfIllumMap(float base, float value, int decay, int threads) {
    (void)decay; // the propagation reads alDecay
    if (!(flags & kVolFlagGridSet)) {
        return false;
    }
    SelfIllumGridSize reduced;
    if (!(base > 0.0f) || !std::isfinite(base)) {
        return false;
    }
    if (!selfIllumGridSize(base, gridSize, reduced)) {
        TRNUtils::logMessage(kOutOfMemory);
        return false;
    }
    GridTM G;
    gridToWorldTMAt(0.0f, G);
    const GridTM M = cutter ? composeGridTM(cutterInverse, G) : G;
    selfIllumFactor = reduced.factor;
    for (int a = 0; a < 3; ++a) {
        selfIllumSize[a] = reduced.size[a];
    }
    const int32_t* n = reduced.size;
    const int64_t T = reduced.cells;
    auto outOfMemory = [] {
        TRNUtils::logMessage(kOutOfMemory);
        return false;
    };

    // Emission, gathered into the reduced grid.
    TRNUtils::TrnArray<Color, int64_t> emitted;
    const Color black{};
    if (!emitted.setSize(T, &black, true)) {
        return outOfMemory();
    }
    try {
        downsampleGrid(this, 0, emitted.data, M, n, gridSize, reduced.factor, base,
                       params.selfIllumMinPow, value, threads, nullptr);
    } catch (...) {
        return outOfMemory();
    }
    int64_t E = 0;
    for (int64_t i = 0; i < T; ++i) {
        const Color& c = emitted.data[i];
        E += c.r + c.g + c.b > 0.0f ? 1 : 0;
    }
    if (E == 0) {
        return false;
    }
    TRNUtils::TrnArray<SelfIllumCell, int64_t> emitterCells;
    TRNUtils::TrnArray<Color, int64_t> emitterColors;
    if (E > INT32_MAX || !emitterCells.setSize(E, nullptr, true) ||
        !emitterColors.setSize(E, nullptr, true)) {
        return outOfMemory();
    }
    {
        int64_t k = 0;
        for (int32_t z = 0; z < n[2]; ++z) {
            for (int32_t y = 0; y < n[1]; ++y) {
                for (int32_t x = 0; x < n[0]; ++x) {
                    const Color& c = emitted.data[cellIndex(n, x, y, z)];
                    if (c.r + c.g + c.b > 0.0f) {
                        emitterCells.data[k] = {x, y, z};
                        emitterColors.data[k] = c * 0.41011214f;
                        ++k;
                    }
                }
            }
        }
    }
    emitted.clear();

    progressTitle(selfIllumProgressText(E).c_str());
    KUtils::ProgressCallback* progress = getProgress();

    // Opacity, gathered as the logarithm of transparency, then the optical depth per cell.
    TRNUtils::TrnArray<float, int64_t> depth;
    const float zero = 0.0f;
    if (!depth.setSize(T, &zero, true)) {
        return outOfMemory();
    }
    try {
        downsampleGrid(this, 2, depth.data, M, n, gridSize, reduced.factor, base, 0.0f, 1.0f,
                       threads, nullptr);
    } catch (...) {
        return outOfMemory();
    }
    const float L = (length(G.axis[0]) + length(G.axis[1]) + length(G.axis[2])) * reduced.factor;
    SelfIllumBox box;
    for (int32_t z = 0; z < n[2]; ++z) {
        for (int32_t y = 0; y < n[1]; ++y) {
            for (int32_t x = 0; x < n[0]; ++x) {
                float& v = depth.data[cellIndex(n, x, y, z)];
                // exp(0) is exactly 1: the clear cells, most of a grid, need no exponential.
                const float opacity = v == 0.0f ? 0.0f : 1.0f - std::exp(v);
                if (opacity > params.skipTransp) {
                    v = v * L * 0.33333334f;
                    const int32_t c[3] = {x, y, z};
                    box.add(c);
                } else {
                    v = 0.0f;
                }
            }
        }
    }

    TRNUtils::TrnArray<uint32_t, int64_t> mask;
    const uint32_t noBits = 0;
    if (!mask.setSize(skipMaskWords(T), &noBits, true)) {
        return outOfMemory();
    }
    markSkippableCells(depth.data, n, box, mask.data);
    TRNUtils::TrnArray<uint16_t, int64_t> codes[6];
    uint16_t* codePointers[6];
    const uint16_t noCode = 0;
    for (int d = 0; d < 6; ++d) {
        if (!codes[d].setSize(T, &noCode, true)) {
            return outOfMemory();
        }
        codePointers[d] = codes[d].data;
    }
    buildSweepCodes(mask.data, n, box, codePointers);
    mask.clear();

    // The map is replaced only now.
    if (!selfIllumMap.allocate(n)) {
        return outOfMemory();
    }
    std::fill(selfIllumMap.map->elements.data, selfIllumMap.map->elements.data + T, Vector{});

    bool aborted = false;
    bool scratchFailed = false;
    {
        MTCalcSelfIllumMap job;
        for (int a = 0; a < 3; ++a) {
            job.reducedSize[a] = n[a];
            job.boxMin[a] = box.min[a];
            job.boxMax[a] = box.max[a];
        }
        job.emitterCells = emitterCells.data;
        job.emitterColors = emitterColors.data;
        job.emitterCount = int32_t(E);
        job.opticalDepth = depth.data;
        for (int d = 0; d < 6; ++d) {
            job.sweepCodes[d] = codePointers[d];
        }
        job.map.share(selfIllumMap);
        job.opacityMode = params.noScatter == 2 || params.noScatter == 3;
        job.depthScale = 1.0f / (params.transfOwn * params.transfOwn);
        job.decayMode = params.alDecay;
        if (job.opacityMode) {
            buildTransferTable(params.simpleColor, job.transferTable, job.transferSlope);
        }
        try {
            job.init(threads);
            job.split(E);
            job.setup(*this);
            if (progress) {
                progress->setTotal(int32_t(E));
            }
            job.run(0, progress);
        } catch (...) {
            scratchFailed = true;
        }
        progressEnd();
        scratchFailed = scratchFailed || !job.scratchOk.load();
        aborted = progress && progress->isAborted();
    }
    if (aborted) {
        selfIllumMap.invalidate();
        return true;
    }
    if (scratchFailed) {
        TRNUtils::logMessage(kOutOfMemory);
    }
    return false;
}

} // namespace TrnVolume

// Displacement preparation: the surface normals and points of the render-time displacement,
// smoothed in frequency space; the inverse vector map; the bake of the earlier levels.
#include "fluid/util/log_message.h"
#include "fluid/volume/cos_spectrum.h"
#include "fluid/volume/volume_shader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace TrnVolume {

namespace {

// Working state of one grid cell for the four passes. Pass 1 fills the border, neighbours and
// inside fields, pass 2 adds the closeness and gradient, and pass 4 reads the closeness back as
// the smoothing weight.
struct Cell {
    uint8_t border = 0;        // 0x1 x = 0 .. 0x20 z = nz - 1
    // Must start with the bits set, since pass 1 only clears them. An inside cell at a grid border
    // has no cell beyond it and clears its own bit instead.
    uint8_t neighbours = 0x3f; // bit a cleared: an inside cell beside this one along axis a
    uint8_t inside = 0;
    uint8_t flag = 0; // bit 0: a normal was computed
    // The largest crossing ratio over the six sides, from 0 to 1; it stays 0 where no side crosses
    // the level.
    float closeness = 0.0f;
    Vector gradient;
};

// A channel's value at a cell; 0 beyond its data (a channel smaller than the grid).
float valueAt(const ChannelSlot& s, int64_t i) {
    const ChannelData* d = s.data;
    if (!d || i >= d->cellCount() || (!d->external && i >= d->values.count)) {
        return 0.0f;
    }
    return d->valueAt(i);
}

// The thread that holds the spectrum's lock for a whole preparation.
thread_local bool tHoldsSpectrum = false;

// Makes the spectrum lock re-entrant per thread. prepareDisplacement takes it and calcDisplacement
// asks again; the inner hold sees the thread flag and does nothing, where a second lock of the
// same std::mutex would be undefined behaviour. Called on its own, calcDisplacement takes the lock
// itself.
struct SpectrumHold {
    std::unique_lock<std::mutex> lock;
    bool taken = false;
    SpectrumHold() {
        if (!tHoldsSpectrum) {
            lock = std::unique_lock<std::mutex>(TRNUtils::displacementSpectrumLock());
            tHoldsSpectrum = taken = true;
        }
    }
    ~SpectrumHold() {
        // Only the hold that took the lock clears the flag. The mutex is released after this body,
        // when the lock member is destroyed, so an inner hold going out of scope leaves the outer
        // one in force.
        if (taken) {
            tHoldsSpectrum = false;
        }
    }
    SpectrumHold(const SpectrumHold&) = delete;
    SpectrumHold& operator=(const SpectrumHold&) = delete;
};

// Slots hold a data reference until reset; these are the pass's own.
struct SlotsReset {
    ChannelSlot* slots;
    int count;
    ~SlotsReset() {
        for (int k = 0; k < count; ++k) {
            slots[k].reset();
        }
    }
};

bool finite(const Vector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

// Returns true when a level was aborted, and then skips the levels after it. The order matters:
// the two earlier levels rewrite the channels that the last level reads its surface from.
bool VolumeShader::prepareDisplacement(bool keepProgress) {
    SpectrumHold hold; // one displacement preparation at a time uses the spectrum
    if (!(flags & kVolFlagSurfaceTexmap)) {
        for (int map : {kMapDisplacementA, kMapDisplacementB}) {
            if (hasTexmap(map) && calcDisplacement(map, false, keepProgress)) {
                return true;
            }
        }
    }
    if (hasTexmap(kMapDisplacement)) {
        if (calcDisplacement(kMapDisplacement, true, keepProgress)) {
            return true;
        }
        // Set even when calcDisplacement found no inside cell and left the arrays as they were, so
        // a set flag does not promise that the arrays cover the grid.
        flags |= kVolFlagDisplaced;
        return false;
    }
    displacement.clear();
    displacementShift.clear();
    return false;
}

// Returns true only for an abort; too little memory, a missing surface or no inside cell return
// false, just as success does. Kinds 0 and 3 need no arrays, kind 2 builds the inverse map, and
// other kinds run the four passes. An earlier level ends by baking itself into the channels, while
// the last one leaves its arrays in place and sets the flag.
bool VolumeShader::calcDisplacement(int map, bool last, bool keepProgress) {
    switch (params.displ2d) {
    case 0:
        displacement.clear();
        displacementShift.clear();
        if (!last) {
            bakeDisplacement(map);
        }
        return false;
    case 2:
        buildInverseDisplacement(map);
        if (last) {
            flags |= kVolFlagDisplaced;
        } else {
            bakeDisplacement(map);
            displacement.clear();
            displacementShift.clear();
        }
        return false;
    case 3:
        if (last) {
            flags |= kVolFlagDisplaced;
        } else {
            bakeDisplacement(map);
        }
        return false;
    default:
        break;
    }
    SpectrumHold hold;
    const int level = map - 4;
    char title[96];
    auto pass = [&](int k) {
        std::snprintf(title, sizeof title, "Calculating displacement (level %d), pass %d", level,
                      k);
        progressTitle(title);
        if (!keepProgress) {
            (void)getProgress();
        }
    };
    const int64_t nx = std::max(gridSize[0], 0), ny = std::max(gridSize[1], 0),
                  nz = std::max(gridSize[2], 0);
    const int64_t n = nx * ny * nz;
    const int64_t stride[3] = {1, nx, nx * ny};
    const float L = params.surfLevel;

    // Pass 1: inside cells.
    pass(1);
    // Cleared before the work starts, so that an abort in a later pass leaves the displacement
    // marked as not prepared.
    flags &= ~kVolFlagDisplaced;
    ChannelSlot temporary;
    const SlotsReset dropTemporary{&temporary, 1};
    const ChannelSlot* surface = &channels[kSlotSurface];
    // The texture's surface goes into a slot of this call, which leaves the bound channel
    // untouched. If the allocation fails, the surface pointer still names the bound channel.
    if ((flags & kVolFlagSurfaceTexmap) && temporary.allocate(gridSize)) {
        surface = &temporary;
    }
    if (!surface->present || !surface->data || n <= 0) {
        progressEnd();
        return false;
    }
    TRNUtils::TrnArray<Cell, int64_t> cells;
    const Cell fresh;
    if (!cells.setSize(n, &fresh, true)) {
        progressEnd();
        return false;
    }
    // Polls on every 10000th index, and index 0 counts, so even a 16 x 16 x 16 grid polls once per
    // loop over its cells. On an abort it has already ended the progress display, so the caller
    // only drops its arrays and returns true.
    auto aborted = [&](int64_t i, int64_t done) {
        if (i % 10000 != 0) {
            return false;
        }
        if (progressUpdate(int(std::min<int64_t>(done, INT32_MAX)),
                           int(std::min<int64_t>(n, INT32_MAX))) != 0) {
            progressEnd();
            return true;
        }
        return false;
    };
    int64_t inside = 0;
    {
        int64_t i = 0;
        for (int64_t z = 0; z < nz; ++z) {
            for (int64_t y = 0; y < ny; ++y) {
                for (int64_t x = 0; x < nx; ++x, ++i) {
                    const Vector p{float(x), float(y), float(z)};
                    if (surface == &temporary) {
                        Vector uvw;
                        getUVW(uvw, p, params.sampler);
                        AColor t;
                        evalTexmap(t, kMapSurface, uvw, p);
                        temporary.data->values.data[i] = (t.r + t.g + t.b) / 3.0f;
                    }
                    Cell& c = cells.data[i];
                    const int64_t at[3] = {x, y, z}, size[3] = {nx, ny, nz};
                    for (int a = 0; a < 3; ++a) {
                        c.border |= uint8_t((at[a] == 0 ? 1 : 0) << a);
                        c.border |= uint8_t((at[a] == size[a] - 1 ? 8 : 0) << a);
                    }
                    // A value exactly at the level is outside, and so is one that is not a number,
                    // because the comparison is then false.
                    if (valueAt(*surface, i) > L) {
                        c.inside = 1;
                        for (int a = 0; a < 3; ++a) {
                            // Marks both neighbours along the axis, including the one the scan has
                            // not reached yet. That works because the cells were filled before the
                            // loop and this pass only sets or clears single bits in them.
                            const int64_t before = at[a] > 0 ? i - stride[a] : i;
                            const int64_t after = at[a] < size[a] - 1 ? i + stride[a] : i;
                            cells.data[before].neighbours &= uint8_t(~(1u << a));
                            cells.data[after].neighbours &= uint8_t(~(1u << a));
                        }
                        ++inside;
                    }
                    // Each pass reports a quarter of the total: this one runs from 0 to n / 4, and
                    // the last one ends near n.
                    if (aborted(i, i / 4)) {
                        return true;
                    }
                }
            }
        }
    }
    // Leaves before pass 2 clears the arrays, so whatever displacement they held stays.
    if (inside == 0) {
        progressEnd();
        return false;
    }

    // Pass 2: surface normals and points, weighted by how close the level crossing lies.
    pass(2);
    TRNUtils::TrnArray<float, int64_t> K;
    const Vector zero;
    displacement.clear();
    displacementShift.clear();
    auto noMemory = [&] {
        // Pass 2's sums are not a displacement: the render falls back to the gradient.
        displacement.clear();
        displacementShift.clear();
        progressEnd();
        return false;
    };
    // The zero fill matters: cells that get no normal below must add nothing to the smoothed sums.
    // K needs no start value, as each use fills it first.
    if (!displacement.setSize(n, &zero, true) || !displacementShift.setSize(n, &zero, true) ||
        !K.setSize(n, nullptr, true)) {
        return noMemory();
    }
    {
        int64_t j = 0;
        for (int64_t z = 0; z < nz; ++z) {
            for (int64_t y = 0; y < ny; ++y) {
                for (int64_t x = 0; x < nx; ++x, ++j) {
                    Cell& c = cells.data[j];
                    // Only inside cells and cells next to one can lie on a crossing; the others
                    // keep their zeros.
                    if (c.inside || c.neighbours != 0x3f) {
                        const float vj = valueAt(*surface, j);
                        for (int side = 0; side < 6; ++side) {
                            const int a = side % 3;
                            // Sides 0 to 2 look towards lower indices and 3 to 5 towards higher
                            // ones, matching border bits 0 to 2 and 3 to 5.
                            const bool plus = side >= 3;
                            const bool atBorder = (c.border >> (plus ? a + 3 : a)) & 1;
                            const int64_t k = atBorder ? j : (plus ? j + stride[a] : j - stride[a]);
                            const float vk = valueAt(*surface, k);
                            if (cells.data[k].inside != c.inside) {
                                // Linear interpolation between the two cells, measured from the
                                // neighbour, so a larger ratio means the crossing lies nearer to
                                // this cell. With level 0, this cell at 1 and the neighbour at -3,
                                // the ratio is -3 / -4 = 0.75 and the crossing is a quarter of a
                                // cell away. One cell is above the level and the other is not, so
                                // finite values never divide by zero.
                                const float r = (vk - L) / (vk - vj);
                                if (r > c.closeness) {
                                    c.closeness = r;
                                }
                            }
                            // Lower neighbour minus upper neighbour, so the vector points to where
                            // the values fall, which is out of the inside region.
                            c.gradient[a] += plus ? -vk : vk;
                        }
                        const float len2 = dot(c.gradient, c.gradient);
                        if (len2 > 0.0f && std::isfinite(len2) && std::isfinite(c.closeness)) {
                            const Vector g = c.gradient * (1.0f / std::sqrt(len2));
                            c.flag |= 1;
                            // Both arrays are stored multiplied by the closeness; pass 4 divides
                            // by the smoothed closeness to turn the sums into weighted means.
                            displacementShift.data[j] = g * c.closeness;
                            displacement.data[j] =
                                Vector(float(x), float(y), float(z)) * c.closeness;
                        }
                    }
                    if (aborted(j, n / 4 + j / 4)) {
                        displacement.clear();
                        displacementShift.clear();
                        return true;
                    }
                }
            }
        }
    }

    // Pass 3: the two arrays smoothed component by component in frequency space.
    pass(3);
    TRNUtils::CosSpectrum<3>& spectrum = TRNUtils::displacementSpectrum();
    // Smooths one float per cell in place. The points, the normals and the weights must all go
    // through the same filter, or the division in pass 4 would no longer give a weighted mean.
    auto smooth = [&](float* values) {
        if (!TRNUtils::loadSpectrum(spectrum, values, gridSize, 1)) {
            return false;
        }
        if (last) {
            TRNUtils::filterLorentzian(spectrum, 2.0f);
        } else {
            TRNUtils::filterTable(spectrum);
        }
        return TRNUtils::unloadSpectrum(spectrum, values, gridSize, 1);
    };
    int u = 0;
    for (TRNUtils::TrnArray<Vector, int64_t>* array : {&displacement, &displacementShift}) {
        for (int comp = 0; comp < 3; ++comp) {
            for (int64_t i = 0; i < n; ++i) {
                // The spectrum takes single floats, so each vector component is copied to K,
                // smoothed and copied back.
                K.data[i] = array->data[i][comp];
            }
            if (!smooth(K.data)) {
                TRNUtils::logMessage("[ERROR] calcDisplacement: not enough memory for the "
                                     "spectrum\n");
                return noMemory();
            }
            for (int64_t i = 0; i < n; ++i) {
                array->data[i][comp] = K.data[i];
            }
            ++u;
            // Index 0 forces a poll after each of the six components. With u from 1 to 6 the
            // progress climbs from n / 2 + n / 24 to 3n / 4.
            if (aborted(0, n / 2 + n * u / 24)) {
                displacement.clear();
                displacementShift.clear();
                return true;
            }
        }
    }

    // Pass 4: the weights, smoothed alike; the normalised convolution.
    pass(4);
    for (int64_t i = 0; i < n; ++i) {
        // K is free again after pass 3 and now carries the weights.
        K.data[i] = cells.data[i].closeness;
    }
    if (!smooth(K.data)) {
        TRNUtils::logMessage("[ERROR] calcDisplacement: not enough memory for the spectrum\n");
        return noMemory();
    }
    for (int64_t l = 0; l < n; ++l) {
        const float w = K.data[l];
        Vector& d = displacement.data[l];
        Vector& s = displacementShift.data[l];
        // Far from the surface the weight fades towards zero and the quotient would be noise. Such
        // cells, and those whose weight is negative or not a number, get a zero normal and a zero
        // point.
        if (w > 1e-6f) {
            s = s * (1.0f / w);
            const float len = length(s);
            s = len > 0.0f ? s * (1.0f / len) : Vector{};
            // Gives the mean surface point around the cell. If cells x = 0 and x = 1 both have
            // closeness 0.5 and count equally here, the sums are 0.5 and 1.0 before the shared
            // factor, and the point is x = 0.5.
            d = d * (1.0f / w);
            if (!finite(s) || !finite(d)) {
                s = d = {};
            }
        } else {
            s = d = {};
        }
        if (aborted(l, 3 * n / 4 + l / 4)) {
            displacement.clear();
            displacementShift.clear();
            return true;
        }
    }
    progressEnd();
    // Frees the scratch arrays before the bake allocates its four channels.
    K.clear();
    cells.clear();
    if (last) {
        flags |= kVolFlagDisplaced;
    } else {
        bakeDisplacement(map);
    }
    return false;
}

// Finds for each cell the point that the vector map carries onto it. Every cell is pushed forward
// along its vector and entered at the cell it lands nearest to; gaps are then filled from cells up
// to two steps away. The shift array stays empty, and running out of memory leaves both arrays
// empty.
void VolumeShader::buildInverseDisplacement(int map) {
    displacement.clear();
    displacementShift.clear();
    const int64_t nx = std::max(gridSize[0], 0), ny = std::max(gridSize[1], 0),
                  nz = std::max(gridSize[2], 0);
    const int64_t n = nx * ny * nz;
    TRNUtils::TrnArray<float, int64_t> best;
    // Stands for a cell not reached yet, and is larger than any squared distance stored below: at
    // most 0.75 for a direct hit and 12 for a filled gap.
    const float far = 2000000.0f;
    if (n <= 0 || !displacement.setSize(n, nullptr, true) || !best.setSize(n, &far, true)) {
        displacement.clear();
        return;
    }
    auto index = [&](int64_t x, int64_t y, int64_t z) { return x + nx * (y + ny * z); };
    for (int64_t z = 0; z < nz; ++z) {
        for (int64_t y = 0; y < ny; ++y) {
            for (int64_t x = 0; x < nx; ++x) {
                displacement.data[index(x, y, z)] = {float(x), float(y), float(z)};
            }
        }
    }
    for (int64_t z = 0; z < nz; ++z) {
        for (int64_t y = 0; y < ny; ++y) {
            for (int64_t x = 0; x < nx; ++x) {
                const Vector p{float(x), float(y), float(z)};
                Vector uvw;
                getUVW(uvw, p, params.sampler);
                AColor h;
                evalTexmap(h, map, uvw, p);
                const Vector P = p + Vector(h.r, h.g, h.b) * params.displMul;
                const Vector T{std::floor(P.x + 0.5f), std::floor(P.y + 0.5f),
                               std::floor(P.z + 0.5f)};
                // Not a number or outside the grid: the vector carries the cell nowhere.
                if (!(T.x >= 0.0f && T.x < float(nx) && T.y >= 0.0f && T.y < float(ny) &&
                      T.z >= 0.0f && T.z < float(nz))) {
                    continue;
                }
                const Vector d = P - T;
                const float c = dot(d, d);
                const int64_t t = index(int64_t(T.x), int64_t(T.y), int64_t(T.z));
                // When several cells land on the same target, the one nearest to its centre wins;
                // on a tie the first in scan order stays.
                if (c < best.data[t]) {
                    best.data[t] = c;
                    // Corrects the source by the rounding error. With a shift of 1.4, cell 2 lands
                    // on 3.4 and is entered at cell 3, with the source 2 + (3 - 3.4) = 1.6, which
                    // the same shift carries exactly onto 3.
                    displacement.data[t] = p + (T - P);
                }
            }
        }
    }
    // Cells no vector reaches take a directly hit neighbour's source point, shifted by the
    // offset between them.
    for (int64_t z = 0; z < nz; ++z) {
        for (int64_t y = 0; y < ny; ++y) {
            for (int64_t x = 0; x < nx; ++x) {
                const int64_t i = index(x, y, z);
                if (!(best.data[i] > 1.0f)) {
                    continue;
                }
                for (int64_t qz = std::max<int64_t>(z - 2, 0); qz <= std::min(z + 2, nz - 1);
                     ++qz) {
                    for (int64_t qy = std::max<int64_t>(y - 2, 0); qy <= std::min(y + 2, ny - 1);
                         ++qy) {
                        for (int64_t qx = std::max<int64_t>(x - 2, 0);
                             qx <= std::min(x + 2, nx - 1); ++qx) {
                            const int64_t q = index(qx, qy, qz);
                            // Only direct hits are below 1, and a filled cell stores a squared
                            // distance of at least 1. Filling in place therefore does not spread
                            // from one filled cell to the next.
                            if (!(best.data[q] < 1.0f)) {
                                continue;
                            }
                            const float d = float((x - qx) * (x - qx) + (y - qy) * (y - qy) +
                                                  (z - qz) * (z - qz));
                            // The nearest hit wins. With a shift of 10, cell 8 is not hit but cell
                            // 10 is, from source 0; the squared distance is 4 and cell 8 gets 0 +
                            // (8 - 10) = -2.
                            if (d < best.data[i]) {
                                best.data[i] = d;
                                displacement.data[i] =
                                    displacement.data[q] +
                                    Vector(float(x - qx), float(y - qy), float(z - qz));
                            }
                        }
                    }
                }
                if (best.data[i] > 1000000.0f) {
                    displacement.data[i] = {float(x), float(y), float(z)};
                }
            }
        }
    }
}

// Resamples the first four channels at the moved position of each cell and binds the results in
// their place, so that the next level works on channels that are already displaced.
void VolumeShader::bakeDisplacement(int map) {
    const int64_t nx = std::max(gridSize[0], 0), ny = std::max(gridSize[1], 0),
                  nz = std::max(gridSize[2], 0);
    const int64_t n = nx * ny * nz;
    ChannelSlot baked[4];
    const SlotsReset dropBaked{baked, 4};
    // All four slots are allocated before any channel is touched. The results are kept apart until
    // the loop is done, so a cell is not sampled from values already moved.
    for (ChannelSlot& b : baked) {
        if (n <= 0 || !b.allocate(gridSize)) {
            return; // nothing changes
        }
    }
    const int kind = params.displ2d;
    const ChannelSlot& surface = channels[kSlotSurface];
    const int64_t stride[3] = {1, nx, nx * ny};
    int64_t i = 0;
    for (int64_t z = 0; z < nz; ++z) {
        for (int64_t y = 0; y < ny; ++y) {
            for (int64_t x = 0; x < nx; ++x, ++i) {
                const Vector cell{float(x), float(y), float(z)};
                // Kinds 0 and 3 read the texture at the cell itself. The others read it at the
                // point stored in the displacement array, or at the cell where that array is
                // shorter than the grid.
                const bool mapped = kind != 0 && kind != 3 && i < displacement.count;
                const Vector o = mapped ? displacement.data[i] : cell;
                AColor t;
                evalTexmap(t, map, Vector{}, o);
                const float a = (t.r + t.g + t.b) / 3.0f * params.displMul;
                Vector p = cell;
                if (kind == 0) {
                    const int64_t at[3] = {x, y, z};
                    Vector g;
                    const float here = valueAt(surface, i);
                    for (int k = 0; k < 3; ++k) {
                        // One-sided difference to the previous cell, so the low border gives 0 on
                        // its axis. The sign makes the vector point towards falling values, as in
                        // pass 2.
                        g[k] = at[k] > 0 ? valueAt(surface, i - stride[k]) - here : 0.0f;
                    }
                    const float len = length(g);
                    if (len > 0.0f) {
                        g = g * (1.0f / len);
                    }
                    // Sampling runs backwards: to move the content outwards by a, the cell reads
                    // from a steps further in.
                    p = p - g * a;
                } else if (kind == 2 || kind == 3) {
                    // Here the colour is the offset itself, not a strength along the normal. With
                    // displMul 1 and a red value of -2, cell x = 3 reads from x = 5.
                    p = p - Vector(t.r, t.g, t.b) * params.displMul;
                } else if (i < displacementShift.count) {
                    // Cells beyond the end of the normals are not moved, which covers arrays left
                    // empty by a failed preparation.
                    p = p - displacementShift.data[i] * a;
                }
                if (!finite(p)) {
                    p = cell; // a hostile texture value moves nothing
                }
                SampleResult r;
                sample(p, r, 0x1ffff, nullptr, 0.0f, params.sampler);
                for (int k = 0; k < 4; ++k) {
                    baked[k].data->values.data[i] = r.values[k];
                }
            }
        }
    }
    for (int k = 0; k < 4; ++k) {
        displacedChannels[k].reset();
        // The sharing must come before the reset of the baked slot, so that the data still has a
        // holder when that slot lets go. The channel is then bound without a frame, as the data
        // belongs to the shader and not to a cached frame.
        displacedChannels[k].share(baked[k]);
        baked[k].reset();
        setChannelRef(nullptr, k, displacedChannels[k]);
    }
}

} // namespace TrnVolume

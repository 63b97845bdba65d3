/*
 * Turns a frame's channels into what the preview draws for each cell: a summed colour, a count of
 * the channels that accepted the cell, and a vector. The frame reader copies size and transform
 * when made; load() then shares the frame's channel slots and records which can be read.
 * computeValueRanges() and applyAutoRanges() derive ranges from the data, and computeWidths() must
 * follow a change of ranges, since sampling uses its reciprocals. RowSampler fixes settings and
 * array pointers in a plan and samples rows in SIMD lanes where the channels allow it, otherwise
 * cell by cell through depict().
 */
#include "fluid/util/preview/preview_reader.h"

#include "fluid/cache/frame_data.h"
#include "fluid/util/matrix3.h"
#include "platform/os/clock.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include "fluid/util/preview/preview_rows_loop.h"

#include <emmintrin.h>
#endif

namespace TRNUtils {

double getThreadCpuTime() {
    return KovaOS::clock().threadCpuSeconds();
}

// Each pair starts inverted, minimum above maximum, which stands for empty; the first widen() with
// a number then replaces both ends.
PreviewValueRanges::PreviewValueRanges() {
    for (auto& r : range) {
        r[0] = FLT_MAX;
        r[1] = -FLT_MAX;
    }
}

void PreviewValueRanges::widen(int pair, float v) {
    range[pair][0] = std::fmin(range[pair][0], v);
    range[pair][1] = std::fmax(range[pair][1], v);
}

PreviewDataReader::PreviewDataReader() = default;

namespace {

// Both ends belong to the range. NaN fails the comparisons, and an inverted range such as [0.001,
// 0] accepts nothing, which is how applyAutoRanges() hides a channel.
bool inRange(float v, const float r[2]) {
    return v >= r[0] && v <= r[1];
}

// low (max - v) w + high (v - min) w; a range of one value takes the low colour.
void blend(float out[3], const float colours[2][3], const float r[2], float w, float v) {
    // With equal ends w is 1 / 0, and the products below would be NaN.
    if (!(r[1] > r[0])) {
        for (int i = 0; i < 3; ++i) {
            out[i] += colours[0][i];
        }
        return;
    }
    // For r = [10, 40], w = 1/30 and v = 20 the shares are a = 2/3 and b = 1/3. The result is
    // added to out, so several channels sum up there and the count serves for the mean.
    const float a = (r[1] - v) * w, b = (v - r[0]) * w;
    for (int i = 0; i < 3; ++i) {
        out[i] += colours[0][i] * a + colours[1][i] * b;
    }
}

float length(const float v[3]) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// The range of a slot's data (or of the slot), computed over every cell and cached when unset.
void slotRange(ChannelSlot& slot, int64_t cells, float& lo, float& hi) {
    ChannelData* d = slot.data;
    lo = slot.min;
    hi = slot.max;
    if (slot.present && d) {
        lo = d->min;
        hi = d->max;
        // An inverted pair marks a range not yet computed. Data shorter than the grid is not
        // scanned, since the loop would run past its end, and keeps the range it had.
        if (!(lo <= hi) && (d->external || d->values.count >= cells)) {
            lo = FLT_MAX;
            hi = -FLT_MAX;
            for (int64_t i = 0; i < cells; ++i) {
                const float v = d->valueAt(i);
                lo = std::fmin(lo, v);
                hi = std::fmax(hi, v);
            }
            d->min = slot.min = lo;
            d->max = slot.max = hi;
        }
    }
}

} // namespace

int64_t PreviewDataReader::cellCount() const {
    // Each division tests a product before it is formed, and the sign tests come first so that no
    // divisor is zero. A grid that is empty or too large for 64 bits counts as 0 cells, which
    // load() refuses.
    if (nx <= 0 || ny <= 0 || nz <= 0 || nx > INT64_MAX / ny || nx * ny > INT64_MAX / nz) {
        return 0;
    }
    return nx * ny * nz;
}

// Records which slots can be read over the whole grid and whether a velocity offset applies. It
// has to run again when slots, size or offset change, because the samplers rely on these flags and
// do not look at the data's length.
void PreviewDataReader::noteUsableSlots() {
    m_velocityOffset = false;
    for (float v : velocityOffset) {
        m_velocityOffset = m_velocityOffset || v != 0.0f;
    }
    const int64_t cells = cellCount();
    for (int s = 0; s < kSlots; ++s) {
        const ChannelSlot& slot = slots[s];
        m_usable[s] = cells > 0 && slot.present && slot.data &&
                      (slot.data->external || slot.data->values.count >= cells);
    }
}

// Checks neither slot nor index: the caller must have found the slot usable and the cell inside
// the grid.
float PreviewDataReader::value(int s, int64_t cell) const {
    const ChannelData* d = slots[s].data;
    return d->external ? d->valueAt(cell) : d->values.data[cell];
}

void PreviewDataReader::computeWidths() {
    noteUsableSlots();
    const float* r[6] = {settings.temperatureRange, settings.smokeRange,    settings.viscosityRange,
                         settings.fuelRange,        settings.velocityRange, settings.forceRange};
    for (int i = 0; i < 6; ++i) {
        widths[i] = 1.0f / (r[i][1] - r[i][0]);
    }
}

// Settles once what stays the same from cell to cell: which channels are shown and readable, and
// where their arrays lie. The blended entries point into the reader's settings, so a plan must not
// be used across a change to them.
PreviewDataReader::RowPlan PreviewDataReader::plan() const {
    const PreviewSettings& s = settings;
    RowPlan p;
    for (int slot = 0; slot < kSlots; ++slot) {
        const ChannelData* d = slots[slot].data;
        p.dense[slot] = usable(slot) && !d->external ? d->values.data : nullptr;
    }
    p.temperature = s.showTemperature && usable(kTemperature);
    p.blackBody = s.blackBody && colours;
    const RowPlan::Blended blended[] = {
        {kSmoke, s.smokeColour, s.smokeRange, kWSmoke},
        {kViscosity, s.viscosityColour, s.viscosityRange, kWViscosity},
        {kFuel, s.fuelColour, s.fuelRange, kWFuel},
    };
    const int32_t shown[] = {s.showSmoke, s.showViscosity, s.showFuel};
    for (int i = 0; i < 3; ++i) {
        if (shown[i] && usable(blended[i].slot)) {
            p.blended[p.blendedCount++] = blended[i];
        }
    }
    p.rgb = s.showRgb && usable(kRed) && usable(kGreen) && usable(kBlue);
    // Forces displace velocity: with both shown the velocity is not drawn, even if the force
    // channels cannot be read.
    p.forces = s.showForces != 0;
    p.forceValues = usable(kForceX) && usable(kForceY) && usable(kForceZ);
    p.velocity = !p.forces && s.showVelocity;
    p.velocityValues = usable(kVelocityX) && usable(kVelocityY) && usable(kVelocityZ);
    p.speedValues = usable(kSpeed);
    // A cell at the top of the velocity range gets a vector of length 3; at speed 20 with a
    // maximum of 40 it is 1.5.
    p.velocityScale = 3.0f / s.velocityRange[1];
    return p;
}

// Inlined into the row loop: the plan's fields stay in registers across a row's cells.
[[gnu::always_inline]] inline void PreviewDataReader::depict(const RowPlan& p, int64_t cell,
                                                             int32_t x, int32_t y, int32_t z,
                                                             VoxelDepiction& d) const {
    d = VoxelDepiction{{0, 0, 0}, {0, 0, 0}, 0, x, y, z, 0};
    const PreviewSettings& s = settings;
    auto read = [&](int slot) { return p.dense[slot] ? p.dense[slot][cell] : value(slot, cell); };
    if (p.temperature) {
        const float t = read(kTemperature);
        if (inRange(t, s.temperatureRange)) {
            if (p.blackBody) {
                // Rounds to the nearest entry and clamps while still a float, so a huge
                // temperature cannot overflow the conversion to int: 2000.4 reads entry 2000, 50
                // reads entry 150.
                const float k = std::floor(t + 0.5f);
                const int i = int(std::clamp(k, 150.0f, 9999.0f));
                for (int c = 0; c < 3; ++c) {
                    d.colour[c] += colours->rgb[i][c];
                }
            } else {
                blend(d.colour, s.temperatureColour, s.temperatureRange, widths[kWTemperature], t);
            }
            ++d.count;
        }
    }
    for (int i = 0; i < p.blendedCount; ++i) {
        const RowPlan::Blended& b = p.blended[i];
        const float v = read(b.slot);
        if (inRange(v, b.range)) {
            blend(d.colour, b.colour, b.range, widths[b.width], v);
            ++d.count;
        }
    }
    if (p.rgb) {
        const float rgb[3] = {read(kRed), read(kGreen), read(kBlue)};
        const float m = (rgb[0] + rgb[1] + rgb[2]) / 3.0f;
        if (inRange(m, s.rgbRange)) {
            for (int c = 0; c < 3; ++c) {
                d.colour[c] += std::isnan(rgb[c]) ? 0.0f : std::clamp(rgb[c], 0.0f, 1.0f);
            }
            ++d.count;
        }
    }
    if (p.forces) {
        float f[3] = {0, 0, 0};
        if (p.forceValues) {
            f[0] = read(kForceX);
            f[1] = read(kForceY);
            f[2] = read(kForceZ);
        }
        // Without readable forces the magnitude is 0, which a range starting at 0 accepts; the
        // cell then counts and takes the low colour but remains a point.
        const float m = p.forceValues ? length(f) : 0.0f;
        if (inRange(m, s.forceRange)) {
            if (p.forceValues) {
                d.isLine = 1;
                if (m > 0.0f) {
                    // Gives a length of 1.5 m / max along f: a force of 4 with a maximum of 10
                    // gives 0.6. The test above keeps m = 0 from dividing by zero.
                    const float k = 1.5f * m / s.forceRange[1] / m;
                    for (int c = 0; c < 3; ++c) {
                        d.vector[c] = f[c] * k;
                    }
                }
            }
            blend(d.colour, s.forceColour, s.forceRange, widths[kWForce], m);
            ++d.count;
        }
    } else if (p.velocity) {
        float v[3] = {0, 0, 0};
        float speed = 0.0f;
        if (p.velocityValues) {
            for (int c = 0; c < 3; ++c) {
                v[c] = read(kVelocityX + c);
            }
            if (m_velocityOffset) {
                const float* V = velocityOffset;
                const float q[3] = {float(x), float(y), float(z)};
                for (int c = 0; c < 3; ++c) {
                    // V is a 3 x 3 matrix by columns followed by a constant. With V[9] = 2 and the
                    // rest zero, a velocity of 5 along x becomes 3, and the range test and colour
                    // below use the speed that is left.
                    v[c] -= V[c] * q[0] + V[3 + c] * q[1] + V[6 + c] * q[2] + V[9 + c];
                }
            }
            speed = length(v);
        } else if (p.speedValues) {
            // A speed channel has no direction, so the cell is coloured by it but drawn as a
            // point.
            speed = read(kSpeed);
        }
        if (inRange(speed, s.velocityRange)) {
            if (p.velocityValues) {
                d.isLine = 1;
                if (speed > 0.0f) {
                    // unit(v) x 3 s / max = v x 3 / max
                    for (int c = 0; c < 3; ++c) {
                        d.vector[c] = v[c] * p.velocityScale;
                    }
                }
            }
            blend(d.colour, s.velocityColour, s.velocityRange, widths[kWVelocity], speed);
            ++d.count;
        }
    }
}

VoxelDepiction PreviewDataReader::sampleVoxel(int32_t x, int32_t y, int32_t z) const {
    VoxelDepiction d;
    depict(plan(), (int64_t(z) * ny + y) * nx + x, x, y, z, d);
    return d;
}

void DepictionRow::set(int32_t i, const VoxelDepiction& d) {
    for (int c = 0; c < 3; ++c) {
        colour[c][i] = d.colour[c];
        vector[c][i] = d.vector[c];
    }
    count[i] = d.count;
    isLine[i] = d.isLine;
}

namespace {

void setRange(previewDetail::RowRange& range, const float colours[2][3], const float r[2],
              float width) {
    for (int k = 0; k < 4; ++k) {
        range.lo.v[k] = r[0];
        range.hi.v[k] = r[1];
        range.w.v[k] = width;
        for (int i = 0; i < 3; ++i) {
            range.low[i].v[k] = colours[0][i];
            range.high[i].v[k] = colours[1][i];
        }
    }
    range.single = !(r[1] > r[0]);
    for (int i = 0; i < 3; ++i) {
        range.same[i] = i;
        // Finds the lowest component with the same two end colours, so one blend can serve
        // several. Grey to grey gives {0, 0, 0}; black to (0.5, 0, 0.5) gives {0, 1, 0}. The
        // comparison is by bits, so 0 and -0 differ.
        for (int j = i - 1; j >= 0; --j) {
            if (std::memcmp(&colours[0][i], &colours[0][j], sizeof(float)) == 0 &&
                std::memcmp(&colours[1][i], &colours[1][j], sizeof(float)) == 0) {
                range.same[i] = j;
            }
        }
    }
}

std::atomic<bool> wideRowsAllowed{true};

} // namespace

bool previewDetail::wideRowsAvailable() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    // The processor is asked at run time, once, because AVX2 instructions fault on one that lacks
    // them even if the wide loop was built in.
    static const bool available = kWideRowsBuilt && __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

void PreviewDataReader::RowSampler::allowWideRows(bool allow) {
    wideRowsAllowed.store(allow, std::memory_order_relaxed);
}

// The sampler keeps a reference to the reader and pointers into its settings and channel data, so
// these must stay unchanged while it is used, and computeWidths() must have run before.
PreviewDataReader::RowSampler::RowSampler(const PreviewDataReader& reader)
    : m_reader(reader), m_plan(reader.plan()) {
    const RowPlan& p = m_plan;
    const PreviewSettings& s = reader.settings;
    // The lane loops cover temperature, the blended channels and velocity components held in plain
    // arrays. Forces, RGB, a velocity offset, a velocity without components and external data send
    // the whole row through depict().
    m_fours =
        !(p.forces || p.rgb || reader.m_velocityOffset || (p.velocity && !p.velocityValues) ||
          (p.temperature && !p.dense[kTemperature]) ||
          (p.velocity && (!p.dense[kVelocityX] || !p.dense[kVelocityY] || !p.dense[kVelocityZ])));
    previewDetail::RowConstants& k = m_k;
    k.temperature = p.temperature;
    k.blackBody = p.blackBody;
    k.velocity = p.velocity;
    k.blendedCount = p.blendedCount;
    k.temperatures = p.dense[kTemperature];
    k.table = p.blackBody ? reader.colours->rgb[0] : nullptr;
    for (int i = 0; i < p.blendedCount; ++i) {
        const RowPlan::Blended& b = p.blended[i];
        m_fours = m_fours && p.dense[b.slot];
        k.blended[i] = p.dense[b.slot];
        setRange(k.blendedRange[i], b.colour, b.range, reader.widths[b.width]);
    }
    for (int c = 0; c < 3; ++c) {
        k.velocities[c] = p.dense[kVelocityX + c];
    }
    setRange(k.temperatureRange, s.temperatureColour, s.temperatureRange,
             reader.widths[kWTemperature]);
    setRange(k.velocityRange, s.velocityColour, s.velocityRange, reader.widths[kWVelocity]);
    for (float& v : k.velocityScale.v) {
        v = p.velocityScale;
    }
    m_wide = m_fours && wideRowsAllowed.load(std::memory_order_relaxed) &&
             previewDetail::wideRowsAvailable();
}

#if defined(__SSE2__)
namespace {

struct FourLanes {
    using F = __m128;
    using I = __m128i;
    static constexpr int32_t kLanes = 4;

    template <bool kUnitStep>
    static F load(const float* v, int64_t at, int32_t step) {
        if (kUnitStep) {
            return _mm_loadu_ps(v + at);
        }
        return _mm_setr_ps(v[at], v[at + step], v[at + 2 * step], v[at + 3 * step]);
    }
    static F set1(float x) { return _mm_set1_ps(x); }
    static F zero() { return _mm_setzero_ps(); }
    // The bits of integer 1, not 1.0f: ANDed with a comparison mask it leaves 1 in the lanes that
    // passed and 0 in the others.
    static F one() { return _mm_castsi128_ps(_mm_set1_epi32(1)); }
    // The sampler's constants are loaded inside the loop: the row's stores may alias them,
    // and a load folds into the operation that uses it.
    static F lanes(const PreviewLanes& l) { return _mm_load_ps(l.v); }
    static F add(F a, F b) { return _mm_add_ps(a, b); }
    static F sub(F a, F b) { return _mm_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm_mul_ps(a, b); }
    static F bitAnd(F a, F b) { return _mm_and_ps(a, b); }
    // False for NaN, as in inRange().
    static F ge(F a, F b) { return _mm_cmpge_ps(a, b); }
    static F le(F a, F b) { return _mm_cmple_ps(a, b); }
    static F gt(F a, F b) { return _mm_cmpgt_ps(a, b); }
    static F sqrt(F a) { return _mm_sqrt_ps(a); }
    // When an operand is NaN, SSE's min and max return the second one, so the order of the
    // arguments matters.
    static F min(F a, F b) { return _mm_min_ps(a, b); }
    static F max(F a, F b) { return _mm_max_ps(a, b); }
    static I truncate(F a) { return _mm_cvttps_epi32(a); }
    static I bits(F a) { return _mm_castps_si128(a); }
    static I zeroInt() { return _mm_setzero_si128(); }
    static I subInt(I a, I b) { return _mm_sub_epi32(a, b); }
    static void store(float* p, F v) { _mm_storeu_ps(p, v); }
    static void storeInt(int32_t* p, I v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

    static void blackBody(const float* table, I entry, F rgb[3]) {
        alignas(16) int32_t at[4];
        // Three times the entry by additions, as SSE2 has no 32-bit low multiply, less 1: entry
        // 2000 starts at float 6000 and gives 5999. The entry must be at least 1, or the index
        // falls before the table.
        _mm_store_si128(
            reinterpret_cast<__m128i*>(at),
            _mm_sub_epi32(_mm_add_epi32(_mm_add_epi32(entry, entry), entry), _mm_set1_epi32(1)));
        previewDetail::blackBodyFour(table, at, rgb);
    }
};

} // namespace
#endif

// Returns the index of the first cell it has not done, which is i0 itself where SSE2 is not built
// in; sample() finishes from there.
int32_t PreviewDataReader::RowSampler::depictFours(int64_t first, int32_t i0, int32_t step,
                                                   int32_t n, DepictionRow& out) const {
#if defined(__SSE2__)
    const previewDetail::RowArrays arrays{{out.colour[0], out.colour[1], out.colour[2]},
                                          {out.vector[0], out.vector[1], out.vector[2]},
                                          out.count,
                                          out.isLine};
    return previewDetail::depictRow<FourLanes>(m_k, first, i0, step, n, arrays);
#else
    (void)first;
    (void)step;
    (void)n;
    (void)out;
    return i0;
#endif
}

// The wide loop, the four-lane loop and depict() each go on where the one before stopped. If 12 of
// 15 cells are done, the last three start at x0 + 12 step. A call must fit one DepictionRow;
// sampleRow() splits longer runs.
void PreviewDataReader::RowSampler::sample(int32_t x0, int32_t y, int32_t z, int32_t step,
                                           int32_t n, DepictionRow& out) const {
    out.x0 = x0;
    out.step = step;
    out.y = y;
    out.z = z;
    out.n = n;
    const int64_t row = (int64_t(z) * m_reader.ny + y) * m_reader.nx;
    int32_t done = 0;
    if (m_fours) {
        if (m_wide) {
            const previewDetail::RowArrays arrays{{out.colour[0], out.colour[1], out.colour[2]},
                                                  {out.vector[0], out.vector[1], out.vector[2]},
                                                  out.count,
                                                  out.isLine};
            done = previewDetail::depictEightsWide(m_k, row + x0, step, n, arrays);
        }
        done = depictFours(row + x0, done, step, n, out);
    }
    int64_t x = x0 + int64_t(done) * step;
    VoxelDepiction d;
    for (int32_t i = done; i < n; ++i, x += step) {
        m_reader.depict(m_plan, row + x, int32_t(x), y, z, d);
        out.set(i, d);
    }
}

void PreviewDataReader::sampleRow(int32_t x0, int32_t y, int32_t z, int32_t step, int32_t n,
                                  VoxelDepiction* out) const {
    const RowSampler rows(*this);
    DepictionRow batch;
    for (int32_t done = 0; done < n; done += DepictionRow::kCells) {
        const int32_t count = std::min(DepictionRow::kCells, n - done);
        rows.sample(x0 + done * step, y, z, step, count, batch);
        for (int32_t i = 0; i < count; ++i) {
            out[done + i] = batch.at(i);
        }
    }
}

// Scalar channels take their range over the whole grid from slotRange(), which caches it; speed
// and force are measured at the cells that the downsampling visits. It reads the usable flags, so
// load() comes first.
PreviewValueRanges PreviewDataReader::computeValueRanges() {
    PreviewValueRanges r;
    const PreviewSettings& s = settings;
    const int64_t cells = cellCount();
    const struct {
        int32_t shown;
        int slot;
        int pair;
    } measured[] = {
        {s.showTemperature, kTemperature, PreviewValueRanges::kTemperature},
        {s.showSmoke, kSmoke, PreviewValueRanges::kSmoke},
        {s.showViscosity, kViscosity, PreviewValueRanges::kViscosity},
        {s.showFuel, kFuel, PreviewValueRanges::kFuel},
    };
    for (const auto& m : measured) {
        if (!m.shown) {
            continue;
        }
        float lo, hi;
        slotRange(slots[m.slot], cells, lo, hi);
        if (lo <= hi) {
            r.widen(m.pair, lo);
            r.widen(m.pair, hi);
        }
    }
    const bool velocity = usable(kVelocityX) && usable(kVelocityY) && usable(kVelocityZ);
    const bool speed = usable(kSpeed);
    const bool wantSpeed = (s.showVelocity || s.showStreamlines) && (speed || velocity);
    const bool forces = s.showForces && usable(kForceX) && usable(kForceY) && usable(kForceZ);
    if (!wantSpeed && !forces) {
        return r;
    }
    auto visit = [&](int64_t x, int64_t y, int64_t z) {
        const int64_t cell = (z * ny + y) * nx + x;
        if (wantSpeed) {
            float sp;
            if (speed) {
                sp = value(kSpeed, cell);
            } else {
                const float v[3] = {value(kVelocityX, cell), value(kVelocityY, cell),
                                    value(kVelocityZ, cell)};
                sp = length(v);
            }
            // These sums give applyAutoRanges() its mean and deviation, one set for both the
            // velocity and the streamline range.
            r.speedSamples += 1.0;
            r.speedSum += sp;
            r.speedSquares += double(sp) * sp;
            if (s.showVelocity) {
                r.widen(PreviewValueRanges::kVelocity, sp);
            }
            if (s.showStreamlines) {
                r.widen(PreviewValueRanges::kStreamline, sp);
            }
        }
        if (forces) {
            const float f[3] = {value(kForceX, cell), value(kForceY, cell), value(kForceZ, cell)};
            r.widen(PreviewValueRanges::kForce, length(f));
        }
    };
    const int64_t k = int64_t(std::clamp(s.downsampling, 0, 1 << 20)) + 1;
    if (s.sectioned()) {
        int32_t axis = s.sectionAxis, level = s.sectionLevel;
        sectionToGridAxis(int32_t(k), transform, axis, level);
        const int64_t size[3] = {nx, ny, nz};
        if (level >= 0 && level < size[axis]) {
            // The lower of the two remaining axes runs innermost, which follows the cell order
            // with x fastest.
            const int a = axis == 0 ? 2 : (axis == 1 ? 2 : 1); // outer
            const int b = axis == 2 ? 0 : (axis == 0 ? 1 : 0); // inner
            for (int64_t i = 0; i < size[a]; i += k) {
                for (int64_t j = 0; j < size[b]; j += k) {
                    int64_t c[3];
                    c[axis] = level;
                    c[a] = i;
                    c[b] = j;
                    visit(c[0], c[1], c[2]);
                }
            }
        }
    } else {
        for (int64_t z = 0; z < nz; z += k) {
            for (int64_t y = 0; y < ny; y += k) {
                for (int64_t x = 0; x < nx; x += k) {
                    visit(x, y, z);
                }
            }
        }
    }
    return r;
}

PreviewSettings PreviewDataReader::applyAutoRanges(const PreviewValueRanges& r, PreviewSettings s) {
    using P = PreviewValueRanges;
    if (s.showTemperature) {
        const float mn = r.range[P::kTemperature][0];
        float mx = r.range[P::kTemperature][1];
        if (!(mx > mn)) {
            s.temperatureRange[0] = 0.001f;
            s.temperatureRange[1] = 0.0f;
        } else {
            float lo = std::fmax(mn, 0.01f);
            // A field that rests at 300 goes to the black-body colours with the rest value cut
            // away: 300 to 1500 gives [400, 1500], 250 to 300 gives [250, 299]. Another field that
            // peaks above 400.1 gets a low end of 400 too.
            if (std::fabs(lo - 300.0f) < 0.1f) {
                lo = 400.0f;
                s.blackBody = 1;
            } else if (std::fabs(mx - 300.0f) < 0.1f) {
                mx = 299.0f;
                s.blackBody = 1;
            } else if (mx > 400.1f) {
                lo = 400.0f;
                s.blackBody = 1;
            } else {
                // A field from 0 to 1 starts with lo = 0.01, moves to 0.01 + 0.001 x 0.99 =
                // 0.01099, and its peak becomes 0.99 below.
                lo = lo + 0.001f * (mx - lo);
                s.blackBody = 0;
            }
            if (std::fabs(mx - 1.0f) < 0.001f) {
                mx = 0.99f;
            }
            s.temperatureRange[0] = lo;
            s.temperatureRange[1] = mx;
        }
    }
    const struct {
        int32_t shown;
        int pair;
        float* out;
    } openEnded[] = {
        {s.showSmoke, P::kSmoke, s.smokeRange},
        {s.showViscosity, P::kViscosity, s.viscosityRange},
    };
    for (const auto& o : openEnded) {
        if (o.shown) {
            o.out[0] = 0.001f;
            // A maximum of 0.5 gives [0.001, 0.501]; with nothing measured the range is inverted
            // and hides the channel.
            o.out[1] = r.empty(o.pair) ? 0.0f : r.range[o.pair][1] + 0.001f;
        }
    }
    if (s.showFuel) {
        if (r.range[P::kFuel][1] > r.range[P::kFuel][0]) {
            s.fuelRange[0] = 0.01f;
            s.fuelRange[1] = r.range[P::kFuel][1];
        } else {
            s.fuelRange[0] = 0.001f;
            s.fuelRange[1] = 0.0f;
        }
    }
    auto speedRange = [&](int pair, float* out) {
        if (r.empty(pair)) {
            out[0] = 10.0f;
            out[1] = 1000.0f;
            return;
        }
        const float mx = r.range[pair][1];
        float lower = 0.01f;
        if (r.speedSamples > 1.0) {
            const float n = float(r.speedSamples), sum = float(r.speedSum);
            const float sq = float(r.speedSquares);
            // The low end is the mean plus two standard deviations, so the fastest cells remain.
            // Nine speeds of 0 and one of 10 give sum 10, squares 100, sigma 3.162 and the range
            // [7.325, 10].
            const float sigma = std::sqrt((sq - sum * sum / n) / (n - 1.0f));
            lower = std::fmin(2.0f * sigma + sum / n, mx - 0.001f);
            // A field at rest has mx = 0 and a lower end of -0.001; this turns it into [0.01, 0],
            // which accepts nothing.
            if (!(lower > 0.001f)) {
                lower = 0.01f;
            }
        }
        out[0] = lower;
        out[1] = mx;
    };
    if (s.showVelocity) {
        speedRange(P::kVelocity, s.velocityRange);
    }
    if (s.showStreamlines) {
        speedRange(P::kStreamline, s.streamlineSpeedRange);
    }
    if (s.showRgb) {
        const float mn = r.range[P::kRgb][0], mx = r.range[P::kRgb][1];
        // computeValueRanges() leaves this pair empty, so its result leads to [0.01, 1].
        if (mn < mx) {
            s.rgbRange[0] = mn >= 0.001f ? mn : 0.01f;
            s.rgbRange[1] = std::fmin(mx, 1.0f);
        } else {
            s.rgbRange[0] = 0.01f;
            s.rgbRange[1] = 1.0f;
        }
    }
    return s;
}

void PreviewDataReader::sectionToGridAxis(int32_t stride, const float t[12], int32_t& axis,
                                          int32_t& level) {
    if (axis < 0 || axis > 2) {
        return;
    }
    Matrix3 m;
    std::memcpy(m.col, t, sizeof m.col);
    m.invert();
    // The object axis becomes the grid axis with the largest part in this column of the inverse;
    // on a tie the lower axis stays.
    const float* c = m.col[axis];
    int best = 0;
    for (int i = 1; i < 3; ++i) {
        if (std::fabs(c[i]) > std::fabs(c[best])) {
            best = i;
        }
    }
    axis = best;
    const float base = std::floor(t[9 + best] + 0.5f);
    // Level 0 lies at the rounded translation, which is clamped first so that the conversion to
    // int64 is defined.
    const int64_t l = int64_t(std::isfinite(base) ? std::clamp(base, -1e9f, 1e9f) : 0.0f) + level;
    // Moves the plane onto a multiple of the stride, where coarse sampling has its cells. A
    // translation of 2.6 gives base 3; with level 1 and stride 3, l is 4 and the cut 3.
    const int64_t cut = l - (stride > 0 ? l % stride : 0);
    level = int32_t(std::clamp<int64_t>(cut, INT32_MIN, INT32_MAX));
}

// ---------------------------------------------------------------------------------------------

PreviewDataReaderFrame::PreviewDataReaderFrame(TorvaneFrameData* frame) : m_frame(frame) {
    if (!frame) {
        return;
    }
    nx = frame->gridSize[0];
    ny = frame->gridSize[1];
    nz = frame->gridSize[2];
    std::memcpy(transform, frame->gridTransform, sizeof transform);
    // T^-1 through the adjugate in double precision; offset -T^-1 t.
    double a[3][3];
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            a[r][c] = transform[3 * c + r];
        }
    }
    double cof[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const int r0 = (r + 1) % 3, r1 = (r + 2) % 3, c0 = (c + 1) % 3, c1 = (c + 2) % 3;
            // Taking the indices in cyclic order gives each cofactor its sign without a separate
            // factor.
            cof[r][c] = a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0];
        }
    }
    const double det = a[0][0] * cof[0][0] + a[0][1] * cof[0][1] + a[0][2] * cof[0][2];
    double inv[3][3] = {};
    // A singular transform leaves the inverse zero, which sends each point to the origin.
    if (det != 0.0) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                inv[r][c] = cof[c][r] / det;
            }
        }
    }
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            inverse[3 * c + r] = float(inv[r][c]);
        }
    }
    for (int r = 0; r < 3; ++r) {
        double o = 0.0;
        for (int c = 0; c < 3; ++c) {
            // For scale 2 and offset (1, 2, 3) the inverse has scale 0.5 and offset (-0.5, -1,
            // -1.5), so x = 3 goes to 1.
            o += inv[r][c] * transform[9 + c];
        }
        inverse[9 + r] = float(-o);
    }
}

PreviewDataReaderFrame::~PreviewDataReaderFrame() {
    freeData();
}

void PreviewDataReaderFrame::freeData() {
    for (ChannelSlot& s : slots) {
        s.reset();
        s.present = false;
        s.min = FLT_MAX;
        s.max = -FLT_MAX;
    }
    // Must follow the loop, or the flags would still name slots whose data has been given up.
    noteUsableSlots();
}

// Asks the frame for the channels that the settings show, then shares its slots. A channel that
// stays absent does not make the load fail; it is left unusable.
bool PreviewDataReaderFrame::load() {
    if (!m_frame || cellCount() == 0) {
        return false;
    }
    const PreviewSettings& s = settings;
    TorvaneFrameData& f = *m_frame;
    if (s.showTemperature) {
        f.getChannel(1);
    }
    if (s.showSmoke) {
        f.getChannel(2);
    }
    if (s.showFuel) {
        f.getChannel(10);
    }
    if (s.showRgb) {
        f.getChannel(7);
        f.getChannel(8);
        f.getChannel(9);
    }
    if (s.showVelocity || s.showStreamlines) {
        // Stops at the first missing component and asks for channel 3 instead, since depict() uses
        // the three components together or not at all.
        if (!f.getChannel(4)->present) {
            f.getChannel(3);
        } else if (!f.getChannel(5)->present) {
            f.getChannel(3);
        } else if (!f.getChannel(6)->present) {
            f.getChannel(3);
        }
    }
    if (s.showViscosity) {
        f.getChannel(22);
    }
    for (int i = 0; i < kSlots; ++i) {
        // Forces are not taken from the frame; with these slots cleared, depict() works with a
        // magnitude of 0.
        if (i >= kForceX && i <= kForceZ) {
            slots[i].reset();
            slots[i].present = false;
            slots[i].min = FLT_MAX;
            slots[i].max = -FLT_MAX;
            continue;
        }
        const ChannelSlot& from = f.slots[kChannelOf[i]];
        // Shares again only when the frame holds other data, so an unchanged slot keeps the range
        // that slotRange() stored in it.
        if (from.data != slots[i].data) {
            slots[i].reset();
            slots[i].share(from);
        }
    }
    noteUsableSlots();
    return true;
}

// Sums the path, the mapping, two times and a flag. Cell values are not part of it, and different
// inputs can meet in one sum.
uint64_t PreviewDataReaderFrame::changeStamp() {
    if (!m_frame) {
        return 0;
    }
    uint64_t stamp = 0x9c4e5370f6649561ull;
    for (const char* text : {m_frame->filePath.c_str(), m_frame->mapping.c_str()}) {
        uint64_t i = 1;
        for (const char* c = text; *c; ++c, ++i) {
            // The position weights make order count: "ab" gives 97 + 2 x 98 = 293 and "ba" gives
            // 292. The cast to signed char keeps the sum the same where plain char is unsigned.
            stamp += i * uint64_t(int64_t(static_cast<signed char>(*c)));
        }
    }
    for (double t : {m_frame->frameTime(), m_frame->frameTimeB()}) {
        const float f = float(t);
        int32_t bits;
        std::memcpy(&bits, &f, 4);
        stamp += uint64_t(int64_t(bits));
    }
    if (m_frame->axisFlag) {
        stamp += 1;
    }
    return stamp;
}

} // namespace TRNUtils

/*
 * Blends two cache frames into a third at a fraction between them. blendFrames aligns both grids
 * to a union grid, allocates the channels both sources have, blends the particles, may rebuild
 * liquid channels from them, and then runs one of three grid methods: linear, along searched
 * source positions, or traced along the velocity. The grid methods are parallel passes whose jobs
 * each cover a range of linear cell indices and write only those cells. Cell offsets computed
 * during the alignment tie a blended cell to its cell in each source, and the channels filled from
 * particles are marked so that the grid pass leaves them alone.
 */
#include "fluid/cache/frame_blend.h"

#include "core/file_time.h"
#include "fluid/cache/particles_to_grid.h"
#include "fluid/cache/trilinear.h"
#include "fluid/util/log_message.h"
#include "platform/kova/valloc.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

using TRNUtils::logMessage;

// Raised by blendFrames once per channel searched, so it shows whether a blend recomputed its
// source positions or reused them.
std::atomic<int32_t> MTCalcBlendSource::passes{0};

namespace {

// A union grid above this many cells is refused (code 2) rather than allocated.
constexpr int64_t kMaxBlendedCells = int64_t(1) << 31;

// A channel fit to blend: present, of the frame's grid size and holding all its values.
const ChannelData* usable(TorvaneFrameData* f, int32_t k) {
    // The size is compared as well as presence because the readers index a channel with the
    // frame's grid size and make no check of their own.
    const ChannelSlot& s = f->slots[k];
    const ChannelData* d = s.data;
    if (!s.present || !d || d->size[0] != f->gridSize[0] || d->size[1] != f->gridSize[1] ||
        d->size[2] != f->gridSize[2]) {
        return nullptr;
    }
    // External blocks keep no dense values to count. A dense block with fewer values than cells is
    // refused, since reading it would run past its end.
    return d->external || d->values.count >= d->cellCount() ? d : nullptr;
}

// getChannel on the calling thread, then the check.
bool expand(TorvaneFrameData* f, int32_t k) {
    // The outcome is judged by the state of the slot afterwards, so a channel that was expanded
    // with the wrong size counts as missing too.
    f->getChannel(k);
    return usable(f, k) != nullptr;
}

// Reads a channel by linear index. The dense pointer is taken once so that inner loops skip the
// test for external data; a reader without data answers 0. The index is not checked.
struct Reader {
    const float* dense = nullptr;
    const ChannelData* data = nullptr;
    explicit Reader(const ChannelData* d = nullptr)
        : dense(d && !d->external ? d->values.data : nullptr), data(d) {}
    float at(int64_t i) const { return dense ? dense[i] : data ? data->valueAt(i) : 0.0f; }
    explicit operator bool() const { return data != nullptr; }
};

// A cell of a grid reached from a blended cell by an offset.
struct Mapped {
    int64_t c[3];
    bool inside;
    int64_t index;
};

// Adds the offset per axis and tests each against the grid. For a 4 x 3 x 2 grid, cell (1, 2, 0)
// with offset (1, 0, 1) becomes (2, 2, 1), index (1 * 3 + 2) * 4 + 2 = 22. Outside the grid the
// index is -1, but the coordinates are still filled in because the tracing passes use them.
Mapped mapCell(const int64_t c[3], const int32_t offset[3], const int32_t n[3]) {
    Mapped m{};
    m.inside = true;
    for (int a = 0; a < 3; ++a) {
        m.c[a] = c[a] + offset[a];
        m.inside = m.inside && m.c[a] >= 0 && m.c[a] < n[a];
    }
    m.index = m.inside ? (m.c[2] * n[1] + m.c[1]) * n[0] + m.c[0] : -1;
    return m;
}

// The coordinates of linear cell i, then advanced like an odometer.
struct Odometer {
    int64_t n[3];
    int64_t c[3];
    // The divisions need a grid without a zero extent; the workers build an odometer only once
    // their job range has proved non-empty. In a 4 x 3 x 2 grid, i = 22 gives x = 2, y = 5 % 3 =
    // 2, z = 22 / 12 = 1.
    Odometer(const int32_t size[3], int64_t i) : n{size[0], size[1], size[2]} {
        c[0] = i % n[0];
        c[1] = (i / n[0]) % n[1];
        c[2] = i / (n[0] * n[1]);
    }
    void advance() {
        if (++c[0] == n[0]) {
            c[0] = 0;
            if (++c[1] == n[1]) {
                c[1] = 0;
                ++c[2];
            }
        }
    }
};

float sampleAt(TorvaneFrameData* f, int32_t k, const float p[3]) {
    float v = 0.0f;
    sampleChannelsTrilinear(&f->slots[k], p, &v, 1, 1u, 0u, 0);
    return v;
}

bool finite3(const float v[3]) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

float length3(const float v[3]) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Turns a failed start into an answer, so that blendFrames can report code 2 instead of letting
// the exception through. A pass without jobs counts as failed as well, as it would compute
// nothing.
bool startJobs(TRNUtils::TrnParallel& pass) {
    try {
        pass.init(-1);
    } catch (const std::exception&) {
        return false;
    }
    return pass.jobCount > 0;
}

// The 3x3 inverse by cofactors, the determinant expanded along the third row.
void invert3(const double m[3][3], double inv[3][3]) {
    double c[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The cyclic indices carry the cofactor's sign, so no alternating factor is needed:
            // for i = 0, j = 1 the product is m[1][2] * m[2][0] - m[1][0] * m[2][2].
            const int r0 = (i + 1) % 3, r1 = (i + 2) % 3;
            const int c0 = (j + 1) % 3, c1 = (j + 2) % 3;
            c[i][j] = m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0];
        }
    }
    const double det = m[2][0] * c[2][0] + m[2][1] * c[2][1] + m[2][2] * c[2][2];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The cofactors are read transposed. A zero determinant is not caught here: it gives
            // infinities or NaN, which the scale check in blendFrames turns away.
            inv[i][j] = c[j][i] / det;
        }
    }
}

// The first nine floats are the matrix by rows, the last three the offset. Points are row vectors,
// so object space goes to grid space as p * m + offset.
void matrixOf(const float t[12], double m[3][3], double offset[3]) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m[r][c] = t[3 * r + c];
        }
        offset[r] = t[9 + r];
    }
}

// Channels averaged by the amount of smoke at the sampled points, so that nearly empty cells
// hardly influence the result: 1, the colours 7 to 9 and the wavelet coordinates 19 to 21.
bool isSmokeWeighted(int32_t k) {
    return k == 1 || (k >= 7 && k <= 9) || (k >= 19 && k <= 21);
}

} // namespace

// Gives an id a fixed pseudo-random number, so a particle gets the same decision at each fraction
// and does not flicker. Only the low 32 bits of the id count. Id 0 gives (2^32 - 865315532) /
// 2^32, about 0.7985. The largest hashes round up to 1.0f, so the range includes 1.
float idHash01(int64_t id) {
    const auto t = uint32_t(uint64_t(id));
    uint32_t h = (((t >> 16) ^ t) >> 7) ^ (((t << 3) ^ t) << 10) ^ t;
    h = h * 1103515245u - 865315532u;
    return float(double(h) * (1.0 / 4294967296.0));
}

// Blends one channel; blendFrames sets the channel and runs the pass again for the next. A cell
// outside a source reads 0 from it, so content that only one grid covers fades with that frame's
// weight.
void MTLinInterpCache::work(TRNUtils::Job& job) {
    const Reader v1(usable(first, channel));
    const Reader v2(usable(last, channel));
    float* out = blended->slots[channel].values();
    if (!out || job.start >= job.end) {
        return;
    }
    // Without a blended smoke channel colours are blended like any other channel.
    const bool colour = channel >= 7 && channel <= 9 && blended->slots[2].present;
    const Reader s1(colour ? usable(first, 2) : nullptr);
    const Reader s2(colour ? usable(last, 2) : nullptr);
    Odometer cell(blended->gridSize, job.start);
    for (int64_t i = job.start; i < job.end; ++i, cell.advance()) {
        const Mapped m1 = mapCell(cell.c, firstOffset, first->gridSize);
        const Mapped m2 = mapCell(cell.c, lastOffset, last->gridSize);
        const float val1 = m1.inside && v1 ? v1.at(m1.index) : 0.0f;
        const float val2 = m2.inside && v2 ? v2.at(m2.index) : 0.0f;
        float w1 = oneMinusFraction;
        float w2 = fraction;
        if (colour) {
            // Colour follows the smoke that carries it.
            const float a1 = m1.inside && s1 ? oneMinusFraction * s1.at(m1.index) : 0.0f;
            const float a2 = m2.inside && s2 ? fraction * s2.at(m2.index) : 0.0f;
            // With fraction 0.25 and smoke 0.2 in first and 0.6 in last, a1 and a2 are both 0.15,
            // so each colour counts half. Below the threshold the quotient would rest on next to
            // no smoke, and the colour becomes 0.
            if (a1 + a2 > 1e-4f) {
                w2 = a2 / (a1 + a2);
                w1 = 1.0f - w2;
            } else {
                w1 = w2 = 0.0f;
            }
        }
        out[i] = w1 * val1 + w2 * val2;
    }
}

// Finds, for each blended cell, the point in first's grid where the channel has the value that
// last holds at that cell, and stores it as three floats. The fraction plays no part, so the
// buffers can serve other fractions of the same two frames. The search starts half a time step
// upstream and follows the gradient for up to 20 rounds.
void MTCalcBlendSource::work(TRNUtils::Job& job) {
    float* buffer = blendBuffers ? blendBuffers[channel] : nullptr;
    const Reader target(usable(last, channel));
    const Reader vx(usable(first, 4)), vy(usable(first, 5)), vz(usable(first, 6));
    if (!buffer || job.start >= job.end) {
        return;
    }
    const float step = first->timeStep;
    const int32_t* n1 = first->gridSize;
    Odometer cell(blendedSize, job.start);
    for (int64_t i = job.start; i < job.end; ++i, cell.advance()) {
        const Mapped m1 = mapCell(cell.c, firstOffset, n1);
        const Mapped m2 = mapCell(cell.c, lastOffset, last->gridSize);
        const float p0[3] = {float(m1.c[0]), float(m1.c[1]), float(m1.c[2])};
        float vel[3] = {0.0f, 0.0f, 0.0f};
        if (m1.inside) {
            vel[0] = vx.at(m1.index);
            vel[1] = vy.at(m1.index);
            vel[2] = vz.at(m1.index);
        }
        float* out = buffer + 3 * i;
        const float d[3] = {-step * vel[0], -step * vel[1], -step * vel[2]};
        if (!finite3(d)) {
            out[0] = out[1] = out[2] = NAN; // a damaged velocity: the linear value here
            continue;
        }
        // Squared length of the full displacement; it bounds how far the walk through flat regions
        // below may go.
        const float e = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        const float dLength = std::sqrt(e);
        const float k = m2.inside && target ? target.at(m2.index) : 0.0f;
        float p[3] = {p0[0] + 0.5f * d[0], p0[1] + 0.5f * d[1], p0[2] + 0.5f * d[2]};
        float best[3] = {p[0], p[1], p[2]};
        float bestError = FLT_MAX;
        for (int iteration = 0; iteration < 20; ++iteration) {
            const float diff = sampleAt(first, channel, p) - k;
            // The best point so far is kept apart from the moving one, because a step may
            // overshoot and make the error larger.
            if (std::fabs(diff) < bestError) {
                std::memcpy(best, p, sizeof(best));
            }
            // fmin passes over a NaN, so a damaged sample neither becomes the best point nor
            // spoils the error later rounds compare with.
            bestError = std::fmin(bestError, std::fabs(diff));
            int64_t g[3];
            bool inside = true;
            for (int a = 0; a < 3; ++a) {
                // Truncated in double and compared before the conversion, so huge or NaN positions
                // end the search instead of overflowing int64. Positions just below zero, such as
                // -0.4, truncate to zero and still count as cell 0. Only a position inside the box
                // may index the gradient.
                const double t = std::trunc(double(p[a]));
                inside = inside && t >= searchBox[a] && t < searchBox[3 + a];
                g[a] = inside ? int64_t(t) : 0;
            }
            if (!inside) {
                break;
            }
            const float* grad = gradient + 3 * ((g[2] * n1[1] + g[1]) * n1[0] + g[0]);
            const float g2 = grad[0] * grad[0] + grad[1] * grad[1] + grad[2] * grad[2];
            // In a linear field diff / g2 * grad would remove the whole difference; 0.7 damps it
            // and the length is capped at one cell. With gradient (1, 0, 0), a difference of 0.5
            // moves the point by 0.35, while a difference of 5 would ask for 3.5 and moves it by
            // 1.
            if (g2 >= 1e-4f) {
                double delta[3];
                double dd = 0.0;
                for (int a = 0; a < 3; ++a) {
                    delta[a] = double(diff / g2) * 0.7 * double(grad[a]);
                    dd += delta[a] * delta[a];
                }
                const double scale = dd > 1.0 ? 1.0 / std::sqrt(dd) : 1.0;
                for (int a = 0; a < 3; ++a) {
                    p[a] = float(double(p[a]) - delta[a] * scale);
                }
            } else {
                // The field is flat here and gives no direction, so the point walks one cell at a
                // time along the displacement. Once it is as far from the cell as the full
                // displacement, the search gives up and takes the unmoved cell, dropping any
                // better match found before. At zero velocity e is 0 and this happens at once,
                // which also keeps the division by dLength from being reached with 0.
                const float q[3] = {p[0] - p0[0], p[1] - p0[1], p[2] - p0[2]};
                if (q[0] * q[0] + q[1] * q[1] + q[2] * q[2] >= e) {
                    std::memcpy(best, p0, sizeof(best));
                    break;
                }
                for (int a = 0; a < 3; ++a) {
                    p[a] += d[a] / dLength;
                }
            }
        }
        std::memcpy(out, best, sizeof(best));
    }
}

// Samples first at a point between the cell itself and its stored source position. At fraction 0
// that is the cell, and near 1 it is the place where first resembles last, so shapes move instead
// of cross-fading. last is read only in the linear fallback.
void MTInterpUsingVelocity::work(TRNUtils::Job& job) {
    int32_t channels[32];
    float* outs[32];
    Reader r1[32], r2[32];
    int32_t n = 0;
    for (int32_t k = 0; k < 32; ++k) {
        const bool filled = particleFilledChannels && particleFilledChannels[k];
        // Channels rebuilt from particles are left out, since writing them here would undo the
        // rebuild.
        if (blendedSlots[k].present && blendedSlots[k].values() && blendBuffers[k] && !filled) {
            channels[n] = k;
            r1[n] = Reader(usable(first, k));
            r2[n] = Reader(usable(last, k));
            outs[n++] = blendedSlots[k].values();
        }
    }
    if (n == 0 || job.start >= job.end) {
        return;
    }
    Odometer cell(blendedSize, job.start);
    for (int64_t i = job.start; i < job.end; ++i, cell.advance()) {
        const float c1[3] = {float(cell.c[0] + firstOffset[0]), float(cell.c[1] + firstOffset[1]),
                             float(cell.c[2] + firstOffset[2])};
        for (int32_t j = 0; j < n; ++j) {
            const int32_t k = channels[j];
            const float* source = blendBuffers[k] + 3 * i;
            // The search marks cells with a damaged velocity by NaN; they get the plain linear
            // value.
            if (!finite3(source)) {
                const Mapped m1 = mapCell(cell.c, firstOffset, first->gridSize);
                const Mapped m2 = mapCell(cell.c, lastOffset, last->gridSize);
                const float u1 = m1.inside && r1[j] ? r1[j].at(m1.index) : 0.0f;
                const float u2 = m2.inside && r2[j] ? r2[j].at(m2.index) : 0.0f;
                outs[j][i] = oneMinusFraction * u1 + fraction * u2;
                continue;
            }
            // For example, cell coordinate 10, source 6 and fraction 0.25 give 9.
            const float p[3] = {oneMinusFraction * c1[0] + fraction * source[0],
                                oneMinusFraction * c1[1] + fraction * source[1],
                                oneMinusFraction * c1[2] + fraction * source[2]};
            outs[j][i] = r1[j] ? sampleAt(first, k, p) : 0.0f;
        }
    }
}

// Traces each blended cell backward into first and forward into last along a displacement taken
// from both velocities, and adds up what it finds there. Cells where that makes no sense fall back
// to a linear blend at the end of the loop. The squared weights favour first: at fraction 0.5 it
// counts 0.75 and last 0.25.
void MTInterpPreciseTracing::work(TRNUtils::Job& job) {
    if (job.start >= job.end) {
        return;
    }
    const float a = fraction;
    const float m = 1.0f - a * a;
    const float o = a * a;
    float* out[32] = {};
    Reader r1[32], r2[32];
    for (int32_t k = 0; k < 32; ++k) {
        if (bothHaveChannel(k)) {
            out[k] = blended->slots[k].values();
            r1[k] = Reader(usable(first, k));
            r2[k] = Reader(usable(last, k));
        }
    }
    const bool smoke = bothHaveChannel(2);
    const Reader ox(usable(last, 15)), oy(usable(last, 16)), oz(usable(last, 17));
    // The correction by origins needs all three channels of last; with fewer the displacement is
    // used unscaled.
    const bool origins = ox && oy && oz;
    const int32_t* n1 = first->gridSize;
    const int32_t* n2 = last->gridSize;
    Odometer cell(blended->gridSize, job.start);
    for (int64_t i = job.start; i < job.end; ++i, cell.advance()) {
        const Mapped p1 = mapCell(cell.c, firstOffset, n1);
        const Mapped p2 = mapCell(cell.c, lastOffset, n2);
        int32_t cell1[3], cell2[3];
        for (int ax = 0; ax < 3; ++ax) {
            // Clamped into the grids by cellValues; these only need to fit int32.
            cell1[ax] = int32_t(std::clamp<int64_t>(p1.c[ax], -1, n1[ax]));
            cell2[ax] = int32_t(std::clamp<int64_t>(p2.c[ax], -1, n2[ax]));
        }
        float vel1[3], vel2[3];
        first->cellValues(cell1, 4, 3, vel1);
        last->cellValues(cell2, 4, 3, vel2);
        // Written before the velocities are scaled by the time step below, since the channels hold
        // velocities and not displacements. On the traced path these values stay; the linear path
        // writes the channels it blends again with plain weights.
        if (blendsChannel(4)) {
            float v[3];
            for (int ax = 0; ax < 3; ++ax) {
                v[ax] = m * vel1[ax] + o * vel2[ax];
                if (out[4 + ax]) {
                    out[4 + ax][i] = v[ax];
                }
            }
            // Speed is the length of the blended vector and not a blend of speeds: opposite
            // velocities partly cancel, and so must the speed.
            if (blendsChannel(3) && out[3]) {
                out[3][i] = length3(v);
            }
        }
        // From here on vel1 and vel2 are displacements in cells per step.
        for (int ax = 0; ax < 3; ++ax) {
            vel1[ax] *= first->timeStep;
            vel2[ax] *= last->timeStep;
        }
        const float len1 = length3(vel1);
        const float len2 = length3(vel2);
        // Tracing needs the cell inside both grids, finite displacements and at least one of them
        // half a cell long (0.25 is the square of 0.5). This also keeps len1 + len2 above zero
        // where it divides below.
        bool linear = !(p1.inside && p2.inside) || !finite3(vel1) || !finite3(vel2) ||
                      (len1 * len1 < 0.25f && len2 * len2 < 0.25f);
        if (!linear && smoke) {
            // Reached only for cells inside both grids, so both indices are valid. Where neither
            // frame has smoke, tracing would not be worth its cost.
            linear = r1[2].at(p1.index) < 1e-6f && r2[2].at(p2.index) < 1e-6f;
        }
        float d[3] = {0.0f, 0.0f, 0.0f};
        if (!linear) {
            for (int ax = 0; ax < 3; ++ax) {
                d[ax] = m * vel1[ax] + o * vel2[ax];
            }
            // The origin channels hold a position as a fraction of last's grid size, so the
            // distance from there to the cell is the way really travelled. The displacement keeps
            // its direction and is scaled by that distance over the mean length: a distance of 3
            // with both lengths 2 gives 1.5.
            if (origins) {
                const float org[3] = {ox.at(p2.index), oy.at(p2.index), oz.at(p2.index)};
                float e[3];
                for (int ax = 0; ax < 3; ++ax) {
                    e[ax] = float(p2.c[ax]) - std::trunc(float(n2[ax]) * org[ax]);
                }
                const float scale = 2.0f * length3(e) / (len1 + len2);
                for (float& c : d) {
                    c *= scale;
                }
            }
            // Damaged origins show up here and send the cell to the linear blend.
            linear = !finite3(d);
        }
        if (!linear) {
            // Cleared because both sides add to these cells. Channels 3 to 6 are left out: they
            // already hold their final values.
            for (int32_t k = 0; k < 32; ++k) {
                if (blendsChannel(k) && (k < 3 || k > 6) && out[k]) {
                    out[k][i] = 0.0f;
                }
            }
            // Backward from the cell into first, forward into last.
            for (int side = 0; side < 2; ++side) {
                TorvaneFrameData* src = side == 0 ? first : last;
                const Mapped& p = side == 0 ? p1 : p2;
                const int32_t* n = side == 0 ? n1 : n2;
                // The two points lie one full displacement apart. With a = 0.25 and a displacement
                // of 4 cells, first is read 1 cell upstream and last 3 cells downstream.
                const float t = side == 0 ? -a : 1.0f - a;
                const float weight = side == 0 ? m : o;
                Reader* r = side == 0 ? r1 : r2;
                float q[3];
                int64_t rc[3];
                bool inside = true;
                for (int ax = 0; ax < 3; ++ax) {
                    q[ax] = float(p.c[ax]) + t * d[ax];
                    // Rounded to the nearest cell and tested in double before the conversion to an
                    // integer. A side that leaves its grid adds nothing, and the other side's
                    // weight is not raised to make up for it.
                    const double rounded = std::floor(double(q[ax]) + 0.5);
                    inside = inside && rounded >= 0.0 && rounded < double(n[ax]);
                    rc[ax] = inside ? int64_t(rounded) : 0;
                }
                if (!inside) {
                    continue;
                }
                const int64_t ri = (rc[2] * n[1] + rc[1]) * n[0] + rc[0];
                const float w = smoke ? weight * sampleAt(src, 2, q) : 0.0f;
                // Smoke-weighted channels take the nearest cell's value times the weighted smoke,
                // which is divided out again below; the others are sampled trilinearly. Without
                // smoke they are treated like the others.
                for (int32_t k = 0; k < 32; ++k) {
                    if (!blendsChannel(k) || !out[k] || (k >= 3 && k <= 6)) {
                        continue;
                    }
                    if (k == 2) {
                        out[k][i] += w;
                    } else if (isSmokeWeighted(k) && smoke) {
                        out[k][i] += w * r[k].at(ri);
                    } else {
                        out[k][i] += weight * sampleAt(src, k, q);
                    }
                }
            }
            // Divides by the smoke collected from both sides, so it must follow the loop over
            // them. With smoke 0.4 on both sides and a = 0.5 the weights are 0.3 and 0.1; values
            // 100 and 200 then give (30 + 20) / 0.4 = 125.
            if (smoke) {
                for (int32_t k = 0; k < 32; ++k) {
                    if (!isSmokeWeighted(k) || !blendsChannel(k) || !out[k]) {
                        continue;
                    }
                    const float s = out[2] ? out[2][i] : 0.0f;
                    if (s > 0.0f) {
                        out[k][i] /= s;
                    } else {
                        // No smoke arrived, so there is nothing to divide by; the cell's own
                        // values are blended linearly. Both indices are valid because a traced
                        // cell lies inside both grids.
                        out[k][i] = (1.0f - a) * r1[k].at(p1.index) + a * r2[k].at(p2.index);
                    }
                }
            }
            continue;
        }
        for (int32_t k = 0; k < 32; ++k) {
            if (!blendsChannel(k) || !out[k]) {
                continue;
            }
            const float u1 = p1.inside ? r1[k].at(p1.index) : 0.0f;
            const float u2 = p2.inside ? r2[k].at(p2.index) : 0.0f;
            // Where only one grid covers the cell its value is taken in full, as the other term is
            // 0. This differs from the linear pass, which fades such cells.
            out[k][i] = p1.inside && p2.inside ? (1.0f - a) * u1 + a * u2 : u1 + u2;
        }
    }
}

// Names the blended system and decides whether its particles can be blended; false tells the
// caller to go on to the next system. It needs the id channel in each source that has particles.
bool prepareBlendedParticleSystem(TorvaneFramePartSys* s1, TorvaneFramePartSys* s2,
                                  TorvaneFramePartSys* out, TorvaneFrameData*, int32_t idChannel,
                                  int32_t failCode, FrameLoadResult& result) {
    out->systemName.assign(s1->name());
    out->count = 0;
    const int64_t c1 = s1->count;
    const int64_t c2 = s2->count;
    // A source with particles but no channels leaves nothing to blend, so only a count is passed
    // on, the mean of both: 100 and 140 give 120. The result code is left alone.
    if ((c1 > 0 && s1->channelMask == 0) || (c2 > 0 && s2->channelMask == 0)) {
        out->channelMask = 0;
        out->count = int32_t((c1 + c2) / 2);
        return false;
    }
    if ((c1 <= 0 || s1->hasChannel(idChannel)) && (c2 <= 0 || s2->hasChannel(idChannel))) {
        return true;
    }
    // The names of the systems that fail are collected, separated by commas, so one message covers
    // them all.
    result.code = failCode;
    if (!result.message.empty()) {
        result.message.append(", ");
    }
    result.message.append(s1->name());
    return false;
}

namespace {

// A source system's IDs and their ascending order.
struct IdView {
    const int64_t* ids = nullptr;
    const TorvaneFramePartSys::IDORD* order = nullptr;
    int32_t count = 0;
    // With an empty order the particles are taken in the sequence in which they are stored.
    int32_t particle(int32_t i) const { return order->count > 0 ? (*order)[i] : i; }
    int64_t id(int32_t i) const { return ids[particle(i)]; }
};

// The order must exist before it is viewed. An id takes 8 bytes; a shorter channel is refused
// because the merge reads ids without checking. A system without particles passes without ids.
bool viewIds(TorvaneFramePartSys* s, IdView& v) {
    if (!s->ensureIdOrder()) {
        return false;
    }
    v.count = s->count > 0 ? s->count : 0;
    v.order = &s->idOrder;
    v.ids = static_cast<const int64_t*>(s->channelData(10, true));
    if (v.count > 0 && (!v.ids || s->channels[10].decompressed.count < int64_t(v.count) * 8)) {
        return false;
    }
    return true;
}

// The channel's decompressed words when it holds count x words of them, else null.
const uint8_t* channelWords(TorvaneFramePartSys* s, int32_t c) {
    // The size check lets callers index any particle below count. The result is null both for a
    // missing channel and for one that is too short.
    if (!s->hasChannel(c)) {
        return nullptr;
    }
    const auto* d = static_cast<const uint8_t*>(s->channelData(c, true));
    const int64_t need = int64_t(s->count) * particleStorageWords(c) * 4;
    return d && s->channels[c].decompressed.count >= need ? d : nullptr;
}

void failedChannel(int32_t c) {
    logMessage("[ERROR] Failed to allocate channel %d for blending particles!\n", c);
}

bool appendSystem(TorvaneFrameData* blended, TorvaneFramePartSys*& b) {
    const int32_t n = blended->allParticleSystemCount();
    blended->resizeParticleSystems(n + 1);
    // The count is read back after the resize, which is how a failed growth is noticed.
    b = blended->allParticleSystemCount() == n + 1 ? blended->particleSystem(n) : nullptr;
    return b != nullptr;
}

} // namespace

// Pairs particles by id and interpolates them. Systems are matched by name, starting from first,
// so one that only last has is not carried over. Each system is appended before its checks, so a
// system that cannot be blended still appears in the result under its name.
void blendParticlesById(FrameLoadResult& result, TorvaneFrameData* first, TorvaneFrameData* last,
                        TorvaneFrameData* blended, float a, const int32_t firstOffset[3],
                        const int32_t lastOffset[3]) {
    for (int32_t si = 0; si < first->allParticleSystemCount(); ++si) {
        TorvaneFramePartSys* s1 = first->particleSystem(si);
        TorvaneFramePartSys* s2 = s1 ? last->particleSystemByName(s1->name()) : nullptr;
        TorvaneFramePartSys* b = nullptr;
        if (!s2 || !appendSystem(blended, b)) {
            continue;
        }
        if (!prepareBlendedParticleSystem(s1, s2, b, blended, 10, 3, result)) {
            continue;
        }
        IdView v1, v2;
        if (!viewIds(s1, v1) || !viewIds(s2, v2)) {
            continue;
        }
        const bool withVelocity = s1->hasChannel(1) && s2->hasChannel(1);
        // Three parallel lists: the id and its particle index in each source, -1 where that source
        // lacks it.
        TRNUtils::TrnArray<int64_t, int64_t> ids;
        TRNUtils::TrnArray<int32_t, int64_t> from1, from2;
        bool ok = true;
        auto add = [&](int64_t id, int32_t p1, int32_t p2) {
            ok = ok && ids.append(id) && from1.append(p1) && from2.append(p2);
        };
        // Merges two ascending id sequences in one walk. Ids 1, 3 in first and 3, 4 in last give 1
        // from first only, 3 as a pair and 4 from last only.
        for (int32_t i = 0, j = 0; ok && (i < v1.count || j < v2.count);) {
            if (i < v1.count && j < v2.count && v1.id(i) == v2.id(j)) {
                add(v1.id(i), v1.particle(i), v2.particle(j));
                ++i;
                ++j;
                continue;
            }
            const bool firstSmaller = j >= v2.count || (i < v1.count && v1.id(i) < v2.id(j));
            if (firstSmaller) {
                const int64_t id = v1.id(i);
                // Particles of first alone vanish one by one as the fraction grows, and those of
                // last alone appear likewise. For a hash of 0.7985 the particle leaves first once
                // a exceeds 0.7985, or joins from last at about 0.2015. Without velocity in both
                // sources such particles are dropped, as their other position could not be
                // estimated.
                if (withVelocity && idHash01(id) >= a) {
                    add(id, v1.particle(i), -1);
                }
                ++i;
            } else {
                const int64_t id = v2.id(j);
                if (withVelocity && idHash01(id) >= 1.0f - a) {
                    add(id, -1, v2.particle(j));
                }
                ++j;
            }
        }
        if (!ok || ids.count > INT32_MAX) {
            failedChannel(10);
            continue;
        }
        b->count = int32_t(ids.count);
        // The mask starts empty and gains a bit only after a channel's memory was obtained, so it
        // does not announce a channel without data.
        b->channelMask = 0;
        b->auxValue = s1->auxValue;
        if (b->count == 0) {
            continue;
        }
        auto* outIds = static_cast<int64_t*>(b->allocateChannel(10));
        if (!outIds) {
            failedChannel(10);
        } else {
            std::memcpy(outIds, ids.data, size_t(ids.count) * 8);
            b->channelMask |= 1 << 10;
        }
        // Where a particle of one frame only stands in the other: moved along its velocity
        // for the step the frames' order and its age allow, else left where it is.
        const auto* vel1 = reinterpret_cast<const float*>(channelWords(s1, 1));
        const auto* vel2 = reinterpret_cast<const float*>(channelWords(s2, 1));
        const auto* age1 = reinterpret_cast<const float*>(channelWords(s1, 3));
        const auto* age2 = reinterpret_cast<const float*>(channelWords(s2, 3));
        const bool firstLater = first->infoValue() > last->infoValue();
        const float span = std::fabs(float(last->frameTime() - first->frameTime()));
        // Answers false when the particle should stay where it is. In the usual order a particle
        // only in last was born in between and needs its age. With span 1 and age 0.25 it was born
        // at 0.75: at a = 0.5 it stays at last's position, while at a = 0.8 the step is -0.25,
        // back to its birth.
        auto extrapolationStep = [&](bool fromLast, int32_t p, float& step) {
            step = first->timeStep;
            const bool needsAge = fromLast ? first->infoValue() < last->infoValue()
                                           : !(first->infoValue() < last->infoValue());
            if (needsAge) {
                const float* age = fromLast ? age2 : age1;
                if (!age) {
                    return false;
                }
                if (span - age[p] > a * span) {
                    return false;
                }
                step = age[p];
            }
            step = fromLast ? -step : step;
            // With the frames in reverse order, time runs the other way and so does the step.
            step = firstLater ? -step : step;
            return true;
        };
        for (int32_t c = 0; c < 32; ++c) {
            const int32_t comps = s1->componentCount(c);
            // The ids were written above and must not be interpolated.
            if (c == 10 || comps <= 0) {
                continue;
            }
            const uint8_t* d1 = channelWords(s1, c);
            const uint8_t* d2 = channelWords(s2, c);
            if (!d1 || !d2) {
                continue;
            }
            auto* out = static_cast<uint8_t*>(b->allocateChannel(c));
            if (!out) {
                failedChannel(c);
                continue;
            }
            b->channelMask |= 1 << c;
            // Words of value type 6 are blended as int32, the rest as float.
            const bool integer = s1->valueType(c) == 6;
            for (int64_t q = 0; q < ids.count; ++q) {
                const int32_t p1 = from1[q];
                const int32_t p2 = from2[q];
                float step = 0.0f;
                // Only positions of one-sided particles are moved. extrapolationStep stands last
                // because it also sets the step, and it reads the ages of the source that has the
                // particle.
                const bool moves = c == 0 && (p1 < 0 || p2 < 0) && withVelocity &&
                                   (p1 < 0 ? vel2 : vel1) &&
                                   extrapolationStep(p1 < 0, p1 < 0 ? p2 : p1, step);
                for (int32_t k = 0; k < comps; ++k) {
                    float x1 = 0.0f, x2 = 0.0f;
                    int32_t i1 = 0, i2 = 0;
                    if (p1 >= 0) {
                        std::memcpy(integer ? static_cast<void*>(&i1) : &x1,
                                    d1 + (int64_t(p1) * comps + k) * 4, 4);
                    }
                    if (p2 >= 0) {
                        std::memcpy(integer ? static_cast<void*>(&i2) : &x2,
                                    d2 + (int64_t(p2) * comps + k) * 4, 4);
                    }
                    uint8_t* to = out + (q * comps + k) * 4;
                    if (integer) {
                        // The missing side takes the other's value, so the blend reproduces it.
                        // lround rounds halves away from zero: 3 and 4 at a = 0.5 give 4.
                        i1 = p1 >= 0 ? i1 : i2;
                        i2 = p2 >= 0 ? i2 : i1;
                        const auto v = int32_t(
                            std::lround((1.0 - double(a)) * double(i1) + double(a) * double(i2)));
                        std::memcpy(to, &v, 4);
                        continue;
                    }
                    // Blended cell plus offset is the source cell, so a position loses the offset
                    // to reach the blended grid. This must come before the missing side is filled
                    // in below; that side holds no position yet and is overwritten.
                    if (c == 0) {
                        x1 -= float(firstOffset[k]);
                        x2 -= float(lastOffset[k]);
                    }
                    if (p1 < 0) {
                        x1 = moves ? x2 + step * vel2[int64_t(p2) * 3 + k] : x2;
                    } else if (p2 < 0) {
                        x2 = moves ? x1 + step * vel1[int64_t(p1) * 3 + k] : x1;
                    }
                    const float v = (1.0f - a) * x1 + a * x2;
                    std::memcpy(to, &v, 4);
                }
            }
        }
    }
}

// Takes each particle unchanged from one frame instead of interpolating: from first when its hash
// is above a, from last otherwise. An id present in both frames thus appears once. With hash
// 0.7985 it comes from first at a = 0.5 and from last at a = 0.9.
void blendParticlesBySelection(FrameLoadResult& result, TorvaneFrameData* first,
                               TorvaneFrameData* last, TorvaneFrameData* blended, float a) {
    // Equal transforms give a shift of zero in blendFrames, so the blended grid starts at the same
    // origin and positions can be copied as they are.
    bool sameTransform = true;
    for (int i = 0; i < 12; ++i) {
        sameTransform = sameTransform && first->gridTransform[i] == last->gridTransform[i];
    }
    // Grid space of each source to the blended grid: through object space.
    double mb[3][3], tb[3];
    matrixOf(blended->gridTransform, mb, tb);
    // Undoes the source's offset and matrix to reach object space, then applies those of the
    // blended grid. The inverse is computed for each call.
    auto toBlended = [&](TorvaneFrameData* src, const float g[3], float out[3]) {
        double m[3][3], t[3], inv[3][3];
        matrixOf(src->gridTransform, m, t);
        invert3(m, inv);
        double p[3] = {0, 0, 0};
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) {
                p[j] += (double(g[i]) - t[i]) * inv[i][j];
            }
        }
        for (int j = 0; j < 3; ++j) {
            double v = tb[j];
            for (int i = 0; i < 3; ++i) {
                v += p[i] * mb[i][j];
            }
            out[j] = float(v);
        }
    };
    for (int32_t si = 0; si < first->allParticleSystemCount(); ++si) {
        TorvaneFramePartSys* s1 = first->particleSystem(si);
        TorvaneFramePartSys* s2 = s1 ? last->particleSystemByName(s1->name()) : nullptr;
        TorvaneFramePartSys* b = nullptr;
        if (!s2 || !appendSystem(blended, b)) {
            continue;
        }
        if (!prepareBlendedParticleSystem(s1, s2, b, blended, 10, 3, result)) {
            continue;
        }
        if ((s1->count > 0 && !s1->hasChannel(3)) || (s2->count > 0 && !s2->hasChannel(3))) {
            // Code 4 replaces only success or an earlier 4, so a code 3 from a system without ids
            // is kept and its name list is not mixed with this one.
            if (result.code == 6 || result.code == 4) {
                result.code = 4;
                if (!result.message.empty()) {
                    result.message.append(", ");
                }
                result.message.append(s1->name());
            }
            continue;
        }
        const auto* ids1 = reinterpret_cast<const int64_t*>(channelWords(s1, 10));
        const auto* ids2 = reinterpret_cast<const int64_t*>(channelWords(s2, 10));
        const int32_t n1 = ids1 ? std::max(s1->count, 0) : 0;
        // An id channel that is missing or too short yields no particles from that source.
        const int32_t n2 = ids2 ? std::max(s2->count, 0) : 0;
        TRNUtils::TrnArray<int32_t, int64_t> kept1, kept2;
        bool ok = true;
        for (int32_t p = 0; p < n1 && ok; ++p) {
            ok = idHash01(ids1[p]) <= a || kept1.append(p);
        }
        for (int32_t p = 0; p < n2 && ok; ++p) {
            ok = idHash01(ids2[p]) > a || kept2.append(p);
        }
        if (!ok || kept1.count + kept2.count > INT32_MAX) {
            failedChannel(10);
            continue;
        }
        b->count = int32_t(kept1.count + kept2.count);
        b->channelMask = 0;
        b->auxValue = s1->auxValue;
        if (b->count == 0) {
            continue;
        }
        for (int32_t c = 0; c < 32; ++c) {
            const int32_t words = particleStorageWords(c);
            const uint8_t* d1 = channelWords(s1, c);
            const uint8_t* d2 = channelWords(s2, c);
            if (words == 0 || !d1 || !d2) {
                continue;
            }
            auto* out = static_cast<uint8_t*>(b->allocateChannel(c));
            if (!out) {
                failedChannel(c);
                continue;
            }
            b->channelMask |= 1 << c;
            const size_t bytes = size_t(words) * 4;
            // q runs on across both sides, and each channel walks the kept lists in the same
            // order, so a blended particle has one index in all its channels.
            int64_t q = 0;
            for (int side = 0; side < 2; ++side) {
                const auto& kept = side == 0 ? kept1 : kept2;
                const uint8_t* src = side == 0 ? d1 : d2;
                TorvaneFrameData* frame = side == 0 ? first : last;
                for (int32_t p : kept) {
                    uint8_t* to = out + q++ * int64_t(bytes);
                    std::memcpy(to, src + int64_t(p) * int64_t(bytes), bytes);
                    // Positions are copied first and then moved in place; other channels do not
                    // depend on the grid.
                    if (c == 0 && !sameTransform) {
                        float g[3];
                        std::memcpy(g, to, 12);
                        float moved[3];
                        toBlended(frame, g, moved);
                        std::memcpy(to, moved, 12);
                    }
                }
            }
        }
    }
}

namespace {

// Everything blendFrames allocates for one call beyond the frame's own slots.
struct BlendScratch {
    // Freed by the destructor, so the early returns in blendFrames need no cleanup of their own.
    float* gradient = nullptr;
    ~BlendScratch() { KUtils::vfree(gradient); }
};

// The forward-difference gradient of a channel over its own grid; null when it cannot be had.
float* buildGradient(TorvaneFrameData* f, int32_t k) {
    const int32_t* n = f->gridSize;
    const int64_t cells = int64_t(n[0]) * n[1] * n[2];
    auto* g = static_cast<float*>(KUtils::vmalloc(size_t(cells) * 12 + 4));
    const Reader r(usable(f, k));
    if (!g || !r) {
        KUtils::vfree(g);
        return nullptr;
    }
    const int64_t stride[3] = {1, n[0], int64_t(n[0]) * n[1]};
    Odometer cell(n, 0);
    for (int64_t i = 0; i < cells; ++i, cell.advance()) {
        const float v = r.at(i);
        for (int a = 0; a < 3; ++a) {
            // The test keeps i + stride inside the grid; on the far face of an axis the component
            // is 0. A row of 1, 4, 4 gives 3, 0, 0.
            g[3 * i + a] = cell.c[a] < n[a] - 1 ? r.at(i + stride[a]) - v : 0.0f;
        }
    }
    return g;
}

// Fills in what belongs to the frame as a whole once its channels and particles are done: number,
// times, flags, box, description and path.
void finish(TorvaneFrameData* first, TorvaneFrameData* last, TorvaneFrameData* blended, float a) {
    if (blended->compressedSize != 1) {
        KUtils::vfree(blended->compressedBlock);
        blended->compressedBlock = static_cast<int32_t*>(KUtils::vcalloc(1, 4));
        blended->compressedSize = 1; // nothing left to decompress
    }
    const float b = 1.0f - a;
    const float number = std::trunc(b * float(first->frameNumber) + a * float(last->frameNumber));
    // Limited before the conversion because a float beyond the int32 range has no defined result.
    // The number was truncated, so frames 10 and 11 at a = 0.5 give 10.
    blended->frameNumber = number >= 2147483648.0f    ? INT32_MAX
                           : number >= -2147483648.0f ? int32_t(number)
                                                      : INT32_MIN;
    blended->flushOnClose = first->flushOnClose;
    // The fraction times first's step, not an interpolation: stored caches play back with it.
    blended->timeStep = a * first->timeStep;
    blended->channelMask = first->channelMask & last->channelMask;
    const double ad = a;
    const double bd = 1.0 - ad;
    const double time = bd * first->frameTime() + ad * last->frameTime();
    blended->setFrameTimeB(time);
    blended->setFrameTime(time);
    blended->setInfoValue(first->infoValue());
    blended->setBlendedValue(bd * first->blendedValue() + ad * last->blendedValue());
    const uint32_t both = first->flags & last->flags;
    const uint32_t either = first->flags | last->flags;
    // Bits 0 and 4 need both sources, bit 2 needs one; the other bits keep the values blended had
    // before.
    blended->flags = (blended->flags & ~0x15u) | (both & 0x1u) | (either & 0x4u) | (both & 0x10u);
    auto emptyBox = [](const float* box) {
        return box[0] == 1e20f && box[1] == 1e20f && box[2] == 1e20f && box[3] == -1e20f &&
               box[4] == -1e20f && box[5] == -1e20f;
    };
    for (int i = 0; i < 6; ++i) {
        blended->particleBox[i] = i < 3 ? 1e20f : -1e20f;
    }
    // An empty box is marked by limits of 1e20 and -1e20. Mixing those with a real box would give
    // a huge, meaningless one, so the result stays empty unless both sources have a box.
    if (!emptyBox(first->particleBox) && !emptyBox(last->particleBox)) {
        for (int i = 0; i < 6; ++i) {
            blended->particleBox[i] = b * first->particleBox[i] + a * last->particleBox[i];
        }
    }
    if (!first->cacheDescription.empty()) {
        blended->cacheDescription = first->cacheDescription;
    } else if (!last->cacheDescription.empty()) {
        blended->cacheDescription = last->cacheDescription;
    }
    const char* p1 = first->filePath.c_str();
    const char* p2 = last->filePath.c_str();
    // The first call only measures, so paths of any length fit the buffer made for the second.
    const int length = std::snprintf(nullptr, 0, "blend %.2f of %s + %s", double(a), p1, p2);
    std::string path(size_t(length > 0 ? length : 0) + 1, '\0');
    std::snprintf(path.data(), path.size(), "blend %.2f of %s + %s", double(a), p1, p2);
    blended->filePath.assign(path.c_str());
    // Halved before adding, so that the sum of two nanosecond times cannot overflow.
    blended->fileTime = int64_t(KUtils::getFileModificationTimeNs(p1) / 2 +
                                KUtils::getFileModificationTimeNs(p2) / 2);
    FrameDataArray::addRef(blended, true);
}

} // namespace

// The result starts as code 6, success. Code 2 ends the blend early and may leave blended half
// filled; code 5 reports the fall back to the linear method; codes 3 and 4 come from the particle
// blends, which go on with the next system.
void blendFrames(FrameLoadResult& result, TorvaneFrameData* first, TorvaneFrameData* last,
                 TorvaneFrameData* blended, float a, int32_t mode, bool recompute,
                 float** blendBuffers, float) {
    result.code = 6;
    result.message.assign("");
    if (!first || !last || !blended) {
        result.code = 2;
        return;
    }
    // A caller without blend buffers gets ones that live for this call.
    float* ownBuffers[32] = {};
    // Frees the buffers on each way out of the function. It watches only the local ones; buffers
    // passed in stay with the caller, who can hand them back for the next fraction.
    struct OwnBuffers {
        float** b;
        ~OwnBuffers() {
            for (int k = 0; k < 32; ++k) {
                KUtils::vfree(b[k]);
            }
        }
    } own{ownBuffers};
    if (!blendBuffers) {
        blendBuffers = ownBuffers;
    }
    // The low byte selects the grid method and the rest the particle method: 0x102 is precise
    // tracing with particles chosen by selection. Grid methods above 2 blend no channels, and
    // other particle methods leave the blended frame without particles.
    int32_t gridMethod = mode & 0xff;
    const int32_t particleMethod = mode >> 8;

    // Step 1: the sources' channels this method needs.
    if (gridMethod == 1 || gridMethod == 2) {
        // The single & is deliberate in effect: unlike && it expands all three components even
        // when the first is missing.
        const bool velocity = expand(first, 4) & expand(first, 5) & expand(first, 6);
        if (!velocity) {
            logMessage("Frame Blending - could not expand the Grid Velocity channel, falling "
                       "back to Interpolation!\n");
            result.code = 5;
            gridMethod = 0;
        } else if (gridMethod == 2 &&
                   !(expand(first, 15) & expand(first, 16) & expand(first, 17))) {
            logMessage("Frame Blending - could not expand the Grid Advection Origin channel, "
                       "blend quality may suffer!\n");
        }
    }

    // Step 2: align the grids in double precision.
    double m1[3][3], t1[3], m2[3][3], t2[3], inv1[3][3];
    matrixOf(first->gridTransform, m1, t1);
    matrixOf(last->gridTransform, m2, t2);
    invert3(m1, inv1);
    double tInv1[3];
    double c[3][3];
    for (int j = 0; j < 3; ++j) {
        tInv1[j] = -(t1[0] * inv1[0][j] + t1[1] * inv1[1][j] + t1[2] * inv1[2][j]);
        for (int i = 0; i < 3; ++i) {
            // inv1 * m2 takes a direction from first's grid to last's. For grids of equal scale
            // and axes it is the identity.
            c[i][j] = inv1[i][0] * m2[0][j] + inv1[i][1] * m2[1][j] + inv1[i][2] * m2[2][j];
        }
    }
    double offSum = 0.0;
    for (int j = 0; j < 3; ++j) {
        // Each column of the identity sums to 1. If last's grid is twice as fine the sums are 2
        // and the root is about 1.73, far above the limit.
        const double v = c[0][j] + c[1][j] + c[2][j] - 1.0;
        offSum += v * v;
    }
    // Written so that a singular matrix (NaN) fails the check too.
    if (!(std::sqrt(offSum) <= 0.001)) {
        logMessage("Blending frames with different scale!\n");
        result.code = 2;
        return;
    }
    int32_t shift[3], size[3], firstOffset[3], lastOffset[3];
    int64_t cellCount = 1;
    for (int j = 0; j < 3; ++j) {
        // Where the origin of first's grid lies in last's grid, in cells. It is snapped to whole
        // cells, so a remainder of up to half a cell is ignored.
        const double s = tInv1[0] * m2[0][j] + tInv1[1] * m2[1][j] + tInv1[2] * m2[2][j] + t2[j];
        const double snapped = std::floor(s + 0.5);
        const int64_t n1 = first->gridSize[j];
        const int64_t n2 = last->gridSize[j];
        // Tested before the conversion to int32, and written so that a NaN fails as well.
        if (!(std::fabs(snapped) < double(INT32_MAX)) || n1 < 0 || n2 < 0) {
            result.code = 2; // the grids lie too far apart to hold both
            return;
        }
        shift[j] = int32_t(snapped);
        // The union box of both grids in last's cells. With 10 cells each and a shift of 3 it runs
        // from 0 to 13, and the offsets are -3 for first and 0 for last: blended cell 5 is cell 2
        // of first and cell 5 of last. With a shift of -3 the offsets swap.
        const int64_t lo = std::min<int64_t>(shift[j], 0);
        const int64_t hi = std::max<int64_t>(shift[j] + n1, n2);
        if (hi - lo > INT32_MAX) {
            result.code = 2;
            return;
        }
        size[j] = int32_t(hi - lo);
        cellCount *= size[j];
        // Checked after each axis: a product within the limit times a size below 2^31 still fits
        // int64, so the multiplication cannot overflow.
        if (cellCount > kMaxBlendedCells) {
            result.code = 2;
            return;
        }
        firstOffset[j] = shift[j] > 0 ? -shift[j] : 0;
        lastOffset[j] = shift[j] <= 0 ? shift[j] : 0;
    }
    blended->releaseAllSlots();
    std::memcpy(blended->gridSize, size, sizeof(size));
    std::memcpy(blended->gridTransform, first->gridTransform, sizeof(blended->gridTransform));
    for (int j = 0; j < 3; ++j) {
        // Moves the transform's origin along with the union grid: at a shift of 3 first's cell 0
        // is blended cell 3, so the offset grows by 3.
        blended->gridTransform[9 + j] -= float(firstOffset[j]);
    }

    // Step 3: a dense channel for every channel both sources have.
    uint32_t bothMask = 0;
    if (gridMethod <= 2) {
        for (int32_t k = 0; k < 32; ++k) {
            if (!expand(first, k) || !expand(last, k)) {
                continue;
            }
            bothMask |= 1u << k;
            ChannelSlot& file = blended->fileSlots[k];
            if (!file.allocate(size)) {
                result.code = 2;
                return;
            }
            if (cellCount > 0) {
                std::memset(file.data->values.data, 0, size_t(cellCount) * sizeof(float));
            }
            // Both slot arrays refer to one block, so what the passes write through slots is what
            // fileSlots holds.
            blended->slots[k].share(file);
        }
    }
    // Must precede the particle step, which appends its systems to the list.
    blended->resizeParticleSystems(0);

    // Step 4: particles.
    if (particleMethod == 0 || particleMethod == 1) {
        // Kept apart so that a particle code cannot hide an earlier grid code such as 5; the
        // message is appended in either case.
        FrameLoadResult particles;
        particles.code = 6;
        if (particleMethod == 0) {
            blendParticlesById(particles, first, last, blended, a, firstOffset, lastOffset);
        } else {
            blendParticlesBySelection(particles, first, last, blended, a);
        }
        if (result.code == 6) {
            result.code = particles.code;
        }
        result.message.append("\n");
        result.message.appendString(particles.message);
    }

    // Step 5: liquid particles back into the grid.
    uint8_t filled[32] = {};
    TorvaneFramePartSys* liquid = blended->particleSystemByName("Liquid");
    // Runs after the particles are blended and before the grid method, which skips the channels
    // marked in filled. Having no positions is accepted, and the grid blend then covers the
    // channel.
    if (blended->slots[1].present && liquid && liquid->count >= 1) {
        const LiquidRebuild r = rebuildChannelsFromParticles(*blended, *liquid, 1, filled, -1);
        if (r != LiquidRebuild::Done && r != LiquidRebuild::NoPositions) {
            result.code = 2;
            return;
        }
    }

    // Steps 6 to 8: the grid method.
    const float b = 1.0f - a;
    if (gridMethod == 0) {
        MTLinInterpCache lin;
        // One pass object serves all channels in turn. With no common channel there is no work, so
        // jobs that cannot be started are no failure.
        if (bothMask != 0 && !startJobs(lin)) {
            result.code = 2;
            return;
        }
        lin.first = first;
        lin.last = last;
        lin.blended = blended;
        lin.fraction = a;
        lin.oneMinusFraction = b;
        std::memcpy(lin.firstOffset, firstOffset, sizeof(firstOffset));
        std::memcpy(lin.lastOffset, lastOffset, sizeof(lastOffset));
        for (int32_t k = 0; k < 32; ++k) {
            if ((bothMask >> k) & 1u && !filled[k]) {
                lin.channel = k;
                lin.split(cellCount);
                lin.run(0);
            }
        }
    } else if (gridMethod == 1) {
        if (recompute) {
            for (int32_t k = 0; k < 32; ++k) {
                if (!((bothMask >> k) & 1u) || filled[k]) {
                    continue;
                }
                // The old buffer is replaced because the union grid, and so the cell count, may
                // differ from the last call. It takes 12 bytes per cell, three floats.
                KUtils::vfree(blendBuffers[k]);
                blendBuffers[k] = static_cast<float*>(KUtils::vmalloc(size_t(cellCount) * 12 + 4));
                // Lives for one round of the loop, so only one channel's gradient is in memory at
                // a time.
                BlendScratch scratch;
                scratch.gradient = blendBuffers[k] ? buildGradient(first, k) : nullptr;
                MTCalcBlendSource search;
                if (!scratch.gradient || !startJobs(search)) {
                    result.code = 2;
                    return;
                }
                search.channel = k;
                std::memcpy(search.firstOffset, firstOffset, sizeof(firstOffset));
                std::memcpy(search.lastOffset, lastOffset, sizeof(lastOffset));
                search.first = first;
                search.last = last;
                std::memcpy(search.searchBox + 3, first->gridSize, sizeof(int32_t) * 3);
                search.gradient = scratch.gradient;
                search.blendBuffers = blendBuffers;
                std::memcpy(search.blendedSize, size, sizeof(size));
                search.split(cellCount);
                search.run(0);
                MTCalcBlendSource::passes.fetch_add(1);
            }
        }
        // Runs with or without a new search. Buffers that are reused must stem from the same two
        // frames, since they hold positions for each cell of this union grid.
        MTInterpUsingVelocity interp;
        if (!startJobs(interp)) {
            result.code = 2;
            return;
        }
        std::memcpy(interp.firstOffset, firstOffset, sizeof(firstOffset));
        std::memcpy(interp.lastOffset, lastOffset, sizeof(lastOffset));
        interp.first = first;
        interp.last = last;
        interp.blendBuffers = blendBuffers;
        interp.blendedSlots = blended->slots;
        std::memcpy(interp.blendedSize, size, sizeof(size));
        interp.fraction = a;
        interp.oneMinusFraction = b;
        interp.particleFilledChannels = filled;
        interp.split(cellCount);
        interp.run(0);
    } else if (gridMethod == 2) {
        MTInterpPreciseTracing trace;
        if (!startJobs(trace)) {
            result.code = 2;
            return;
        }
        trace.first = first;
        trace.last = last;
        trace.blended = blended;
        std::memcpy(trace.firstOffset, firstOffset, sizeof(firstOffset));
        std::memcpy(trace.lastOffset, lastOffset, sizeof(lastOffset));
        trace.fraction = a;
        trace.particleFilledChannels = filled;
        trace.bothMask = bothMask;
        trace.split(cellCount);
        trace.run(0);
    }

    // Step 9: the frame's own fields, then the frame list.
    finish(first, last, blended, a);
}

// The ocean sheet: rows of water-plane samples in the master camera's screen space, from above
// the image to below it, zipped into triangles, cut away over the container grids, and handed
// over to meshes[0].
#include "fluid/mesher/mesher.h"
#include "fluid/mesher/ocean.h"
#include "fluid/util/log_message.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

using KUtils::Vector;
using TRNUtils::logMessage;
using TRNUtils::TrnArray;
using Vertex = TrnModifiableMesh::Vertex;
using Triangle = TrnModifiableMesh::Triangle;

namespace Ocean {

namespace {

// Reservations beyond this many elements would claim gigabytes for large images before the
// first row; the arrays grow from here.
constexpr int64_t kMostReserved = 4 * 1024 * 1024;

// The sheet's samples grow with pixels / step^2 and the step may go down to 0.01 pixel, so a
// sheet may hold this many samples per camera pixel plus a floor for small cameras; past that
// it is refused as an allocation failure would end it.
constexpr int64_t kMostSamplesPerPixel = 64;
constexpr int64_t kMostSamplesFloor = int64_t(1) << 18;

// Margins past ten image sizes only cost work; NaN counts as none.
float clampedMargin(float m) {
    return m > 0.0f ? std::min(m, 10.0f) : 0.0f;
}

int64_t truncTo64(double x) {
    if (!(x == x)) {
        return 0;
    }
    return int64_t(std::clamp(x, -9.0e15, 9.0e15));
}

void logOutOfMemory() {
    logMessage("[ERROR] Out of memory during ocean extend!\n");
}

int cameraWidth(const MesherCamera& cam) {
    return std::max(cam.desc.width, 1);
}

int cameraHeight(const MesherCamera& cam) {
    return std::max(cam.desc.height, 1);
}

Vector displaced(MesherParams& p, const Vector& q, int up, int job) {
    Vector d = q;
    p.displacementBatch(p.worldUpAxis, &d, nullptr, 1, job);
    if (p.scalarDisplacement) {
        Vector only;
        only[up] = d[up];
        d = only;
    }
    return q + d;
}

} // namespace

float pixelWorldSize(const MesherParams& params, float x, float y) {
    const MesherCamera* cam = params.camera.get();
    if (!cam) {
        return -1.0f;
    }
    const int up = upAxisOf(params.gridUpAxis);
    const float level = params.waterLevelCells;
    Vector p0, p1, p2;
    if (!cam->intersectAxisPlane(x, y, level, up, p0) ||
        !cam->intersectAxisPlane(x + 1.0f, y, level, up, p1) ||
        !cam->intersectAxisPlane(x, y + 1.0f, level, up, p2)) {
        return -1.0f;
    }
    return std::min(KUtils::length(p1 - p0), KUtils::length(p2 - p0));
}

void displaceAndProjectBatch(MesherParams& params, Vector* out, const Vector* in, int n, int job) {
    const MesherCamera* cam = params.camera.get();
    if (!cam || n < 1) {
        return;
    }
    const int up = upAxisOf(params.gridUpAxis);
    std::copy(in, in + n, out);
    params.displacementBatch(params.worldUpAxis, out, nullptr, n, job);
    for (int i = 0; i < n; ++i) {
        Vector d = out[i];
        if (params.scalarDisplacement) {
            Vector only;
            only[up] = d[up];
            d = only;
        }
        out[i] = cam->project(in[i] + d);
    }
}

float sheetTop(MesherParams& master) {
    const MesherCamera* cam = master.camera.get();
    if (!cam) {
        return -1.0f;
    }
    const int up = upAxisOf(master.gridUpAxis);
    const int w = cameraWidth(*cam), h = cameraHeight(*cam);
    const float my = float(h) * clampedMargin(master.oceanExtraMargin);
    const int64_t maxTop = truncTo64(double(h) + my);
    if (maxTop <= 0) {
        return -1.0f;
    }
    int64_t y = -1;
    for (int64_t counter = 0;;) {
        bool needed = false;
        for (int x = 0; x < w && !needed; ++x) {
            Vector q;
            if (!cam->intersectAxisPlane(float(x), float(y), master.waterLevelCells, up, q)) {
                break;
            }
            needed = cam->project(displaced(master, q, up, 0)).y > 0.0f;
        }
        if (!needed && float(y) < -my) {
            return float(y);
        }
        --y;
        if (++counter >= maxTop) {
            logMessage("Build Mesh: Ocean top extension reached the max extra pixels: %d\n",
                       int(std::min<int64_t>(maxTop, INT_MAX)));
            return float(y);
        }
    }
}

void extendOceanRowSideways(const Footprints& grids, MesherParams& master, int maxSteps, float step,
                            float row, int width, float& x, Vector& point, int job,
                            bool* reachedLimit) {
    const MesherCamera* cam = master.camera.get();
    if (!cam || maxSteps < 1) {
        return;
    }
    const int up = upAxisOf(master.gridUpAxis);
    const float level = master.waterLevelCells;
    const double x0 = x;
    auto column = [&](int i) { return float(x0 + double(i) * step); };
    TrnArray<Vector, int64_t> points, screen;
    TrnArray<uint8_t, int64_t> hits;
    const bool batch = master.prefersBatch() && points.setSize(maxSteps, nullptr, true) &&
                       screen.setSize(maxSteps, nullptr, true) &&
                       hits.setSize(maxSteps, nullptr, true);
    if (batch) {
        for (int i = 0; i < maxSteps; ++i) {
            hits.data[i] = cam->intersectAxisPlane(column(i), row, level, up, points.data[i]);
            if (!hits.data[i]) {
                points.data[i] = Vector();
            }
        }
        displaceAndProjectBatch(master, screen.data, points.data, maxSteps, job);
    }
    int grace = 0;
    int moved = 0;
    for (int i = 0; i < maxSteps; ++i) {
        Vector q;
        float sx;
        if (batch) {
            if (!hits.data[i]) {
                break;
            }
            q = points.data[i];
            sx = screen.data[i].x;
        } else {
            if (!cam->intersectAxisPlane(column(i), row, level, up, q)) {
                break;
            }
            sx = cam->project(displaced(master, q, up, job)).x;
        }
        point = q;
        const bool outside = (sx < -1.0f && step < 0.0f) || (sx > float(width) && step > 0.0f);
        if (outside) {
            if (i == 0) {
                break;
            }
            if (grids.outsideAll(q) || grids.insideAnyCore(q)) {
                if (grace < 1) {
                    break;
                }
                --grace;
            } else {
                grace = 2; // the band around a grid side keeps the row going
            }
        }
        moved = i + 1;
    }
    x = column(moved);
    const bool reached = moved == maxSteps;
    if (reachedLimit) {
        *reachedLimit = reached;
    } else if (reached) {
        logMessage(step > 0.0f
                       ? "Build Mesh: Ocean right extension reached the max extra pixels: %d\n"
                       : "Build Mesh: Ocean left extension reached the max extra pixels: %d\n",
                   maxSteps);
    }
}

namespace {

// One triangle of the zipper between a row and the row before it: corners c >= 0 are samples of
// the row, c < 0 sample -1 - c of the row before; new vertices take the pixel size of sample
// `size`. Dropped triangles (over a grid, or meeting a grid's box) only mark the border.
struct ZipTriangle {
    int32_t corner[3];
    int32_t size;
    bool dropped;
};

constexpr uint8_t kLastSample = 1; // the zipper closes the row here
constexpr uint8_t kOverGrid = 2;   // not outside all grids: never a sheet vertex

// A row worked out before the zipper's indices are given: its samples (index -2), their pixel
// sizes and flags, whether the displaced water reaches into the image, the sideways limits it
// reached, then its zipper triangles with the row before.
struct SheetRow {
    double y = 0.0;
    bool visible = false;
    bool sampled = false, zipped = false;
    bool ok = true;       // sampled (the zip of the next row reads it)
    bool zipLost = false; // the zip ran out of memory
    bool leftLimit = false, rightLimit = false;
    int leftSteps = 0, rightSteps = 0;
    TrnArray<ScanVertexData, int64_t> samples;
    TrnArray<float, int64_t> sizes;
    TrnArray<uint8_t, int64_t> flags;
    TrnArray<ZipTriangle, int64_t> zip;
};

class SheetBuilder {
public:
    SheetBuilder(TrnModifiableMesh& mesh, MesherParams* const* params, int count)
        : m_mesh(mesh), m_master(*params[0]), m_grids(params, count),
          m_cam(*params[0]->camera.get()), m_base(mesh.vertices.count) {}

    // False when memory ran out or the sheet needs more samples than the camera allows
    // (refused() then true). The rows are sampled and zipped on jobs' jobs when given.
    bool build(float top, Mesher* jobs);
    bool refused() const { return m_refused; }
    // 0, or 1 when the border list ran out of memory (the mesh untouched), 2 when the mesh did.
    int handOver(IndexList& border, Mesher* jobs);

    // Samples row.y (job: the displacement's job slot).
    void sample(SheetRow& row, int job) const;
    // The zipper's triangles between previous and row (both sampled).
    void zip(SheetRow& row, const SheetRow& previous) const;

    TrnArray<Vertex, int64_t> vertices;
    TrnArray<Triangle, int64_t> triangles;

private:
    // Gives the zipped row's triangles their vertices and appends the kept ones.
    bool emit(SheetRow& row, SheetRow& previous);
    void markBorder(const ScanVertexData& t) {
        if (t.index >= 0) {
            vertices.data[t.index - m_base].tag = 1;
        }
    }

    TrnModifiableMesh& m_mesh;
    MesherParams& m_master;
    Footprints m_grids;
    const MesherCamera& m_cam;
    const int64_t m_base;
    int m_winding = 0; // 0 undecided, 1 as sampled, 2 second and third exchanged
    int m_w = 1, m_h = 1, m_up = 2;
    float m_mx = 0.0f, m_my = 0.0f, m_p = 1.0f;
    bool m_refused = false;
};

// The rows of one batch, sampled then zipped on the jobs; rows are taken from a shared counter,
// each written by one job, and nothing depends on which job takes which.
struct RowBatch {
    const SheetBuilder* sheet;
    SheetRow* slots;
    int64_t slotCount;
    int64_t first, count; // rows first .. first + count - 1 (row r in slot r mod slotCount)
    std::atomic<int64_t> toSample{0}, toZip{0};

    SheetRow& row(int64_t r) const { return slots[r % slotCount]; }
};

void sheetRowsJob(Mesher* m, TRNUtils::Job& job) {
    RowBatch& b = *static_cast<RowBatch*>(m->memberArgument);
    for (int64_t k; (k = b.toSample.fetch_add(1)) < b.count;) {
        b.sheet->sample(b.row(b.first + k), job.index);
    }
    if (m->barrier()) {
        return;
    }
    for (int64_t k; (k = b.toZip.fetch_add(1)) < b.count;) {
        const int64_t r = b.first + k;
        if (r > 0) {
            b.sheet->zip(b.row(r), b.row(r - 1));
        }
    }
}

void SheetBuilder::sample(SheetRow& row, int job) const {
    row.samples.count = 0;
    row.sizes.count = 0;
    row.flags.count = 0;
    row.ok = true;
    row.leftLimit = row.rightLimit = false;
    const double yd = row.y;
    const float y = float(yd);
    const Vector d = m_cam.rayDirection(float(m_w / 2), y);
    const float c = std::fabs(d[m_up]) / KUtils::length(d);
    const float hstep = c > 0.001f ? std::min(m_p / std::sqrt(c), 2.0f) : m_p;
    const float level = m_master.waterLevelCells;
    double left = -1.0 - m_mx, right = double(m_w) + m_mx;
    int first = -1, last = -1;
    for (int x = 0; x < m_w; ++x) {
        Vector q;
        if (m_cam.intersectAxisPlane(float(x), y, level, m_up, q) && !m_grids.outsideAll(q)) {
            first = first < 0 ? x : first;
            last = x;
        }
    }
    if (first >= 0) {
        const int pad = (m_w + m_h) / 10;
        left = std::min(left, double(first - pad));
        right = std::max(right, double(last + pad));
    }
    if (m_cam.isBounded()) {
        const int maxSteps = int(std::min<int64_t>(truncTo64(4.0 * m_w + m_mx), INT_MAX));
        Vector point;
        float end = float(left);
        extendOceanRowSideways(m_grids, m_master, maxSteps, -hstep, y, m_w, end, point, job,
                               &row.leftLimit);
        left = end;
        end = float(right);
        extendOceanRowSideways(m_grids, m_master, maxSteps, hstep, y, m_w, end, point, job,
                               &row.rightLimit);
        right = end;
        row.leftSteps = row.rightSteps = maxSteps;
    }
    const double xEnd = right + 2.0 * double(hstep);
    bool visible = yd < double(m_h);
    for (int64_t g = 0;; ++g) {
        const double xd = left + double(g) * hstep;
        if (!(xd < xEnd)) {
            break;
        }
        const float x = float(xd);
        Vector q;
        if (!m_cam.intersectAxisPlane(x, y, level, m_up, q)) {
            continue;
        }
        const float s = pixelWorldSize(m_master, x, y);
        if (!visible) {
            visible = m_cam.project(displaced(m_master, q, m_up, job)).y < float(m_h);
        }
        Vector unused;
        const bool isLast = !m_cam.intersectAxisPlane(float(xd + hstep), y, level, m_up, unused) ||
                            xd + hstep >= xEnd;
        const uint8_t flags =
            uint8_t((isLast ? kLastSample : 0) | (m_grids.outsideAll(q) ? 0 : kOverGrid));
        if (row.samples.count >= INT32_MAX || !row.samples.append({-2, x, q}) ||
            !row.sizes.append(s) || !row.flags.append(flags)) {
            row.ok = false;
            break;
        }
    }
    row.visible = visible;
    row.sampled = true;
}

void SheetBuilder::zip(SheetRow& row, const SheetRow& previous) const {
    row.zip.count = 0;
    row.zipped = true;
    row.zipLost = false;
    if (!row.ok || !previous.ok) {
        return;
    }
    const ScanVertexData* a = previous.samples.data;
    const ScanVertexData* b = row.samples.data;
    const int64_t na = previous.samples.count;
    auto dropped = [&](int32_t c0, int32_t c1, int32_t c2) {
        const int32_t cs[3] = {c0, c1, c2};
        Vector corners[3];
        for (int k = 0; k < 3; ++k) {
            const int32_t c = cs[k];
            const bool over = c >= 0 ? (row.flags.data[c] & kOverGrid)
                                     : (previous.flags.data[-1 - c] & kOverGrid);
            if (over) {
                return true;
            }
            corners[k] = c >= 0 ? b[c].position : a[-1 - c].position;
        }
        return m_grids.triangleMeetsAny(corners, -1.1f, 0.1f);
    };
    auto add = [&](int32_t c0, int32_t c1, int32_t c2, int32_t size) {
        if (!row.zip.append({{c0, c1, c2}, size, dropped(c0, c1, c2)})) {
            row.zipLost = true;
            return false;
        }
        return true;
    };
    int64_t i = 0;
    for (int64_t j = 0; j < row.samples.count; ++j) {
        const float x = b[j].screenX;
        bool hasPrev = j >= 1;
        const bool isLast = row.flags.data[j] & kLastSample;
        const int32_t jj = int32_t(j);
        while ((i < na - 1 || (i == na - 1 && hasPrev)) &&
               (x > a[i].screenX || hasPrev || isLast)) {
            if (hasPrev) {
                if (!add(int32_t(-1 - i), jj, jj - 1, jj)) {
                    return;
                }
                hasPrev = false;
            } else {
                if (!add(int32_t(-1 - i), int32_t(-2 - i), jj, jj)) {
                    return;
                }
                ++i;
            }
        }
    }
}

bool SheetBuilder::emit(SheetRow& row, SheetRow& previous) {
    ScanVertexData* a = previous.samples.data;
    ScanVertexData* b = row.samples.data;
    for (int64_t z = 0; z < row.zip.count; ++z) {
        const ZipTriangle& zt = row.zip.data[z];
        ScanVertexData* t[3];
        for (int k = 0; k < 3; ++k) {
            const int32_t c = zt.corner[k];
            t[k] = c >= 0 ? b + c : a + (-1 - c);
        }
        for (int k = 0; k < 3; ++k) {
            ScanVertexData* c = t[k];
            if (c->index != -2) {
                continue;
            }
            const int32_t corner = zt.corner[k];
            const uint8_t flags =
                corner >= 0 ? row.flags.data[corner] : previous.flags.data[-1 - corner];
            if (flags & kOverGrid) {
                c->index = -1;
                continue;
            }
            if (m_base + vertices.count >= INT32_MAX) {
                return false;
            }
            Vertex v;
            v.position = c->position;
            v.detailSize = row.sizes.data[zt.size];
            v.tag = -1;
            c->index = int32_t(m_base + vertices.count);
            if (!vertices.append(v)) {
                return false;
            }
        }
        if (zt.dropped) {
            for (ScanVertexData* c : t) {
                markBorder(*c);
            }
            continue;
        }
        if (m_winding == 0) {
            const Vector n =
                KUtils::cross(t[1]->position - t[0]->position, t[2]->position - t[0]->position);
            m_winding = (n[m_up] > 0.0f) == m_master.keepBelowB ? 1 : 2;
        }
        const Triangle tri = m_winding == 1 ? Triangle{{t[0]->index, t[1]->index, t[2]->index}}
                                            : Triangle{{t[0]->index, t[2]->index, t[1]->index}};
        if (!triangles.append(tri)) {
            return false;
        }
    }
    return true;
}

bool SheetBuilder::build(float top, Mesher* jobs) {
    m_up = m_grids.up;
    m_w = cameraWidth(m_cam);
    m_h = cameraHeight(m_cam);
    const float margin = clampedMargin(m_master.oceanExtraMargin);
    m_mx = float(m_w) * margin;
    m_my = float(m_h) * margin;
    const int64_t reserve = std::min<int64_t>(2 * int64_t(m_w) * m_h, kMostReserved);
    if (!vertices.reserveExact(reserve) || !triangles.reserveExact(reserve)) {
        return false;
    }
    // Steps below a hundredth of a pixel would not advance the rows.
    m_p = std::max(m_master.subdivisionStep, m_master.oceanMinPolySize);
    if (!(m_p >= 0.01f)) {
        m_p = 0.01f;
    }
    // Rows go to the jobs in batches: a few rows a job, so that the rows sampled past the last
    // one cost little. The batch's rows and the last of the batch before have slots of their own.
    // Wide rows (large margins, tiny steps) make smaller batches: the rows in flight hold about
    // kSamplesInFlight samples, and a done row gives back arrays wider than kWideRow.
    constexpr int64_t kSamplesInFlight = int64_t(1) << 18, kWideRow = int64_t(1) << 14;
    const bool onJobs = jobs && jobs->jobCount > 1;
    const int64_t most = onJobs ? 4 * int64_t(jobs->jobCount) : 1;
    TrnArray<SheetRow, int64_t> slots;
    if (!slots.setSize(most + 1, nullptr, true)) {
        return false;
    }
    RowBatch work{this, slots.data, most + 1, 0, 0};
    int64_t batch = 1;
    int64_t mostSamples = 0;
    if (__builtin_mul_overflow(int64_t(m_w) * m_h, kMostSamplesPerPixel, &mostSamples)) {
        mostSamples = INT64_MAX - kMostSamplesFloor; // a camera of some 2^62 pixels
    }
    mostSamples += kMostSamplesFloor;
    int64_t samples = 0;
    // Row y grows by p in float, row after row, as the rows' screen positions are defined.
    float nextY = top;
    const int64_t bottomExtra = truncTo64(4.0 * m_h + m_my);
    const double bottomLimit = double(bottomExtra) + m_h;
    SheetRow empty;
    for (int64_t first = 0;;) {
        for (int64_t r = first; r < first + batch; ++r) {
            SheetRow& row = work.row(r);
            row.y = double(nextY);
            nextY += m_p;
            row.sampled = row.zipped = false;
        }
        if (onJobs) {
            work.first = first;
            work.count = batch;
            work.toSample.store(0);
            work.toZip.store(0);
            void* const previous = jobs->memberArgument;
            jobs->runMemberJob(sheetRowsJob, &work);
            jobs->memberArgument = previous;
        }
        for (int64_t r = first; r < first + batch; ++r) {
            SheetRow& row = work.row(r);
            SheetRow& before = r > 0 ? work.row(r - 1) : empty;
            // A stopped pass leaves rows undone: they are done here.
            if (!row.sampled) {
                sample(row, 0);
                row.zipped = false;
            }
            if (!row.zipped) {
                zip(row, before);
            }
            if (row.leftLimit) {
                logMessage("Build Mesh: Ocean left extension reached the max extra pixels: %d\n",
                           row.leftSteps);
            }
            if (row.rightLimit) {
                logMessage("Build Mesh: Ocean right extension reached the max extra pixels: %d\n",
                           row.rightSteps);
            }
            samples += row.samples.count;
            if (samples > mostSamples) {
                logMessage("[ERROR] Ocean extension: the sheet needs more than %.0f samples (%d "
                           "per pixel of the %d x %d camera) at a step of %g pixels; use a "
                           "larger step\n",
                           double(mostSamples), int(kMostSamplesPerPixel), m_w, m_h, double(m_p));
                m_refused = true;
                return false;
            }
            if (!row.ok || row.zipLost || !emit(row, before)) {
                return false;
            }
            const double next = double(float(row.y) + m_p);
            if (next >= bottomLimit) {
                logMessage("Build Mesh: Ocean bottom extension reached the max extra pixels: %d\n",
                           int(std::min<int64_t>(bottomExtra, INT_MAX)));
            }
            if (!(next < double(m_h) + m_my || (row.visible && next < bottomLimit))) {
                return true;
            }
        }
        int64_t widest = 1;
        for (int64_t r = first; r < first + batch; ++r) {
            SheetRow& row = work.row(r);
            widest = std::max(widest, row.samples.count);
            if (r + 1 < first + batch && row.samples.capacity > kWideRow) {
                row.samples.clear();
                row.sizes.clear();
                row.flags.clear();
                row.zip.clear();
            }
        }
        first += batch;
        batch = std::clamp<int64_t>(kSamplesInFlight / widest, 1, most);
    }
}

// Byte ranges copied on the jobs, each job its share of each.
struct CopyWork {
    struct Range {
        void* to;
        const void* from;
        size_t bytes;
    } ranges[2];
};

void copyJob(Mesher* m, TRNUtils::Job& job) {
    const CopyWork& w = *static_cast<const CopyWork*>(m->memberArgument);
    const size_t jobs = size_t(std::max(m->jobCount, 1)), k = size_t(job.index);
    for (const CopyWork::Range& r : w.ranges) {
        const size_t from = r.bytes * k / jobs, to = r.bytes * (k + 1) / jobs;
        if (to > from) {
            std::memcpy(static_cast<char*>(r.to) + from, static_cast<const char*>(r.from) + from,
                        to - from);
        }
    }
}

// Room for n more elements after to's count, grown as appendValues grows; the count set.
template <typename T>
T* appendRoom(TrnArray<T, int64_t>& to, int64_t n) {
    int64_t total = to.count + n;
    if (to.capacity < total && !to.grow(total, false)) {
        return nullptr;
    }
    T* room = to.data + to.count;
    to.count += n;
    return room;
}

int SheetBuilder::handOver(IndexList& border, Mesher* jobs) {
    border.clear();
    for (int64_t i = 0; i < vertices.count; ++i) {
        if (vertices.data[i].tag == 1 && !border.append(int32_t(m_base + i))) {
            return 1;
        }
    }
    static_assert(std::is_trivially_copyable_v<Vertex> && std::is_trivially_copyable_v<Triangle>);
    Vertex* v = vertices.count ? appendRoom(m_mesh.vertices, vertices.count) : nullptr;
    Triangle* t = v && triangles.count ? appendRoom(m_mesh.triangles, triangles.count) : nullptr;
    if ((vertices.count && !v) || (triangles.count && !t)) {
        return 2;
    }
    // Fresh pages of the mesh's arrays fault on every job at once.
    const CopyWork w{{{v, vertices.data, size_t(vertices.count) * sizeof(Vertex)},
                      {t, triangles.data, size_t(triangles.count) * sizeof(Triangle)}}};
    if (jobs && jobs->jobCount > 1) {
        void* const previous = jobs->memberArgument;
        jobs->runMemberJob(copyJob, const_cast<CopyWork*>(&w));
        jobs->memberArgument = previous;
        if (!jobs->shouldStop()) {
            return 0;
        }
    }
    for (const CopyWork::Range& r : w.ranges) {
        if (r.bytes) {
            std::memcpy(r.to, r.from, r.bytes);
        }
    }
    return 0;
}

void releaseMesh(TrnModifiableMesh& mesh) {
    mesh.triangles.clear();
    mesh.clear();
}

} // namespace

SheetResult buildSheet(TrnModifiableMesh& mesh, MesherParams* const* params, int count, float top,
                       IndexList& border, StageClock& clock, Mesher* jobs) {
    border.clear();
    int64_t nv = 0, nt = 0;
    if (params[0]->camera.get()) {
        SheetBuilder sheet(mesh, params, count);
        if (!sheet.build(top, jobs)) {
            if (!sheet.refused()) {
                logOutOfMemory();
            }
            return SheetResult::Failed;
        }
        nv = sheet.vertices.count;
        nt = sheet.triangles.count;
        if (const int lost = sheet.handOver(border, jobs)) {
            logOutOfMemory();
            border.clear();
            if (lost == 2) {
                // A failed growth leaves the mesh's array empty: what is left is no mesh.
                releaseMesh(mesh);
            }
            return SheetResult::Failed;
        }
    }
    logMessage("Build Mesh: extend vrt:%d trg:%d border:%d time %f\n", int(nv), int(nt),
               int(border.count), clock.lap());
    if (!(jobs ? jobs->buildAdjacency(mesh) : mesh.buildAdjacency())) {
        releaseMesh(mesh);
        return SheetResult::Failed;
    }
    logMessage("Build Mesh: new trg:%f\n", clock.lap());
    if (border.count == 0) {
        logMessage("Build Mesh: No extBordVrtIndices!\n");
        return SheetResult::Closed;
    }
    return SheetResult::NeedsStitch;
}

} // namespace Ocean

// The ocean sheet: rows of water-plane samples in the master camera's screen space, from above
// the image to below it, zipped into triangles, cut away over the container grids, and handed
// over to meshes[0].
#include "fluid/mesher/mesher.h"
#include "fluid/mesher/ocean.h"
#include "fluid/util/log_message.h"

#include <algorithm>
#include <climits>
#include <cmath>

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

Vector displaced(MesherParams& p, const Vector& q, int up) {
    Vector d = q;
    p.displacementBatch(p.worldUpAxis, &d, nullptr, 1, 0);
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

void displaceAndProjectBatch(MesherParams& params, Vector* out, const Vector* in, int n) {
    const MesherCamera* cam = params.camera.get();
    if (!cam || n < 1) {
        return;
    }
    const int up = upAxisOf(params.gridUpAxis);
    std::copy(in, in + n, out);
    params.displacementBatch(params.worldUpAxis, out, nullptr, n, 0);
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
            needed = cam->project(displaced(master, q, up)).y > 0.0f;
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
                            float row, int width, float& x, Vector& point) {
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
        displaceAndProjectBatch(master, screen.data, points.data, maxSteps);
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
            sx = cam->project(displaced(master, q, up)).x;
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
        if (i + 1 == maxSteps) {
            logMessage(step > 0.0f
                           ? "Build Mesh: Ocean right extension reached the max extra pixels: %d\n"
                           : "Build Mesh: Ocean left extension reached the max extra pixels: %d\n",
                       maxSteps);
        }
    }
    x = column(moved);
}

namespace {

class SheetBuilder {
public:
    SheetBuilder(TrnModifiableMesh& mesh, MesherParams* const* params, int count)
        : m_mesh(mesh), m_master(*params[0]), m_grids(params, count),
          m_cam(*params[0]->camera.get()), m_base(mesh.vertices.count) {}

    // False when memory ran out.
    bool build(float top);
    // 0, or 1 when the border list ran out of memory (the mesh untouched), 2 when the mesh did.
    int handOver(IndexList& border);

    TrnArray<Vertex, int64_t> vertices;
    TrnArray<Triangle, int64_t> triangles;

private:
    bool row(double y, float hstep, bool& visible);
    bool emit(ScanVertexData& t0, ScanVertexData& t1, ScanVertexData& t2, float s);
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
    TrnArray<ScanVertexData, int64_t> m_previous, m_current;
    int m_winding = 0; // 0 undecided, 1 as sampled, 2 second and third exchanged
    int m_w = 1, m_h = 1, m_up = 2;
    float m_mx = 0.0f, m_my = 0.0f;
};

bool SheetBuilder::build(float top) {
    m_up = m_grids.up;
    m_w = cameraWidth(m_cam);
    m_h = cameraHeight(m_cam);
    const float margin = clampedMargin(m_master.oceanExtraMargin);
    m_mx = float(m_w) * margin;
    m_my = float(m_h) * margin;
    const int64_t reserve = std::min<int64_t>(2 * int64_t(m_w) * m_h, kMostReserved);
    if (!vertices.reserveExact(reserve) || !triangles.reserveExact(reserve) ||
        !m_previous.reserveExact(m_w) || !m_current.reserveExact(m_w)) {
        return false;
    }
    // Steps below a hundredth of a pixel would not advance the rows.
    float p = std::max(m_master.subdivisionStep, m_master.oceanMinPolySize);
    if (!(p >= 0.01f)) {
        p = 0.01f;
    }
    const int64_t bottomExtra = truncTo64(4.0 * m_h + m_my);
    const double bottomLimit = double(bottomExtra) + m_h;
    for (int64_t r = 0;; ++r) {
        const double y = double(top) + double(r) * p;
        const Vector d = m_cam.rayDirection(float(m_w / 2), float(y));
        const float c = std::fabs(d[m_up]) / KUtils::length(d);
        const float hstep = c > 0.001f ? std::min(p / std::sqrt(c), 2.0f) : p;
        bool visible = false;
        if (!row(y, hstep, visible)) {
            return false;
        }
        std::swap(m_previous, m_current);
        m_current.count = 0;
        const double next = double(top) + double(r + 1) * p;
        if (next >= bottomLimit) {
            logMessage("Build Mesh: Ocean bottom extension reached the max extra pixels: %d\n",
                       int(std::min<int64_t>(bottomExtra, INT_MAX)));
        }
        if (!(next < double(m_h) + m_my || (visible && next < bottomLimit))) {
            return true;
        }
    }
}

bool SheetBuilder::row(double yd, float hstep, bool& visible) {
    const float y = float(yd);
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
        extendOceanRowSideways(m_grids, m_master, maxSteps, -hstep, y, m_w, end, point);
        left = end;
        end = float(right);
        extendOceanRowSideways(m_grids, m_master, maxSteps, hstep, y, m_w, end, point);
        right = end;
    }
    const double xEnd = right + 2.0 * double(hstep);
    visible = yd < double(m_h);
    int64_t i = 0;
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
            visible = m_cam.project(displaced(m_master, q, m_up)).y < float(m_h);
        }
        if (!m_current.append({-2, x, q})) {
            return false;
        }
        bool hasPrev = m_current.count >= 2;
        Vector unused;
        const bool isLast = !m_cam.intersectAxisPlane(float(xd + hstep), y, level, m_up, unused) ||
                            xd + hstep >= xEnd;
        const int64_t j = m_current.count - 1;
        ScanVertexData* a = m_previous.data;
        ScanVertexData* b = m_current.data;
        const int64_t na = m_previous.count;
        while ((i < na - 1 || (i == na - 1 && hasPrev)) &&
               (x > a[i].screenX || hasPrev || isLast)) {
            if (hasPrev) {
                if (!emit(a[i], b[j], b[j - 1], s)) {
                    return false;
                }
                hasPrev = false;
            } else {
                if (!emit(a[i], a[i + 1], b[j], s)) {
                    return false;
                }
                ++i;
            }
        }
    }
    return true;
}

bool SheetBuilder::emit(ScanVertexData& t0, ScanVertexData& t1, ScanVertexData& t2, float s) {
    ScanVertexData* t[3] = {&t0, &t1, &t2};
    bool over = false;
    for (ScanVertexData* c : t) {
        if (c->index != -2) {
            over = over || c->index == -1;
            continue;
        }
        if (!m_grids.outsideAll(c->position)) {
            c->index = -1;
            over = true;
            continue;
        }
        if (m_base + vertices.count >= INT32_MAX) {
            return false;
        }
        Vertex v;
        v.position = c->position;
        v.detailSize = s;
        v.tag = -1;
        c->index = int32_t(m_base + vertices.count);
        if (!vertices.append(v)) {
            return false;
        }
    }
    if (over) {
        for (ScanVertexData* c : t) {
            markBorder(*c);
        }
        return true;
    }
    const Vector corners[3] = {t0.position, t1.position, t2.position};
    if (m_grids.triangleMeetsAny(corners, -1.1f, 0.1f)) {
        for (ScanVertexData* c : t) {
            markBorder(*c);
        }
        return true;
    }
    if (m_winding == 0) {
        const Vector n = KUtils::cross(corners[1] - corners[0], corners[2] - corners[0]);
        m_winding = (n[m_up] > 0.0f) == m_master.keepBelowB ? 1 : 2;
    }
    const Triangle tri = m_winding == 1 ? Triangle{{t0.index, t1.index, t2.index}}
                                        : Triangle{{t0.index, t2.index, t1.index}};
    return triangles.append(tri);
}

int SheetBuilder::handOver(IndexList& border) {
    border.clear();
    for (int64_t i = 0; i < vertices.count; ++i) {
        if (vertices.data[i].tag == 1 && !border.append(int32_t(m_base + i))) {
            return 1;
        }
    }
    return m_mesh.vertices.appendValues(vertices.data, vertices.count) &&
                   m_mesh.triangles.appendValues(triangles.data, triangles.count)
               ? 0
               : 2;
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
        if (!sheet.build(top)) {
            logOutOfMemory();
            return SheetResult::Failed;
        }
        nv = sheet.vertices.count;
        nt = sheet.triangles.count;
        if (const int lost = sheet.handOver(border)) {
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

// The ocean extension's entry and preparation: water levels carried into every container,
// component tags, border loops, the transition zone, and the merge of the container meshes.
#include "fluid/mesher/mesher.h"
#include "fluid/mesher/ocean.h"
#include "fluid/util/log_message.h"

#include <algorithm>
#include <climits>
#include <cmath>

using KUtils::Vector;
using Ocean::IndexList;
using Ocean::LoopList;
using TRNUtils::logMessage;
using TRNUtils::TrnArray;
using Vertex = TrnModifiableMesh::Vertex;
using Triangle = TrnModifiableMesh::Triangle;

namespace Ocean {

// Container 0 is the master and sets the horizontal axes for all tests that use a1 and a2: up 2
// gives 0 and 1, up 1 gives 2 and 0. The params array is borrowed and must outlive this object. A
// null array or a count of zero or less leaves no containers, so each point is outside all and
// inside none.
Footprints::Footprints(MesherParams* const* params, int count)
    : m_params(params), m_count(count > 0 && params ? count : 0) {
    if (m_count > 0) {
        up = upAxisOf(params[0]->gridUpAxis);
        a1 = (up + 1) % 3;
        a2 = (up + 2) % 3;
    }
    // Without memory for them the transforms are composed on every use.
    if (!m_to.setSize(m_count, nullptr, true) || !m_from.setSize(m_count, nullptr, true)) {
        // Both are cleared even if one was allocated, since its entries are still unfilled. A
        // count of 0 then sends toContainer and fromContainer to their composing branch.
        m_to.clear();
        m_from.clear();
        return;
    }
    // Both directions pass through world space: out of one grid by gridToWorld, then into the
    // other by worldToGrid.
    for (int k = 0; k < m_count; ++k) {
        m_to.data[k] =
            KUtils::followedBy(params[0]->gridToWorld, KUtils::toRows(params[k]->worldToGrid));
        m_from.data[k] =
            KUtils::followedBy(params[k]->gridToWorld, KUtils::toRows(params[0]->worldToGrid));
    }
}

Vector Footprints::toContainer(int k, const Vector& p) const {
    if (k < m_to.count) {
        return m_to.data[k].point(p);
    }
    return KUtils::followedBy(m_params[0]->gridToWorld, KUtils::toRows(m_params[k]->worldToGrid))
        .point(p);
}

Vector Footprints::fromContainer(int k, const Vector& g) const {
    if (k < m_from.count) {
        return m_from.data[k].point(g);
    }
    return KUtils::followedBy(m_params[k]->gridToWorld, KUtils::toRows(m_params[0]->worldToGrid))
        .point(g);
}

bool Footprints::outsideAll(const Vector& p) const {
    for (int k = 0; k < m_count; ++k) {
        const Vector g = toContainer(k, p);
        const int32_t* res = resolution(k);
        // The margin is inclusive: with 10 cells, -2 to 11 still counts as over the grid. It is
        // wider than the range of insideAnyCore, so a point at 9.5 is neither outside nor in the
        // core.
        if (g[a1] >= -2.0f && g[a1] <= float(res[a1]) + 1.0f && g[a2] >= -2.0f &&
            g[a2] <= float(res[a2]) + 1.0f) {
            return false;
        }
    }
    return true;
}

bool Footprints::insideAnyCore(const Vector& p) const {
    for (int k = 0; k < m_count; ++k) {
        const Vector g = toContainer(k, p);
        const int32_t* res = resolution(k);
        // Unlike the other tests, this one takes the horizontal axes from the container's own up
        // axis. The limits are strict: with 10 cells a point must lie between 0 and 9.
        const int kUp = upAxisOf(m_params[k]->gridUpAxis);
        const int b1 = (kUp + 1) % 3, b2 = (kUp + 2) % 3;
        if (g[b1] > 0.0f && g[b1] < float(res[b1]) - 1.0f && g[b2] > 0.0f &&
            g[b2] < float(res[b2]) - 1.0f) {
            return true;
        }
    }
    return false;
}

bool Footprints::segmentMeets(int k, const Vector& p0, const Vector& p1, float lo,
                              float hiOffset) const {
    const int32_t* res = resolution(k);
    // The offset moves the upper sides alone; a negative one pulls them inward. The lower sides
    // are set by lo.
    const float hi[3] = {float(res[0]) + hiOffset, float(res[1]) + hiOffset,
                         float(res[2]) + hiOffset};
    return segmentMeetsBox(toContainer(k, p0), toContainer(k, p1), lo, hi, a1, a2);
}

// Works on edges, so a box lying wholly in the triangle's interior, touched by no edge, gives
// false.
bool Footprints::triangleMeetsAny(const Vector c[3], float lo, float hiOffset) const {
    for (int k = 0; k < m_count; ++k) {
        for (int e = 0; e < 3; ++e) {
            if (segmentMeets(k, c[e], c[(e + 1) % 3], lo, hiOffset)) {
                return true;
            }
        }
    }
    return false;
}

// Narrows the part of the segment, from 0 at p0 to 1 at p1, that lies between both pairs of sides.
// From -5 to 5 against 0..10 on one axis, the entry is 0.5 and the exit 1.5, which is cut to 1;
// the other axis must leave some of 0.5..1 over.
bool segmentMeetsBox(const Vector& p0, const Vector& p1, float lo, const float hi[3], int a1,
                     int a2) {
    float tMin = 0.0f, tMax = 1.0f;
    for (const int a : {a1, a2}) {
        // A segment parallel to the sides divides by zero. The clamp keeps the factor finite,
        // because infinity times a distance of 0 would be NaN. A start between the sides then
        // gives a huge negative entry and a huge positive exit, which restrict nothing.
        const float inv = std::clamp(1.0f / (p1[a] - p0[a]), -1e18f, 1e18f);
        float tNear = (lo - p0[a]) * inv;
        float tFar = (hi[a] - p0[a]) * inv;
        // A segment running towards smaller coordinates meets the upper side first.
        if (inv < 0.0f) {
            std::swap(tNear, tFar);
        }
        tMin = std::max(tMin, tNear);
        tMax = std::min(tMax, tFar);
    }
    return tMin <= tMax * 1.000001f;
}

// Composes the transforms of all containers on each call; for many points, keep one Footprints and
// ask it directly.
bool isOutsideAllGrids(const Vector& p, MesherParams* const* params, int count) {
    return Footprints(params, count).outsideAll(p);
}

bool isInsideAnyGridCore(const Vector& p, MesherParams* const* params, int count) {
    return Footprints(params, count).insideAnyCore(p);
}

} // namespace Ocean

namespace {

// The two top bits of a vertex tag carry the state of the transition zone, beside the component
// number in the lower bits. kFlattened is the sign bit, so a flattened vertex has a negative tag.
constexpr uint32_t kQueued = 1u << 30;
constexpr uint32_t kFlattened = 1u << 31;

// Labels every vertex with its connected component (from 0) by an explicit stack; a stack that
// cannot grow ends the walk of that component early.
void tagComponents(TrnModifiableMesh& mesh, TrnArray<int64_t, int64_t>& stack) {
    const int64_t n = mesh.vertices.count;
    for (int64_t i = 0; i < n; ++i) {
        mesh.vertices.data[i].tag = -1;
    }
    int32_t component = 0;
    for (int64_t i = 0; i < n; ++i) {
        // Already reached by the walk of an earlier component.
        if (mesh.vertices.data[i].tag != -1) {
            continue;
        }
        if (stack.capacity < 1) {
            stack.reserveExact(2000000);
        }
        mesh.vertices.data[i].tag = component;
        stack.count = 0;
        stack.append(i);
        while (stack.count > 0) {
            const int64_t v = stack.data[--stack.count];
            const Vertex& vx = mesh.vertices.data[v];
            for (int k = 0; k < vx.adjacencyCount; ++k) {
                const Triangle& t = mesh.triangles.data[vx.adjacency[k]];
                for (int c = 0; c < 3; ++c) {
                    Vertex& w = mesh.vertices.data[t.v[c]];
                    if (w.tag == -1) {
                        // Labelled when pushed, not when popped, so a vertex shared by several
                        // triangles enters the stack once.
                        w.tag = component;
                        if (!stack.append(t.v[c])) {
                            break; // the array is empty now: this walk ends
                        }
                    }
                }
            }
        }
        // Stops counting at the top instead of overflowing; further components would share that
        // last number.
        component = component < INT32_MAX - 1 ? component + 1 : component;
    }
}

enum class LoopResult { None, Traced, BadBorder, NoMemory };

// The first border loop of mesh (none when no vertex has a boundary neighbour).
LoopResult traceBorderLoop(const TrnModifiableMesh& mesh, IndexList& loop) {
    loop.clear();
    const int64_t n = mesh.vertices.count;
    int32_t nb[36];
    int32_t start = -1;
    for (int64_t i = 0; i < n; ++i) {
        // The walk starts at the lowest vertex that has a boundary neighbour and sets off towards
        // its first one. Other border loops in the same mesh are not traced.
        if (mesh.boundaryNeighbours(int32_t(i), nb) > 0) {
            start = int32_t(i);
            break;
        }
    }
    if (start < 0) {
        return LoopResult::None;
    }
    if (!loop.append(start)) {
        return LoopResult::NoMemory;
    }
    int32_t previous = start;
    int32_t current = nb[0];
    // A loop visits each vertex once; a longer walk means the border is not a simple loop.
    for (int64_t steps = 0; current != start; ++steps) {
        if (steps > n || !loop.append(current)) {
            return steps > n ? LoopResult::BadBorder : LoopResult::NoMemory;
        }
        // With exactly two neighbours the way on is unambiguous. A vertex where borders touch has
        // more, and the walk could leave its own loop there.
        if (mesh.boundaryNeighbours(current, nb) != 2) {
            return LoopResult::BadBorder;
        }
        // The neighbour it did not come from. Around a hole 0, 1, 2, 3 the loop becomes those four
        // entries; returning to 0 ends the walk without adding it again.
        const int32_t next = nb[0] != previous ? nb[0] : nb[1];
        previous = current;
        current = next;
    }
    return LoopResult::Traced;
}

// Pulls the surface near a grid's sides to the water level, spreading inward from the border loop.
// Each vertex is first queued and then flattened at most once, both recorded in its tag. tz is the
// width of the zone in cells; mesh and res are borrowed.
struct Zone {
    TrnModifiableMesh* mesh;
    const int32_t* res;
    int up, a1, a2;
    float tz, level;

    // Moves vertex v if it is queued, not yet flattened and inside the zone, then queues its
    // neighbours. With queue set, v is queued first, which is how the border seeds the spread.
    // True means that at least one neighbour was newly queued, so another pass may find work.
    bool relax(int32_t v, bool queue) const {
        Vertex& vx = mesh->vertices.data[v];
        uint32_t tag = uint32_t(vx.tag);
        if (queue) {
            tag |= kQueued;
            vx.tag = int32_t(tag);
        }
        if ((tag & kFlattened) || !(tag & kQueued)) {
            return false;
        }
        Vector& p = vx.position;
        // Distance to the nearest horizontal side, negative beyond it. The entry tz + 1 merely
        // caps the result outside the zone.
        const float m =
            std::min({tz + 1.0f, p[a1], p[a2], float(res[a1]) - p[a1], float(res[a2]) - p[a2]});
        // A vertex turned away here stays queued but neither moves nor passes the spread on, so
        // the inner edge of the zone stops it.
        if (!(m > -100.0f && m < tz)) {
            return false;
        }
        vx.tag = int32_t(tag | kFlattened);
        // A smooth step from full pull at the side to none at distance tz. With tz = 8 and m = 2,
        // h is 0.75 and the weight 1.5 * 0.5625 = 0.84, so the vertex covers 84 percent of its way
        // to the level. Beyond the side h is held at 1, because the weight would fall again above
        // it.
        const float h = std::min(1.0f - m / tz, 1.0f);
        p[up] += (3.0f - 2.0f * h) * h * h * (level - p[up]);
        bool queued = false;
        for (int k = 0; k < vx.adjacencyCount; ++k) {
            const Triangle& t = mesh->triangles.data[vx.adjacency[k]];
            for (int c = 0; c < 3; ++c) {
                if (t.v[c] == v) {
                    // Taking just the corner after v in each triangle is enough around an inner
                    // vertex: with consistent winding, the triangles together name each neighbour
                    // once.
                    Vertex& w = mesh->vertices.data[t.v[(c + 1) % 3]];
                    if (!(uint32_t(w.tag) & kQueued)) {
                        w.tag = int32_t(uint32_t(w.tag) | kQueued);
                        queued = true;
                    }
                    break;
                }
            }
        }
        return queued;
    }
};

// The width is a fraction of the shorter horizontal side: 100 by 80 cells with 0.25 gives tz = 20
// and at most 61 passes. Without a loop nothing is seeded, and the first pass ends the work with
// the mesh unchanged.
void transitionZone(TrnModifiableMesh& mesh, const MesherParams& params, const IndexList& loop,
                    int up) {
    const int a1 = (up + 1) % 3, a2 = (up + 2) % 3;
    const int32_t* res = params.gridResolution;
    const Zone zone{&mesh,
                    res,
                    up,
                    a1,
                    a2,
                    float(std::min(res[a1], res[a2])) * params.oceanTransitionZone,
                    params.waterLevelCells};
    // The border goes first, since the passes below skip vertices that nobody has queued.
    for (int64_t i = 0; i < loop.count; ++i) {
        zone.relax(loop.data[i], true);
    }
    const double most = std::floor(3.0 * double(zone.tz) + 1.0);
    const int64_t passes = most >= 1.0 ? int64_t(std::min(most, double(INT32_MAX))) : 1;
    for (int64_t pass = 0; pass < passes; ++pass) {
        bool any = false;
        for (int64_t v = 0; v < mesh.vertices.count; ++v) {
            // relax stands before the || on purpose: the other way round, the first success would
            // skip all later vertices of the pass.
            any = zone.relax(int32_t(v), false) || any;
        }
        if (!any) {
            break;
        }
    }
}

void releaseMesh(TrnModifiableMesh& mesh) {
    mesh.triangles.clear();
    mesh.clear();
}

} // namespace

// Appends the other containers to meshes[0], which is already in the master's grid space, and
// rebuilds its adjacency. On failure meshes[0] is emptied, since its arrays may have been resized
// unevenly. The sources are only read; releasing them is up to the caller.
bool Mesher::mergeContainerMeshes(TrnModifiableMesh* meshes, MesherParams* const* params, int count,
                                  bool withUndisplaced) {
    TrnModifiableMesh& out = meshes[0];
    int64_t nv = 0, nt = 0;
    for (int k = 0; k < count; ++k) {
        nv += meshes[k].vertices.count;
        nt += meshes[k].triangles.count;
    }
    // Taken before the arrays grow: these are the master's own counts and the place where the next
    // container begins.
    int64_t v0 = out.vertices.count, t0 = out.triangles.count;
    const bool undisplaced = withUndisplaced && out.undisplaced.count == v0;
    // Triangles store their corners as int32_t, so the merged vertex count has to fit that type.
    if (nv > INT32_MAX || !out.vertices.setSize(nv, nullptr, true) ||
        !out.triangles.setSize(nt, nullptr, true) ||
        (undisplaced && !out.undisplaced.setSize(nv, nullptr, true))) {
        logMessage("[ERROR] Out of memory during ocean extend!\n");
        releaseMesh(out);
        return false;
    }
    for (int k = 1; k < count; ++k) {
        const TrnModifiableMesh& src = meshes[k];
        const KUtils::ColumnTransform m =
            KUtils::followedBy(params[k]->gridToWorld, KUtils::toRows(params[0]->worldToGrid));
        const Vector* c = m.c;
        // Normals need the cofactors, not the columns, to stay perpendicular under uneven scaling.
        // With the first axis doubled, a normal (1, 1, 0) becomes (1, 2, 0), which is still at
        // right angles to the stretched surface direction (2, -1, 0). The length is not restored
        // here.
        Vector cof[3] = {KUtils::cross(c[1], c[2]), KUtils::cross(c[2], c[0]),
                         KUtils::cross(c[0], c[1])};
        // The cofactors are det times the inverse transpose; a mirror would turn normals in.
        if (KUtils::dot(c[0], cof[0]) < 0.0f) {
            for (Vector& v : cof) {
                v = v * -1.0f;
            }
        }
        const float scale = KUtils::length(c[0]);
        const bool srcUndisplaced = src.undisplaced.count == src.vertices.count;
        for (int64_t i = 0; i < src.vertices.count; ++i) {
            Vertex v = src.vertices.data[i];
            v.position = m.point(v.position);
            v.normal = cof[0] * v.normal.x + cof[1] * v.normal.y + cof[2] * v.normal.z;
            v.detailSize *= scale;
            out.vertices.data[v0 + i] = v;
            if (undisplaced) {
                // A source without its own undisplaced positions supplies its transformed
                // positions, so the array keeps one entry per vertex.
                out.undisplaced.data[v0 + i] =
                    srcUndisplaced ? m.point(src.undisplaced.data[i]) : v.position;
            }
        }
        for (int64_t i = 0; i < src.triangles.count; ++i) {
            Triangle t = src.triangles.data[i];
            for (int32_t& x : t.v) {
                // Corners shift by the vertices already in place: after 100 master vertices,
                // corner 0 of the next container becomes 100.
                x += int32_t(v0);
            }
            out.triangles.data[t0 + i] = t;
        }
        v0 += src.vertices.count;
        t0 += src.triangles.count;
    }
    if (!buildAdjacency(out)) {
        releaseMesh(out);
        return false;
    }
    return true;
}

// Runs the whole extension, leaving the result in meshes[0]. The order of the steps is binding:
// levels before the zone that pulls towards them, component tags before the zone adds its bits to
// them, and loops before the merge that they are renumbered for. Having nothing to extend counts
// as success.
bool Mesher::extendOcean(TrnModifiableMesh* meshes, MesherParams* const* params, int count) {
    if (count < 1 || !meshes || !params) {
        return true;
    }
    StageClock clock;
    MesherParams& master = *params[0];
    const int up = Ocean::upAxisOf(master.gridUpAxis);

    // 1. The master's level through world space into every container.
    Vector level;
    level[up] = master.waterLevelCells;
    // Computed once, ahead of the loop, because the loop rewrites waterLevelCells, the master's
    // included.
    const Vector world = master.gridToWorld.point(level);
    for (int k = 0; k < count; ++k) {
        MesherParams& p = *params[k];
        const float cells = p.worldToGrid.point(world)[up];
        p.waterLevelCells = cells;
        const int32_t res = p.gridResolution[up];
        // The level as a share of the grid's height: 25 cells of 100 give 25. A height of 0 gives
        // 0 instead of a division by zero.
        p.oceanLevelPercent = res != 0 ? cells / float(res) * 100.0f : 0.0f;
    }

    // 2. Component tags.
    {
        TrnArray<int64_t, int64_t> stack;
        stack.reserveExact(2000000);
        for (int k = 0; k < count; ++k) {
            tagComponents(meshes[k], stack);
        }
    }

    // 3. One border loop per container.
    LoopList loops;
    if (!loops.setSize(count, nullptr, true)) {
        logMessage("[ERROR] Out of memory during ocean extend!\n");
        return false;
    }
    int64_t loopVertices = 0;
    for (int k = 0; k < count; ++k) {
        IndexList& loop = loops.data[k];
        switch (traceBorderLoop(meshes[k], loop)) {
        // From here the call fails before any vertex has moved; levels and tags are already
        // rewritten.
        case LoopResult::BadBorder:
            logMessage("Build Mesh: Border edge!=2 v:%d\n", loop.count > 0 ? loop.data[0] : -1);
            return false;
        case LoopResult::NoMemory:
            logMessage("[ERROR] Out of memory during ocean extend!\n");
            return false;
        // Covers a traced loop and a mesh without a border, whose loop stays empty.
        default:
            break;
        }
        loopVertices += loop.count;
    }
    // No container has an open border, so there is nothing to attach a sheet to. The meshes stay
    // separate and unmerged.
    if (loopVertices == 0) {
        return true;
    }

    // 4. The transition zone.
    for (int k = 0; k < count; ++k) {
        // Done before the merge, because distances to the sides are measured in each container's
        // own grid space.
        transitionZone(meshes[k], *params[k], loops.data[k], up);
    }

    const float top = Ocean::sheetTop(master);

    // 5. Loop indices as they will be after the merge.
    int64_t before = meshes[0].vertices.count;
    // With 100, 50 and 70 vertices, the second loop moves up by 100 and the third by 150; the
    // master's loop keeps its indices. This has to match the order in which the merge appends.
    for (int k = 1; k < count; ++k) {
        IndexList& loop = loops.data[k];
        for (int64_t i = 0; i < loop.count; ++i) {
            loop.data[i] += int32_t(before);
        }
        before += meshes[k].vertices.count;
    }

    // 6. The merge.
    if (count >= 2) {
        if (!mergeContainerMeshes(meshes, params, count, false)) {
            // Loops into an emptied mesh name nothing.
            for (int k = 0; k < count; ++k) {
                loops.data[k].clear();
            }
        }
        // Released whether or not the merge succeeded, so after this the geometry is in meshes[0]
        // alone.
        for (int k = 1; k < count; ++k) {
            releaseMesh(meshes[k]);
        }
    }

    IndexList border;
    // buildSheet fills border, which stitchSheet then consumes together with the loops. A closed
    // sheet ends here as a success, without stitching.
    switch (Ocean::buildSheet(meshes[0], params, count, top, border, clock, this)) {
    case Ocean::SheetResult::Failed:
        return false;
    case Ocean::SheetResult::Closed:
        return true;
    case Ocean::SheetResult::NeedsStitch:
        break;
    }
    return Ocean::stitchSheet(meshes[0], params, count, border, loops, nullptr, this);
}

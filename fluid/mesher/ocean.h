// The ocean extension's shared pieces: the containers' footprints in the master's grid space,
// the segment-against-box test, the water-plane helpers of the master camera, and the stitching
// entry point. Everything is in the master container's grid space.
#pragma once

#include "fluid/mesher/mesh.h"
#include "fluid/mesher/mesher_params.h"
#include "fluid/mesher/stage_clock.h"
#include "fluid/util/trn_array.h"

#include <cstdint>

class Mesher;

namespace Ocean {

using IndexList = TRNUtils::TrnArray<int32_t, int64_t>;
using LoopList = TRNUtils::TrnArray<IndexList, int64_t>;

// One sample of a sheet row: index -2 undecided, -1 over a grid, else the vertex in meshes[0].
struct ScanVertexData {
    int32_t index = -2;
    float screenX = 0.0f;
    KUtils::Vector position;
};

// The horizontal axes of an up axis (clamped to 0..2).
inline int upAxisOf(int axis) {
    return axis < 0 ? 0 : (axis > 2 ? 2 : axis);
}

// Master grid space to container k's grid, and its resolution, for every container.
class Footprints {
public:
    Footprints(MesherParams* const* params, int count);
    int count() const { return m_count; }
    KUtils::Vector toContainer(int k, const KUtils::Vector& p) const;
    KUtils::Vector fromContainer(int k, const KUtils::Vector& g) const;
    const int32_t* resolution(int k) const { return m_params[k]->gridResolution; }
    // No container has -2 <= g[a] <= res[a] + 1 on both of the master's horizontal axes.
    bool outsideAll(const KUtils::Vector& p) const;
    // Some container has 0 < g[a] < res[a] - 1 on both horizontal axes of its own up axis.
    bool insideAnyCore(const KUtils::Vector& p) const;
    // Whether segment p0 -> p1, carried into container k, meets lo <= g[a] <= res[a] + hiOffset
    // on the master's horizontal axes.
    bool segmentMeets(int k, const KUtils::Vector& p0, const KUtils::Vector& p1, float lo,
                      float hiOffset) const;
    // Whether any edge of the triangle meets that box of any container.
    bool triangleMeetsAny(const KUtils::Vector c[3], float lo, float hiOffset) const;

    int up = 2, a1 = 0, a2 = 1;

private:
    MesherParams* const* m_params;
    int m_count;
    TRNUtils::TrnArray<KUtils::ColumnTransform, int> m_to;
    TRNUtils::TrnArray<KUtils::ColumnTransform, int> m_from;
};

// Segment p0 -> p1 against lo <= g[a] <= hi[a] on axes a1 and a2 (slab test, the end widened by
// a relative 1e-6).
bool segmentMeetsBox(const KUtils::Vector& p0, const KUtils::Vector& p1, float lo,
                     const float hi[3], int a1, int a2);

bool isOutsideAllGrids(const KUtils::Vector& p, MesherParams* const* params, int count);
bool isInsideAnyGridCore(const KUtils::Vector& p, MesherParams* const* params, int count);

// The smaller distance from the water-plane point of pixel (x, y) to those of (x + 1, y) and
// (x, y + 1); -1 when any ray misses the plane or there is no camera.
float pixelWorldSize(const MesherParams& params, float x, float y);

// out[i] = the screen projection of in[i] displaced by the master's displacement (only its up
// component for scalar fields); job is the displacement's job slot.
void displaceAndProjectBatch(MesherParams& params, KUtils::Vector* out, const KUtils::Vector* in,
                             int n, int job = 0);

// The boundary neighbour of v that is not previous (with previous -1: the first unless its tag
// is negative, then the second); v itself unless v has exactly two.
int32_t nextBoundaryVertex(const TrnModifiableMesh& mesh, int32_t v, int32_t previous);
// The same with v's triangles followed by `more` (triangles its adjacency does not list yet).
int32_t nextBoundaryVertex(const TrnModifiableMesh& mesh, int32_t v, int32_t previous,
                           TrnModifiableMesh::TriangleList more);

// The entry of list nearest to point in the plane of the horizontal axes (up ignored), starting
// from fallback; entries tagged -1 are skipped and only a strictly nearer one replaces the
// current. The squared distance goes to distance.
int32_t nearestBorderVertexInPlane(const TrnModifiableMesh& mesh, const int32_t* list, int64_t n,
                                   const KUtils::Vector& point, int up, int32_t fallback,
                                   float& distance);

// The sheet's first row: rows above the image while displaced water still shows in it, up to
// trunc(H + my) of them; -1 without a search (no camera, H + my below 1).
float sheetTop(MesherParams& master);

// Moves one end x of row `row` outward by step (negative: left) while the displaced columns land
// in the image or in the band around a grid side, at most maxSteps times; point receives the last
// column's water-plane point. Reaching maxSteps is logged, or told in *reachedLimit when given
// (for callers that log in their own order); job is the displacement's job slot.
void extendOceanRowSideways(const Footprints& grids, MesherParams& master, int maxSteps, float step,
                            float row, int width, float& x, KUtils::Vector& point, int job = 0,
                            bool* reachedLimit = nullptr);

enum class SheetResult { Failed, Closed, NeedsStitch };
// Builds the sheet rows from top and appends the sheet to mesh (adjacency rebuilt); border
// receives the sheet vertices around the grids' hole. Failed: memory ran out (mesh keeps the
// containers) or the adjacency failed (mesh emptied); Closed: nothing to stitch. The adjacency
// is built on jobs' jobs when given.
SheetResult buildSheet(TrnModifiableMesh& mesh, MesherParams* const* params, int count, float top,
                       IndexList& border, StageClock& clock, Mesher* jobs = nullptr);

// What the stitching did, for its callers' logs and tests.
struct StitchReport {
    int64_t earTriangles = 0;
    int64_t stitchTriangles = 0;
    int64_t restarts = 0;
    bool stopped = false; // the restart bound was reached
};

// Closes the sheet's hole: ear passes over the sheet border, then stitches to the nearest
// container loops until no border vertex qualifies. mesh holds containers and sheet with its
// adjacency built; border is the sheet border (ascending, consumed), loops the containers' border
// loops in mesh's indices. False (mesh emptied) when the adjacency cannot be rebuilt or a
// triangle cannot be added. The adjacency is rebuilt on jobs' jobs when given.
bool stitchSheet(TrnModifiableMesh& mesh, MesherParams* const* params, int count, IndexList& border,
                 LoopList& loops, StitchReport* report = nullptr, Mesher* jobs = nullptr);

} // namespace Ocean

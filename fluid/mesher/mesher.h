// Mesher: the liquid mesher's worker jobs and marching cubes. marchCubes turns one
// container's meshing grid (one float per cell, x fastest) into a closed triangle mesh in grid
// space: an optional gizmo cut, then four stages on the jobs (liquid classification, edge
// vertices, cubes of interest, triangles). Results are merged in job order, so a mesh is the
// same for every thread count.
#pragma once

#include "fluid/mesher/camera/affine.h"
#include "fluid/mesher/mesh.h"
#include "fluid/mesher/mesher_params.h"
#include "fluid/mesher/meshing_inputs.h"
#include "fluid/mesher/stage_clock.h"
#include "fluid/util/trn_array.h"
#include "fluid/util/trn_kdtree.h"
#include "fluid/util/trn_parallel.h"

#include <atomic>
#include <cstdint>

// The gizmo that cuts the liquid: its mesh's ray tree (the side of a hit 1 when the ray meets
// the face its counter-clockwise normal faces), the invert flag and world to gizmo space.
struct GizmoRecord {
    TRNUtils::TrnKDTree* tree = nullptr;
    bool invert = false;
    KUtils::RowMatrix34 worldToGizmo;
};

class Mesher : public TRNUtils::TrnParallel {
public:
    using MemberJob = void (*)(Mesher* mesher, TRNUtils::Job& job);

    explicit Mesher(KUtils::WinThreadManager* manager = nullptr);
    ~Mesher() override;

    // Runs the stage held in the job's mode (0 to 3); other modes do nothing.
    void work(TRNUtils::Job& job) override;
    const char* getName() override { return "MesherJob"; }

    // Installs a holder for the member job (the old one is deleted), keeps argument for the
    // job, and runs every job again on its current range.
    void runMemberJob(MemberJob job, void* argument);

    // Meshes grid (gridResolution cells of params; consumed: released after the vertex stage)
    // into mesh. An empty mesh after a failure: a grid too large for int32 indices, an
    // allocation that failed, or a result that buildAdjacency rejects.
    void marchCubes(TRNUtils::TrnArray<float, int64_t>& grid, MesherParams& params,
                    const GizmoRecord* gizmo, TrnModifiableMesh& mesh, int threads = -1);

    // The cutter's job body.
    static void gizmoCutJob(Mesher* mesher, TRNUtils::Job& job);

    // The mesh's buildAdjacency on the jobs, the same adjacency to the entry (each vertex's
    // triangles in ascending order, the pool in vertex order). Small meshes, one job, no room
    // for the counters or a corner out of range (for its message) take the serial build.
    bool buildAdjacency(TrnModifiableMesh& mesh);
    struct AdjacencyWork {
        TrnModifiableMesh* mesh = nullptr;
        int32_t* cursor = nullptr;       // per vertex: its count, then its next pool entry
        int64_t* counts = nullptr;       // jobs x jobs: the corners job j sends to the owner o
        uint64_t* corners = nullptr;     // 3 t: each corner as its vertex << 32 | t, by owner
        std::atomic<bool> failed{false}; // a corner out of range, or no room
    };
    static void adjacencyJob(Mesher* mesher, TRNUtils::Job& job);

    // Work record of computeVertexNormalsJob.
    struct NormalsWork {
        TrnModifiableMesh* mesh = nullptr;
        const MesherParams* params = nullptr;
        const uint8_t* normalise = nullptr;
    };
    // Vertex normals: area-weighted sums over adjacent triangles, normalised when the record's
    // flag is set. Job 0 splits the vertices among the jobs; they take them in chunks.
    static void computeVertexNormalsJob(Mesher* mesher, TRNUtils::Job& job);

    // The post-processing pipeline over the build's containers (index-aligned meshes and
    // parameters; meshes[0] with params[0] receives the result): the ocean extension,
    // smoothing, displacement, the ocean subdivision, vertex normals, smoothing tags and detail
    // normals, normal smoothing and the underwater quad, each stage timed in its
    // "Build Mesh: " line. Nothing at all for count < 1 or meshes without vertices; meshes[0]
    // emptied, with its logged line, when the jobs cannot be made.
    void postProcessMesh(TrnModifiableMesh* meshes, MesherParams* const* params, int count,
                         bool renderDetail, LiquidParticles* particleSet, const GizmoRecord* gizmo,
                         int threads);

    // The ocean to the horizon: levels carried into every container, component tags, border
    // loops, the transition zone, the merge into meshes[0], the sheet over the rest of the master
    // camera's view and the stitching. True for count < 1 (nothing touched) and when no
    // container has a border; false, with its logged line, on a broken border loop, exhausted
    // memory or a failed adjacency (meshes[0] then as the failing step left it).
    bool extendOcean(TrnModifiableMesh* meshes, MesherParams* const* params, int count);
    // Appends meshes 1 .. count - 1, carried into the master's grid space, to meshes[0] and
    // rebuilds its adjacency; false with meshes[0] emptied when memory or the adjacency fails.
    // The other meshes are left as they were.
    bool mergeContainerMeshes(TrnModifiableMesh* meshes, MesherParams* const* params, int count,
                              bool withUndisplaced);

    // passes of vertex relaxation (projection back onto the fan unless plain; plain passes
    // move a vertex only while the pass number is below its tag), pulled towards the liquid
    // particles after pass (passes + 1) / 2 when the mesher holds particles and not plain.
    // Border vertices never move.
    void smoothMesh(TrnModifiableMesh& mesh, MesherParams& params, int passes,
                    const GizmoRecord* gizmo, bool plain);
    // Plain passes take four fans at a time where the processor has the lanes for it, from
    // copies of their corners where there is room (the same mesh to the bit); false takes them
    // one at a time from the triangles, the form the fast one is checked against.
    bool fastPlainPasses = true;

    // Work record of the relaxation jobs.
    // A vertex's fan: its first entry in the adjacency pool and its length.
    struct FanRef {
        int32_t start;
        int32_t count;
    };
    struct SmoothWork {
        TrnModifiableMesh* mesh = nullptr;
        MesherParams* params = nullptr;
        TRNUtils::TrnArray<int32_t, int64_t>* index = nullptr;
        const GizmoRecord* gizmo = nullptr;
        const uint8_t* plain = nullptr;
        const int32_t* pass = nullptr;
        // Per vertex: 0 not yet known, 1 inside, 2 on a border; null to ask every pass.
        uint8_t* border = nullptr;
        // Dense passes (projection without particles): the positions the fans read and, per
        // index entry, the pass's result (null: the vertices' positions and scratch fields).
        KUtils::Vector* positions = nullptr;
        KUtils::Vector* next = nullptr;
        // Beside them, per index entry, the vertex's fan (so the passes read no vertex).
        const FanRef* fans = nullptr;
        // The entries of the pass's list (the jobs take it in chunks).
        int64_t entries = 0;
    };
    static void smoothPassJob(Mesher* mesher, TRNUtils::Job& job);
    // The smoothing's list (0 .. n - 1), border marks (unknown) and dense copies (null: none),
    // filled over the job's vertex range; back: the dense positions written to the vertices
    // and their scratch field.
    struct DenseCopyWork {
        TrnModifiableMesh* mesh = nullptr;
        int32_t* index = nullptr;
        uint8_t* border = nullptr;
        KUtils::Vector* positions = nullptr;
        FanRef* fans = nullptr;
        bool back = false;
    };
    static void denseCopyJob(Mesher* mesher, TRNUtils::Job& job);
    static void denseCopy(const DenseCopyWork& work, int64_t begin, int64_t end);
    static void particleAttractionJob(Mesher* mesher, TRNUtils::Job& job);
    // Work record: the mesh (a TrnModifiableMesh*). Job 0 splits the vertices among the jobs.
    static void normalSmoothingJob(Mesher* mesher, TRNUtils::Job& job);

    // Work record of displaceVerticesJob.
    struct DisplaceWork {
        TrnModifiableMesh* mesh = nullptr;
        MesherParams* params = nullptr;
    };
    // Displaces the job's vertices (job 0 splits them), keeping the undisplaced positions.
    static void displaceVerticesJob(Mesher* mesher, TRNUtils::Job& job);
    // Links the job's range of the mesher's particles into the cell bins.
    static void insertParticlesIntoCellsJob(Mesher* mesher, TRNUtils::Job& job);
    // Displaces count loose triangles (three corners each) in place.
    void displaceTriangleCorners(MesherParams& params, KUtils::Vector* corners, int count, int job);
    // The mean vertical displacement of 1,000 points along the camera's horizontal forward
    // axis; 0 outside the ocean modes or without memory for the points.
    float averageWaveHeight(MesherParams& params);

    // Work record of the ocean subdivision, tag and detail jobs.
    struct OceanWork {
        TrnModifiableMesh* mesh = nullptr;
        MesherParams* params = nullptr;
    };
    // Marks the edges that the camera sees longer than the thresholds (owned by their higher
    // endpoint) and appends their displaced midpoints in job order; sets markLost and stops the
    // jobs when memory runs out.
    static void oceanSubdivideMarkJob(Mesher* mesher, TRNUtils::Job& job);
    // Splits every triangle by its marked edges (orientation kept) and rebuilds the adjacency;
    // true when triangles were added. The mesh is emptied when memory or the adjacency fails.
    bool splitMarkedTriangles(TrnModifiableMesh& mesh);
    // The split on the jobs: per job, the marked entries of its triangle range, then its
    // triangles split with their new ones written after those of the jobs before it.
    struct SplitWork {
        TrnModifiableMesh* mesh = nullptr;
        int64_t* counts = nullptr;
        int64_t triangles = 0; // before the split
        int64_t vertices = 0;
        std::atomic<bool> invalid{false};
    };
    static void splitCountJob(Mesher* mesher, TRNUtils::Job& job);
    static void splitWriteJob(Mesher* mesher, TRNUtils::Job& job);
    // Every vertex's tag: the plain relaxation passes its pixel footprint asks for (0 to 100).
    static void computeSmoothingTagsJob(Mesher* mesher, TRNUtils::Job& job);
    // Normals tilted towards the slope of the displaced water where the mesh is coarser than
    // the waves, then normalised; nothing when the horizon roughness is not positive.
    static void detailNormalsJob(Mesher* mesher, TRNUtils::Job& job);
    // The probe triangle of the detail normals at point: two corners 10 average wave heights
    // away across and along the view, and point.
    void detailTriangle(const MesherParams& params, const KUtils::Vector& point,
                        KUtils::Vector out[3]) const;

    // Post-processing state.
    LiquidParticles* particles = nullptr;
    ParticleCellBins cellBins;
    float avgWaveHeight = 0.0f;
    int64_t verticesBeforeSplit = 0;
    int64_t verticesAfterSplit = 0;
    TRNUtils::TrnArray<int32_t, int64_t> midpoints;
    // The marking's chunks of vertices, kMarkChunkEntries entries each: where the chunk's
    // midpoints and table entries start in its job's lists, how many midpoints it made, its first
    // vertex number, and where its table entries end; the next chunk to take.
    static constexpr int64_t kMarkChunkEntries = 5;
    TRNUtils::TrnArray<int64_t, int64_t> markChunks;
    std::atomic<int64_t> markNextChunk{0};
    // The marking's projections of the vertices (released after each marking).
    TRNUtils::TrnArray<KUtils::Vector, int64_t> markScreen;
    std::atomic<bool> markLost{false};
    // The next chunk of vertices to take, for the normal, tag and detail jobs, and, per job, the
    // bad normals found in its share of the vertices (false: no room, each job takes its share).
    std::atomic<int64_t> chunkCursor{0};
    TRNUtils::TrnArray<int64_t, int64_t> detailBad;
    bool detailChunked = false;

    // Between stages: what the running stage works on.
    void* workRecord = nullptr;
    void* memberArgument = nullptr;
    // The holder runMemberJob installed last and its routine.
    TRNUtils::TMTJobProcHolderInterface* heldHolder = nullptr;
    MemberJob heldJob = nullptr;
    // -1 while the cutter runs, else the stage (0 to 3), or -2 outside marchCubes.
    std::atomic<int32_t> stage{-2};

private:
    void postStages(TrnModifiableMesh* meshes, MesherParams* const* params, int count,
                    bool renderDetail, LiquidParticles* particleSet, const GizmoRecord* gizmo,
                    int threads);
    void underwaterQuad(TrnModifiableMesh& mesh, MesherParams& params);
    // Up to three mark-and-split iterations, each logged; they stop when a split adds nothing.
    void subdivideOcean(TrnModifiableMesh& mesh, MesherParams& params, StageClock& clock);

    struct MarchWork {
        TrnModifiableMesh* mesh;
        MesherParams* params;
        const GizmoRecord* gizmo;
    };

    void marchStages(TRNUtils::TrnArray<float, int64_t>& grid, MesherParams& params,
                     const GizmoRecord* gizmo, TrnModifiableMesh& mesh, int threads);
    void classifyCells(TRNUtils::Job& job);
    void makeEdgeVertices(TRNUtils::Job& job);
    void markInterest(TRNUtils::Job& job);
    void makeTriangles(TRNUtils::Job& job);
    // The common sampling rule: the grid coordinate of extended cell (x, y, z), clamped into
    // the crop box where it applies.
    void sampleCoordinate(int64_t x, int64_t y, int64_t z, int64_t g[3]) const;
    bool outsideGrid(const int64_t g[3]) const;
    double gridValue(const int64_t g[3]) const;
    void releaseMaps();

    MarchWork m_march{};
    int64_t m_ext[3] = {0, 0, 0};
    int64_t m_stride[3] = {1, 0, 0};
    int64_t m_res[3] = {0, 0, 0};
    TRNUtils::TrnArray<uint8_t, int64_t> m_cellState;
    int32_t* m_slotMap = nullptr;
    TRNUtils::TrnArray<int32_t, int64_t> m_edgeTable;
    float* m_grid = nullptr;
    int64_t m_localReserve = 0;
    // A job's local array lost its contents, or a merge would pass the int32 index range.
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_tooLarge{false};
};

// The vertices within sqrt(radiusSquared) of start reached through the mesh's edges,
// breadth-first, start first. out's capacity bounds the list (grown only for start itself);
// an empty list when even that fails.
void gatherVerticesWithinRadius(const TrnModifiableMesh& mesh, int32_t start, float radiusSquared,
                                TRNUtils::TrnArray<int32_t, int64_t>& out);

// The factor in [0, 1] by which displacement at world point p is scaled: 0 inside a fade
// object, smoothstep of the distance to one within geometryFade, the velocity fade and the
// level fade. a and b pass through to the measurer's box test.
float displacementFadeFactor(const DisplacementFade& fade, const KUtils::Vector& p, float a,
                             float b);

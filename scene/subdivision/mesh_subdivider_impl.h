// The subdivider's implementation types, shared with its tests.
#pragma once

#include "core/multi_threaded_for.h"
#include "core/ptr_array.h"
#include "scene/lang/trace_transform.h"
#include "scene/subdivision/mesh_subdivider.h"

#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefiner.h>

#include <atomic>
#include <memory>
#include <vector>

namespace KUtils {

class GeometryDescriptor;
class TopologyDescriptor;
struct Polygon;

// The value type OpenSubdiv interpolates: three floats.
struct SubdivVertex {
    float x, y, z;

    void Clear(void* = nullptr) { x = y = z = 0.0f; }
    void AddWithWeight(const SubdivVertex& source, float weight) {
        x += weight * source.x;
        y += weight * source.y;
        z += weight * source.z;
    }
};
static_assert(sizeof(SubdivVertex) == sizeof(Vector));

// What one refinement produces.
struct SubdivisionResult {
    PtrArray<int> vertsPerFace;
    PtrArray<int> faceVerts;
    OpenSubdiv::Far::TopologyDescriptor descriptor;
    std::unique_ptr<OpenSubdiv::Far::TopologyRefiner> refiner;
    OpenSubdiv::Far::TopologyRefiner::UniformOptions uniformOptions{1};
    // Refined points: last-level vertices plus the descriptor's spare ones (velocities: the
    // last-level vertices only).
    PtrArray<Vector> positions;
    PtrArray<Vector> referencePositions;
    PtrArray<Vector> velocities;
    // The last level's triangles and, for a geometry with material ids, one id a triangle;
    // made by the item so that the store on the calling thread only hands them over.
    PtrArray<int> triangles;
    PtrArray<int> materialIds;
    // For each base-level vertex its descriptor vertex; empty when every vertex is used.
    std::vector<int> baseVertices;
    // Renumbered creases and corners handed to the descriptor.
    std::vector<int> creaseVerts;
    std::vector<float> creaseSharpness;
    std::vector<int> cornerVerts;
    std::vector<float> cornerSharpness;
};

class MeshInfoSubdividerImpl;

class MultiThreadedSubdivision : public MultiThreadedFor {
public:
    MultiThreadedSubdivision(MeshInfoSubdividerImpl& subdivider, GeometryDescriptor& geometry,
                             SubdivisionResult& result)
        : m_subdivider(subdivider), m_geometry(geometry), m_result(result) {}
    ~MultiThreadedSubdivision() override;
    // Items below the map channel count refine that map channel; the last item the geometry.
    void processItem(int32_t item, std::atomic<int32_t>* stopFlag, int32_t threadIndex,
                     int32_t threadCount) override;

    // Set when the geometry's refiner was built and interpolated.
    std::atomic<bool> geometryRefined{false};

private:
    MeshInfoSubdividerImpl& m_subdivider;
    GeometryDescriptor& m_geometry;
    SubdivisionResult& m_result;
};

class MeshInfoSubdividerImpl : public MeshInfoSubdivider {
public:
    MeshInfoSubdividerImpl() = default;
    ~MeshInfoSubdividerImpl() override;
    bool subdivide(ThreadManager* threadManager) override;
    void setup(const SubdivisionRequest& request) override;

    const SubdivisionRequest& request() const { return m_request; }
    bool sameTopology() const { return m_sameTopology; }
    int boundaryInterpolation() const { return m_boundaryInterpolation; }

    // Builds result's refiner from the descriptor; false when OpenSubdiv refused it.
    bool buildRefiner(TopologyDescriptor& descriptor, SubdivisionResult& result);
    // Interpolates positions (and for the geometry the reference positions and velocities).
    void interpolate(TopologyDescriptor& descriptor, SubdivisionResult& result, bool geometry);
    // The last level's faces as triangles.
    PtrArray<int> refinedTriangles(const SubdivisionResult& result) const;
    // For each of those triangles the material id of its base polygon's first triangle.
    PtrArray<int> refinedMaterialIds(const SubdivisionResult& result, const Polygon* polygons,
                                     const int* materialIds, int numTriangles) const;
    // The geometry item's share of the store: triangles and material ids.
    void prepareGeometryStore(SubdivisionResult& result);
    void refineMapChannel(int index, GeometryDescriptor& geometry);

    // Test seam: makes the next geometry refiner build fail as OpenSubdiv's refusal would.
    bool failGeometryRefinerForTesting = false;
    // Threads of the run (0: the pool's default); tests compare counts.
    int runThreads = 0;
    // Vertices of levels 1 .. L - 1 in the geometry's scratch array (for tests).
    int lastScratchVertices = 0;

private:
    void storeGeometry(MeshInfoSubdiv& mesh, SubdivisionResult& result, bool hadMaterialIds);
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));

    SubdivisionRequest m_request;
    bool m_sameTopology = false;
    int m_boundaryInterpolation = 0;
    // The reference positions after the geometry's split, when it split.
    PtrArray<Vector> m_referencePositions;
    std::vector<uint8_t> m_mapRefined;
};

// The reporter's warning and error (levels 19998 and 9998) with the formatted text; nothing
// without a reporter.
void reportWarning(ProgressCallback* reporter, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void reportError(ProgressCallback* reporter, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace KUtils

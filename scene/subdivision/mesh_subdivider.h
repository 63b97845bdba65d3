// Uniform subdivision of a mesh description with OpenSubdiv: Catmull-Clark, Loop or bilinear,
// to a level of 1 to 15, honouring creases and corners. The polygons rebuilt from the hidden
// edges are refined (not the raw triangles), every map channel as a mesh of its own, and the
// result comes back into the same description as triangles with material ids and edge
// visibility. Positions of a reference mesh of the same topology and per-vertex velocities are
// refined alongside.
//
// Calling order: createMeshInfoSubdivider, setup, subdivide, delete. A subdivider serves one
// mesh. OpenSubdiv's messages reach the reporter of the last setup until its first refiner is
// built; the callbacks have one process-wide target behind one lock.
#pragma once

#include <cstdint>

namespace KUtils {

class MeshInfoSubdiv;
class ProgressCallback;
class ThreadManager;

enum SubdivisionScheme : int32_t {
    kSchemeCatmullClark = 0,
    kSchemeLoop = 1,
    kSchemeBilinear = 2,
};

struct SubdivisionRequest {
    // The mesh to subdivide; receives the result.
    MeshInfoSubdiv* mesh = nullptr;
    // A second mesh of the same topology whose positions are refined alongside, or null.
    MeshInfoSubdiv* referenceMesh = nullptr;
    int32_t scheme = kSchemeCatmullClark;
    // Uniform refinement steps, 1 to 15.
    int32_t level = 1;
    // 0, 1 or 2: how map-channel seams and borders are held.
    int32_t mapBoundaryMode = 0;
    // Non-zero: every boundary vertex becomes an infinitely sharp corner.
    int32_t pinBoundaries = 0;
    // The object's name for messages, or null.
    const char* name = nullptr;
    // Receives warnings and errors, or null.
    ProgressCallback* reporter = nullptr;
    // Non-zero: map channels take the mesh's creases, corners and the boundary mode; zero:
    // every map vertex is pinned.
    int32_t smoothMapChannels = 0;
};

class MeshInfoSubdivider {
public:
    virtual ~MeshInfoSubdivider();
    // Subdivides the mesh and its map channels in place on threadManager's pool (null: a pool
    // made for this call). True when the mesh was refined and stored; otherwise the mesh keeps
    // its data (after a non-manifold split, its split topology), the reporter having heard why.
    virtual bool subdivide(ThreadManager* threadManager) = 0;
    // Copies the request and prepares; must come before subdivide.
    virtual void setup(const SubdivisionRequest& request) = 0;
};

// A new subdivider, or null when it cannot be allocated.
MeshInfoSubdivider* createMeshInfoSubdivider();

// The threads a subdivider made by createMeshInfoSubdivider asks of its pool (0, the default:
// the pool's own count).
void setSubdividerThreadCount(MeshInfoSubdivider& subdivider, int threads);

} // namespace KUtils

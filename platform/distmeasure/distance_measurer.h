// distance_measurer_kova: the outside library that measures distances to a triangle mesh for
// the mesher's fade objects. This header is the contract of both sides: the library exports
// createMeshDistanceMeasurer and destroyMeshDistanceMeasurer (C names), and callers use the
// object only through its table, in this order.
//
// Sequence: begin, setVertex for every vertex, setFace for every face, build; then the queries,
// which may run on many threads at once. A new begin starts another mesh.
#pragma once

#include <cstdint>

struct MeshDistanceResult {
    float nearest[3]; // the closest surface point
    float distance;   // its distance
    int32_t found;    // 0 when no surface lies within the search distance
};

class MeshDistanceMeasurer {
public:
    virtual ~MeshDistanceMeasurer() = default;
    // 1: a mesh of the given counts (negative counts are refused); the tolerance is kept.
    virtual bool begin(int32_t vertexCount, int32_t faceCount, float tolerance) = 0;
    // 2: vertex i (false outside the begun count or for a coordinate that is not finite).
    virtual bool setVertex(int32_t i, const float position[3], float weight) = 0;
    // 3: face i (false outside the begun face count or for a corner outside the vertices).
    virtual bool setFace(int32_t i, int32_t a, int32_t b, int32_t c) = 0;
    // 4: builds the search structure; threadManager is the caller's pool, or null.
    virtual bool build(void* threadManager) = 0;
    // 5: the closest surface point within searchDistance (negative: unlimited); the answer is
    // out->found != 0.
    virtual bool nearestSurface(MeshDistanceResult* out, const float point[3], float searchDistance,
                                int32_t flags) const = 0;
    // 6: whether the point lies inside the closed mesh (majority of three rays).
    virtual bool inside(const float point[3]) const = 0;
    // 7: whether the point lies in the mesh's box grown by a (b is passed through unused).
    virtual bool nearBounds(const float point[3], float a, float b) const = 0;
};

extern "C" {
MeshDistanceMeasurer* createMeshDistanceMeasurer();
// 1 when the measurer was destroyed, 0 for null.
int32_t destroyMeshDistanceMeasurer(MeshDistanceMeasurer* measurer);
using CreateMeshDistanceMeasurerFn = MeshDistanceMeasurer* (*)();
using DestroyMeshDistanceMeasurerFn = int32_t (*)(MeshDistanceMeasurer*);
}

// A closed triangle mesh in a KD tree, as the render cutter uses it: ray hits through the
// ray/triangle side test (code 1 from outside, 2 from inside for outward-facing triangles), face
// normals, and the point-inside test of the tree.
#pragma once

#include "fluid/util/trn_kdtree.h"

#include <cstdint>
#include <vector>

namespace TrnRender {

class TriangleMeshTree : public TRNUtils::TrnKDTree {
public:
    std::vector<KUtils::Vector> vertices;
    std::vector<int32_t> triangles; // three vertex indices each, counter-clockwise from outside

    // Builds the tree over the triangles; false when memory runs out (the tree empty).
    bool buildTree();
    // The 12 triangles of the box [lo, hi], facing out.
    void setBox(const KUtils::Vector& lo, const KUtils::Vector& hi);

    void getBox(int primitive, KUtils::Box& box) override;
    int intersectPrimitive(int primitive, Ray& ray, uint32_t extra) override;
    KUtils::Vector getNormal(int primitive, const Ray& ray) override;
    bool getTriangle(int primitive, KUtils::Vector* points) override;
};

} // namespace TrnRender

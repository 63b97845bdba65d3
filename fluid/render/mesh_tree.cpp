/*
 * Supplies a KD tree with the callbacks it needs for an indexed triangle mesh: bounds, ray hit,
 * normal and corners, where primitive p owns index entries 3p to 3p + 2. The callbacks read the
 * vertex and index arrays directly, so both must be filled before buildTree, and the tree built
 * again after either changes.
 */
#include "fluid/render/mesh_tree.h"

#include "fluid/render/ray_triangle.h"

#include <algorithm>

namespace TrnRender {

bool TriangleMeshTree::buildTree() {
    clear();
    return build(int(triangles.size() / 3), false, false, false);
}

// Replaces the arrays only; call buildTree afterwards to bring the tree in line with them.
void TriangleMeshTree::setBox(const KUtils::Vector& lo, const KUtils::Vector& hi) {
    vertices.clear();
    // Bits 0, 1 and 2 of the corner number pick hi over lo in x, y and z, so corner 5 is (hi.x,
    // lo.y, hi.z). The index table below depends on this numbering.
    for (int i = 0; i < 8; ++i) {
        vertices.push_back({(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    }
    // Two triangles a face, counter-clockwise seen from outside.
    triangles = {0, 2, 3, 0, 3, 1,  // z = lo
                 4, 5, 7, 4, 7, 6,  // z = hi
                 0, 1, 5, 0, 5, 4,  // y = lo
                 2, 6, 7, 2, 7, 3,  // y = hi
                 0, 4, 6, 0, 6, 2,  // x = lo
                 1, 3, 7, 1, 7, 5}; // x = hi
}

void TriangleMeshTree::getBox(int primitive, KUtils::Box& box) {
    box = KUtils::Box();
    for (int k = 0; k < 3; ++k) {
        const KUtils::Vector& v = vertices[size_t(triangles[size_t(primitive) * 3 + k])];
        for (int a = 0; a < 3; ++a) {
            box.min[a] = std::min(box.min[a], v[a]);
            box.max[a] = std::max(box.max[a], v[a]);
        }
    }
}

int TriangleMeshTree::intersectPrimitive(int primitive, Ray& ray, uint32_t) {
    // The order bits must come from the mesh-wide indices, so that two triangles sharing an edge
    // evaluate it alike.
    const int32_t* t = &triangles[size_t(primitive) * 3];
    return rayTriangleSideTest(vertices[size_t(t[0])], vertices[size_t(t[1])],
                               vertices[size_t(t[2])], triangleOrderBits(t[0], t[1], t[2]), ray);
}

KUtils::Vector TriangleMeshTree::getNormal(int primitive, const Ray&) {
    // The normal is not normalised: its length is twice the triangle's area. The primitive must be
    // in range, since p is filled only then.
    KUtils::Vector p[3];
    getTriangle(primitive, p);
    const KUtils::Vector u = p[1] - p[0], v = p[2] - p[0];
    return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

bool TriangleMeshTree::getTriangle(int primitive, KUtils::Vector* points) {
    // With 36 indices, primitive 11 needs 36 and passes, while 12 needs 39 and fails with points
    // unwritten.
    if (primitive < 0 || size_t(primitive) * 3 + 3 > triangles.size()) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        points[k] = vertices[size_t(triangles[size_t(primitive) * 3 + k])];
    }
    return true;
}

} // namespace TrnRender

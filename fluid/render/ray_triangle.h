// The ray/triangle side test shared by the scene-mesh trees (render cutter, mesher gizmo) and
// the mesher's vertex projection.
#pragma once

#include "core/trace_types.h"
#include "fluid/util/trn_kdtree.h"

#include <cstdint>

namespace TrnRender {

// Order bits: bit 0 set when edge a->b is stored with descending vertex indices, bit 1 for
// b->c, bit 2 for c->a. Each edge's signed volume is then computed from its end points in
// ascending index order, so two triangles sharing an edge compute the same value for it and a
// ray through the edge hits exactly one of them.
constexpr uint32_t triangleOrderBits(int ia, int ib, int ic) {
    return (ib < ia ? 1u : 0u) | (ic < ib ? 2u : 0u) | (ia < ic ? 4u : 0u);
}

// Tests ray against the triangle (a, b, c). No hit: 0, the ray untouched. A hit at t in
// [ray.tmin, ray.tmax]: ray.tmax = t and the answer is 1 when the ray travels against the face
// normal (b - a) x (c - a) (it meets the side from which a, b, c run counter-clockwise), 2 when
// it meets the other side. ray.invDir is not used.
int rayTriangleSideTest(const KUtils::Vector& a, const KUtils::Vector& b, const KUtils::Vector& c,
                        uint32_t orderBits, TRNUtils::TrnKDTree::Ray& ray);

} // namespace TrnRender

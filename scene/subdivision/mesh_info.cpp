/*
 * Default destructors for the mesh descriptions, plus fallbacks for the optional MeshInfoSubdiv
 * operations. A description without creases, corners, velocities or polygon starts can leave them
 * alone: the getters then answer empty arrays or 0, and setVelocities discards its argument.
 */
#include "scene/subdivision/mesh_info.h"

namespace KUtils {

MapChannelBase::~MapChannelBase() = default;
MeshInfoBase::~MeshInfoBase() = default;
MeshInfoSubdiv::~MeshInfoSubdiv() = default;

PtrArray<int> MeshInfoSubdiv::getCreaseEdges() {
    return {};
}
PtrArray<float> MeshInfoSubdiv::getCreaseSharpness() {
    return {};
}
float MeshInfoSubdiv::floatQueryA() {
    return 0.0f;
}
PtrArray<int> MeshInfoSubdiv::getCornerVerts() {
    return {};
}
PtrArray<float> MeshInfoSubdiv::getCornerSharpness() {
    return {};
}
float MeshInfoSubdiv::floatQueryB() {
    return 0.0f;
}
PtrArray<Vector> MeshInfoSubdiv::getVelocities() {
    return {};
}
void MeshInfoSubdiv::setVelocities(const PtrArray<Vector>& /*velocities*/) {}
PtrArray<int> MeshInfoSubdiv::getPolygonStarts() {
    return {};
}

} // namespace KUtils

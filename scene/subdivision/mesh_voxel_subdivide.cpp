// MeshVoxel::subdivide, declared with the voxel and defined here beside the subdivider it
// drives, so that the proxy-mesh library needs no OpenSubdiv.
#include "scene/proxymesh/mesh_channel.h"
#include "scene/proxymesh/mesh_voxel.h"
#include "scene/subdivision/mesh_subdivider.h"
#include "scene/subdivision/mesh_voxel_mesh_info.h"

#include <memory>

namespace KUtils {

bool MeshVoxel::subdivide(const int32_t settings[5], ThreadManager* threadManager) {
    const MeshChannel* vertices = getChannel(kChannelVertices);
    const MeshChannel* faces = getChannel(kChannelFaces);
    if (!vertices || !faces || !vertices->data || !faces->data) {
        return false;
    }
    MeshVoxelMeshInfo mesh;
    mesh.loadFromVoxel(*this);
    // A voxel whose triangles index past its vertices gives the empty description.
    if (mesh.getNumFaces() == 0) {
        return false;
    }
    SubdivisionRequest request;
    request.mesh = &mesh;
    request.scheme = settings[0];
    request.level = settings[1];
    request.mapBoundaryMode = settings[2];
    request.pinBoundaries = settings[3];
    request.smoothMapChannels = settings[4];
    std::unique_ptr<MeshInfoSubdivider> subdivider(createMeshInfoSubdivider());
    if (!subdivider) {
        return false;
    }
    subdivider->setup(request);
    // Only a refined mesh is stored: after a failed geometry refinement the description holds
    // the prepared mesh beside map channels refined in parallel.
    const bool refined = subdivider->subdivide(threadManager);
    subdivider.reset();
    if (refined) {
        mesh.storeToVoxel(*this);
    }
    return refined;
}

} // namespace KUtils

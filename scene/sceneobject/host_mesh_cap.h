// The bound of a KovaScene object's host mesh. The mesh's counts are 32-bit and a viewport
// shows nothing useful beyond this, while mesh files, which the preview's face budget does not
// count, can ask for far more through an instancer. A node, or one record of a node's
// instancer geometry, that would take the mesh past either count is left out whole.
#pragma once

#include <cstdint>

namespace KovaScene {

struct HostMeshCap {
    int64_t faces = 20000000;
    int64_t vertices = 60000000;
};

// The cap every build applies; tests lower it to reach it with small scenes.
HostMeshCap& hostMeshCap();

} // namespace KovaScene

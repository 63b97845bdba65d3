// libFuzzer harness: the JSON host scene reader over arbitrary bytes, building the scene without
// loading modules. Every input must end in a built scene or one error message. Seeds:
// examples/host/*.json (render_lit.json holds the render classes, meshes and "render" keys):
//   build/fuzz/fuzz/host_scene_fuzz CORPUS examples/host
#include "platform/host/host_core.h"
#include "tools/kova/host/host_scene.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovahost::HostSceneOptions options;
    options.loadModules = false;
    kovahost::HostSceneInfo info;
    std::string error;
    kovahost::buildHostScene(std::string(reinterpret_cast<const char*>(data), size), "fuzz.json",
                             options, info, error);
    KovaHost::HostCore::instance().resetScene();
    return 0;
}

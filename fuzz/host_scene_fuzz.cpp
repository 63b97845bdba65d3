// libFuzzer harness: the JSON host scene reader over arbitrary bytes. Every input must end in a
// built scene or one error message. Built twice: without module loading, and with
// KOVA_FUZZ_MODULES_DIR, where the scene's "modules" load by stem from that folder (the host's
// fixture module of the build), so module and class paths are fuzzed too. Seeds:
// examples/host/*.json (render_lit.json holds the render classes, meshes and "render" keys):
//   build/fuzz/fuzz/host_scene_fuzz CORPUS examples/host
#include "platform/host/host_core.h"
#include "tools/kova/host/host_scene.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovahost::HostSceneOptions options;
#ifdef KOVA_FUZZ_MODULES_DIR
    options.moduleFolders = {KOVA_FUZZ_MODULES_DIR};
    options.loadModules = true;
#else
    options.loadModules = false;
#endif
    kovahost::HostSceneInfo info;
    std::string error;
    kovahost::buildHostScene(std::string(reinterpret_cast<const char*>(data), size), "fuzz.json",
                             options, info, error);
    KovaHost::HostCore::instance().resetScene();
    return 0;
}

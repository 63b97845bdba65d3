// libFuzzer harness: the core's render scene reader over arbitrary bytes (parsing and checks
// only, no rendering). Every input must end in a scene or one error message.
#include "tools/kova/render/render_scene.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kovatool::RenderSceneDesc scene;
    std::string error;
    kovatool::parseRenderScene(std::string(reinterpret_cast<const char*>(data), size), scene,
                               error);
    return 0;
}

// libFuzzer harness: the host's saved-scene (KVHS) chunked load over arbitrary bytes, modules
// found in the build's modules folder. Every input must end in a loaded scene or one error; a
// loaded scene is saved again, so the writer sees what the reader made.
#include "platform/host/host_core.h"
#include "platform/host/scene_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::string error;
    if (KovaHost::loadScene(bytes, {KOVA_FUZZ_MODULES_DIR}, error)) {
        std::vector<uint8_t> saved;
        std::string saveError;
        KovaHost::saveScene(saved, saveError);
    } else if (error.empty()) {
        std::abort(); // a failure must say why
    }
    KovaHost::HostCore::instance().resetScene();
    return 0;
}

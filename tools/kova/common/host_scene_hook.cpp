/*
 * Keeps one loader pointer for the whole program, null until one is set.
 */
#include "tools/kova/common/host_scene_hook.h"

namespace kovatool {

namespace {
HostSceneLoader loader = nullptr;
}

void setHostSceneLoader(HostSceneLoader l) {
    loader = l;
}

HostSceneLoader hostSceneLoader() {
    return loader;
}

} // namespace kovatool

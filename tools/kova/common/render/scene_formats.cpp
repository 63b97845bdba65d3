/*
 * Holds one process-wide renderer pointer, null until it is set, and finds a scene text's format
 * name by parsing it.
 */
#include "tools/kova/common/render/scene_formats.h"

#include <nlohmann/json.hpp>

namespace kovatool {

namespace {
HostSceneRenderer installed = nullptr;
} // namespace

void setHostSceneRenderer(HostSceneRenderer renderer) {
    installed = renderer;
}

HostSceneRenderer hostSceneRenderer() {
    return installed;
}

std::string sceneFormatOf(const std::string& text) {
    // Only the top level is looked at; the readers check the rest.
    auto keepTopLevel = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        // In {"format":"x","a":{"b":1}} the members "format" and "a" are at depth 1 and stay,
        // while "b" at depth 2 is dropped.
        return depth <= 1;
    };
    try {
        const nlohmann::json root = nlohmann::json::parse(text, keepTopLevel, false);
        if (root.is_object() && root.contains("format") && root["format"].is_string()) {
            return root["format"].get<std::string>();
        }
    } catch (const nlohmann::json::exception&) {
    }
    return {};
}

} // namespace kovatool

// The node user properties the render reads, and the primitive's object properties made from
// them and the node's host settings.
#pragma once

#include <cstdint>

class INode;

namespace TrnRender {

// User property names.
inline constexpr const char* kPropGIGenerate = "kova.gi.generate";
inline constexpr const char* kPropGIReceive = "kova.gi.receive";
inline constexpr const char* kPropGIMultiplier = "kova.gi.multiplier";
inline constexpr const char* kPropGIGenerateMultiplier = "kova.gi.generate.multiplier";
inline constexpr const char* kPropCausticsGenerate = "kova.caustics.generate";
inline constexpr const char* kPropCausticsReceive = "kova.caustics.receive";
inline constexpr const char* kPropVisibleToReflections = "kova.gi.visible.reflections";
inline constexpr const char* kPropVisibleToRefractions = "kova.gi.visible.refractions";
inline constexpr const char* kPropVisibleToGI = "kova.gi.visible.gi";
inline constexpr const char* kPropCausticsMultiplier = "kova.caustics.multiplier";
// The fire-light node's.
inline constexpr const char* kPropCausticsSubdivs = "kova.caustics.subdivs";
inline constexpr const char* kPropDiffuseSubdivs = "kova.diffuse.subdivs";

// Object property bits.
constexpr uint32_t kObjGIGenerate = 0x1;
constexpr uint32_t kObjGIReceive = 0x2;
constexpr uint32_t kObjNoShadows = 0x4;
constexpr uint32_t kObjCausticsGenerate = 0x8;
constexpr uint32_t kObjCausticsReceive = 0x10;
constexpr uint32_t kObjNotCamera = 0x20;
constexpr uint32_t kObjNotReflections = 0x40;
constexpr uint32_t kObjNotRefractions = 0x80;
constexpr uint32_t kObjNotGI = 0x100;
constexpr uint32_t kObjDefault = 0x1B;

struct NodeProperties {
    uint32_t flags = kObjDefault;
    float giMultiplier = 1.0f;
    float giGenerateMultiplier = 1.0f;
    float causticsMultiplier = 0.0f;
};

// Host settings first (primary visibility, cast shadows), then the user properties when
// present; booleans through the host's user-property reader, floats as decimal numbers.
NodeProperties readNodeProperties(INode* node);

} // namespace TrnRender

// The node user properties the render reads, and the primitive's object properties made from
// them and the node's host settings.
#pragma once

#include <cstdint>

class INode;

namespace TrnRender {

// User property names, as the scene module reads them too ("Multipier" is their spelling).
inline constexpr const char* kPropGIGenerate = "Kova_GI_Generate";
inline constexpr const char* kPropGIReceive = "Kova_GI_Receive";
inline constexpr const char* kPropGIMultiplier = "Kova_GI_Multipier";
inline constexpr const char* kPropGIGenerateMultiplier = "Kova_GI_GenerateMultipier";
inline constexpr const char* kPropCausticsGenerate = "Kova_Caustics_Generate";
inline constexpr const char* kPropCausticsReceive = "Kova_Caustics_Receive";
inline constexpr const char* kPropVisibleToReflections = "Kova_GI_VisibleToReflections";
inline constexpr const char* kPropVisibleToRefractions = "Kova_GI_VisibleToRefractions";
inline constexpr const char* kPropVisibleToGI = "Kova_GI_VisibleToGI";
inline constexpr const char* kPropCausticsMultiplier = "Kova_Caustics_Multipier";
// The fire-light node's.
inline constexpr const char* kPropCausticsSubdivs = "Kova_Caustics_Subdivs";
inline constexpr const char* kPropDiffuseSubdivs = "Kova_Diffuse_Subdivs";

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

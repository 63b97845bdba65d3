// The members of a closure material as the render scene and `kova bsdf` read them: an adder of
// the BSDF family ("diffuse", "transparent") with the closure record's keys (missing keys keep
// its defaults) and the adder's own. Errors name the member and key.
#pragma once

#include "core/trace_types.h"
#include "tools/kova/common/render/closure_hair.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace kovatool {

struct ClosureMember {
    std::string adder; // diffuse, transparent, sss, hair, glass, light, or a glossy adder
    KUtils::Color weight{1, 1, 1};
    bool hasColor = false; // else the record's colour is the weight
    KUtils::Color color;
    KUtils::Color transparency;
    bool hasNormal = false; // else the hit's shading normal
    KUtils::Vector normal;
    int doubleSided = 1;
    float highlightGlossiness = 0.8f, reflectionGlossiness = 0.8f;
    float anisotropy = 0.0f, anisoRotation = 0.0f, softenEdge = 0.001f;
    int subdivs = 8, traceReflections = 1;
    KUtils::Vector tangent;
    float gtrGamma = 2.0f;
    float roughness = 0.0f; // diffuse
    HairMember hair;
    // sss
    float ior = 1.33f, phaseG = 0.0f;
    KUtils::Color scatterColor{1, 1, 1}, diffuseColor{0.5f, 0.5f, 0.5f};
    int coefficientMode = 0, scatterMode = 1, scatterGI = 0;
    // glass (its ior is the one above, 1.5 for a glass)
    float glossiness = 1.0f;
    // light
    int emitBack = 0, visibleToFlag4Rays = 1;
};

constexpr size_t kMaxClosureMembers = 10000;

// "where: what" for a member or key that cannot be taken.
struct ClosureMemberError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The members of list (a JSON array, at most 10000) named where[i] in errors; throws
// ClosureMemberError.
std::vector<ClosureMember> readClosureMembers(const nlohmann::json& list, const std::string& where);

// blinn, ward, cooktorrance, ggx, phong, mirror: the glossy adders (the record's keys only).
bool isGlossyAdder(const std::string& adder);

// Every adder with its keys and defaults, one line each.
std::vector<std::string> closureAdderLines();

} // namespace kovatool

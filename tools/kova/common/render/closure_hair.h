// The hair member of a closure material as the render scene and `kova bsdf` read it: the hair
// record (diffuse colour; the member's transparency and tangent) and the lobe record, set up with
// the process-wide hair tables.
#pragma once

#include "core/trace_types.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace KUtils {
class BSDFPoolSet;
struct ClosureArgs;
} // namespace KUtils

namespace kovatool {

struct HairMember {
    KUtils::Color diffuseColor;
    KUtils::Color overallColor{1, 1, 1};
    KUtils::Color primaryColor, secondaryColor, transmissionColor;
    float glossiness[4] = {0, 0, 0, 0};
    int simplifyForGI = 0, cachedGI = 1, secondaryFromTransmission = 0, transmissionAsSpecular = 0;
    float lightMult = 1.0f;
};

// The keys a hair member adds to the closure record's.
const std::set<std::string>& hairMemberKeys();
// The hair keys of member object m (named at in errors); throws ClosureMemberError.
void readHairMember(const nlohmann::json& m, const std::string& at, HairMember& out);
// The adder line of `kova bsdf list`.
std::string hairAdderLine(const std::string& record);
// addHair with the member's records (transparency and tangent from args).
bool addHairMember(KUtils::BSDFPoolSet& pools, KUtils::ClosureArgs& args, const HairMember& m,
                   const KUtils::Color& weight);

} // namespace kovatool

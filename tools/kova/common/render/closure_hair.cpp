/*
 * Reads the hair-only keys of a JSON member into a HairMember and later turns that struct into the
 * two records addHair takes. Reading touches only fields whose key is present, so the struct's
 * defaults stand for the rest. hairMemberKeys tells the general member reader which names to
 * accept; a name listed there but not read in readHairMember would be accepted and have no effect.
 * Bad values end in a ClosureMemberError that starts with the member and key.
 */
#include "tools/kova/common/render/closure_hair.h"

#include "shader/bsdf/closure_list.h"
#include "tools/kova/common/render/closure_members.h"

#include <cmath>
#include <utility>

namespace kovatool {

using json = nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ClosureMemberError(where + ": " + what);
}

// The finite check comes after narrowing, because a double such as 1e39 is finite but too large
// for a float.
float finiteFloat(const json& v, const std::string& where) {
    if (!v.is_number()) {
        fail(where, "expected a number");
    }
    const float f = float(v.get<double>());
    if (!std::isfinite(f)) {
        fail(where, "expected a finite number");
    }
    return f;
}

KUtils::Color colour(const json& v, const std::string& where) {
    if (!v.is_array() || v.size() != 3) {
        fail(where, "expected [r, g, b]");
    }
    return {finiteFloat(v[0], where), finiteFloat(v[1], where), finiteFloat(v[2], where)};
}

// Goes through the float reader, so 1 and 1.0 both pass, while 0.5, 2 and the JSON value true are
// refused.
int flag(const json& v, const std::string& where) {
    const float f = finiteFloat(v, where);
    if (f != 0.0f && f != 1.0f) {
        fail(where, "expected 0 or 1");
    }
    return int(f);
}

} // namespace

const std::set<std::string>& hairMemberKeys() {
    static const std::set<std::string> keys = {
        "diffuseColor",           "overallColor",      "primaryColor",
        "secondaryColor",         "transmissionColor", "glossiness",
        "simplifyForGI",          "cachedGI",          "secondaryFromTransmission",
        "transmissionAsSpecular", "lightMult"};
    return keys;
}

void readHairMember(const json& m, const std::string& at, HairMember& out) {
    auto key = [&](const char* k) { return at + "." + k; };
    // The list needs one pair type throughout, so only Color fields can join it; ints and floats
    // have their own reads below.
    for (auto [name, field] : {std::pair{"diffuseColor", &out.diffuseColor},
                               std::pair{"overallColor", &out.overallColor},
                               std::pair{"primaryColor", &out.primaryColor},
                               std::pair{"secondaryColor", &out.secondaryColor},
                               std::pair{"transmissionColor", &out.transmissionColor}}) {
        if (m.contains(name)) {
            *field = colour(m[name], key(name));
        }
    }
    if (m.contains("glossiness")) {
        const json& g = m["glossiness"];
        if (!g.is_array() || g.size() != 4) {
            fail(key("glossiness"), "expected four numbers");
        }
        // Each number is stored as soon as it passes, so a bad third one throws with the first two
        // already in out.
        for (int i = 0; i < 4; ++i) {
            out.glossiness[i] = finiteFloat(g[size_t(i)], key("glossiness"));
        }
    }
    for (auto [name, field] :
         {std::pair{"simplifyForGI", &out.simplifyForGI}, std::pair{"cachedGI", &out.cachedGI},
          std::pair{"secondaryFromTransmission", &out.secondaryFromTransmission},
          std::pair{"transmissionAsSpecular", &out.transmissionAsSpecular}}) {
        if (m.contains(name)) {
            *field = flag(m[name], key(name));
        }
    }
    if (m.contains("lightMult")) {
        out.lightMult = finiteFloat(m["lightMult"], key("lightMult"));
    }
}

// The defaults are written out by hand and must follow HairMember's initialisers; overallColor,
// cachedGI and lightMult are the ones shown as 1.
std::string hairAdderLine(const std::string& record) {
    return "hair: diffuseColor [0,0,0], overallColor [1,1,1], primaryColor [0,0,0], "
           "secondaryColor [0,0,0], transmissionColor [0,0,0], glossiness [0,0,0,0], "
           "simplifyForGI 0, cachedGI 1, secondaryFromTransmission 0, transmissionAsSpecular 0, "
           "lightMult 1 (transparency and tangent the hair's); " +
           record;
}

// Splits the member in two: the diffuse colour joins the transparency and tangent of args in the
// hair record, and everything else goes to the lobe record. args must therefore have both set
// before the call, as addClosureMembers does ahead of its adder branches.
bool addHairMember(KUtils::BSDFPoolSet& pools, KUtils::ClosureArgs& args, const HairMember& m,
                   const KUtils::Color& weight) {
    // The lobe record takes only pointers to these tables, so hair members share them instead of
    // building their own.
    const KUtils::HairTablePointers tables = KUtils::processHairTables();
    const KUtils::HairRecord hair{m.diffuseColor, args.transparency, args.tangent};
    KUtils::HairLobeRecord lobes;
    lobes.overallColor = m.overallColor;
    lobes.primaryColor = m.primaryColor;
    lobes.secondaryColor = m.secondaryColor;
    lobes.transmissionColor = m.transmissionColor;
    std::copy(m.glossiness, m.glossiness + 4, lobes.glossiness);
    lobes.simplifyForGI = m.simplifyForGI;
    lobes.cachedGI = m.cachedGI;
    lobes.secondaryFromTransmission = m.secondaryFromTransmission;
    lobes.transmissionAsSpecular = m.transmissionAsSpecular;
    lobes.lightMult = m.lightMult;
    lobes.primaryTable = tables.primary;
    lobes.transmissionTable = tables.transmission;
    lobes.diffuseTable = tables.diffuse;
    return pools.addHair(args, hair, lobes, weight);
}

} // namespace kovatool

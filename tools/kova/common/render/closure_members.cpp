/*
 * Validates a JSON array of closure members and turns it into ClosureMember values, stopping at
 * the first fault with a ClosureMemberError that names the place. For each element the adder is
 * read first, because it decides which keys are allowed; unknown keys are then refused, and the
 * shared keys and the adder's own are read over the struct's defaults. The small readers at the
 * top check a value's type before converting it and build on one another. closureAdderLines states
 * the same keys and defaults as text, kept in step by hand.
 */
#include "tools/kova/common/render/closure_members.h"

#include <cmath>
#include <set>
#include <utility>

namespace kovatool {

using json = nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ClosureMemberError(where + ": " + what);
}

// A misspelled key is an error, not a silently kept default: "wieght" stops the read instead of
// leaving the weight at 1.
void onlyKeys(const json& object, const std::string& where, const std::set<std::string>& keys) {
    if (!object.is_object()) {
        fail(where, "expected an object");
    }
    for (const auto& [key, value] : object.items()) {
        if (!keys.count(key)) {
            fail(where, "unknown key \"" + key + "\"");
        }
    }
}

// Integers and floats both count as numbers here; strings and booleans do not. JSON text cannot
// spell NaN or infinity, so the finite check is for values built in memory.
double number(const json& v, const std::string& where) {
    if (!v.is_number()) {
        fail(where, "expected a number");
    }
    const double d = v.get<double>();
    if (!std::isfinite(d)) {
        fail(where, "expected a finite number");
    }
    return d;
}

// Wholeness and range are tested on the double before the cast, since converting an out-of-range
// double to int is undefined. With 0..1024, 8.0 gives 8, while 8.5 and 1025 throw.
int integer(const json& v, const std::string& where, int lo, int hi) {
    const double d = number(v, where);
    if (d != std::floor(d) || d < lo || d > hi) {
        fail(where, "expected a whole number in " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    return int(d);
}

std::string text(const json& v, const std::string& where) {
    if (!v.is_string()) {
        fail(where, "expected a string");
    }
    return v.get<std::string>();
}

// number() has checked the double, but 1e39 passes there and overflows a float, hence the second
// check.
float finiteFloat(const json& v, const std::string& where) {
    const float f = float(number(v, where));
    if (!std::isfinite(f)) {
        fail(where, "expected a finite number");
    }
    return f;
}

KUtils::Color finiteColour(const json& v, const std::string& where) {
    if (!v.is_array() || v.size() != 3) {
        fail(where, "expected [r, g, b]");
    }
    return {finiteFloat(v[0], where), finiteFloat(v[1], where), finiteFloat(v[2], where)};
}

// Borrows the colour reader, so a malformed vector is also reported as "expected [r, g, b]".
KUtils::Vector finiteVector(const json& v, const std::string& where) {
    const KUtils::Color c = finiteColour(v, where);
    return {c.r, c.g, c.b};
}

} // namespace

// The match is exact, case included. A name added here is accepted with the shared keys alone, and
// it also needs a branch in addClosureMembers before it adds anything.
bool isGlossyAdder(const std::string& adder) {
    for (const char* name : {"blinn", "ward", "cooktorrance", "ggx", "phong", "mirror"}) {
        if (adder == name) {
            return true;
        }
    }
    return false;
}

// Members come back in the order of the list, and an empty array gives an empty vector. One bad
// member throws away the whole result, since the vector is local until the end.
std::vector<ClosureMember> readClosureMembers(const json& list, const std::string& where) {
    std::vector<ClosureMember> members;
    if (!list.is_array()) {
        fail(where, "expected a list of members");
    }
    // Exactly 10000 members still pass. The message spells the limit out, so it has to change
    // together with kMaxClosureMembers.
    if (list.size() > kMaxClosureMembers) {
        fail(where, "more than 10000 members");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        // With where as "closure", the third member is named closure[2] and its weight
        // closure[2].weight.
        const std::string at = where + "[" + std::to_string(i) + "]";
        const json& m = list[i];
        if (!m.is_object() || !m.contains("adder")) {
            fail(at, "a member needs an \"adder\"");
        }
        ClosureMember member;
        member.adder = text(m["adder"], at + ".adder");
        // These keys are accepted for every adder, even for transparent, of which
        // addClosureMembers uses only the weight.
        std::set<std::string> keys = {"adder",
                                      "weight",
                                      "color",
                                      "transparency",
                                      "normal",
                                      "doubleSided",
                                      "highlightGlossiness",
                                      "reflectionGlossiness",
                                      "anisotropy",
                                      "anisoRotation",
                                      "softenEdge",
                                      "subdivs",
                                      "traceReflections",
                                      "tangent",
                                      "gtrGamma"};
        if (member.adder == "diffuse") {
            keys.insert("roughness");
        } else if (member.adder == "hair") {
            keys.insert(hairMemberKeys().begin(), hairMemberKeys().end());
        } else if (member.adder == "sss") {
            keys.insert({"ior", "phaseG", "scatterColor", "diffuseColor", "coefficientMode",
                         "scatterMode", "scatterGI"});
        } else if (member.adder == "glass") {
            keys.insert({"glossiness", "ior"});
            // Replaces the struct's 1.33, which suits the sss default. It is set before the keys
            // are read, so an ior in the member still wins.
            member.ior = 1.5f;
        } else if (member.adder == "light") {
            keys.insert({"emitBack", "visibleToFlag4Rays"});
        } else if (member.adder != "transparent" && !isGlossyAdder(member.adder)) {
            fail(at + ".adder", "expected diffuse, transparent, blinn, ward, cooktorrance, ggx, "
                                "phong, mirror, hair, sss, glass or light");
        }
        // Has to follow the adder branches, which complete the allowed set. It also lets the reads
        // below stay general: roughness on a blinn member is refused here, before its value is
        // looked at.
        onlyKeys(m, at, keys);
        auto key = [&](const char* k) { return at + "." + k; };
        if (m.contains("weight")) {
            member.weight = finiteColour(m["weight"], key("weight"));
        }
        if (m.contains("color")) {
            member.color = finiteColour(m["color"], key("color"));
            // Kept apart from the value, because a color given as [0,0,0] must still override the
            // weight.
            member.hasColor = true;
        }
        if (m.contains("transparency")) {
            member.transparency = finiteColour(m["transparency"], key("transparency"));
        }
        if (m.contains("normal")) {
            member.normal = finiteVector(m["normal"], key("normal"));
            // The normal is scaled to unit length: [0,0,2] has l = 2 and becomes [0,0,1]. Writing
            // the test as a negation refuses a NaN length along with zero.
            const float l = std::sqrt(dot(member.normal, member.normal));
            if (!(l > 0.0f)) {
                fail(key("normal"), "expected a non-zero vector");
            }
            member.normal = member.normal * (1.0f / l);
            member.hasNormal = true;
        }
        if (m.contains("doubleSided")) {
            member.doubleSided = integer(m["doubleSided"], key("doubleSided"), 0, 1);
        }
        if (m.contains("subdivs")) {
            member.subdivs = integer(m["subdivs"], key("subdivs"), 0, 1024);
        }
        if (m.contains("traceReflections")) {
            member.traceReflections = integer(m["traceReflections"], key("traceReflections"), 0, 2);
        }
        // Unlike the normal, the tangent keeps the length it was given, and [0,0,0] is accepted
        // because it is also the documented default.
        if (m.contains("tangent")) {
            member.tangent = finiteVector(m["tangent"], key("tangent"));
        }
        // These floats need only be finite; no range is enforced. roughness can sit among the
        // shared names because onlyKeys has let it through for diffuse alone.
        for (auto [name, field] :
             {std::pair{"highlightGlossiness", &member.highlightGlossiness},
              std::pair{"reflectionGlossiness", &member.reflectionGlossiness},
              std::pair{"anisotropy", &member.anisotropy},
              std::pair{"anisoRotation", &member.anisoRotation},
              std::pair{"softenEdge", &member.softenEdge}, std::pair{"gtrGamma", &member.gtrGamma},
              std::pair{"roughness", &member.roughness}}) {
            if (m.contains(name)) {
                *field = finiteFloat(m[name], key(name));
            }
        }
        if (member.adder == "hair") {
            readHairMember(m, at, member.hair);
        } else if (member.adder == "sss") {
            for (auto [name, field] :
                 {std::pair{"ior", &member.ior}, std::pair{"phaseG", &member.phaseG}}) {
                if (m.contains(name)) {
                    *field = finiteFloat(m[name], key(name));
                }
            }
            if (m.contains("scatterColor")) {
                member.scatterColor = finiteColour(m["scatterColor"], key("scatterColor"));
            }
            if (m.contains("diffuseColor")) {
                member.diffuseColor = finiteColour(m["diffuseColor"], key("diffuseColor"));
            }
            // The wide bounds keep the conversion to int defined; whether a mode of that number
            // exists is not checked here.
            for (auto [name, field] : {std::pair{"coefficientMode", &member.coefficientMode},
                                       std::pair{"scatterMode", &member.scatterMode},
                                       std::pair{"scatterGI", &member.scatterGI}}) {
                if (m.contains(name)) {
                    *field = integer(m[name], key(name), -1000000, 1000000);
                }
            }
        }
        // Writes the same ior field as the sss branch, so the two adders differ only in the
        // default they start from.
        if (member.adder == "glass") {
            for (auto [name, field] :
                 {std::pair{"ior", &member.ior}, std::pair{"glossiness", &member.glossiness}}) {
                if (m.contains(name)) {
                    *field = finiteFloat(m[name], key(name));
                }
            }
        } else if (member.adder == "light") {
            for (auto [name, field] :
                 {std::pair{"emitBack", &member.emitBack},
                  std::pair{"visibleToFlag4Rays", &member.visibleToFlag4Rays}}) {
                if (m.contains(name)) {
                    *field = integer(m[name], key(name), 0, 1);
                }
            }
        }
        members.push_back(member);
    }
    return members;
}

// Gives one line for each adder the reader accepts. The shared keys sit in one string appended to
// each line, so a changed shared default needs an edit here and one in ClosureMember. The glass
// ior of 1.5 comes from readClosureMembers, not from the struct.
std::vector<std::string> closureAdderLines() {
    const std::string record =
        "weight [1,1,1], color (the weight), transparency [0,0,0], normal (the shading normal), "
        "doubleSided 1, highlightGlossiness 0.8, reflectionGlossiness 0.8, anisotropy 0, "
        "anisoRotation 0, softenEdge 0.001, subdivs 8, traceReflections 1, tangent [0,0,0], "
        "gtrGamma 2";
    return {"diffuse: roughness 0; " + record,
            "transparent: the list's transparency = weight (mode 1); " + record,
            "blinn: " + record,
            "ward: " + record,
            "cooktorrance: " + record,
            "ggx: " + record,
            "phong: " + record,
            "mirror: " + record,
            hairAdderLine(record),
            "sss: ior 1.33, phaseG 0, scatterColor [1,1,1], diffuseColor [0.5,0.5,0.5], "
            "coefficientMode 0, scatterMode 1, scatterGI 0; " +
                record,
            "glass: glossiness 1, ior 1.5 (subdivs from the record); " + record,
            "light: emitBack 0, visibleToFlag4Rays 1; " + record};
}

} // namespace kovatool

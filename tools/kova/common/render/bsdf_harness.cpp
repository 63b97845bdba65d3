/*
 * Reads closure members from JSON and sets them up at a single shading point that can be asked
 * about one view after another. loadClosureMembers vets and reads the file and hands its text to
 * parseClosureMembers, which turns exceptions into false and a reason. The harness acquires one
 * context when built and reuses it; look must run before list or brdf is used, and each further
 * look gives the previous list back, so pointers from it must not be kept.
 */
#include "tools/kova/common/render/bsdf_harness.h"

#include "tools/kova/common/render/closure_fill.h"

#include "tools/kova/common/render/json_depth.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace kovatool {

using namespace KUtils;

namespace {

// The error text for this limit spells out 16 MiB by hand and has to change with it; the depth
// message below follows its constant.
constexpr off_t kMaxMembersBytes = 16 << 20;
constexpr int kMaxMembersDepth = 16;

} // namespace

bool parseClosureMembers(const std::string& text, std::vector<ClosureMember>& out,
                         std::string& error) {
    using json = nlohmann::json;
    try {
        // Deep nesting is refused while parsing, before the values are built.
        json doc = parseJsonChecked<json>(text, [](int depth, json::parse_event_t, auto) {
            if (depth > kMaxMembersDepth) {
                throw ClosureMemberError("nesting deeper than " + std::to_string(kMaxMembersDepth) +
                                         " levels");
            }
        });
        // Declared after doc, so it is destroyed first, while doc still exists.
        ScopedJsonDismantle<json> tearDown(doc);
        if (doc.is_object() && doc.contains("members")) {
            if (doc.size() != 1) {
                error = "the members file holds only \"members\"";
                return false;
            }
            out = readClosureMembers(doc["members"], "members");
        } else {
            // A lone member is wrapped in an array so that both forms go through one reader. out
            // is assigned only once the reader returns, so an exception leaves it as it was.
            out = readClosureMembers(nlohmann::json::array({doc}), "members");
        }
    } catch (const ClosureMemberError& e) {
        error = e.what();
        return false;
    } catch (const nlohmann::json::exception& e) {
        error = std::string("not JSON: ") + e.what();
        return false;
    }
    return true;
}

bool loadClosureMembers(const std::string& path, std::vector<ClosureMember>& out,
                        std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    if (st.st_size > kMaxMembersBytes) {
        error = path + ": larger than 16 MiB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // An empty file marks text as failed, not in, so it passes here and goes on to the parser as
    // empty text.
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    if (!parseClosureMembers(text.str(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool parseDirection(const std::string& text, Vector& v) {
    float c[3];
    char rest = 0;
    // The extra %c catches trailing characters: "1,2,3x" converts four items and "1,2" two, and
    // both are refused.
    if (std::sscanf(text.c_str(), "%f,%f,%f%c", &c[0], &c[1], &c[2], &rest) != 3) {
        return false;
    }
    v = {c[0], c[1], c[2]};
    const float l = std::sqrt(dot(v, v));
    // Written as a negation so that NaN fails too. Large components are refused once their squares
    // overflow a float, as with 1e30; v then already holds the raw numbers.
    if (!(l > 0.0f) || !std::isfinite(l)) {
        return false;
    }
    v = v * (1.0f / l);
    return true;
}

BsdfHarness::BsdfHarness(std::vector<ClosureMember> members, Vector normal, uint32_t seed)
    : members_(std::move(members)), normal_(normal) {
    scene_.commit();
    renderer_.settings.seed = seed;
    pools_.init(1, -1, nullptr);
    ctx_ = thread_.acquireContext(false);
}

BsdfHarness::~BsdfHarness() {
    if (list_) {
        pools_.giveBack(list_, 0);
    }
    thread_.releaseContext(ctx_);
    thread_.releaseOutstanding();
}

void BsdfHarness::look(const Vector& view) {
    if (list_) {
        pools_.giveBack(list_, 0);
    }
    KovaContext& c = *ctx_;
    c.init(&thread_, &renderer_);
    c.rayFlags = kRayCamera;
    c.rayDepth = 0;
    c.hasHit = true;
    c.hitPoint = Vector();
    c.geomNormal = c.baseNormal = Vector(0, 0, 1);
    c.shadingNormal = normal_;
    // The ray starts one view length before the origin, so a view of (0,0,-1) starts at (0,0,1).
    c.setRay(Vector(0, 0, 0) - view, view, 0.0f, 1e18f);
    c.hasHit = true;
    // A view along the normal arrives from behind: (0,0,1) gives side 1, (0,0,-1) side 0, and an
    // exactly grazing view counts as the front.
    c.backSide = dot(view, c.geomNormal) > 0.0f;
    list_ = pools_.newList(c);
    addClosureMembers(pools_, *list_, c, members_);
    side_ = c.backSide ? 1 : 0;
    brdf_ = list_->getBRDF(side_);
}

} // namespace kovatool

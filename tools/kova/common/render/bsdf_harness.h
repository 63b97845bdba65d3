// The one shading point `kova bsdf` (and the members fuzz harness) asks: a hit at the origin,
// geometric and base normal (0, 0, 1), the shading normal (0, 0, 1) or the one given, the ray
// arriving along the view (the side from view . geometric normal, as the core decides it), a camera
// ray at depth 0 without channel data, one render thread, a renderer with default settings (the
// given seed) and no scene; the members read from a file and set up into a closure list, which is
// asked.
#pragma once

#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "shader/bsdf/closure_list.h"
#include "tools/kova/common/render/closure_members.h"

#include <string>
#include <vector>

namespace kovatool {

// The members of a members text (one member object or {"members": [...]}); false with the
// reason in error (the member index and key).
bool parseClosureMembers(const std::string& text, std::vector<ClosureMember>& out,
                         std::string& error);
// The members of FILE (a regular file of at most 16 MiB), as parseClosureMembers reads them;
// errors start with the path.
bool loadClosureMembers(const std::string& path, std::vector<ClosureMember>& out,
                        std::string& error);

// "X,Y,Z" into v; false for anything else or a zero vector. normalised when ok.
bool parseDirection(const std::string& text, KUtils::Vector& v);

class BsdfHarness {
public:
    BsdfHarness(std::vector<ClosureMember> members, KUtils::Vector normal, uint32_t seed);
    ~BsdfHarness();
    BsdfHarness(const BsdfHarness&) = delete;
    BsdfHarness& operator=(const BsdfHarness&) = delete;
    // A fresh list for the view (unit, towards the surface): the members set up again.
    void look(const KUtils::Vector& view);
    KUtils::KovaContext& context() { return *ctx_; }
    KUtils::GLSLBSDFList& list() { return *list_; }
    // The list's BRDF for the side the view meets (the list itself, its members' for that side).
    KUtils::BRDFSampler* brdf() { return brdf_; }
    int side() const { return side_; }

private:
    std::vector<ClosureMember> members_;
    KUtils::Vector normal_;
    KUtils::TraceScene scene_;
    KUtils::KovaRenderer renderer_{scene_};
    KUtils::KovaThreadData thread_{0, 0};
    KUtils::KovaContext* ctx_ = nullptr;
    KUtils::BSDFPoolSet pools_;
    KUtils::GLSLBSDFList* list_ = nullptr;
    KUtils::BRDFSampler* brdf_ = nullptr;
    int side_ = 0;
};

} // namespace kovatool

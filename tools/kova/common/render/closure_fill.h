// A closure list filled from read members: the family's adders take, set up and append each
// member from the pools of ctx's thread; a transparent member sets the list's transparency.
#pragma once

#include "shader/bsdf/closure_list.h"
#include "tools/kova/common/render/closure_members.h"

#include <vector>

namespace kovatool {

void addClosureMembers(KUtils::BSDFPoolSet& pools, KUtils::GLSLBSDFList& list,
                       KUtils::KovaContext& ctx, const std::vector<ClosureMember>& members);

} // namespace kovatool

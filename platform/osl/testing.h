// Test hooks of the shading system: the call log and the live counters.
#pragma once

#include "OSL/oslexec.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kovaosl::testing {

// Process-wide: from now on every ShadingSystem call (of every system) is logged with its
// arguments, as "name(arg, ...)". Off by default: a render's executes would fill it. At most
// 100,000 entries are kept per system.
void recordCalls(bool on);
std::vector<std::string> callLog(const OSL::ShadingSystem& ss);
void clearCallLog(OSL::ShadingSystem& ss);

// Objects alive in the process.
size_t liveMasters();
size_t liveGroups();
size_t liveContexts();
size_t liveThreadInfos();

} // namespace kovaosl::testing

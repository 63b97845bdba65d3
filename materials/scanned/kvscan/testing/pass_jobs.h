// Test control of the precomputation passes: the job count of those that take the default.
#pragma once

namespace KovaScan::testing {

// n jobs for every later pass that would take the default thread count; n <= 0: the default.
// Set it while no pass runs.
void setPassJobs(int n);

} // namespace KovaScan::testing

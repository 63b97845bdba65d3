// Test hook of the worker jobs: called on a job thread just before it reports its exit.
#pragma once

namespace TRNUtils {
class Job;
}

namespace TRNUtils::parallelTesting {

using ExitHook = void (*)(const Job& job);
void setExitHook(ExitHook hook);

} // namespace TRNUtils::parallelTesting

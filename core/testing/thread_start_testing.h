// Injected failures of the thread pool: the pool's thread creation refused as the system would
// refuse it, so that tests can reach the paths of a thread that never started. The switches
// are process-wide; set them before the threads that start threads, reset after.
#pragma once

namespace KUtils::threadStartTesting {

// The next `successes` thread creations of any manager succeed and the one after them fails,
// once; -1 disables.
void failThreadCreationAfter(int successes);
void reset();

} // namespace KUtils::threadStartTesting

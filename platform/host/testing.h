// Test hooks of the host: the host heap's live-block count and injected allocation failures.
#pragma once

namespace KovaHost::testing {

// Blocks allocated on the host heap and not yet freed.
long hostHeapLiveBlocks();
// The next `allocations` host-heap allocations succeed, the ones after fail; -1 switches the
// failures off.
void hostHeapFailAfter(long allocations);
// Custom render items, effects and other reference-counted GPU-preview objects not yet gone.
long gpuLiveObjects();

} // namespace KovaHost::testing

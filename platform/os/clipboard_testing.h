// Test hooks of the clipboard store: injected failures and the count of live blocks.
#pragma once

#include <cstdint>

namespace KovaOS::clipboardTesting {

void failNextOpen();
void failNextAlloc();
void failNextSet();
// Movable blocks allocated and not yet freed, the clipboard's own included.
int liveBlocks();
// Empties the store and clears the injected failures (the clipboard must be closed).
void reset();
// Whether some thread has the clipboard open.
bool isOpen();

} // namespace KovaOS::clipboardTesting

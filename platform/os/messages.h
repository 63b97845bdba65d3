// The process's message queue: what a user interface thread would find with PeekMessage.
// A message is a procedure with its user data, run by whoever dispatches it. Posting a message
// wakes every Event::waitOrInput.
#pragma once

#include <cstddef>

namespace KovaOS {

using MessageProc = void (*)(void* user);

void postMessage(MessageProc proc, void* user);
// Removes the oldest pending message and dispatches it; false when none was pending.
bool peekAndDispatchMessage();
size_t pendingMessageCount();
// Drops every pending message without dispatching it.
void discardMessages();

} // namespace KovaOS

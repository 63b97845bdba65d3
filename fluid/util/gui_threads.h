// Which threads may show the module's dialogs: the main thread and up to 10 more. Readers need
// no lock: an id is stored before the count that publishes it.
#pragma once

#include <cstdint>

namespace TRNUtils {

// The calling thread becomes the main thread.
void registerMainThread();
// Adds a thread (KovaOS::currentThreadId form); duplicates and an eleventh are ignored.
void registerGuiThread(uint64_t threadId);
// The calling thread is the main thread or a registered one.
bool isGuiThread();
bool isGuiThreadId(uint64_t threadId);

} // namespace TRNUtils

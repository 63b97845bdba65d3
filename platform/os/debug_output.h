// The debugger output: where library diagnostics go. Standard error by default; tests may
// install a sink to capture the lines. Safe to call with an exhausted heap.
#pragma once

namespace KovaOS {

using DebugSink = void (*)(const char* text, void* user);

// Sends a NUL-terminated text to the debugger output as it is (no newline added).
void outputDebugString(const char* text);

// Installs a sink (null restores standard error). Not for use while other threads write.
void setDebugSink(DebugSink sink, void* user);

} // namespace KovaOS

// The debugger output: where library diagnostics go. On the host's platform only an attached
// debugger shows it; here KOVA_DEBUG_OUTPUT, read once per process, says where it goes: unset
// or empty, nowhere; "stderr", standard error; any other value names a file the texts are
// appended to. Tests may install a sink to capture the texts. Safe to call with an exhausted
// heap.
#pragma once

namespace KovaOS {

using DebugSink = void (*)(const char* text, void* user);

// Sends a NUL-terminated text to the debugger output as it is (no newline added): to the sink
// when one is installed, else where KOVA_DEBUG_OUTPUT says.
void outputDebugString(const char* text);

// Sends a text where KOVA_DEBUG_OUTPUT says, past any sink: for a sink that filters the texts
// and passes the rest on.
void writeDebugOutput(const char* text);

// Installs a sink (null restores the KOVA_DEBUG_OUTPUT target). Not for use while other
// threads write.
void setDebugSink(DebugSink sink, void* user);

} // namespace KovaOS

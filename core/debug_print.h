// Library diagnostics to the debugger output.
#pragma once

namespace KUtils {

// Formats one diagnostic (at most 4095 characters; longer text is cut) and sends it to the
// debugger output. Uses only stack memory, so it is safe inside a failing allocator.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace KUtils

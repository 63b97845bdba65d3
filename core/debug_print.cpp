#include "core/debug_print.h"

#include "platform/os/debug_output.h"

#include <cstdarg>
#include <cstdio>

namespace KUtils {

void debugPrintf(const char* format, ...) {
    char buffer[4096] = {};
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
    }
    buffer[sizeof buffer - 1] = 0;
    // The debugger output takes the UTF-8 text directly; no conversion buffer is needed.
    KovaOS::outputDebugString(buffer);
}

} // namespace KUtils

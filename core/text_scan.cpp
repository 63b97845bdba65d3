/*
 * Wraps vsscanf so that null arguments and its negative result for exhausted input both answer 0.
 */
#include "core/text_scan.h"

#include <cstdarg>
#include <cstdio>

namespace KUtils {

int scanText(const char* text, const char* format, ...) {
    if (!text || !format) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    int n = std::vsscanf(text, format, args);
    va_end(args);
    return n < 0 ? 0 : n;
}

} // namespace KUtils

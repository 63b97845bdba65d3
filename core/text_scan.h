#pragma once

namespace KUtils {

// The C runtime's formatted scan of a text; answers the number of converted fields.
int scanText(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

} // namespace KUtils

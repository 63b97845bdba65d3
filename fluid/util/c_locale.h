// Number conversions in the C locale, whatever the process's numeric locale is.
#pragma once

namespace TRNUtils {

// strtod/strtof/strtol as they read in the C locale ('.' decimal point).
double strtodC(const char* text, char** end);
float strtofC(const char* text, char** end);
long strtolC(const char* text, char** end, int base);

} // namespace TRNUtils

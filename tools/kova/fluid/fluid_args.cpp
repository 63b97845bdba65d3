/*
 * Turns option text into numbers within limits, so callers can use what they get back without
 * checking it again.
 */
#include "tools/kova/fluid/fluid_args.h"

#include "tools/kova/command.h"

#include <cerrno>
#include <cstdlib>

namespace kovatool {

double number(const std::string& text, const char* what) {
    double v = 0;
    if (!readNumber(text, v)) {
        usageError(std::string(what) + " '" + text + "' is not a number");
    }
    return v;
}

long long integer(const std::string& text, const char* what, long long low, long long high) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    // The empty test is needed because strtoll returns 0 for empty text with end at the
    // terminator, which would pass as zero.
    if (text.empty() || *end || errno == ERANGE || v < low || v > high) {
        usageError(std::string(what) + " '" + text + "' must be an integer from " +
                   std::to_string(low) + " to " + std::to_string(high));
    }
    return v;
}

} // namespace kovatool

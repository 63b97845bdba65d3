// Argument readers shared by the kova fluid commands; a value they refuse ends the command
// through usageError (exit 2).
#pragma once

#include <string>

namespace kovatool {

// text as a number (readNumber); refused: "WHAT 'TEXT' is not a number".
double number(const std::string& text, const char* what);
// text as an integer in any C notation within [low, high]; refused: "WHAT 'TEXT' must be an
// integer from LOW to HIGH".
long long integer(const std::string& text, const char* what, long long low, long long high);

} // namespace kovatool

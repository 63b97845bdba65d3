// The renderer's GLSL surface: the kv_ state variables, the query functions and the brdf_kv_
// closures that every shader may use without declaring them. Declarations only: calls are
// lowered by the back ends.
#pragma once

#include <string_view>

namespace KUtils {

// The preamble text given to the front end ahead of every source.
std::string_view glslPreamble();

// Whether NAME is one of the variables the preamble declares (never listed as a user uniform).
bool isGlslPreambleVariable(std::string_view name);

} // namespace KUtils

// Scene values as the kova tool prints them: the kind's name, then the value.
#pragma once

#include "scene/lang/value.h"

#include <string>

namespace kovatool {

// maxItems >= 0 cuts lists after that many items and gives their full count.
std::string formatValue(const KUtils::Value& v, int maxItems = -1);

} // namespace kovatool

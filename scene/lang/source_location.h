// The error record of the scene parser, of every parsed object and of every parsed property.
#pragma once

#include "core/char_string.h"

#include <cstdint>

namespace KUtils {

struct SourceLocation {
    // "<nofile>" when no source was open, "RAM Buffer" for scene text given in memory.
    CharString fileName;
    int32_t line = 0; // 1-based; 0 when not known
    CharString message;
};

} // namespace KUtils

// The source side of the GLSL front end, without glslang: reading a shader file safely, the
// checks every source passes before it is parsed, and the "#pragma kova" lines.
#pragma once

#include "platform/kova/glsl/glsl_core.h"

#include <string>
#include <string_view>
#include <vector>

namespace KUtils {

// Reads a regular file of at most kGlslMaxSourceBytes into out. A folder, FIFO, socket or
// device is refused before it is opened (code 2); a larger file gives code 5.
GlslResult readGlslFile(const char* path, std::string& out);

// A file's text as the front end takes it: a leading UTF-8 byte-order mark skipped, CR LF as LF.
std::string normaliseGlslFileText(std::string_view bytes);

// The checks before parsing: the size limit (code 5), no NUL byte and valid UTF-8 (code 1, in
// glslang's "ERROR: 0:LINE: " form).
GlslResult checkGlslSource(std::string_view text);

// The "#pragma kova" lines of a source, outside comments.
struct GlslColorPragma {
    std::string name;
    int line = 0;
};
struct GlslPragmas {
    std::vector<GlslColorPragma> colors;
    std::vector<std::string> warnings; // forms that are not known, in "0:LINE: " form
};
GlslPragmas scanGlslPragmas(std::string_view text);

} // namespace KUtils

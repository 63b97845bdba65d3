// The tool's PNG writer, shared by the commands that draw pictures.
#pragma once

#include <string>

namespace KUtils {
class FloatImageBuffer;
}

namespace kovatool {

// Writes the image as 8-bit RGBA, samples clamped to 0..1 and rounded (NaN as 0). Empty on
// success, else why not: the system's reason for a file that cannot be opened or closed,
// libpng's own message else.
std::string writePng8(const char* path, const KUtils::FloatImageBuffer& image);

} // namespace kovatool

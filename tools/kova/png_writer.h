// The tool's PNG writer, shared by the commands that draw pictures.
#pragma once

namespace KUtils {
class FloatImageBuffer;
}

namespace kovatool {

// Writes the image as 8-bit RGBA, samples clamped to 0..1 and rounded (NaN as 0). False when
// the file cannot be opened or written.
bool writePng8(const char* path, const KUtils::FloatImageBuffer& image);

} // namespace kovatool

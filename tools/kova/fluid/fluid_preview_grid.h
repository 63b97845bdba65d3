// The grid file of kova fluid preview: a small JSON grid, {"size": [nx, ny, nz], "transform":
// [12 numbers: T's columns, then its offset], "channels": {"temperature": [...], "smoke": [...],
// "fuel": [...], "red"/"green"/"blue": [...], "velocity": [[vx...], [vy...], [vz...]],
// "viscosity": [...]}}, values x fastest, at most 2^24 cells.
#pragma once

#include "fluid/cache/frame_data.h"

#include <string>

namespace kovatool {

constexpr long long kPreviewGridMaxCells = 1LL << 24;

// Fills the frame's size, transform and dense channels; false with a message for a file that
// does not parse, a size out of range or a channel of another length (checked before any
// channel is allocated).
bool readPreviewGrid(const std::string& text, TorvaneFrameData& frame, std::string& error);

} // namespace kovatool

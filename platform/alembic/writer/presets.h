// Example archives for tests, the demonstration and examples/alembic/: each preset built with
// the ArchiveBuilder, so the same data can be written (OgawaWriter) and checked in memory.
//   cube-anim     a cube under a transform animated over 24 frames (1/24 s apart)
//   subd-creases  a subdivision cube with creased edges and a sharp corner
//   hair          curves with per-vertex widths and velocities
//   points        points with ids, some born and some dying over the frames
//   instances     two meshes with equal data (equal digests) and an instance of one
//   all           all of the above in one archive, with face sets, uvs at every scope and
//                 "kovaUser..." attributes
#pragma once

#include "platform/alembic/testing.h"

#include <string>
#include <vector>

namespace Alembic::AbcTesting {

std::vector<std::string> presetNames();
// Throws for an unknown name.
void buildPreset(const std::string& name, ArchiveBuilder& builder);

} // namespace Alembic::AbcTesting

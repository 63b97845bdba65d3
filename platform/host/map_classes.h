// The stand-in maps as the host's registered classes: each class (super class TEXMAP_CLASS_ID)
// makes its map with a parameter block 0, whose values the map copies into its own fields
// whenever one is set and at Update, so that evaluation reads plain fields from any thread.
// Parameter ids are what saved scenes and scene files rely on:
//   Constant  0 "color"
//   Checker   0 "color1", 1 "color2", 2 "size" (1e-6 to 1e6)
//   UVEcho    (the coordinates only)
//   PointFunction 0 "frequency"
//   Ocean     0 "amplitude", 1 "wavelength" (1e-4 to 1e6), 2 "seed", 3 "waves" (1 to 64)
//   Bitmap    0 "fileName" (a bitmap asset), 25 "filtering" (0 bilinear, 1 nearest)
// and, for the maps that sample through a UV generator, the coordinates: 100 "uTiling",
// 101 "vTiling", 102 "uOffset", 103 "vOffset", 104 "uWrap", 105 "vWrap", 106 "uMirror",
// 107 "vMirror", 108 "mapChannel" (0 to 99), 109 "coordSource" (0 map channel, 2 object XYZ,
// 3 world XYZ).
#pragma once

#include "platform/host/classdesc.h"

#include <vector>

namespace KovaHost {

// The descriptors, in the order the class directory lists them.
const std::vector<ClassDesc*>& mapClassDescs();

} // namespace KovaHost

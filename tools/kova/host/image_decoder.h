// The host's bitmap maps read every format but PPM through core/image: the kova tool installs
// this decoder before it builds a scene.
#pragma once

namespace kovahost {

void installImageDecoder();

} // namespace kovahost

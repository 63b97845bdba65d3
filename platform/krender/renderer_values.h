// What the render plug-in answers about the production renderer: whether it is the GPU
// renderer, its local-subdivision switch, and the texts a shortcut map button shows.
#pragma once

#include "platform/host/max_types.h"

namespace KUtils {

// The GPU production renderer, a class beside KovaRenderer.
constexpr Class_ID kProductionRendererGPUClassId(0x698a4b98, 0x4edd05f5);

// The production renderer is of the GPU class.
bool isProdRenderKovaGPU();
// The production renderer's "useLocalSubdivs" (0 without a renderer of this plug-in).
int getRendererDMCUseLocalSubdv();

// A shortcut map button's text: no map, map switched off, map on.
enum { kShortcutNoMap = 0, kShortcutMapOff = 1, kShortcutMapOn = 2 };
extern const MCHAR* const externShortcutTexts[3];

} // namespace KUtils

// The rollout dialog templates of the grid's parameter maps (108, 109, 111, 112, 119, 1273, 1274
// and 1294), registered under the module's handle at its start-up.
#pragma once

#include "platform/os/win32/window.h"

namespace GridDialogs {

void registerAll(KovaOS::HINSTANCE module);

} // namespace GridDialogs

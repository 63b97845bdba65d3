// The colours of the marble example, shared the way a studio's header would be.
#pragma once

#if OSL_VERSION >= 11000
#define MARBLE_BASE color(0.92, 0.9, 0.86)
#else
#define MARBLE_BASE color(1)
#endif

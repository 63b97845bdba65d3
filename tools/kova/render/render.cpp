// kova render: pictures from the renderer core's stand-in.
#include "tools/kova/command.h"

namespace kovatool {

const Group kRenderGroup{"render",
                         "render with the renderer core's stand-in (depth pictures and scenes)"};

} // namespace kovatool

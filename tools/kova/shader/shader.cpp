// kova shader: the shader framework, each command in its own file (shader_NAME.cpp).
#include "tools/kova/command.h"

namespace {

const kovatool::Group kGroup{"shader", "the shader framework's tweak layouts and blocks (layout)"};

} // namespace

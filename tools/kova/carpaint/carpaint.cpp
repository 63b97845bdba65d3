// kova carpaint: the car-paint material's commands, each in its own file (carpaint_NAME.cpp).
#include "tools/kova/command.h"

namespace {

const kovatool::Group kGroup{"carpaint", "the car paint's procedural flake map (flakemap)"};

} // namespace

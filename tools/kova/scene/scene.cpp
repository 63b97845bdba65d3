// kova scene: the scene language's commands, each in its own file (scene_NAME.cpp).
#include "tools/kova/command.h"

namespace {

const kovatool::Group kGroup{
    "scene", "read kvscene scene files (tokens, check, eval, dump, asset, preview)"};

} // namespace

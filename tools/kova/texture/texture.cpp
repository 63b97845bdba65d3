// kova texture: the texture library's commands, each in its own file (texture_NAME.cpp).
#include "tools/kova/command.h"

namespace {

const kovatool::Group kGroup{"texture",
                             "texture pixel types and buffers (codec, info, mips, lookup, plane)"};

} // namespace

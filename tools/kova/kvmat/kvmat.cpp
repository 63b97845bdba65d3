// kova kvmat: the material-library material's plug-in manager and its outside reader, each
// command in its own file (kvmat_NAME.cpp).
#include "tools/kova/command.h"

namespace {

const kovatool::Group kGroup{
    "kvmat", "the material-library plug-in manager and reader (plugins, list, thumbnail)"};

} // namespace

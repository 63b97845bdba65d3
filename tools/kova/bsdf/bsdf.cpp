// kova bsdf: closure lists of the BSDF family at one harness point (bsdf_harness.h).
#include "tools/kova/command.h"

namespace kovatool {

const Group kBsdfGroup{"bsdf", "evaluate and sample the BSDF family's closure lists at one point"};

} // namespace kovatool

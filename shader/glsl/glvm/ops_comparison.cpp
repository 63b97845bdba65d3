#include "shader/glsl/glvm/instructions.h"

namespace glvm_detail {

void installComparisonHandlers(Handler*) {}

} // namespace glvm_detail

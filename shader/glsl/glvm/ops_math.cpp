#include "shader/glsl/glvm/instructions.h"

namespace glvm_detail {

void installMathHandlers(Handler*) {}

} // namespace glvm_detail

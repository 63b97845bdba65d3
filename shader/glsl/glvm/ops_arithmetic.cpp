#include "shader/glsl/glvm/instructions.h"

namespace glvm_detail {

void installArithmeticHandlers(Handler*) {}

} // namespace glvm_detail

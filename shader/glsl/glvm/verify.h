// The guarantees the machine takes from the compiler, checked on an image before it is run
// from an untrusted source (the listing tool, the fuzz harness): every function's code decodes
// to its end and never runs past it, jumps land on instructions, lane counts fit a slot,
// variable and function indices exist, and the operand stack never reaches below the frame's
// locals, with one depth at every instruction whichever way it is reached.
#pragma once

#include "shader/glsl/glvm/image.h"

#include <string>

namespace glvm_detail {

// Empty when the image keeps the guarantees, else "function F at B: WHAT" for the first
// breach (F the function index, B the instruction's byte offset).
std::string verifyImage(const ProgramImage* im);

} // namespace glvm_detail

// The scene language's built-in functions (time, random, pi, sqr/pow2, sqrt, sin, cos, length,
// noise, pow, cross, uniform), computed from their evaluated arguments. The evaluator
// evaluates the arguments of a call in order and hands them here.
#pragma once

#include "scene/lang/value.h"

namespace KUtils {

class BuiltinFunctionAST;

// What a call computes from besides its arguments.
struct BuiltinCallContext {
    double time = 0.0;         // the evaluation's time, for time()
    float randomNumber = 0.0f; // drawn when the call was parsed, for random() and uniform()
};

// Built-in function functionId (a BuiltinFunctionId of scene/ast.h) over first and second
// (UNKNOWN where the function takes fewer arguments) into result. An argument of the wrong
// kind throws InvalidOpException with the function's message; the second argument is checked
// before the first. Domain errors of the mathematics give IEEE results, not failures. An id
// that names no function returns false and leaves result alone.
bool callBuiltinFunction(Value& result, int functionId, const Value& first, const Value& second,
                         const BuiltinCallContext& context);

// The same for a parsed call: its id and random number come from the node.
bool callBuiltinFunction(Value& result, const BuiltinFunctionAST& call, const Value& first,
                         const Value& second, double time);

} // namespace KUtils

// The scene language's arithmetic on whole values: the four binary operators and the unary
// minus over numbers, vectors, colours, matrices, transforms and lists. Every pairing of kinds
// that the tables in value_arithmetic.cpp do not list fails with InvalidOpException.
//
// Precision: numbers and vectors are doubles, colour and matrix entries floats. A number that
// meets a float kind is rounded to float first; results that mix float matrix entries with
// double vectors or offsets are computed in double.
#pragma once

#include "scene/lang/value.h"

namespace KUtils {

// The lexer's token codes of the binary operators, as a BinaryExpressionAST stores them.
enum OperatorToken : int {
    kOperatorPlus = 13,
    kOperatorMinus = 14,
    kOperatorDivide = 15,
    kOperatorMultiply = 16,
};

// Supplies the value behind an operand of kind RUNTIMEVALUE: the evaluator evaluates the
// named property of the object at its own time and key mode.
class RuntimeValueResolver {
public:
    // The value of runtime.propertyName on runtime.object into out; false when the object is
    // null, has no such property or its evaluation fails (out is then not used).
    virtual bool resolveRuntimeValue(const RuntimeValue& runtime, Value& out) = 0;

protected:
    ~RuntimeValueResolver() = default;
};

// left op right into result. Runtime values among the operands are resolved through
// resolver first, the left one before the right one (a null resolver resolves nothing);
// one that cannot be resolved fails with "Unable to resolve runtime value '<name>'". A token
// that is no operator gives UNKNOWN. On failure result and the operands are unchanged.
void applyOperator(Value& result, int op, const Value& left, const Value& right,
                   RuntimeValueResolver* resolver);

// The kind tables. Each throws InvalidOpException ("Unable to sum.", "Unable to subtract.",
// "Unable to multiply.", "Unable to divide.") for a pairing it does not list and leaves
// result unchanged then. result may be one of the operands.
void sumValues(Value& result, const Value& left, const Value& right);
void subtractValues(Value& result, const Value& left, const Value& right);
void multiplyValues(Value& result, const Value& left, const Value& right);
void divideValues(Value& result, const Value& left, const Value& right);

// Flips the sign of a number, vector, colour, matrix or transform (so 0 becomes -0); any
// other kind is left as it is.
void negateValue(Value& value);

} // namespace KUtils

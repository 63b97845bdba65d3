/*
 * Computes one built-in function of the scene language per call: a switch on the function id
 * checks the argument kinds, does the arithmetic and stores the outcome in result. The kind checks
 * come before result is assigned, so a throw leaves the caller's value as it was. The overload for
 * a parsed call takes the id and random number from the node and forwards to the switch. Nothing
 * is remembered between calls; time and randomness arrive through the context.
 */
#include "scene/lang/builtin_functions.h"

#include "core/lattice_noise.h"
#include "scene/lang/ast.h"
#include "scene/lang/scene_exceptions.h"

#include <cmath>

namespace KUtils {

namespace {

// Kinds have to match exactly and nothing is converted, so a Color is refused where a vector is
// wanted.
void require(const Value& argument, ValueType kind, const char* message) {
    if (argument.getType() != kind) {
        throw InvalidOpException(CharString(message));
    }
}

// noise() samples the lattice off its integer points; the large z offset puts z where a
// float moves in steps of 0.5, so z only matters in half units.
double sceneNoise(const Vector& v) {
    const float x = v.x + 0.3333f;
    const float y = v.y + 0.1111f;
    // 7829375 lies between 2^22 and 2^23, where neighbouring floats are 0.5 apart: v.z = 0.2
    // rounds back to 7829375, while 0.5 gives 7829375.5.
    const float z = v.z + 7829375.0f;
    const double n = latticeNoise3(noiseTables(), defaultNoiseParams(), x, y, z);
    return double(float(n));
}

} // namespace

bool callBuiltinFunction(Value& result, int functionId, const Value& first, const Value& second,
                         const BuiltinCallContext& context) {
    switch (functionId) {
    case kBuiltinTime:
        result = Value(context.time);
        return true;
    case kBuiltinRandom:
        result = Value(double(context.randomNumber));
        return true;
    case kBuiltinPi:
        // pi as the float nearest to it, widened.
        result = Value(double(3.14159265358979323846f));
        return true;
    case kBuiltinPow2: {
        // sqr and pow2 share this case, so a bad argument to pow2 is reported as sqr().
        require(first, ValueType::NUMBER,
                "Function argument for sqr() expected to evaluate to a number.");
        const double x = first.getNumber();
        result = Value(x * x);
        return true;
    }
    case kBuiltinSqrt:
        require(first, ValueType::NUMBER,
                "Function argument for sqrt() expected to evaluate to a number.");
        result = Value(std::sqrt(first.getNumber()));
        return true;
    case kBuiltinSin:
        require(first, ValueType::NUMBER,
                "Function argument for sin() expected to evaluate to a number.");
        result = Value(std::sin(first.getNumber()));
        return true;
    case kBuiltinCos:
        require(first, ValueType::NUMBER,
                "Function argument for cos() expected to evaluate to a number.");
        result = Value(std::cos(first.getNumber()));
        return true;
    case kBuiltinLength: {
        require(first, ValueType::VECTOR,
                "Function argument for length() expected to evaluate to a vector.");
        const Vector v = first.getVector();
        // Squares and sum are float: a component of 1e30 overflows to infinity here, though a
        // double would hold 1e60.
        const float squared = v.x * v.x + v.y * v.y + v.z * v.z;
        result = Value(double(std::sqrt(squared)));
        return true;
    }
    case kBuiltinNoise:
        require(first, ValueType::VECTOR,
                "Function argument for noise() expected to evaluate to a vector.");
        result = Value(sceneNoise(first.getVector()));
        return true;
    case kBuiltinPow:
        require(second, ValueType::NUMBER,
                "Second function argument for pow() expected to evaluate to a number.");
        require(first, ValueType::NUMBER,
                "First function argument for pow() expected to evaluate to a number.");
        result = Value(std::pow(first.getNumber(), second.getNumber()));
        return true;
    case kBuiltinCross: {
        require(second, ValueType::VECTOR,
                "Second function argument for cross() expected to evaluate to a vector.");
        require(first, ValueType::VECTOR,
                "First function argument for cross() expected to evaluate to a vector.");
        const DVector a = first.getVectorDouble();
        const DVector b = second.getVectorDouble();
        // (1, 0, 0) with (0, 1, 0) gives z = 1 * 1 - 0 * 0 = 1; swapping the arguments negates the
        // result.
        result = Value(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
        return true;
    }
    case kBuiltinUniform: {
        require(second, ValueType::NUMBER,
                "Second function argument for uniform() expected to evaluate to a number.");
        require(first, ValueType::NUMBER,
                "First function argument for uniform() expected to evaluate to a number.");
        const double u = context.randomNumber;
        // Weighted this way, u = 0 yields first and u = 1 yields second for finite arguments. With
        // 10, 20 and u = 0.75 it is 15 + 2.5 = 17.5.
        result = Value(second.getNumber() * u + first.getNumber() * (1.0 - u));
        return true;
    }
    default:
        // CalculationVisitor pushes nothing on false, and the enclosing evaluation then reads
        // UNKNOWN.
        return false;
    }
}

bool callBuiltinFunction(Value& result, const BuiltinFunctionAST& call, const Value& first,
                         const Value& second, double time) {
    return callBuiltinFunction(result, call.functionId, first, second,
                               BuiltinCallContext{time, call.randomNumber});
}

} // namespace KUtils

/*
 * Checks the built-in functions mostly through their script names: call() looks a name up and
 * computes with it, while failure() captures the message of a refused call. Numbers are compared
 * exactly, not within a tolerance, because rounding to float and widening back are part of the
 * behaviour being pinned. The overload for parsed nodes and the ids without a function are called
 * directly, since no name leads to them.
 */
#include "scene/lang/builtin_functions.h"

#include "core/lattice_noise.h"
#include "scene/lang/ast.h"
#include "scene/lang/scene_exceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace KUtils;

namespace {

// Calls the function by its name in the built-in table.
Value call(const char* name, const Value& first = Value(), const Value& second = Value(),
           BuiltinCallContext context = {}) {
    int id = findBuiltinFunction(name);
    // Id 0 has no function behind it. The expectation does not stop the test, so after a misspelt
    // name the call still runs and an UNKNOWN value comes back.
    EXPECT_NE(id, 0) << name;
    Value result;
    EXPECT_TRUE(callBuiltinFunction(result, id, first, second, context)) << name;
    return result;
}

std::string failure(const char* name, const Value& first, const Value& second = Value()) {
    // The -7 is a marker: finding it unchanged in the handler shows that the kind checks threw
    // before anything was stored.
    Value result(-7.0);
    try {
        callBuiltinFunction(result, findBuiltinFunction(name), first, second, {});
    } catch (const InvalidOpException& e) {
        EXPECT_EQ(result.getNumber(), -7.0) << name;
        return e.getMessage().ptr();
    }
    // Also reached when the name is not found, since an id without a function returns false
    // instead of throwing.
    return "no failure";
}

// The components go in as doubles, so cross() can be checked at full precision while length() and
// noise() read the same value as floats.
Value vec(double x, double y, double z) {
    return Value(x, y, z);
}

double noiseAt(double x, double y, double z) {
    Value r = call("noise", vec(x, y, z));
    EXPECT_EQ(r.getType(), ValueType::NUMBER);
    return r.getNumber();
}

} // namespace

TEST(BuiltinFunctionTest, NumberFunctionsByName) {
    struct Case {
        const char* name;
        Value first;
        Value second;
        double expected;
    };
    // An empty argument is passed as UNKNOWN, so the rows also show that a function ignores the
    // arguments it does not take.
    const Case cases[] = {
        {"pi", {}, {}, 3.1415927410125732},
        {"sqr", Value(3.0), {}, 9},
        {"pow2", Value(3.0), {}, 9},
        {"sqr", Value(-1.5), {}, 2.25},
        {"sqrt", Value(2.0), {}, std::sqrt(2.0)},
        {"sin", Value(0.5), {}, std::sin(0.5)},
        {"sin", Value(-0.5), {}, -std::sin(0.5)},
        {"cos", Value(-2.0), {}, std::cos(2.0)},
        {"length", vec(3, 4, 0), {}, 5},
        {"length", vec(-3, 0, -4), {}, 5},
        // Components rounded to float, summed and rooted in float.
        {"length", vec(0.1, 0, 0), {}, double(0.1f)},
        {"pow", Value(2.0), Value(10.0), 1024},
        {"pow", Value(-2.0), Value(3.0), -8},
        {"pow", Value(4.0), Value(-0.5), 0.5},
        {"uniform", Value(10.0), Value(20.0), 17.5},
    };
    for (const Case& c : cases) {
        BuiltinCallContext context;
        // Only the uniform row depends on this: 20 * 0.75 + 10 * 0.25 = 17.5.
        context.randomNumber = 0.75f;
        Value r = call(c.name, c.first, c.second, context);
        // Fatal, so that the number is not read from a value of another kind.
        ASSERT_EQ(r.getType(), ValueType::NUMBER) << c.name;
        EXPECT_EQ(r.getNumber(), c.expected) << c.name;
    }
    // Keeps the pi row meaningful: the float gives 3.14159274 where the double has 3.14159265, so
    // returning M_PI would fail the table.
    EXPECT_NE(3.1415927410125732, M_PI);
}

TEST(BuiltinFunctionTest, TimeAndTheParsedRandomNumber) {
    BuiltinCallContext context{12.5, 0.25f};
    EXPECT_EQ(call("time", {}, {}, context).getNumber(), 12.5);
    EXPECT_EQ(call("random", {}, {}, context).getNumber(), 0.25);
    // second × u + first × (1 − u) with u = 0.25.
    EXPECT_EQ(call("uniform", Value(10.0), Value(20.0), context).getNumber(), 12.5);
    // 4 * 0.25 + (-4) * 0.75 = 1 - 3 = -2, so a negative first bound works too.
    EXPECT_EQ(call("uniform", Value(-4.0), Value(4.0), context).getNumber(), -2.0);
    // Both ends are reachable: u = 0 leaves 10 * 1 and u = 1 leaves 20 * 1, with no rounding in
    // between.
    context.randomNumber = 0.0f;
    EXPECT_EQ(call("uniform", Value(10.0), Value(20.0), context).getNumber(), 10.0);
    context.randomNumber = 1.0f;
    EXPECT_EQ(call("uniform", Value(10.0), Value(20.0), context).getNumber(), 20.0);

    // A random number that is no short decimal comes through widened, not re-rounded.
    context.randomNumber = 0.1f;
    EXPECT_EQ(call("random", {}, {}, context).getNumber(), double(0.1f));

    // A parsed call brings its own id and random number.
    BuiltinFunctionAST node(kBuiltinUniform);
    // With u = 0.5 the result is 4 * 0.5 + 2 * 0.5 = 3.
    node.randomNumber = 0.5f;
    Value result;
    ASSERT_TRUE(callBuiltinFunction(result, node, Value(2.0), Value(4.0), 0.0));
    EXPECT_EQ(result.getNumber(), 3.0);
    BuiltinFunctionAST timeNode(kBuiltinTime);
    // result still holds 3 from the call before, so reading -3.25 shows that it was overwritten
    // and that a negative time passes through unchanged.
    ASSERT_TRUE(callBuiltinFunction(result, timeNode, Value(), Value(), -3.25));
    EXPECT_EQ(result.getNumber(), -3.25);
}

// Each of these calls has to succeed and hand back a NaN or an infinity. The NaN cases need isnan,
// because a NaN compares unequal even to itself.
TEST(BuiltinFunctionTest, DomainErrorsGiveIeeeResults) {
    EXPECT_TRUE(std::isnan(call("sqrt", Value(-1.0)).getNumber()));
    EXPECT_TRUE(std::isnan(call("pow", Value(-2.0), Value(0.5)).getNumber()));
    // 10^400 is beyond the largest double, about 1.8e308.
    EXPECT_TRUE(std::isinf(call("pow", Value(10.0), Value(400.0)).getNumber()));
    EXPECT_TRUE(std::isinf(call("pow", Value(0.0), Value(-1.0)).getNumber()));
    // 1e30 fits in a float, but its square does not, and length() adds the squares in float.
    EXPECT_TRUE(std::isinf(call("length", vec(1e30, 0, 0)).getNumber()));
    EXPECT_TRUE(std::isnan(call("sin", Value(INFINITY)).getNumber()));
}

// The first two rows swap the operands and expect the opposite sign, which pins the argument
// order. The third exercises all three components: 2 * 6 - 3 * 5 = -3, 3 * 4 - 1 * 6 = 6 and 1 * 5
// - 2 * 4 = -3.
TEST(BuiltinFunctionTest, CrossProduct) {
    struct Case {
        Value a;
        Value b;
        DVector expected;
    };
    const Case cases[] = {
        {vec(1, 0, 0), vec(0, 1, 0), {0, 0, 1}},
        {vec(0, 1, 0), vec(1, 0, 0), {0, 0, -1}},
        {vec(1, 2, 3), vec(4, 5, 6), {-3, 6, -3}},
        // Doubles throughout: no rounding to float.
        {vec(0.1, 0, 0), vec(0, 0.1, 0), {0, 0, 0.1 * 0.1}},
    };
    for (const Case& c : cases) {
        Value r = call("cross", c.a, c.b);
        ASSERT_EQ(r.getType(), ValueType::VECTOR);
        EXPECT_EQ(r.getVectorDouble(), c.expected);
    }
}

// Rows with two wrong arguments expect the message about the second, which fixes the order of the
// checks. The cos row passes an UNKNOWN value, as a missing argument would be, and the Color row
// shows that three components alone do not make a vector.
TEST(BuiltinFunctionTest, WrongArgumentKindsAndTheSecondArgumentFirst) {
    const Value text(CharString("x"));
    const Value number(2.0);
    const Value vector = vec(1, 2, 3);
    struct Case {
        const char* name;
        Value first;
        Value second;
        const char* message;
    };
    const Case cases[] = {
        {"sqr", text, {}, "Function argument for sqr() expected to evaluate to a number."},
        {"pow2", vector, {}, "Function argument for sqr() expected to evaluate to a number."},
        {"sqrt", vector, {}, "Function argument for sqrt() expected to evaluate to a number."},
        {"sin", text, {}, "Function argument for sin() expected to evaluate to a number."},
        {"cos", Value(), {}, "Function argument for cos() expected to evaluate to a number."},
        {"length", number, {}, "Function argument for length() expected to evaluate to a vector."},
        {"length",
         Value(Color{3, 4, 0}),
         {},
         "Function argument for length() expected to evaluate to a vector."},
        {"noise", number, {}, "Function argument for noise() expected to evaluate to a vector."},
        {"pow", number, text,
         "Second function argument for pow() expected to evaluate to a number."},
        {"pow", text, number,
         "First function argument for pow() expected to evaluate to a number."},
        {"pow", text, text, "Second function argument for pow() expected to evaluate to a number."},
        {"cross", vector, number,
         "Second function argument for cross() expected to evaluate to a vector."},
        {"cross", number, vector,
         "First function argument for cross() expected to evaluate to a vector."},
        {"cross", number, number,
         "Second function argument for cross() expected to evaluate to a vector."},
        {"uniform", number, vector,
         "Second function argument for uniform() expected to evaluate to a number."},
        {"uniform", text, number,
         "First function argument for uniform() expected to evaluate to a number."},
        {"uniform", text, text,
         "Second function argument for uniform() expected to evaluate to a number."},
    };
    for (const Case& c : cases) {
        // failure() returns a std::string, so the texts are compared and not the pointers.
        // evaluatePropertyValue hands these messages on to its caller unchanged.
        EXPECT_EQ(failure(c.name, c.first, c.second), c.message) << c.name;
    }
}

TEST(BuiltinFunctionTest, UnknownIdsComputeNothing) {
    // A new function that took one of these ids would fail this test, so the list has to change
    // along with the ids.
    for (int id : {0, 13, -1, 100}) {
        Value result(5.0);
        EXPECT_FALSE(callBuiltinFunction(result, id, Value(1.0), Value(2.0), {})) << id;
        EXPECT_EQ(result.getNumber(), 5.0);
    }
}

TEST(BuiltinFunctionTest, NoiseSamplesTheShiftedLattice) {
    // z lands at 7829375 + z, where floats step by 0.5: 0.2 changes nothing, 0.5 a step.
    const double points[][2] = {{0.0, 0.0}, {1.25, -3.5}, {-10.75, 2.0}};
    for (const auto& p : points) {
        double atZero = noiseAt(p[0], p[1], 0.0);
        // 7829375.2 and 7829374.8 both round to 7829375 as floats, so the sample point is the
        // same.
        EXPECT_EQ(noiseAt(p[0], p[1], 0.2), atZero);
        EXPECT_EQ(noiseAt(p[0], p[1], -0.2), atZero);

        // The shift has to be added in float, as sceneNoise does; a sum in double would round
        // differently and sample another point.
        const float x = float(p[0]) + 0.3333f;
        const float y = float(p[1]) + 0.1111f;
        // These are offsets for z, not results. Being multiples of 0.5, they leave 7829375 + dz
        // exact in float as well as in double.
        const double expected[] = {0.0, 0.5, 1.0, -0.5};
        for (double dz : expected) {
            double lattice =
                latticeNoise3(noiseTables(), defaultNoiseParams(), x, y, 7829375.0 + dz);
            EXPECT_EQ(noiseAt(p[0], p[1], dz), double(float(lattice)))
                << p[0] << ", " << p[1] << ", " << dz;
        }
        // Without this, noise that ignored z altogether would pass the two checks on 0.2 and -0.2.
        EXPECT_NE(noiseAt(p[0], p[1], 0.5), atZero);
    }
    // Rounded to float before it is pushed.
    double n = noiseAt(0.7, -0.3, 0.0);
    EXPECT_EQ(n, double(float(n)));
    // Zero would survive the round trip through float trivially, so the check above needs a sample
    // that is not zero.
    EXPECT_NE(n, 0.0);
}

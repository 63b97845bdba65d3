/*
 * Carries out plus, minus, times, divide and sign change on values whose kind is known only at run
 * time. applyOperator first swaps runtime operands for what a resolver supplies, calling itself
 * again after each swap, and then passes plain values to one of four functions that switch on the
 * operand kinds. Those four build their answer in a local Value and move it into result as the
 * last step, which is why a throw leaves result alone and why result may also be an operand. The
 * one piece of state kept between calls is a per-thread count of resolver calls in progress.
 */
#include "scene/lang/value_arithmetic.h"

#include "core/memory.h"
#include "scene/lang/scene_exceptions.h"

#include <climits>
#include <cstdint>

namespace KUtils {

namespace {

// Folds an ordered pair of kinds into one switch label, and is constexpr because case labels must
// be constants. Labels stay distinct while the right kind is below 32: kinds 2 and 3 give 67,
// kinds 3 and 2 give 98.
constexpr int kindPair(ValueType left, ValueType right) {
    return int(left) * 32 + int(right);
}

// The noreturn mark lets the default branches of the tables end in this call without a break or a
// value for out.
[[noreturn]] void fail(const char* message) {
    throw InvalidOpException(CharString(message));
}

// Matrix applied to a vector: m0 v.x + m1 v.y + m2 v.z.
Vector apply(const Matrix& m, Vector v) {
    return m.m[0] * v.x + m.m[1] * v.y + m.m[2] * v.z;
}

// Entries are widened before they are multiplied, so a double vector or offset is not rounded to
// float on the way. Component i is gathered from entry i of each of the three columns.
DVector apply(const Matrix& m, const DVector& v) {
    DVector out;
    for (int i = 0; i < 3; ++i) {
        out[i] = double(m.m[0][i]) * v.x + double(m.m[1][i]) * v.y + double(m.m[2][i]) * v.z;
    }
    return out;
}

// The dot products of v with the three columns.
DVector columnDots(const Matrix& m, const DVector& v) {
    DVector out;
    // This is v multiplied from the left, not apply with another name. For columns (1, 0, 0), (2,
    // 1, 0), (0, 0, 1) and v = (1, 1, 1) it gives (1, 3, 1), where apply gives (3, 1, 1).
    for (int j = 0; j < 3; ++j) {
        out[j] = double(m.m[j].x) * v.x + double(m.m[j].y) * v.y + double(m.m[j].z) * v.z;
    }
    return out;
}

// Column j of the product is a applied to column j of b, so b acts first on a vector. The columns
// are Vectors, which selects the single-precision overload of apply.
Matrix product(const Matrix& a, const Matrix& b) {
    return {{apply(a, b.m[0]), apply(a, b.m[1]), apply(a, b.m[2])}};
}

// The flat index 0 to 8 reaches all nine entries, and since both inputs and the output use the
// same index, the storage order does not matter here.
template <class Op>
Matrix entrywise(const Matrix& a, const Matrix& b, Op op) {
    Matrix out;
    for (int i = 0; i < 9; ++i) {
        out.entry(i) = op(a.entry(i), b.entry(i));
    }
    return out;
}

// The factor arrives as a float, so a caller holding a double has already rounded it and the
// products are float products.
Matrix scaled(const Matrix& a, float s) {
    Matrix out;
    for (int i = 0; i < 9; ++i) {
        out.entry(i) = a.entry(i) * s;
    }
    return out;
}

// The callers pass the same generic lambda here and to entrywise; its auto parameters make it work
// in double here and in float there.
template <class Op>
DVector componentwise(const DVector& a, const DVector& b, Op op) {
    return {op(a.x, b.x), op(a.y, b.y), op(a.z, b.z)};
}

DVector scaled(const DVector& a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}

// Hands over the three doubles one by one; going through a Vector would round them to float.
Value vectorValue(const DVector& v) {
    return Value(v.x, v.y, v.z);
}

// Uses unary minus instead of subtracting from zero, because 0 - 0 is +0 while -0 keeps the
// flipped sign.
Matrix negated(const Matrix& a) {
    Matrix out;
    for (int i = 0; i < 9; ++i) {
        out.entry(i) = -a.entry(i);
    }
    return out;
}

Color scaled(Color c, float s) {
    return {c.r * s, c.g * s, c.b * s};
}

// Alpha is scaled like the other channels. Division uses this overload; the multiply table has no
// pairing of AColor and number.
AColor scaled(AColor c, float s) {
    return {c.r * s, c.g * s, c.b * s, c.a * s};
}

// A fresh shared array of n elements. Counts are 32-bit; an array that cannot be had is an
// allocation failure, never a shorter array to write past.
template <class T>
PtrArray<T> makeArray(int64_t n) {
    // Must come before the narrowing to int below: INT_MAX + 1 elements would no longer fit and
    // the array would be made with a wrong count. The callers copy elements right after this
    // returns, so they rely on the report not coming back.
    if (n > INT_MAX) {
        reportAllocationFailure(size_t(n) * sizeof(T));
    }
    PtrArray<T> array = PtrArray<T>::make(int(n));
    // Catches an array that came back with a count other than the one asked for, before a caller
    // writes n elements into it.
    if (array.count() != n) {
        reportAllocationFailure(size_t(n) * sizeof(T));
    }
    return array;
}

template <class T>
PtrArray<T> concatenated(const PtrArray<T>& a, const PtrArray<T>& b) {
    // Widening the first count makes the addition 64-bit. Two arrays of INT_MAX elements add up to
    // 4294967294, which makeArray can then refuse, instead of overflowing an int.
    PtrArray<T> out = makeArray<T>(int64_t(a.count()) + b.count());
    int n = 0;
    // The inputs are just read and out is a separate array, so a and b may be the same array. The
    // index n runs on from this loop into the next, which places b directly after a.
    for (const T& item : a) {
        out[n++] = item;
    }
    for (const T& item : b) {
        out[n++] = item;
    }
    return out;
}

PtrArray<Value> appended(const PtrArray<Value>& a, const Value& item) {
    PtrArray<Value> out = makeArray<Value>(int64_t(a.count()) + 1);
    int n = 0;
    for (const Value& v : a) {
        out[n++] = v;
    }
    // After the loop n equals a.count(), the one slot still free: with two items copied to 0 and
    // 1, the new one lands at 2.
    out[n] = item;
    return out;
}

// Resolution of runtime values recurses through property evaluation; a property that reads
// itself through a runtime value would otherwise exhaust the stack.
constexpr int kMaxRuntimeValueNesting = 64;
// Counts the resolver calls in progress on this thread, whichever resolver they go to; being
// thread_local, it needs no lock and one thread's depth does not use up another's.
thread_local int t_runtimeValueNesting = 0;

// Ties the count to a scope, so it comes down again even when the resolver throws. A copy would
// decrement a second time for one increment, hence the deleted copy operations.
class NestingScope {
public:
    NestingScope() { ++t_runtimeValueNesting; }
    ~NestingScope() { --t_runtimeValueNesting; }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
};

// Expects an operand of kind RUNTIMEVALUE. What it returns may be a runtime value again;
// applyOperator deals with that by starting over.
Value resolved(const Value& operand, RuntimeValueResolver* resolver) {
    RuntimeValue runtime = operand.getRuntimeValue();
    Value out;
    bool ok = false;
    // A missing resolver, a null object and a full nesting count all skip the call and end in the
    // same failure. Counting from 0, calls enter at depths 0 to 63, so 64 can be nested and the
    // next one is refused.
    if (resolver && runtime.object && t_runtimeValueNesting < kMaxRuntimeValueNesting) {
        NestingScope nesting;
        ok = resolver->resolveRuntimeValue(runtime, out);
    }
    // Whatever a resolver wrote into out before returning false is dropped here.
    if (!ok) {
        throw InvalidOpException(CharString("Unable to resolve runtime value '") +
                                 runtime.propertyName + CharString("'"));
    }
    return out;
}

} // namespace

void applyOperator(Value& result, int op, const Value& left, const Value& right,
                   RuntimeValueResolver* resolver) {
    // The replacement goes through applyOperator from the top, so one that is itself a runtime
    // value is resolved in turn. The left side is tested first on each pass, so the right one is
    // not resolved until the left is plain.
    if (left.getType() == ValueType::RUNTIMEVALUE) {
        Value value = resolved(left, resolver);
        applyOperator(result, op, value, right, resolver);
        return;
    }
    if (right.getType() == ValueType::RUNTIMEVALUE) {
        // This local must outlive the nested call, which takes its operands by reference.
        Value value = resolved(right, resolver);
        applyOperator(result, op, left, value, resolver);
        return;
    }
    switch (op) {
    case kOperatorPlus:
        sumValues(result, left, right);
        break;
    case kOperatorMinus:
        subtractValues(result, left, right);
        break;
    case kOperatorDivide:
        divideValues(result, left, right);
        break;
    case kOperatorMultiply:
        multiplyValues(result, left, right);
        break;
    // Reached after the operands have been resolved, so an unresolvable runtime value throws even
    // when the token is no operator.
    default:
        result.clear();
        break;
    }
}

void sumValues(Value& result, const Value& left, const Value& right) {
    auto plus = [](auto a, auto b) { return a + b; };
    Value out;
    switch (kindPair(left.getType(), right.getType())) {
    case kindPair(ValueType::NUMBER, ValueType::NUMBER):
        out = Value(left.getNumber() + right.getNumber());
        break;
    case kindPair(ValueType::MATRIX, ValueType::MATRIX):
        out = Value(entrywise(left.getMatrix(), right.getMatrix(), plus));
        break;
    case kindPair(ValueType::VECTOR, ValueType::VECTOR):
        out = vectorValue(componentwise(left.getVectorDouble(), right.getVectorDouble(), plus));
        break;
    case kindPair(ValueType::TRANSFORM, ValueType::TRANSFORM): {
        TraceTransform a = left.getTransform();
        TraceTransform b = right.getTransform();
        // Matrix and offset are added member by member; this is not a composition, which the
        // multiply table provides.
        out = Value(
            TraceTransform{entrywise(a.m, b.m, plus), componentwise(a.offset, b.offset, plus)});
        break;
    }
    case kindPair(ValueType::COLOR, ValueType::COLOR): {
        Color a = left.getColor();
        Color b = right.getColor();
        out = Value(Color{a.r + b.r, a.g + b.g, a.b + b.b});
        break;
    }
    case kindPair(ValueType::ACOLOR, ValueType::ACOLOR): {
        AColor a = left.getAColor();
        AColor b = right.getAColor();
        out = Value(AColor{a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a});
        break;
    }
    // Needs its own row, because the default branch would put the right list in as one nested item
    // instead of joining the elements.
    case kindPair(ValueType::LIST, ValueType::LIST):
        out = Value(concatenated(left.getList(), right.getList()));
        break;
    case kindPair(ValueType::LISTFLOAT, ValueType::LISTFLOAT):
        out = Value(concatenated(left.getListFloat(), right.getListFloat()));
        break;
    case kindPair(ValueType::LISTINT, ValueType::LISTINT):
        out = Value(concatenated(left.getListInt(), right.getListInt()));
        break;
    case kindPair(ValueType::LISTVECTOR, ValueType::LISTVECTOR):
        out = Value(concatenated(left.getListVector(), right.getListVector()));
        break;
    case kindPair(ValueType::LISTCOLOR, ValueType::LISTCOLOR):
        out = Value(concatenated(left.getListColor(), right.getListColor()));
        break;
    default:
        // A list takes any other value as one more item; nothing is put before a list.
        if (left.getType() != ValueType::LIST) {
            // Two typed lists of different kinds, such as ints plus floats, also end here, as does
            // text plus text.
            fail("Unable to sum.");
        }
        // The right value goes in whole: a LISTINT of three ints lengthens the list by one item,
        // not three.
        out = Value(appended(left.getList(), right));
        break;
    }
    result = std::move(out);
}

void subtractValues(Value& result, const Value& left, const Value& right) {
    auto minus = [](auto a, auto b) { return a - b; };
    Value out;
    switch (kindPair(left.getType(), right.getType())) {
    case kindPair(ValueType::NUMBER, ValueType::NUMBER):
        out = Value(left.getNumber() - right.getNumber());
        break;
    case kindPair(ValueType::MATRIX, ValueType::MATRIX):
        out = Value(entrywise(left.getMatrix(), right.getMatrix(), minus));
        break;
    case kindPair(ValueType::VECTOR, ValueType::VECTOR):
        out = vectorValue(componentwise(left.getVectorDouble(), right.getVectorDouble(), minus));
        break;
    case kindPair(ValueType::TRANSFORM, ValueType::TRANSFORM): {
        TraceTransform a = left.getTransform();
        TraceTransform b = right.getTransform();
        out = Value(
            TraceTransform{entrywise(a.m, b.m, minus), componentwise(a.offset, b.offset, minus)});
        break;
    }
    default:
        // Colours and lists can be summed but have no row in this table, so they fail here.
        fail("Unable to subtract.");
    }
    result = std::move(out);
}

void multiplyValues(Value& result, const Value& left, const Value& right) {
    const ValueType l = left.getType();
    const ValueType r = right.getType();
    Value out;
    switch (kindPair(l, r)) {
    case kindPair(ValueType::NUMBER, ValueType::NUMBER):
        out = Value(left.getNumber() * right.getNumber());
        break;
    case kindPair(ValueType::NUMBER, ValueType::VECTOR):
        out = vectorValue(scaled(right.getVectorDouble(), left.getNumber()));
        break;
    case kindPair(ValueType::VECTOR, ValueType::NUMBER):
        out = vectorValue(scaled(left.getVectorDouble(), right.getNumber()));
        break;
    case kindPair(ValueType::VECTOR, ValueType::VECTOR): {
        // Components are rounded to float first, while products and sum are formed in double: (1,
        // 2, 3) with (4, 5, 6) gives 4 + 10 + 18 = 32.
        Vector a = left.getVector();
        Vector b = right.getVector();
        out = Value(double(a.x) * double(b.x) + double(a.y) * double(b.y) +
                    double(a.z) * double(b.z));
        break;
    }
    case kindPair(ValueType::MATRIX, ValueType::MATRIX):
        out = Value(product(left.getMatrix(), right.getMatrix()));
        break;
    // The vector stands on the left, so the result comes from columnDots. The opposite order,
    // matrix then vector, has no row and fails.
    case kindPair(ValueType::VECTOR, ValueType::MATRIX):
        out = vectorValue(columnDots(right.getMatrix(), left.getVectorDouble()));
        break;
    case kindPair(ValueType::MATRIX, ValueType::NUMBER):
        // The number is narrowed before scaling, so a factor of 0.1 acts as 0.1f on the entries.
        out = Value(scaled(left.getMatrix(), float(right.getNumber())));
        break;
    case kindPair(ValueType::NUMBER, ValueType::MATRIX):
        out = Value(scaled(right.getMatrix(), float(left.getNumber())));
        break;
    case kindPair(ValueType::COLOR, ValueType::NUMBER):
        out = Value(scaled(left.getColor(), float(right.getNumber())));
        break;
    case kindPair(ValueType::NUMBER, ValueType::COLOR):
        out = Value(scaled(right.getColor(), float(left.getNumber())));
        break;
    case kindPair(ValueType::COLOR, ValueType::COLOR): {
        Color a = left.getColor();
        Color b = right.getColor();
        out = Value(Color{a.r * b.r, a.g * b.g, a.b * b.b});
        break;
    }
    case kindPair(ValueType::ACOLOR, ValueType::ACOLOR): {
        AColor a = left.getAColor();
        AColor b = right.getAColor();
        out = Value(AColor{a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a});
        break;
    }
    case kindPair(ValueType::TRANSFORM, ValueType::NUMBER):
    case kindPair(ValueType::NUMBER, ValueType::TRANSFORM): {
        // Both orders share this branch, and the flag picks which operand is the transform and
        // which the number.
        const bool transformFirst = l == ValueType::TRANSFORM;
        TraceTransform t = (transformFirst ? left : right).getTransform();
        float s = float((transformFirst ? right : left).getNumber());
        // The offset is scaled in double but by the already rounded factor, so matrix and offset
        // shrink or grow by the same amount.
        out = Value(TraceTransform{scaled(t.m, s), scaled(t.offset, double(s))});
        break;
    }
    case kindPair(ValueType::TRANSFORM, ValueType::TRANSFORM): {
        // The composition that applies the right transform first.
        TraceTransform t = left.getTransform();
        TraceTransform u = right.getTransform();
        // t(u(p)) is t.m applied to (u.m p + u.offset), plus t.offset, so the inner offset has to
        // pass through t.m. An offset of (10, 20, 30) under the shear p.x + 2 p.y becomes (50, 20,
        // 30) before t.offset is added.
        DVector q = apply(t.m, u.offset);
        out = Value(TraceTransform{product(t.m, u.m),
                                   {q.x + t.offset.x, q.y + t.offset.y, q.z + t.offset.z}});
        break;
    }
    case kindPair(ValueType::TRANSFORM, ValueType::VECTOR): {
        TraceTransform t = left.getTransform();
        DVector p = apply(t.m, right.getVectorDouble());
        out = Value(p.x + t.offset.x, p.y + t.offset.y, p.z + t.offset.z);
        break;
    }
    case kindPair(ValueType::VECTOR, ValueType::TRANSFORM): {
        // The offset goes on first, then the dot products with the columns.
        TraceTransform t = right.getTransform();
        DVector v = left.getVectorDouble();
        // The order matters: with v = (1, 1, 1), offset (1, 2, 3) and columns (1, 0, 0), (2, 1,
        // 0), (0, 0, 1), adding first gives (2, 3, 4) and then (2, 7, 4); taking the dots first
        // would give (2, 5, 4).
        DVector u{v.x + t.offset.x, v.y + t.offset.y, v.z + t.offset.z};
        out = vectorValue(columnDots(t.m, u));
        break;
    }
    default:
        fail("Unable to multiply.");
    }
    result = std::move(out);
}

void divideValues(Value& result, const Value& left, const Value& right) {
    // Testing the divisor up front lets the switch below look at the left kind alone.
    if (right.getType() != ValueType::NUMBER) {
        fail("Unable to divide.");
    }
    // Division is multiplication by the reciprocal; 1/0 is an infinity, not a failure.
    const double reciprocal = 1.0 / right.getNumber();
    // Rounded once, after the division in double. A divisor of 1e50 has a reciprocal that is 0 as
    // a float, so colours and matrices become zero where numbers and vectors keep a tiny value.
    const float floatReciprocal = float(reciprocal);
    Value out;
    switch (left.getType()) {
    case ValueType::NUMBER:
        out = Value(left.getNumber() * reciprocal);
        break;
    case ValueType::MATRIX:
        out = Value(scaled(left.getMatrix(), floatReciprocal));
        break;
    case ValueType::VECTOR:
        out = vectorValue(scaled(left.getVectorDouble(), reciprocal));
        break;
    case ValueType::COLOR:
        out = Value(scaled(left.getColor(), floatReciprocal));
        break;
    case ValueType::ACOLOR:
        out = Value(scaled(left.getAColor(), floatReciprocal));
        break;
    default:
        fail("Unable to divide.");
    }
    result = std::move(out);
}

// Changes the value in place and does not throw for kinds it has no case for, unlike the four
// tables.
void negateValue(Value& value) {
    switch (value.getType()) {
    case ValueType::NUMBER:
        value.setNumber(-value.getNumber());
        break;
    case ValueType::VECTOR: {
        DVector v = value.getVectorDouble();
        value.setVector(-v.x, -v.y, -v.z);
        break;
    }
    case ValueType::COLOR: {
        Color c = value.getColor();
        value.setColor({-c.r, -c.g, -c.b});
        break;
    }
    case ValueType::MATRIX:
        value.setMatrix(negated(value.getMatrix()));
        break;
    case ValueType::TRANSFORM: {
        TraceTransform t = value.getTransform();
        // Negates all entries and the offset; this is not the inverse transform.
        value.setTransform({negated(t.m), {-t.offset.x, -t.offset.y, -t.offset.z}});
        break;
    }
    // AColor values, lists and text arrive here and keep their contents.
    default:
        break;
    }
}

} // namespace KUtils

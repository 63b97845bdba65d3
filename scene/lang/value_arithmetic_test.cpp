/*
 * Tests the arithmetic in three layers: which pairings of kinds each operation accepts, the exact
 * numbers it produces, and how applyOperator resolves runtime operands. The kind tests run an
 * operation over all pairings of sample values and compare the outcome with a map of the supported
 * ones. The number tests go through a small helper that returns a fresh result, and use two
 * matrices that are not symmetric, so that a swapped order or a transposed matrix changes the
 * answer. Fake resolvers record or count their calls. The allocation limit set by one test is
 * shared state and has to be reset before that test ends.
 */
#include "scene/lang/value_arithmetic.h"

#include "core/exception_msg.h"
#include "platform/kova/valloc_testing.h"
#include "scene/lang/scene_exceptions.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

using VT = ValueType;

// Makes the array at its final count and then fills it, so each slot is assigned once and the
// order is that of the braces.
template <class T>
PtrArray<T> arrayOf(std::initializer_list<T> items) {
    PtrArray<T> array = PtrArray<T>::make(int(items.size()));
    int i = 0;
    for (const T& item : items) {
        array[i++] = item;
    }
    return array;
}

// Gives distinct non-null pointers for tags 0 to 7. They serve as identities here; there is no
// Object behind them, so nothing may read through one. The storage is static so that the addresses
// stay valid for the whole run.
Object* fakeObject(int tag) {
    static int storage[8];
    return reinterpret_cast<Object*>(&storage[tag]);
}

// Columns (1, 0, 0), (2, 1, 0), (0, 0, 1): p maps to (p.x + 2 p.y, p.y, p.z). Not symmetric.
const Matrix kShear = {{Vector(1, 0, 0), Vector(2, 1, 0), Vector(0, 0, 1)}};
// Columns (0, 1, 0), (-1, 0, 0), (0, 0, 3): a quarter turn about z, then z scaled by 3.
const Matrix kTurn = {{Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 3)}};

// One value of every kind but RUNTIMEVALUE (resolved before any table is consulted).
Value sampleOf(VT kind) {
    switch (kind) {
    case VT::UNKNOWN:
        return Value();
    case VT::NUMBER:
        return Value(2.0);
    case VT::LIST:
        // The negation test reads this list's first item back as 1.0, and likewise relies on the
        // AColor and STRING samples below, so a change here has to be carried over there.
        return Value(arrayOf<Value>({Value(1.0), Value(CharString("a"))}));
    case VT::VECTOR:
        return Value(1.0, 2.0, 3.0);
    case VT::MATRIX:
        return Value(kShear);
    case VT::COLOR:
        return Value(Color{1.0f, 0.5f, 0.0f});
    case VT::ACOLOR:
        return Value(AColor{0.1f, 0.2f, 0.3f, 0.4f});
    case VT::TRANSFORM:
        // The matrix and the offset are both non-trivial, so the sample is not an identity
        // transform.
        return Value(TraceTransform{kShear, {1, 2, 3}});
    case VT::LISTVECTOR:
        return Value(arrayOf<Vector>({Vector(1, 2, 3), Vector(4, 5, 6)}));
    case VT::LISTINT:
        return Value(arrayOf<int>({1, 2}));
    case VT::LISTCOLOR:
        return Value(arrayOf<Color>({Color{1, 0, 0}, Color{0, 1, 0}}));
    case VT::LISTFLOAT:
        return Value(arrayOf<float>({1.5f, 2.5f}));
    case VT::STRING:
        return Value(CharString("text"), CharString("/scenes"));
    case VT::OBJECT:
        return Value(fakeObject(0));
    case VT::OBJECTID:
        return Value::objectID(77);
    case VT::LISTSTRING:
        return Value(arrayOf<CharString>({CharString("a"), CharString("b")}));
    case VT::OBJECT_NAME:
        return Value::objectName(CharString("missing"));
    case VT::LISTDOUBLE:
        return Value(arrayOf<double>({1.0, 2.0}));
    case VT::LISTTRANSFORM:
        return Value(arrayOf<Transform>({Transform{Matrix::identity(), Vector(1, 2, 3)}}));
    default:
        // A kind within the range of tableKinds but without a sample is reported here instead of
        // quietly being tested as UNKNOWN. ADD_FAILURE does not leave the function, so a value
        // must still be returned.
        ADD_FAILURE() << "no sample of kind " << int(kind);
        return Value();
    }
}

// Walks the kind codes 0 to 19 and leaves out the runtime kind. A kind numbered 20 or higher would
// go untested until the bound is raised.
std::vector<VT> tableKinds() {
    std::vector<VT> kinds;
    for (int k = 0; k <= 19; ++k) {
        if (VT(k) != VT::RUNTIMEVALUE) {
            kinds.push_back(VT(k));
        }
    }
    return kinds;
}

using Operation = void (*)(Value&, const Value&, const Value&);
using KindTable = std::map<std::pair<VT, VT>, VT>;

// Every kind against every kind: the listed pairs give the listed kind, all others fail with
// the message and leave the result and the operands alone.
void checkKindTable(Operation operation, const char* message, const KindTable& supported) {
    // None of the supported pairings yields a STRING, so finding this text afterwards shows that a
    // failing operation did not write its result.
    const CharString sentinelText("untouched");
    for (VT l : tableKinds()) {
        for (VT r : tableKinds()) {
            // Names the pair in any failure message; without it a failure inside the double loop
            // would not tell which kinds were at work.
            SCOPED_TRACE(std::string(getValueTypeName(int(l))) + " with " +
                         getValueTypeName(int(r)));
            // The operands are built anew for each pair, so an operation that damaged one could
            // not affect the next pair.
            Value left = sampleOf(l);
            Value right = sampleOf(r);
            Value result(sentinelText);
            auto it = supported.find({l, r});
            if (it != supported.end()) {
                // A throw here ends the whole helper, leaving the remaining pairs unchecked, while
                // the EXPECT checks record a failure and go on.
                ASSERT_NO_THROW(operation(result, left, right));
                EXPECT_EQ(result.getType(), it->second);
            } else {
                try {
                    operation(result, left, right);
                    // Reached when the operation returned normally for a pairing that should have
                    // failed. It records the failure without throwing, so the checks on the result
                    // below still run.
                    ADD_FAILURE() << "no failure";
                } catch (const InvalidOpException& e) {
                    EXPECT_STREQ(e.getMessage().ptr(), message);
                }
                EXPECT_EQ(result.getType(), VT::STRING);
                EXPECT_STREQ(result.getString().ptr(), "untouched");
            }
            // Compares just the kinds of the operands, not their contents; the list test checks
            // that element counts stay the same.
            EXPECT_EQ(left.getType(), l);
            EXPECT_EQ(right.getType(), r);
        }
    }
}

// Vectors compared exactly: the arithmetic is specified to the bit.
void expectVector(const Value& v, DVector expected) {
    // A fatal assertion leaves this helper but not the calling test, and it keeps the line below
    // from reading a vector out of another kind.
    ASSERT_EQ(v.getType(), VT::VECTOR);
    EXPECT_EQ(v.getVectorDouble(), expected)
        << v.getVectorDouble().x << ", " << v.getVectorDouble().y << ", " << v.getVectorDouble().z;
}

// Takes doubles, so small parts such as 1e-17 reach the value without first being rounded to
// float.
Value vec(double x, double y, double z) {
    return Value(x, y, z);
}

Value transformOf(const Matrix& m, DVector offset) {
    return Value(TraceTransform{m, offset});
}

// Starts from an UNKNOWN result, so a value read afterwards must come from the operation.
Value apply(Operation operation, const Value& left, const Value& right) {
    Value result;
    operation(result, left, right);
    return result;
}

} // namespace

TEST(ValueArithmeticTest, SumKindTable) {
    KindTable supported = {
        {{VT::NUMBER, VT::NUMBER}, VT::NUMBER},
        {{VT::MATRIX, VT::MATRIX}, VT::MATRIX},
        {{VT::VECTOR, VT::VECTOR}, VT::VECTOR},
        {{VT::TRANSFORM, VT::TRANSFORM}, VT::TRANSFORM},
        {{VT::COLOR, VT::COLOR}, VT::COLOR},
        {{VT::ACOLOR, VT::ACOLOR}, VT::ACOLOR},
        {{VT::LISTFLOAT, VT::LISTFLOAT}, VT::LISTFLOAT},
        {{VT::LISTINT, VT::LISTINT}, VT::LISTINT},
        {{VT::LISTVECTOR, VT::LISTVECTOR}, VT::LISTVECTOR},
        {{VT::LISTCOLOR, VT::LISTCOLOR}, VT::LISTCOLOR},
    };
    // A list takes anything after it, nothing before it.
    for (VT r : tableKinds()) {
        // LIST with LIST is covered by this loop too. It joins the elements where other kinds are
        // appended, but both give a LIST, which is all the kind table looks at.
        supported[{VT::LIST, r}] = VT::LIST;
    }
    checkKindTable(&sumValues, "Unable to sum.", supported);
}

// Colours and lists are absent on purpose of the table: they can be added but not subtracted, so
// their pairings must fail.
TEST(ValueArithmeticTest, SubtractKindTable) {
    checkKindTable(&subtractValues, "Unable to subtract.",
                   {
                       {{VT::NUMBER, VT::NUMBER}, VT::NUMBER},
                       {{VT::MATRIX, VT::MATRIX}, VT::MATRIX},
                       {{VT::VECTOR, VT::VECTOR}, VT::VECTOR},
                       {{VT::TRANSFORM, VT::TRANSFORM}, VT::TRANSFORM},
                   });
}

// The table is not symmetric: a vector may stand before a matrix but not after it. AColor pairs
// with AColor but not with a number, although dividing an AColor by a number is supported.
TEST(ValueArithmeticTest, MultiplyKindTable) {
    checkKindTable(&multiplyValues, "Unable to multiply.",
                   {
                       {{VT::NUMBER, VT::NUMBER}, VT::NUMBER},
                       {{VT::NUMBER, VT::VECTOR}, VT::VECTOR},
                       {{VT::VECTOR, VT::NUMBER}, VT::VECTOR},
                       {{VT::VECTOR, VT::VECTOR}, VT::NUMBER},
                       {{VT::MATRIX, VT::MATRIX}, VT::MATRIX},
                       {{VT::VECTOR, VT::MATRIX}, VT::VECTOR},
                       {{VT::MATRIX, VT::NUMBER}, VT::MATRIX},
                       {{VT::NUMBER, VT::MATRIX}, VT::MATRIX},
                       {{VT::COLOR, VT::NUMBER}, VT::COLOR},
                       {{VT::NUMBER, VT::COLOR}, VT::COLOR},
                       {{VT::COLOR, VT::COLOR}, VT::COLOR},
                       {{VT::ACOLOR, VT::ACOLOR}, VT::ACOLOR},
                       {{VT::TRANSFORM, VT::NUMBER}, VT::TRANSFORM},
                       {{VT::NUMBER, VT::TRANSFORM}, VT::TRANSFORM},
                       {{VT::TRANSFORM, VT::TRANSFORM}, VT::TRANSFORM},
                       {{VT::TRANSFORM, VT::VECTOR}, VT::VECTOR},
                       {{VT::VECTOR, VT::TRANSFORM}, VT::VECTOR},
                   });
}

// The right side is a number in all five rows, so any other divisor must fail whatever stands on
// the left.
TEST(ValueArithmeticTest, DivideKindTable) {
    checkKindTable(&divideValues, "Unable to divide.",
                   {
                       {{VT::NUMBER, VT::NUMBER}, VT::NUMBER},
                       {{VT::MATRIX, VT::NUMBER}, VT::MATRIX},
                       {{VT::VECTOR, VT::NUMBER}, VT::VECTOR},
                       {{VT::COLOR, VT::NUMBER}, VT::COLOR},
                       {{VT::ACOLOR, VT::NUMBER}, VT::ACOLOR},
                   });
}

TEST(ValueArithmeticTest, SumsOfNumbersVectorsColoursMatricesAndTransforms) {
    Value n = apply(&sumValues, Value(1.0), Value(2.0));
    EXPECT_EQ(n.getNumber(), 3.0);

    // The spacing of doubles near 3 is about 4.4e-16, so adding 1e-17 gives exactly 3 and the
    // comparison can be exact.
    expectVector(apply(&sumValues, vec(1, 2, 3), vec(0.5, -2, 1e-17)), {1.5, 0, 3});

    EXPECT_EQ(apply(&sumValues, Value(Color{1, 0.5f, 0}), Value(Color{0.25f, 0.25f, 2})).getColor(),
              (Color{1.25f, 0.75f, 2}));
    EXPECT_EQ(apply(&sumValues, Value(AColor{1, 2, 3, 4}), Value(AColor{0.5f, 0.5f, 0.5f, -4}))
                  .getAColor(),
              (AColor{1.5f, 2.5f, 3.5f, 0}));

    Matrix sum = apply(&sumValues, Value(kShear), Value(kTurn)).getMatrix();
    // Added column by column: (1, 0, 0) + (0, 1, 0), (2, 1, 0) + (-1, 0, 0) and (0, 0, 1) + (0, 0,
    // 3).
    EXPECT_EQ(sum, (Matrix{{Vector(1, 1, 0), Vector(1, 1, 0), Vector(0, 0, 4)}}));

    // Offsets stay in double; matrix entries in float.
    TraceTransform t =
        apply(&sumValues, transformOf(kShear, {1, 2, 1e-12}), transformOf(kTurn, {0.5, 0.25, 1}))
            .getTransform();
    EXPECT_EQ(t.m, sum);
    // The value 1 + 1e-12 differs from 1 in double but not in float, so this fails if an offset is
    // ever rounded on the way.
    EXPECT_EQ(t.offset, (DVector{1.5, 2.25, 1 + 1e-12}));
}

TEST(ValueArithmeticTest, ListSumsConcatenateIntoFreshArrays) {
    Value two(arrayOf<Value>({Value(1.0), Value(CharString("b"))}));
    Value one(arrayOf<Value>({vec(1, 2, 3)}));
    PtrArray<Value> twoArray = two.getList();

    Value joined = apply(&sumValues, two, one);
    PtrArray<Value> items = joined.getList();
    ASSERT_EQ(items.count(), 3);
    EXPECT_EQ(items[0].getNumber(), 1.0);
    EXPECT_STREQ(items[1].getString().ptr(), "b");
    EXPECT_EQ(items[2].getType(), VT::VECTOR);
    EXPECT_EQ(items.mode(), 1);
    // Different storage, together with the unchanged counts below, shows that the sum did not
    // extend the left array in place.
    EXPECT_NE(items.data(), twoArray.data());
    EXPECT_EQ(two.getList().count(), 2);
    EXPECT_EQ(one.getList().count(), 1);

    // Anything else goes in as one more item, a typed list included.
    const Value appendedItems[] = {Value(5.0), Value(arrayOf<int>({1, 2, 3})), Value(),
                                   Value(CharString("x"))};
    // The count has to be three for each item, also for the list of three ints, which would give
    // five if its elements were joined. The UNKNOWN value counts as an item as well.
    for (const Value& item : appendedItems) {
        SCOPED_TRACE(getValueTypeName(int(item.getType())));
        PtrArray<Value> out = apply(&sumValues, two, item).getList();
        ASSERT_EQ(out.count(), 3);
        EXPECT_EQ(out[0].getNumber(), 1.0);
        EXPECT_EQ(out[2].getType(), item.getType());
    }
    PtrArray<Value> withFive = apply(&sumValues, two, Value(5.0)).getList();
    EXPECT_EQ(withFive[2].getNumber(), 5.0);

    // A list added to itself, and an empty list.
    EXPECT_EQ(apply(&sumValues, two, two).getList().count(), 4);
    // Joining two empty lists asks for an array of zero elements; it must come back with a count
    // of 0, since makeArray treats any other count as a failed allocation.
    Value empty(PtrArray<Value>::make(0));
    EXPECT_EQ(apply(&sumValues, empty, empty).getList().count(), 0);
    EXPECT_EQ(apply(&sumValues, empty, two).getList().count(), 2);

    try {
        Value r;
        // The pairing fails although the same two values in the opposite order would give a longer
        // list.
        sumValues(r, Value(5.0), two);
        ADD_FAILURE() << "a number before a list was accepted";
    } catch (const InvalidOpException& e) {
        EXPECT_STREQ(e.getMessage().ptr(), "Unable to sum.");
    }
}

TEST(ValueArithmeticTest, TypedListSumsKeepLeftThenRightElements) {
    PtrArray<int> ints =
        apply(&sumValues, Value(arrayOf<int>({1, 2})), Value(arrayOf<int>({3}))).getListInt();
    ASSERT_EQ(ints.count(), 3);
    // Copying into a std::vector compares count, order and contents in one step.
    EXPECT_EQ((std::vector<int>(ints.begin(), ints.end())), (std::vector<int>{1, 2, 3}));

    PtrArray<float> floats =
        apply(&sumValues, Value(arrayOf<float>({0.5f})), Value(arrayOf<float>({1.5f, 2.5f})))
            .getListFloat();
    EXPECT_EQ((std::vector<float>(floats.begin(), floats.end())),
              (std::vector<float>{0.5f, 1.5f, 2.5f}));

    PtrArray<Vector> vectors = apply(&sumValues, Value(arrayOf<Vector>({Vector(1, 2, 3)})),
                                     Value(arrayOf<Vector>({Vector(4, 5, 6)})))
                                   .getListVector();
    ASSERT_EQ(vectors.count(), 2);
    EXPECT_EQ(vectors[1], Vector(4, 5, 6));

    // The right operand is a default-constructed handle, not an array made with zero elements; it
    // must still count as a colour list with no items.
    PtrArray<Color> colors =
        apply(&sumValues, Value(arrayOf<Color>({Color{1, 0, 0}})), Value(PtrArray<Color>()))
            .getListColor();
    ASSERT_EQ(colors.count(), 1);
    EXPECT_EQ(colors[0], (Color{1, 0, 0}));
}

TEST(ValueArithmeticTest, Differences) {
    EXPECT_EQ(apply(&subtractValues, Value(5.0), Value(7.5)).getNumber(), -2.5);
    expectVector(apply(&subtractValues, vec(1, 2, 3), vec(3, 2, 1)), {-2, 0, 2});
    // The differences by column are (1, 0, 0) - (0, 1, 0), (2, 1, 0) - (-1, 0, 0) and (0, 0, 1) -
    // (0, 0, 3).
    EXPECT_EQ(apply(&subtractValues, Value(kShear), Value(kTurn)).getMatrix(),
              (Matrix{{Vector(1, -1, 0), Vector(3, 1, 0), Vector(0, 0, -2)}}));
    TraceTransform t =
        apply(&subtractValues, transformOf(kTurn, {1, 2, 3}), transformOf(kTurn, {0.5, 2, 4}))
            .getTransform();
    // The same matrix stands on both sides, so the entries cancel and just the offsets differ.
    EXPECT_EQ(t.m, Matrix{});
    EXPECT_EQ(t.offset, (DVector{0.5, 0, -1}));
}

TEST(ValueArithmeticTest, ProductsOfNumbersVectorsAndColours) {
    struct Case {
        const char* name;
        Value left;
        Value right;
        DVector vector;
    };
    const Case vectorCases[] = {
        {"vector times number", vec(1, 2, 3), Value(2.0), {2, 4, 6}},
        {"number times vector", Value(2.0), vec(1, 2, 3), {2, 4, 6}},
        // Numbers and vectors stay in double.
        {"double precision", vec(0.1, 1, 1), Value(3.0), {0.1 * 3.0, 3, 3}},
        {"vector times matrix", vec(1, 1, 1), Value(kShear), {1, 3, 1}},
    };
    for (const Case& c : vectorCases) {
        SCOPED_TRACE(c.name);
        // For the vector times matrix case the expected (1, 3, 1) are the dot products of (1, 1,
        // 1) with the columns of kShear; the matrix applied to the vector would give (3, 1, 1)
        // instead.
        expectVector(apply(&multiplyValues, c.left, c.right), c.vector);
    }

    struct DotCase {
        Value left;
        Value right;
        double product;
    };
    const float tenth = 0.1f;
    const DotCase dots[] = {
        {vec(1, 0, 0), vec(0, 1, 0), 0},
        {vec(1, 2, 3), vec(4, 5, 6), 32},
        // Components are rounded to float, the products summed in double.
        {vec(0.1, 0, 0), vec(0.1, 0, 0), double(tenth) * double(tenth)},
    };
    for (const DotCase& d : dots) {
        Value r = apply(&multiplyValues, d.left, d.right);
        ASSERT_EQ(r.getType(), VT::NUMBER);
        EXPECT_EQ(r.getNumber(), d.product);
    }
    // Checks the test data itself: if both products were equal, the last dot case could not tell
    // rounded components from unrounded ones.
    EXPECT_NE(double(tenth) * double(tenth), 0.1 * 0.1);

    EXPECT_EQ(apply(&multiplyValues, Value(6.0), Value(7.0)).getNumber(), 42.0);
    EXPECT_EQ(apply(&multiplyValues, Value(Color{1, 0.5f, 0}), Value(2.0)).getColor(),
              (Color{2, 1, 0}));
    EXPECT_EQ(apply(&multiplyValues, Value(2.0), Value(Color{1, 0.5f, 0})).getColor(),
              (Color{2, 1, 0}));
    // The number is rounded to float before it scales a colour.
    EXPECT_EQ(apply(&multiplyValues, Value(Color{1, 1, 1}), Value(0.1)).getColor().r, 0.1f);
    EXPECT_EQ(apply(&multiplyValues, Value(Color{1, 0.5f, 2}), Value(Color{3, 4, 0.5f})).getColor(),
              (Color{3, 2, 1}));
    // Alpha is multiplied like the other channels: 4 times 0.25 gives 1.
    EXPECT_EQ(apply(&multiplyValues, Value(AColor{1, 2, 3, 4}), Value(AColor{2, 2, 0.5f, 0.25f}))
                  .getAColor(),
              (AColor{2, 4, 1.5f, 1}));
}

TEST(ValueArithmeticTest, MatrixProducts) {
    // Column j of M N is M applied to column j of N.
    Matrix shearTurn = apply(&multiplyValues, Value(kShear), Value(kTurn)).getMatrix();
    // The first column of kTurn is (0, 1, 0), which the shear sends to (0 + 2 * 1, 1, 0) = (2, 1,
    // 0).
    EXPECT_EQ(shearTurn, (Matrix{{Vector(2, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 3)}}));
    Matrix turnShear = apply(&multiplyValues, Value(kTurn), Value(kShear)).getMatrix();
    // The second column of kShear is (2, 1, 0), which the turn sends to 2 * (0, 1, 0) + (-1, 0, 0)
    // = (-1, 2, 0). Both orders are tested because they differ, so swapped operands cannot pass.
    EXPECT_EQ(turnShear, (Matrix{{Vector(0, 1, 0), Vector(-1, 2, 0), Vector(0, 0, 3)}}));

    Matrix doubled = apply(&multiplyValues, Value(kShear), Value(2.0)).getMatrix();
    EXPECT_EQ(doubled, (Matrix{{Vector(2, 0, 0), Vector(4, 2, 0), Vector(0, 0, 2)}}));
    EXPECT_EQ(apply(&multiplyValues, Value(2.0), Value(kShear)).getMatrix(), doubled);
}

TEST(ValueArithmeticTest, TransformProducts) {
    const DVector offset{1, 2, 3};
    // With the identity matrix both orders give v plus the offset, so these cases check the offset
    // alone; it takes the sheared transform to tell the two orders apart.
    Value identityMoved = transformOf(Matrix::identity(), offset);
    Value sheared = transformOf(kShear, offset);

    struct Case {
        const char* name;
        Value left;
        Value right;
        DVector expected;
    };
    const Case cases[] = {
        {"identity transform times vector", identityMoved, vec(1, 1, 1), {2, 3, 4}},
        {"vector times identity transform", vec(1, 1, 1), identityMoved, {2, 3, 4}},
        // M v + o = (3, 1, 1) + o.
        {"sheared transform times vector", sheared, vec(1, 1, 1), {4, 3, 4}},
        // u = v + o = (2, 3, 4), then the column dots (2, 2*2 + 3, 4).
        {"vector times sheared transform", vec(1, 1, 1), sheared, {2, 7, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectVector(apply(&multiplyValues, c.left, c.right), c.expected);
    }

    // T U maps p to T(U(p)).
    Value t = transformOf(kShear, {1, -2, 0.5});
    // The offset passes through the shear when the two are composed: (10, 20, 30) becomes (10 + 2
    // * 20, 20, 30).
    Value u = transformOf(kTurn, {10, 20, 30});
    Value tu = apply(&multiplyValues, t, u);
    TraceTransform composed = tu.getTransform();
    EXPECT_EQ(composed.m, apply(&multiplyValues, Value(kShear), Value(kTurn)).getMatrix());
    // M q + o = (10 + 40, 20, 30) + (1, -2, 0.5).
    EXPECT_EQ(composed.offset, (DVector{51, 18, 30.5}));
    // All coordinates are whole or half numbers, so each step is exact and the composed and the
    // stepwise result can be compared with ==.
    const Value points[] = {vec(0, 0, 0), vec(1, 2, 3), vec(-0.5, 4, 8)};
    for (const Value& p : points) {
        Value direct = apply(&multiplyValues, tu, p);
        Value stepwise = apply(&multiplyValues, t, apply(&multiplyValues, u, p));
        EXPECT_EQ(direct.getVectorDouble(), stepwise.getVectorDouble());
    }
    Value ut = apply(&multiplyValues, u, t);
    // Composition depends on the order; this would fail if the multiply table swapped its
    // operands, which the kinds alone cannot show.
    EXPECT_NE(ut.getTransform(), composed);

    // A number scales the matrix in float and the offset by that same float factor.
    for (bool numberFirst : {false, true}) {
        Value tenth(0.1);
        Value scaledT = numberFirst ? apply(&multiplyValues, tenth, identityMoved)
                                    : apply(&multiplyValues, identityMoved, tenth);
        TraceTransform s = scaledT.getTransform();
        EXPECT_EQ(s.m.m[0].x, 0.1f);
        // Expects 0.1 rounded to float and widened again, not the double 0.1, which is a different
        // number.
        EXPECT_EQ(s.offset.x, double(0.1f));
        EXPECT_EQ(s.offset.z, 3 * double(0.1f));
    }
}

TEST(ValueArithmeticTest, DivisionMultipliesByTheReciprocal) {
    EXPECT_EQ(apply(&divideValues, Value(7.0), Value(2.0)).getNumber(), 3.5);
    // 7 × (1/3), not 7 / 3.
    EXPECT_EQ(apply(&divideValues, Value(7.0), Value(3.0)).getNumber(), 7.0 * (1.0 / 3.0));
    // Checks that the two ways of dividing differ for 7 and 3, since otherwise the line above
    // would also accept a plain division.
    EXPECT_NE(7.0 * (1.0 / 3.0), 7.0 / 3.0);

    struct NumberCase {
        double left;
        double right;
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The sign of a zero divisor counts: 1 / -0.0 has the reciprocal minus infinity. For 0 over
    // infinity the reciprocal is 0, and so is the product.
    const NumberCase cases[] = {
        {1, 0, inf}, {-1, 0, -inf}, {1, -0.0, -inf}, {0, inf, 0}, {5, 0.5, 10},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(apply(&divideValues, Value(c.left), Value(c.right)).getNumber(), c.expected)
            << c.left << " / " << c.right;
    }
    // The reciprocal of 0 is infinity, and 0 times infinity is NaN. NaN is unequal to itself, so
    // isnan is needed in place of a comparison.
    EXPECT_TRUE(std::isnan(apply(&divideValues, Value(0.0), Value(0.0)).getNumber()));

    expectVector(apply(&divideValues, vec(1, 2, 3), Value(2.0)), {0.5, 1, 1.5});
    // The expected values repeat the multiplication by 1.0 / 3, because writing 2.0 / 3 could
    // differ in the last bit from what the code computes.
    expectVector(apply(&divideValues, vec(1, 2, 3), Value(3.0)),
                 {1 * (1.0 / 3), 2 * (1.0 / 3), 3 * (1.0 / 3)});
    EXPECT_EQ(apply(&divideValues, Value(kShear), Value(4.0)).getMatrix(),
              (Matrix{{Vector(0.25f, 0, 0), Vector(0.5f, 0.25f, 0), Vector(0, 0, 0.25f)}}));
    // Divided in double and rounded once, in the same order as divideValues does it.
    const float third = float(1.0 / 3.0);
    EXPECT_EQ(apply(&divideValues, Value(Color{1, 2, 3}), Value(3.0)).getColor(),
              (Color{third, 2 * third, 3 * third}));
    EXPECT_EQ(apply(&divideValues, Value(AColor{1, 2, 3, 4}), Value(2.0)).getAColor(),
              (AColor{0.5f, 1, 1.5f, 2}));
    // The infinite factor turns the channel of 1 into infinity, but the channel of 0 into NaN,
    // since 0 times infinity has no value.
    Color infinite = apply(&divideValues, Value(Color{1, 0, 1}), Value(0.0)).getColor();
    EXPECT_TRUE(std::isinf(infinite.r));
    EXPECT_TRUE(std::isnan(infinite.g));
}

TEST(ValueArithmeticTest, NegationFlipsSignsInPlace) {
    Value zero(0.0);
    negateValue(zero);
    EXPECT_EQ(zero.getNumber(), 0.0);
    // Zero and minus zero compare equal, so the check above would pass without any negation; the
    // sign bit tells them apart.
    EXPECT_TRUE(std::signbit(zero.getNumber()));

    Value nan(std::nan(""));
    negateValue(nan);
    // The sign bit is what can be checked here, as a NaN does not compare equal to anything.
    EXPECT_TRUE(std::signbit(nan.getNumber()));

    Value number(2.5);
    negateValue(number);
    EXPECT_EQ(number.getNumber(), -2.5);

    Value v = vec(1, -2, 0);
    negateValue(v);
    EXPECT_EQ(v.getVectorDouble(), (DVector{-1, 2, -0.0}));
    // The comparison above accepts either zero for z, so the sign is checked separately.
    EXPECT_TRUE(std::signbit(v.getVectorDouble().z));

    Value c(Color{1, 0, -0.5f});
    negateValue(c);
    EXPECT_EQ(c.getColor(), (Color{-1, -0.0f, 0.5f}));
    EXPECT_TRUE(std::signbit(c.getColor().g));

    Value m(kShear);
    negateValue(m);
    EXPECT_EQ(m.getMatrix(), (Matrix{{Vector(-1, 0, 0), Vector(-2, -1, 0), Vector(0, 0, -1)}}));
    // This entry of kShear is 0; it shows that zeros in a matrix change sign too, as they would
    // not if entries were subtracted from 0.
    EXPECT_TRUE(std::signbit(m.getMatrix().m[0].y));

    Value t = transformOf(kShear, {1, -2, 0});
    negateValue(t);
    EXPECT_EQ(t.getTransform().m, m.getMatrix());
    // The offset is negated along with the matrix. Its z was 0, which is why the sign bit is
    // looked at next.
    EXPECT_EQ(t.getTransform().offset, (DVector{-1, 2, 0}));
    EXPECT_TRUE(std::signbit(t.getTransform().offset.z));

    // Every other kind is left as it is, without a failure.
    for (VT kind : {VT::LIST, VT::STRING, VT::ACOLOR, VT::LISTINT, VT::OBJECT_NAME, VT::UNKNOWN}) {
        // The loop establishes that the kind is kept and nothing is thrown; the lines after it
        // check the contents for three of these kinds.
        Value value = sampleOf(kind);
        negateValue(value);
        EXPECT_EQ(value.getType(), kind);
    }
    Value acolor = sampleOf(VT::ACOLOR);
    negateValue(acolor);
    EXPECT_EQ(acolor.getAColor(), (AColor{0.1f, 0.2f, 0.3f, 0.4f}));
    Value list = sampleOf(VT::LIST);
    negateValue(list);
    EXPECT_EQ(list.getList()[0].getNumber(), 1.0);
    Value text = sampleOf(VT::STRING);
    negateValue(text);
    EXPECT_STREQ(text.getString().ptr(), "text");
}

TEST(ValueArithmeticTest, ConcatenationThatCannotBeAllocatedIsReported) {
    // Both operands are made before the limit is set, so the limit applies to the sum alone. With
    // 4-byte ints each operand needs 160 bytes and the joined data 320, which is above 300.
    Value left(PtrArray<int>::make(40));
    Value right(PtrArray<int>::make(40));
    Value result(1.0);
    vallocTesting::failAbove(300); // the data block of 80 ints, not the control block
    // EXPECT is used, not ASSERT, so that a failure here still reaches the reset below.
    EXPECT_THROW(sumValues(result, left, right), ExceptionMsg);
    // The limit would otherwise stay in force for later allocations, in this test and in the ones
    // after it.
    vallocTesting::reset();
    // The result keeps its old number, because the allocation fails before sumValues moves
    // anything into it.
    EXPECT_EQ(result.getNumber(), 1.0);
    EXPECT_EQ(left.getListInt().count(), 40);
}

// Lengths that do not fit a 32-bit count never reach the element copies.
TEST(ValueArithmeticTest, ConcatenationBeyondTheCountRangeIsReported) {
    // A single int stands behind arrays that claim up to INT_MAX elements. That works as long as
    // the counts are all that is looked at; copying elements would read far past it.
    static int storage[1];
    // Deletes the control block and leaves the storage alone, which is static and was not
    // allocated.
    auto releaseSelf = [](ForeignArrayBlock* block) { delete block; };
    auto huge = [&](int count) {
        return PtrArray<int>::adopt(storage, count,
                                    new ForeignArrayBlock{releaseSelf, {1}, nullptr, nullptr});
    };
    Value a(huge(INT_MAX));
    // One element more is enough: INT_MAX + 1 is the smallest length that makeArray has to refuse.
    Value b(huge(1));
    Value result;
    EXPECT_THROW(sumValues(result, a, b), ExceptionMsg);
    // The result was UNKNOWN from the start and must still be, as the exception comes before any
    // assignment.
    EXPECT_EQ(result.getType(), VT::UNKNOWN);

    PtrArray<Value> bigList =
        PtrArray<Value>::adopt(reinterpret_cast<Value*>(storage), INT_MAX,
                               new ForeignArrayBlock{releaseSelf, {1}, nullptr, nullptr});
    Value list;
    list.setList(bigList);
    // Takes the other route to makeArray, through appended, which adds one to the count of the
    // list.
    EXPECT_THROW(sumValues(result, list, Value(1.0)), ExceptionMsg);
    // The fake array holds no real values: drop it without destroying any.
    bigList.release();
}

namespace {

// Runtime values named by property: each resolves to the value stored under its name; the
// calls are recorded in order.
class FakeResolver : public RuntimeValueResolver {
public:
    bool resolveRuntimeValue(const RuntimeValue& runtime, Value& out) override {
        // A std::string must not be built from a null pointer, so a name without text becomes an
        // empty one.
        std::string name = runtime.propertyName.ptr() ? runtime.propertyName.ptr() : "";
        // Recorded before the lookup, so that requests that fail show up in calls as well.
        calls.push_back(name);
        auto it = values.find(name);
        if (it == values.end()) {
            return false;
        }
        out = it->second;
        return true;
    }

    std::map<std::string, Value> values;
    std::vector<std::string> calls;
};

// The default object is a non-null fake, since a null one is turned down before the resolver is
// asked; tests of that case pass nullptr themselves.
Value runtime(const char* name, Object* object = fakeObject(1)) {
    return Value(object, CharString(name));
}

// Returns the message of the failure as a std::string, which copies the text before the exception
// object goes away. The starting value of 4.0 lets each call also check that a failed operation
// left the result alone.
std::string resolveFailure(const Value& left, const Value& right, RuntimeValueResolver* resolver) {
    Value result(4.0);
    try {
        applyOperator(result, kOperatorPlus, left, right, resolver);
    } catch (const InvalidOpException& e) {
        EXPECT_EQ(result.getNumber(), 4.0);
        return e.getMessage().ptr();
    }
    return "no failure";
}

} // namespace

TEST(ApplyOperatorTest, DispatchesOnTheOperatorToken) {
    struct Case {
        int token;
        double expected;
    };
    // The operands 6 and 2 give four different answers, so a token wired to the wrong operation is
    // noticed.
    const Case cases[] = {
        {kOperatorPlus, 8}, {kOperatorMinus, 4}, {kOperatorDivide, 3}, {kOperatorMultiply, 12}};
    for (const Case& c : cases) {
        Value result;
        applyOperator(result, c.token, Value(6.0), Value(2.0), nullptr);
        EXPECT_EQ(result.getNumber(), c.expected) << "token " << c.token;
    }
    // 12 and 17 lie directly outside the operator tokens 13 to 16. The result starts as 5.0, so
    // UNKNOWN shows that it was cleared and not just skipped.
    for (int token : {0, 12, 17, -1}) {
        Value result(5.0);
        applyOperator(result, token, Value(6.0), Value(2.0), nullptr);
        EXPECT_EQ(result.getType(), VT::UNKNOWN) << "token " << token;
    }
    Value result;
    try {
        applyOperator(result, kOperatorMinus, Value(Color{1, 1, 1}), Value(Color{1, 1, 1}),
                      nullptr);
        ADD_FAILURE() << "colours were subtracted";
    } catch (const InvalidOpException& e) {
        EXPECT_STREQ(e.getMessage().ptr(), "Unable to subtract.");
    }
}

TEST(ApplyOperatorTest, ResolvesRuntimeValuesLeftFirst) {
    FakeResolver resolver;
    resolver.values["width"] = Value(10.0);
    resolver.values["height"] = Value(4.0);
    resolver.values["items"] = Value(arrayOf<Value>({Value(1.0)}));
    // A property that itself holds a runtime value is resolved in turn.
    resolver.values["alias"] = runtime("width");

    Value result;
    // Subtraction depends on the order, so 10 - 4 = 6 also shows that each resolved value stayed
    // on its own side.
    applyOperator(result, kOperatorMinus, runtime("width"), runtime("height"), &resolver);
    EXPECT_EQ(result.getNumber(), 6.0);
    EXPECT_EQ(resolver.calls, (std::vector<std::string>{"width", "height"}));

    resolver.calls.clear();
    applyOperator(result, kOperatorDivide, Value(8.0), runtime("height"), &resolver);
    EXPECT_EQ(result.getNumber(), 2.0);
    // The left operand resolves to a list, so the number is appended to it; the kind tables see
    // the resolved kinds, not the runtime one.
    applyOperator(result, kOperatorPlus, runtime("items"), Value(2.0), &resolver);
    EXPECT_EQ(result.getList().count(), 2);
    applyOperator(result, kOperatorMultiply, runtime("alias"), Value(3.0), &resolver);
    EXPECT_EQ(result.getNumber(), 30.0);
    // Covers the three operations since calls was cleared. The alias asks for two resolutions,
    // first its own name and then the name it holds.
    EXPECT_EQ(resolver.calls, (std::vector<std::string>{"height", "items", "alias", "width"}));
}

TEST(ApplyOperatorTest, UnresolvableRuntimeValuesFailWithTheirName) {
    FakeResolver resolver;
    resolver.values["known"] = Value(1.0);
    // Resolves without trouble to a list, which then cannot follow a number; the last case uses it
    // to separate a failed sum from a failed resolution.
    resolver.values["items"] = Value(arrayOf<Value>({Value(1.0)}));
    struct Case {
        const char* name;
        Value left;
        Value right;
        RuntimeValueResolver* resolver;
        const char* message;
    };
    const Case cases[] = {
        {"no such property", runtime("radius"), Value(1.0), &resolver,
         "Unable to resolve runtime value 'radius'"},
        {"right operand", Value(1.0), runtime("depth"), &resolver,
         "Unable to resolve runtime value 'depth'"},
        {"no object", runtime("known", nullptr), Value(1.0), &resolver,
         "Unable to resolve runtime value 'known'"},
        {"no resolver", runtime("known"), Value(1.0), nullptr,
         "Unable to resolve runtime value 'known'"},
        {"resolved left, failing right", runtime("known"), runtime("gone"), &resolver,
         "Unable to resolve runtime value 'gone'"},
        {"resolved, then not summable", Value(1.0), runtime("items"), &resolver, "Unable to sum."},
    };
    for (const Case& c : cases) {
        // The left side is a std::string, so this compares the text and not pointers.
        EXPECT_EQ(resolveFailure(c.left, c.right, c.resolver), c.message) << c.name;
    }
    // The null object is never handed to the resolver.
    resolver.calls.clear();
    // The name is one the resolver knows, so an empty call list can only come from the null
    // object.
    resolveFailure(runtime("known", nullptr), Value(1.0), &resolver);
    EXPECT_TRUE(resolver.calls.empty());
}

namespace {

// A property that reads itself through a runtime value: its evaluation applies the operator
// to its own runtime value again and, as an evaluation does, reports a failure as false.
class SelfReadingResolver : public RuntimeValueResolver {
public:
    // Forms a loop with applyOperator: resolving the value applies plus to the same runtime value,
    // which calls back in here until the nesting limit refuses the next call.
    bool resolveRuntimeValue(const RuntimeValue& rv, Value& out) override {
        ++calls;
        try {
            applyOperator(out, kOperatorPlus, Value(rv.object, rv.propertyName), Value(1.0), this);
            return true;
        } catch (const InvalidOpException&) {
            // Each level turns the exception into false, and the caller one level up then throws a
            // new one, so the failure travels out step by step to the first operand.
            return false;
        }
    }
    int calls = 0;
};

} // namespace

TEST(ApplyOperatorTest, SelfReferringRuntimeValueFailsInsteadOfRecursingForever) {
    SelfReadingResolver resolver;
    EXPECT_EQ(resolveFailure(runtime("a"), Value(1.0), &resolver),
              "Unable to resolve runtime value 'a'");
    // More than one call proves that the resolver really was entered again from within itself.
    EXPECT_GT(resolver.calls, 1);
    // 64 is the value of kMaxRuntimeValueNesting, repeated here because that constant is local to
    // value_arithmetic.cpp. The two have to be changed together.
    EXPECT_LE(resolver.calls, 64);

    // The nesting count is back at zero: an ordinary resolution still works.
    FakeResolver plain;
    // Uses the same name as the failing case, so success depends on the count and the resolver,
    // not on the property asked for.
    plain.values["a"] = Value(2.0);
    Value result;
    applyOperator(result, kOperatorPlus, runtime("a"), Value(1.0), &plain);
    EXPECT_EQ(result.getNumber(), 3.0);
}

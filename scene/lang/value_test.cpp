/*
 * Checks how a Value converts, shares and releases what it holds. Lifetimes are watched in two
 * ways: shareCount gives the number of holders at a given moment, and arrays made by foreignInts
 * write to the global g_releases when their last holder goes. The fixture empties that log before
 * each test, so an expected sequence lists only what the test itself released. Getters asked for
 * an unrelated kind are expected to give zero or empty results.
 */
#include "scene/lang/value.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

using namespace KUtils;

namespace {

// Mode-2 arrays whose releases are recorded: the data callback logs the user datum, the
// block's own release logs -1 after it.
std::vector<intptr_t> g_releases;

// Frees nothing: the data is g_storage, which is static, so logging the tag is all a release has
// to do.
void recordData(void*, size_t, void* user) {
    g_releases.push_back(reinterpret_cast<intptr_t>(user));
}

// The block comes from new in foreignInts, so it must end here. Its -1 carries no tag; with a data
// callback, the entry before it tells which array it belonged to.
void recordBlock(ForeignArrayBlock* block) {
    g_releases.push_back(-1);
    delete block;
}

int g_storage[4] = {7, 8, 9, 10};

PtrArray<int> foreignInts(intptr_t tag, bool withCallback = true) {
    // The share count starts at 1, and adopt takes that share over for the returned array without
    // adding one. With an extra share the count would never reach zero and the tests that expect
    // releases would find an empty log.
    auto* block = new ForeignArrayBlock{
        &recordBlock, {1}, withCallback ? &recordData : nullptr, reinterpret_cast<void*>(tag)};
    return PtrArray<int>::adopt(g_storage, 4, block);
}

PtrArray<int> ints(std::initializer_list<int> items) {
    PtrArray<int> array = PtrArray<int>::make(int(items.size()));
    int i = 0;
    for (int v : items) {
        array[i++] = v;
    }
    return array;
}

class ValueTest : public ::testing::Test {
protected:
    // The log is global, so entries left by an earlier test would otherwise show up in this one's
    // sequence.
    void SetUp() override { g_releases.clear(); }
};

} // namespace

TEST_F(ValueTest, NumberGettersTruncateAndRound) {
    struct Case {
        double number;
        int asInt;
    };
    // Truncation goes towards zero: -2.9 gives -2, where floor would give -3.
    const Case cases[] = {
        {2.9, 2},
        {-2.9, -2},
        {0.5, 0},
        {-0.5, 0},
        {2147483647.0, INT_MAX},
        {-2147483648.0, INT_MIN},
        // Out of range: what the processor's truncating conversion gives, never undefined.
        {1e18, INT_MIN},
        {-1e18, INT_MIN},
        {2147483648.0, INT_MIN},
    };
    for (const Case& c : cases) {
        int out = 12345;
        Value(c.number).getInt(out);
        EXPECT_EQ(out, c.asInt) << c.number;
    }

    float f = 1.0f;
    Value(0.1).getFloat(f);
    EXPECT_EQ(f, 0.1f);
    EXPECT_EQ(Value(3.25).getNumber(), 3.25);
}

TEST_F(ValueTest, MismatchedKindsGiveZeroResults) {
    const Value values[] = {Value(), Value(1.0, 2.0, 3.0), Value(CharString("text")),
                            Value(ints({1, 2}))};
    for (const Value& v : values) {
        SCOPED_TRACE(getValueTypeName(int(v.getType())));
        // The non-zero starts show that a mismatched getter overwrites its out-argument with zero
        // and does not leave it alone.
        int i = 99;
        float f = 99.0f;
        if (v.getType() != ValueType::NUMBER) {
            v.getInt(i);
            v.getFloat(f);
            EXPECT_EQ(i, 0);
            EXPECT_EQ(f, 0.0f);
            EXPECT_EQ(v.getNumber(), 0.0);
        }
        if (v.getType() != ValueType::VECTOR) {
            EXPECT_EQ(v.getVectorDouble(), DVector{});
        }
        EXPECT_EQ(v.getColor(), Color{});
        EXPECT_EQ(v.getAColor(), AColor{});
        EXPECT_EQ(v.getMatrix(), Matrix{});
        EXPECT_EQ(v.getObject(), nullptr);
        EXPECT_EQ(v.getObjectID(), 0u);
        EXPECT_EQ(v.getRuntimeValue().object, nullptr);
        EXPECT_TRUE(v.getRuntimeValue().propertyName.isEmpty());
        if (v.getType() != ValueType::STRING) {
            EXPECT_TRUE(v.getString().isEmpty());
            EXPECT_TRUE(v.getSourceFile().isEmpty());
        }
    }
}

TEST_F(ValueTest, VectorAndColourGetters) {
    Value vector(1.0 / 3.0, 2.0, -4.5);
    EXPECT_EQ(vector.getType(), ValueType::VECTOR);
    // Exact equality shows that the component is kept as a double, since passing through float
    // would change 1/3. getVector does narrow, as the next check expects.
    EXPECT_EQ(vector.getVectorDouble().x, 1.0 / 3.0);
    EXPECT_EQ(vector.getVector(), Vector(float(1.0 / 3.0), 2.0f, -4.5f));
    Vector out;
    vector.toVector(out);
    EXPECT_EQ(out, vector.getVector());

    Value colour(Color{0.5f, 0.25f, 1.0f});
    // A COLOR has no alpha, so reading it as an AColor fills in 1; the other direction, below,
    // drops the alpha 0.4.
    EXPECT_EQ(colour.getAColor(), (AColor{0.5f, 0.25f, 1.0f, 1.0f}));
    EXPECT_EQ(colour.getColor(), (Color{0.5f, 0.25f, 1.0f}));
    EXPECT_EQ(colour.getVector(), Vector()); // colours are not vectors

    Value alpha(AColor{0.1f, 0.2f, 0.3f, 0.4f});
    EXPECT_EQ(alpha.getColor(), (Color{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(alpha.getAColor(), (AColor{0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST_F(ValueTest, MatrixAndTransformGetters) {
    const Matrix m = {{Vector(1, 2, 3), Vector(4, 5, 6), Vector(7, 8, 9)}};
    Value matrix(m);
    EXPECT_EQ(matrix.getMatrix(), m);
    TraceTransform fromMatrix = matrix.getTransform();
    EXPECT_EQ(fromMatrix.m, m);
    EXPECT_EQ(fromMatrix.offset, DVector{});

    const TraceTransform t{m, {1.5, -2.5, 1e10}};
    Value transform(t);
    EXPECT_EQ(transform.getTransform(), t);
    EXPECT_EQ(transform.getMatrix(), m);

    // Other kinds: all zeros, not the identity.
    EXPECT_EQ(Value(1.0).getTransform(), TraceTransform{});
    EXPECT_EQ(Value(1.0).getTransform().m.m[0].x, 0.0f);
}

TEST_F(ValueTest, StringKindsShareTheirTexts) {
    CharString text("hello");
    CharString folder("/scenes");
    {
        Value s(text, folder);
        EXPECT_EQ(s.getType(), ValueType::STRING);
        EXPECT_EQ(s.getString().record(), text.record());
        EXPECT_EQ(s.getSourceFile().record(), folder.record());
        EXPECT_EQ(text.shareCount(), 2);

        Value name = Value::objectName(text);
        EXPECT_EQ(name.getType(), ValueType::OBJECT_NAME);
        EXPECT_EQ(name.getString(), "hello");
        EXPECT_TRUE(name.getSourceFile().isEmpty());

        Value copy;
        copy = name;
        EXPECT_EQ(copy.getType(), ValueType::OBJECT_NAME);
        // The four holders are text, s, name and copy. When the block ends, only text itself is
        // left.
        EXPECT_EQ(text.shareCount(), 4);
    }
    EXPECT_EQ(text.shareCount(), 1);
    EXPECT_EQ(folder.shareCount(), 1);

    // The address is made up and points at no object, so these checks hold only while Value stores
    // the pointer without following it.
    auto* object = reinterpret_cast<Object*>(uintptr_t(0x1000));
    Value runtime(object, CharString("p"));
    EXPECT_EQ(runtime.getType(), ValueType::RUNTIMEVALUE);
    EXPECT_EQ(runtime.getRuntimeValue().object, object);
    EXPECT_EQ(runtime.getRuntimeValue().propertyName, "p");
    EXPECT_EQ(Value(object).getObject(), object);
    Object* out = nullptr;
    Value(object).getObjectPtr(out);
    EXPECT_EQ(out, object);
    EXPECT_EQ(Value::objectID(0xFFFFFFFFFFFFFFFFull).getObjectID(), 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(ValueTest, ListKindsDoNotConvert) {
    Value listInt(ints({1, 2, 3}));
    EXPECT_EQ(listInt.getType(), ValueType::LISTINT);
    EXPECT_EQ(listInt.getListInt().count(), 3);

    PtrArray<Value> asList = listInt.getList();
    EXPECT_EQ(asList.count(), 0);
    EXPECT_EQ(asList.data(), nullptr);
    EXPECT_EQ(asList.holder(), nullptr);
    EXPECT_EQ(asList.mode(), 0);
    EXPECT_EQ(listInt.getListFloat().count(), 0);
    EXPECT_EQ(listInt.getListDouble().count(), 0);
    EXPECT_EQ(listInt.getListString().count(), 0);
    EXPECT_EQ(Value(PtrArray<float>::make(2)).getListInt().count(), 0);

    // The out-argument forms drop what they held even when this value has no such list.
    PtrArray<int> held = ints({5});
    Value(1.0).toListInt(held);
    EXPECT_EQ(held.count(), 0);
    EXPECT_EQ(held.holder(), nullptr);
}

TEST_F(ValueTest, ListGettersShareTheArray) {
    PtrArray<int> array = ints({1, 2, 3});
    Value v(array);
    // One share each for array and v. Inside the block got adds a third and out a fourth, and both
    // are given back at its end.
    EXPECT_EQ(array.shareCount(), 2);
    {
        PtrArray<int> got = v.getListInt();
        EXPECT_EQ(got.data(), array.data());
        EXPECT_EQ(array.shareCount(), 3);
        PtrArray<int> out;
        v.toListInt(out);
        EXPECT_EQ(array.shareCount(), 4);
    }
    EXPECT_EQ(array.shareCount(), 2);

    PtrArray<CharString> strings = PtrArray<CharString>::make(1);
    strings[0] = CharString("a");
    Value listString(strings, CharString("/dir"));
    EXPECT_EQ(listString.getSourceFile(), "/dir");
    EXPECT_EQ(listString.getListString().data(), strings.data());
}

TEST_F(ValueTest, SelfAssignmentLeavesTheValueUnchanged) {
    PtrArray<int> array = ints({4, 5});
    Value v(array);
    Value& alias = v;
    v = alias;
    EXPECT_EQ(v.getType(), ValueType::LISTINT);
    EXPECT_EQ(array.shareCount(), 2);
    EXPECT_EQ(v.getListInt()[1], 5);

    // Here s is the text's only holder, so an assignment that released the old payload before
    // taking the new one would read freed text. The array above has a second holder and would
    // survive that.
    Value s(CharString("text"));
    Value& sAlias = s;
    s = sAlias;
    EXPECT_EQ(s.getString(), "text");
}

TEST_F(ValueTest, AssigningAnElementOfItsOwnList) {
    // The list is held by v alone: releasing v's payload first would free the source.
    PtrArray<Value> list = PtrArray<Value>::make(2);
    list[0] = Value(CharString("first"));
    list[1] = Value(foreignInts(1));
    Value v(list);
    // Leaves v as the sole holder, which the case depends on: with this share alive, the array
    // could not be freed too early.
    list.release();

    const Value* element = &v.getList()[1]; // only v holds the array now
    // The source lives inside the array that this assignment drops. Its payload must be secured
    // before the old list goes, and v's new share must then keep the foreign block alive when the
    // element is destroyed, hence the empty log.
    v = *element;
    EXPECT_EQ(v.getType(), ValueType::LISTINT);
    EXPECT_EQ(v.getListInt().data(), g_storage);
    EXPECT_TRUE(g_releases.empty());

    Value w(PtrArray<Value>::make(1));
    // getList returns a temporary handle on the same storage, so this write lands in the list that
    // w holds.
    w.getList()[0] = Value(CharString("inner"));
    Value* inner = &w.getList()[0];
    w = std::move(*inner);
    EXPECT_EQ(w.getString(), "inner");
}

TEST_F(ValueTest, ListCopyOutlivesTheOriginal) {
    // Three elements, each a list whose release is recorded with its index.
    PtrArray<Value> list = PtrArray<Value>::make(3);
    for (int i = 0; i < 3; ++i) {
        // Once the temporary is gone the element is the only holder of its block, so ending it
        // logs its index and then -1.
        list[i] = Value(foreignInts(i));
    }

    auto* first = new Value(list);
    list.release();
    Value copy(*first);
    delete first;
    EXPECT_TRUE(g_releases.empty());
    ASSERT_EQ(copy.getList().count(), 3);
    EXPECT_EQ(copy.getList()[2].getListInt()[0], 7);

    Value other;
    other = copy;
    copy = Value(1.0);
    EXPECT_TRUE(g_releases.empty());

    // The last value sharing the list destroys its elements, the last first.
    other.clear();
    EXPECT_EQ(g_releases, (std::vector<intptr_t>{2, -1, 1, -1, 0, -1}));
}

TEST_F(ValueTest, ForeignArrayWithoutDataCallbackStillFreesItsBlock) {
    {
        Value v(foreignInts(5, /*withCallback=*/false));
        Value copy = v;
        // Drops one of two shares, so the block stays; copy gives up the last one when the scope
        // ends. The log then holds a lone -1, as no data callback is there to write the tag 5.
        v = Value();
        EXPECT_TRUE(g_releases.empty());
    }
    EXPECT_EQ(g_releases, (std::vector<intptr_t>{-1}));
}

TEST_F(ValueTest, SettersReleaseTheOldPayload) {
    Value v(foreignInts(3));
    v.setNumber(2.0);
    EXPECT_EQ(g_releases, (std::vector<intptr_t>{3, -1}));
    EXPECT_EQ(v.getNumber(), 2.0);

    v.setVector(1, 2, 3);
    EXPECT_EQ(v.getType(), ValueType::VECTOR);
    v.setColor({1, 0, 0});
    EXPECT_EQ(v.getType(), ValueType::COLOR);
    v.setMatrix(Matrix::identity());
    EXPECT_EQ(v.getType(), ValueType::MATRIX);
    v.setTransform(TraceTransform::identity());
    EXPECT_EQ(v.getType(), ValueType::TRANSFORM);

    // Setting a value's own list back into it keeps the array alive.
    v.setListInt(foreignInts(4));
    g_releases.clear();
    // The argument holds a share of its own while the setter drops the old payload, so the count
    // never reaches zero in between.
    v.setListInt(v.getListInt());
    EXPECT_TRUE(g_releases.empty());
    EXPECT_EQ(v.getListInt().shareCount(), 2); // v and the temporary

    PtrArray<Transform> transforms = PtrArray<Transform>::make(2);
    v.setListTransform(transforms);
    EXPECT_EQ(v.getType(), ValueType::LISTTRANSFORM);
    EXPECT_EQ(v.getListTransform().data(), transforms.data());
    v.setListDouble(PtrArray<double>::make(3));
    EXPECT_EQ(v.getType(), ValueType::LISTDOUBLE);
    EXPECT_EQ(v.getListDouble().count(), 3);
}

TEST_F(ValueTest, MoveLeavesTheSourceUnknown) {
    PtrArray<int> array = ints({1});
    Value a(array);
    Value b(std::move(a));
    EXPECT_EQ(a.getType(), ValueType::UNKNOWN);
    EXPECT_EQ(b.getType(), ValueType::LISTINT);
    // Still two holders, array and b: a move passes the share on, where a copy would make three.
    EXPECT_EQ(array.shareCount(), 2);
    Value c;
    c = std::move(b);
    EXPECT_EQ(b.getType(), ValueType::UNKNOWN);
    EXPECT_EQ(array.shareCount(), 2);
}

TEST(ValueTypeName, NamesEveryCodeAndRejectsOthers) {
    // Indexed by type code, so the order must follow the numeric values of ValueType.
    const char* const names[] = {
        "UNKNOWN",      "NUMBER",     "LIST",        "VECTOR",     "MATRIX",
        "COLOR",        "ACOLOR",     "TRANSFORM",   "LISTVECTOR", "LISTINT",
        "LISTCOLOR",    "LISTFLOAT",  "STRING",      "OBJECT",     "OBJECTID",
        "RUNTIMEVALUE", "LISTSTRING", "OBJECT_NAME", "LISTDOUBLE", "LISTTRANSFORM",
    };
    for (int code = 0; code < 20; ++code) {
        EXPECT_STREQ(getValueTypeName(code), names[code]) << code;
    }
    for (int code : {20, -1, INT_MIN, INT_MAX}) {
        EXPECT_STREQ(getValueTypeName(code), "UNSUPPORTED_TYPE") << code;
    }
}

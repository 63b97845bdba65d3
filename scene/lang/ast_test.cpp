/*
 * Checks the syntax tree node by node: visitor dispatch, the built-in function table, indexing,
 * element counts, key sorting, setValue and release. Trees are built by hand, without parsing,
 * mixing pooled nodes from a NodePoolSet with heap nodes made by new. A parent owns the children
 * given to it, so releasing the root gives back the whole tree. Many tests end by asking the pools
 * how many nodes are still in use; zero shows that release reached every pooled node of that
 * class. The pool set is declared before the nodes because they go back to it and must be released
 * while it lives.
 */
#include "scene/lang/ast.h"

#include "scene/lang/node_pool.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Names the class each visit was called for.
class RecordingVisitor final : public Visitor {
public:
    // One entry per visit, in call order. Comparing the whole vector therefore catches a wrong,
    // missing or doubled visit.
    std::vector<std::string> seen;

    // The visits record and do not go down into children, so one accept() gives one entry and
    // nodes with null children can be visited.
    void visit(BinaryExpressionAST&) override { seen.push_back("Binary"); }
    void visit(NumberExpressionAST&) override { seen.push_back("Number"); }
    void visit(BuiltinFunctionAST&) override { seen.push_back("Builtin"); }
    void visit(ListExpressionAST&) override { seen.push_back("List"); }
    void visit(PropertyReferenceAST&) override { seen.push_back("PropertyReference"); }
    void visit(ArrayExpressionAST&) override { seen.push_back("Array"); }
    void visit(InterpolateExpressionAST&) override { seen.push_back("Interpolate"); }
    void visit(NegatedExpressionAST&) override { seen.push_back("Negated"); }
    void visit(VectorExpressionAST&) override { seen.push_back("Vector"); }
    void visit(MatrixExpressionAST&) override { seen.push_back("Matrix"); }
    void visit(AColorExpressionAST&) override { seen.push_back("AColor"); }
    void visit(TransformExpressionAST&) override { seen.push_back("Transform"); }
    void visit(TransformHexExpressionAST&) override { seen.push_back("TransformHex"); }
    void visit(StringExpressionAST&) override { seen.push_back("String"); }
    void visit(ObjectReferenceAST&) override { seen.push_back("ObjectReference"); }
    // Each element type of ListTypeExpressionAST is a class of its own with its own overload, so
    // each gets its own label.
    void visit(ListTypeExpressionAST<Vector>&) override { seen.push_back("ListVector"); }
    void visit(ListTypeExpressionAST<int>&) override { seen.push_back("ListInt"); }
    void visit(ListTypeExpressionAST<Color>&) override { seen.push_back("ListColor"); }
    void visit(ListTypeExpressionAST<float>&) override { seen.push_back("ListFloat"); }
    void visit(ListTypeExpressionAST<CharString>&) override { seen.push_back("ListString"); }
    void visit(RuntimeValueAST&) override { seen.push_back("RuntimeValue"); }
    void visit(ObjectIDExpressionAST&) override { seen.push_back("ObjectID"); }
};

// A source whose payload text is held in memory; counts the reads.
class MemorySource final : public PayloadLockHolder {
public:
    // The whole source; payload offsets are positions in this string.
    std::string text;
    int reads = 0;
    bool fail = false;

    // Returns 1 when all the bytes were copied, 0 on failure with destination left untouched. A
    // negative offset is refused before the cast to unsigned, which would turn it into a huge
    // number. A read ending exactly at the end of text is allowed.
    int readPayload(PStream*, int64_t offset, void* destination, uint32_t byteCount) override {
        // Counted before the checks, so failed reads are included.
        ++reads;
        if (fail || offset < 0 || uint64_t(offset) + byteCount > text.size()) {
            return 0;
        }
        std::memcpy(destination, text.data() + offset, byteCount);
        return 1;
    }
};

// The list itself is a heap node and its numbers are pooled. Releasing it deletes the list and
// sends the numbers back to pools; the caller, or the parent it is handed to, must see to that.
ListExpressionAST* listOf(NodePoolSet& pools, std::initializer_list<double> numbers) {
    auto* list = new ListExpressionAST();
    for (double n : numbers) {
        list->addItem(pools.newNumber(n));
    }
    return list;
}

// Null and nodes of other classes give -12345, a value no test here uses, so a wrong lookup fails
// the comparison instead of crashing.
double numberOf(ExpressionAST* node) {
    auto* number = dynamic_cast<NumberExpressionAST*>(node);
    return number ? number->value : -12345.0;
}

} // namespace

TEST(SyntaxTree, AcceptCallsTheVisitOfTheNodesClass) {
    NodePoolSet pools;
    // The order must match the names in expected, since the loops below pair the two by position.
    // A new Visitor operation forces a new override above, but nothing forces an entry here: it
    // has to be added by hand in both lists.
    std::vector<ExpressionAST*> nodes = {
        new BinaryExpressionAST(),
        pools.newNumber(1),
        new BuiltinFunctionAST(kBuiltinPi),
        new ListExpressionAST(),
        new PropertyReferenceAST(CharString("o"), CharString("p")),
        new ArrayExpressionAST(),
        pools.newInterpolate(),
        pools.newNegated(nullptr),
        pools.newVector(VectorExpressionAST::kColorKind, nullptr, nullptr, nullptr),
        pools.newMatrix(nullptr, nullptr, nullptr),
        pools.newAColor(nullptr, nullptr, nullptr, nullptr),
        pools.newTransform(nullptr, nullptr),
        pools.newTransformHex(DeferredPayload{}, 0),
        pools.newString(CharString("s"), CharString("<nofile>")),
        pools.newObjectReference(CharString("o")),
        new ListTypeExpressionAST<Vector>(),
        new ListTypeExpressionAST<int>(),
        new ListTypeExpressionAST<Color>(),
        new ListTypeExpressionAST<float>(),
        new ListTypeExpressionAST<CharString>(),
        new RuntimeValueAST(CharString("o"), CharString("p")),
        pools.newObjectID(7),
    };
    const std::vector<std::string> expected = {
        "Binary",       "Number",      "Builtin",      "List",      "PropertyReference",
        "Array",        "Interpolate", "Negated",      "Vector",    "Matrix",
        "AColor",       "Transform",   "TransformHex", "String",    "ObjectReference",
        "ListVector",   "ListInt",     "ListColor",    "ListFloat", "ListString",
        "RuntimeValue", "ObjectID"};

    RecordingVisitor visitor;
    // The call goes through ExpressionAST pointers, so only the virtual accept() can pick the
    // overload.
    for (ExpressionAST* node : nodes) {
        node->accept(visitor);
    }
    EXPECT_EQ(visitor.seen, expected);

    // Of all these classes only the interpolation reports 1. The class name is streamed into the
    // message because an index alone would say little.
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i]->isInterpolated(), expected[i] == "Interpolate" ? 1 : 0) << expected[i];
    }

    // Pooled and heap nodes are released alike: owner decides whether a node returns to its pool
    // or is deleted.
    for (ExpressionAST* node : nodes) {
        node->release();
    }
}

TEST(SyntaxTree, BuiltinFunctionTable) {
    struct Case {
        const char* name;
        int id;
        int arguments;
    };
    // Thirteen names for twelve ids: "pow2" and "sqr" both give id 4.
    const Case cases[] = {
        {"time", 1, 0}, {"random", 2, 0}, {"pi", 3, 0},       {"pow2", 4, 1},   {"sqr", 4, 1},
        {"sqrt", 5, 1}, {"sin", 6, 1},    {"cos", 7, 1},      {"length", 8, 1}, {"noise", 9, 1},
        {"pow", 10, 2}, {"cross", 11, 2}, {"uniform", 12, 2},
    };
    for (const Case& c : cases) {
        // Starts at -1, which no function has, so a lookup that forgot to write the count would
        // show even for functions taking 0 arguments.
        int arguments = -1;
        EXPECT_EQ(findBuiltinFunction(c.name, &arguments), c.id) << c.name;
        EXPECT_EQ(arguments, c.arguments) << c.name;
    }
    // Near misses: other letter case, a prefix of a known name, a known name with a character
    // added, the empty name, and List, which has a node class of its own and is not in the table.
    for (const char* unknown : {"Sqrt", "SIN", "sq", "sqrt2", "", "List"}) {
        // An unknown name must leave the caller's variable alone, so 42 has to survive the call.
        int arguments = 42;
        EXPECT_EQ(findBuiltinFunction(unknown, &arguments), 0) << unknown;
        EXPECT_EQ(arguments, 42) << unknown;
    }
    // With one argument only the const char* overload fits, because the string_view one has no
    // default for its second parameter.
    EXPECT_EQ(findBuiltinFunction(nullptr), 0);
    EXPECT_EQ(findBuiltinFunction("cos"), 7);
}

TEST(SyntaxTree, ListElementBuildsItsArrayOnce) {
    NodePoolSet pools;
    ListExpressionAST* list = listOf(pools, {10, 20, 30});
    // Adding items does not build the array; the first element() call does.
    EXPECT_EQ(list->cachedItems, nullptr);

    EXPECT_EQ(numberOf(list->element(1)), 20);
    ExpressionAST** cache = list->cachedItems;
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(list->cachedCount, 3);

    EXPECT_EQ(numberOf(list->element(0)), 10);
    EXPECT_EQ(numberOf(list->element(2)), 30);
    EXPECT_EQ(list->cachedItems, cache); // not rebuilt
    // With three items the valid positions are 0 to 2. Positions past the end, the one equal to
    // the count and negative ones give null rather than throw.
    EXPECT_EQ(list->element(5), nullptr);
    EXPECT_EQ(list->element(3), nullptr);
    EXPECT_EQ(list->element(-1), nullptr);

    // A new item makes the cached count stale: the array is rebuilt.
    list->addItem(pools.newNumber(40));
    // Position 3 was null a moment ago. Now itemCount is 4 while the array was built for 3, and
    // that difference is what triggers the rebuild.
    EXPECT_EQ(numberOf(list->element(3)), 40);
    EXPECT_EQ(list->cachedCount, 4);
    EXPECT_EQ(list->getElementCount(0.0), 4);

    // Lives on the stack, so it must end through its destructor: release() deletes a node that has
    // no owner.
    ListExpressionAST empty;
    EXPECT_EQ(empty.element(0), nullptr);

    list->release();
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 0);
}

TEST(SyntaxTree, ElementPositionsByClass) {
    NodePoolSet pools;
    // Each number's value equals its position.
    NumberExpressionAST* n[4] = {pools.newNumber(0), pools.newNumber(1), pools.newNumber(2),
                                 pools.newNumber(3)};
    VectorExpressionAST* vector = pools.newVector(3, n[0], n[1], n[2]);
    EXPECT_EQ(vector->element(0), n[0]);
    EXPECT_EQ(vector->element(2), n[2]);
    EXPECT_EQ(vector->element(3), nullptr);
    EXPECT_EQ(vector->element(-1), nullptr);

    // n[3] went into no parent, so it is released by itself. Its node may be handed out again by
    // the very next newNumber, so n[3] must not be used after this.
    n[3]->release();
    NumberExpressionAST* c[4] = {pools.newNumber(0), pools.newNumber(1), pools.newNumber(2),
                                 pools.newNumber(3)};
    AColorExpressionAST* acolor = pools.newAColor(c[0], c[1], c[2], c[3]);
    EXPECT_EQ(acolor->element(3), c[3]);
    EXPECT_EQ(acolor->element(4), nullptr);

    // The matrix now owns vector, and the transform below takes over matrix and acolor. Releasing
    // the transform at the end therefore gives back all of them with their numbers.
    MatrixExpressionAST* matrix = pools.newMatrix(vector, nullptr, nullptr);
    EXPECT_EQ(matrix->element(0), vector);
    EXPECT_EQ(matrix->element(3), nullptr);

    // Position 0 is the matrix and 1 the offset. Indexing returns the child as it stands, so a
    // colour serves as the offset here.
    TransformExpressionAST* transform = pools.newTransform(matrix, acolor);
    EXPECT_EQ(transform->element(0), matrix);
    EXPECT_EQ(transform->element(1), acolor);
    EXPECT_EQ(transform->element(2), nullptr);

    // A negation forwards to its operand: a negated list yields the list's element.
    ListExpressionAST* list = listOf(pools, {5, 6});
    NegatedExpressionAST* negated = pools.newNegated(list);
    EXPECT_EQ(numberOf(negated->element(1)), 6);

    // A property reference forwards to the referenced property's value.
    PropertyAST* property = pools.newProperty(CharString("p"), negated, CharString("f"), 3);
    // On the stack and ended by its destructor. It does not own the property that resolved points
    // to, which is released separately below.
    PropertyReferenceAST reference(CharString("o"), CharString("p"));
    EXPECT_EQ(reference.element(0), nullptr); // not bound
    reference.resolved = property;
    // Two forwards in a row: the reference goes to the property's value, the negation, which goes
    // to the list, whose first item is 5. The sign is not applied.
    EXPECT_EQ(numberOf(reference.element(0)), 5);

    // Classes without elements.
    NumberExpressionAST* number = pools.newNumber(1);
    ListTypeExpressionAST<int>* typed = new ListTypeExpressionAST<int>();
    BinaryExpressionAST* binary = new BinaryExpressionAST();
    StringExpressionAST* text = pools.newString(CharString("x"), CharString());
    // The list type is spelled out because the four pointers have different types and none could
    // be deduced. These classes throw even for position 0, unlike the null given for a bad
    // position in an indexable node.
    for (ExpressionAST* node : std::initializer_list<ExpressionAST*>{number, typed, binary, text}) {
        EXPECT_THROW(node->element(0), NotIndexableException);
    }

    property->release();
    // resolved still points at the released node. It can be read because a pooled node goes to a
    // free list instead of being deleted, and its value was cleared on the way.
    EXPECT_EQ(reference.element(0), nullptr); // the property lost its value
    for (ExpressionAST* node :
         std::initializer_list<ExpressionAST*>{transform, number, typed, binary, text}) {
        node->release();
    }
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<NegatedExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<PropertyAST>().inUse(), 0);
}

TEST(SyntaxTree, ElementCountWithoutEvaluating) {
    NodePoolSet pools;
    auto* ints = new ListTypeExpressionAST<int>();
    ints->isInline = 1;
    ints->elements = PtrArray<int>::make(3);
    // No payload is set, so the count comes from the elements array.
    EXPECT_EQ(ints->getElementCount(0.0), 3);

    auto* strings = new ListTypeExpressionAST<CharString>();
    strings->isInline = 1;
    strings->elements = PtrArray<CharString>::make(2);
    // String lists have no encoded form and are not countable: the answer is -1 although two
    // elements are held.
    EXPECT_EQ(strings->getElementCount(0.0), -1);

    NumberExpressionAST* number = pools.newNumber(1);
    EXPECT_EQ(number->getElementCount(0.0), -1);
    // An empty typed list gives 0, not -1, since it is still a list. The choice between array and
    // text goes by whether a payload is present, not by isInline, which is 0 here.
    EXPECT_EQ(ListTypeExpressionAST<Vector>().getElementCount(0.0), 0);

    ints->release();
    strings->release();
    number->release();
}

TEST(SyntaxTree, EncodedListsCountFromTheirText) {
    // Compressed payloads announce their decoded size, least significant byte first.
    MemorySource source;
    // The two leading x characters push the header to offset 2, which shows that the payload's
    // offset is honoured. Starting at offset 6 skips the ZIPC mark, so the same digits are then
    // read as plain hexadecimal.
    source.text = "xxZIPC"
                  "A00F0000"
                  "10000000"
                  "eJzt0123456789";
    // "A00F0000" = bytes A0 0F 00 00 = 4000.
    struct Case {
        int64_t offset;
        int32_t length;
        int elementSize;
        int expected;
    };
    // Counts round down: 4000 bytes hold 333 vectors of 12 with 4 bytes over. In the 24-character
    // case the last eight are eJzt0123, not all hexadecimal digits, so plain text is counted by
    // its length alone.
    const Case cases[] = {
        {2, int32_t(source.text.size() - 2), 4, 1000}, // floats
        {2, int32_t(source.text.size() - 2), 12, 333}, // vectors: 4000 / 12
        {6, 16, 4, 2},                                 // plain hex: 16 characters, 8 bytes
        {6, 17, 4, 2},                                 // an odd last character is ignored
        {6, 24, 12, 1},                                // 12 bytes, one vector
        {2, 0, 4, 0},                                  // empty text
        {2, 5000, 4, 0},                               // read beyond the source fails
    };
    for (const Case& c : cases) {
        DeferredPayload payload{&source, nullptr, c.offset};
        EXPECT_EQ(countEncodedElements(payload, c.length, c.elementSize), c.expected)
            << c.offset << " " << c.length << " " << c.elementSize;
    }

    // The same payload through a node, where the element size is sizeof(float), 4, giving 4000 / 4
    // = 1000.
    auto* floats = new ListTypeExpressionAST<float>();
    floats->textPayload = DeferredPayload{&source, nullptr, 2};
    floats->textLength = int32_t(source.text.size() - 2);
    EXPECT_EQ(floats->getElementCount(0.0), 1000);
    // The count is not kept between calls: the same node that gave 1000 now reads again, fails and
    // gives 0.
    source.fail = true;
    EXPECT_EQ(floats->getElementCount(0.0), 0);
    floats->release();

    // ZIPB headers too, and a header cut short is plain text.
    source.fail = false;
    source.text = "ZIPB10000000";
    // The digits are bytes 10 00 00 00, which is 16, and 16 / 4 = 4. Taken as plain text, the 12
    // characters would be 6 bytes and give 1, so 4 proves that the header was read.
    EXPECT_EQ(countEncodedElements(DeferredPayload{&source, nullptr, 0}, 12, 4), 4);
    source.text = "ZIPB1000";
    // Eight characters make 4 bytes, hence one element.
    EXPECT_EQ(countEncodedElements(DeferredPayload{&source, nullptr, 0}, 8, 4), 1);
}

TEST(SyntaxTree, InterpolationCountsTheNearestKey) {
    NodePoolSet pools;
    InterpolateExpressionAST* interpolate = pools.newInterpolate();
    EXPECT_EQ(interpolate->getElementCount(0.0), -1);

    // Written out of order: the count sorts them first.
    interpolate->addKey(pools.newNumber(10), listOf(pools, {1, 2, 3}));
    interpolate->addKey(pools.newNumber(0), listOf(pools, {1}));
    // The negation of -4, so this key stands at time 4: a key time may be an expression and not
    // just a number. Sorted, the keys are 0, 4 and 10 with 1, 2 and 3 items.
    interpolate->addKey(pools.newNegated(pools.newNumber(-4)), listOf(pools, {1, 2}));
    EXPECT_EQ(interpolate->keyCount, 3);

    struct Case {
        double time;
        int count;
    };
    // The borders lie halfway between neighbours: 2 between keys 0 and 4, 7 between 4 and 10. So
    // 1.9 still belongs to key 0 and 6.9 to key 4, while 2 and 7 go to the later key. Times
    // outside the range take the first or last key.
    const Case cases[] = {
        {-5, 1},  {0, 1}, {1.9, 1}, {2, 2}, // a tie goes to the later key
        {2.1, 2}, {7, 3}, {6.9, 2}, {100, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(interpolate->getElementCount(c.time), c.count) << c.time;
    }

    // Counting sorted the chain in place. The three checks show that both ends were updated and
    // that the last key, added second to last or earlier, no longer leads on to another.
    EXPECT_EQ(numberOf(interpolate->firstKey->keyTime), 0);
    EXPECT_EQ(numberOf(interpolate->lastKey->keyTime), 10);
    EXPECT_EQ(interpolate->lastKey->next, nullptr);

    interpolate->release();
    EXPECT_EQ(pools.pool<KeyList>().inUse(), 0);
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<NegatedExpressionAST>().inUse(), 0);
}

TEST(SyntaxTree, SortKeysOrdersLongChainsAndFractionalTimes) {
    NodePoolSet pools;
    InterpolateExpressionAST* interpolate = pools.newInterpolate();
    // More than ten keys take the partitioning path; duplicates included.
    const double times[] = {5, 3, 17, 3, -2, 11, 0, 8, 13, 1, 21, 6, 9, 2, 4, 12};
    for (double t : times) {
        // Each value is ten times its time, so a key whose time and value were separated can be
        // recognised after sorting.
        interpolate->addKey(pools.newNumber(t), pools.newNumber(t * 10));
    }
    interpolate->sortKeys();

    std::vector<double> order;
    int chained = 0;
    // Follows the links instead of trusting keyCount; the two must agree, or sorting lost a key.
    // The two keys at time 3 carry equal values, so their order between themselves is not checked.
    for (KeyList* key = interpolate->firstKey; key; key = key->next, ++chained) {
        order.push_back(numberOf(key->keyTime));
        EXPECT_EQ(numberOf(key->value), numberOf(key->keyTime) * 10); // pairs stay together
    }
    EXPECT_EQ(chained, interpolate->keyCount);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(numberOf(interpolate->lastKey->keyTime), 21);
    interpolate->release();

    InterpolateExpressionAST* fractional = pools.newInterpolate();
    // With this flag a key keeps only the fraction of its time, added to baseTime: 3.25 becomes 10
    // + 0.25, 7 becomes 10 + 0, and -0.5 becomes 10 - 0.5, the sign being kept.
    fractional->fractionalTime = 1;
    fractional->baseTime = 10;
    fractional->addKey(pools.newNumber(3.25), pools.newNumber(1));
    fractional->addKey(pools.newNumber(7), pools.newNumber(2));
    fractional->addKey(pools.newNegated(pools.newNumber(0.5)), pools.newNumber(3));
    std::vector<double> mapped;
    // Read before sorting, so the mapped times come in the order the keys were added.
    for (KeyList* key = fractional->firstKey; key; key = key->next) {
        mapped.push_back(fractional->keyTimeOf(*key));
    }
    EXPECT_EQ(mapped, (std::vector<double>{10.25, 10, 9.5}));
    fractional->sortKeys();
    // By mapped time the order is 9.5, 10, 10.25, that is values 3, 2, 1. By the times as written,
    // 7 would be last and give value 2, so the last key tells the two rules apart.
    EXPECT_EQ(numberOf(fractional->firstKey->value), 3);
    EXPECT_EQ(numberOf(fractional->lastKey->value), 1);
    fractional->release();
}

TEST(SyntaxTree, SetValueBuildsConstantExpressions) {
    NodePoolSet pools;
    PropertyAST* property = pools.newProperty(CharString("p"), nullptr, CharString("f"), 1);

    // A colour becomes a VectorExpressionAST, told from a vector only by valueKind 5.
    EXPECT_EQ(property->setValue(Value(Color{0.1f, 0.25f, 1.0f})), 1);
    auto* colour = dynamic_cast<VectorExpressionAST*>(property->value);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->valueKind, 5);
    EXPECT_EQ(numberOf(colour->child[0]), double(0.1f)); // the float widened
    EXPECT_EQ(numberOf(colour->child[2]), 1.0);

    // Replaces the colour, whose nodes are released, so colour must not be used from here on. The
    // same holds for the node pointers taken after each later setValue.
    EXPECT_EQ(property->setValue(Value(1.0 / 3.0, 2.0, 3.0)), 1);
    auto* vector = dynamic_cast<VectorExpressionAST*>(property->value);
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(vector->valueKind, 3);
    // Vector components are floats, so 1/3 is rounded to float before it is widened again;
    // comparing with the plain double would fail.
    EXPECT_EQ(numberOf(vector->child[0]), double(float(1.0 / 3.0)));

    EXPECT_EQ(property->setValue(Value(2.5)), 1);
    EXPECT_EQ(numberOf(property->value), 2.5);

    EXPECT_EQ(property->setValue(Value(AColor{0.5f, 0.5f, 0.5f, 0.25f})), 1);
    auto* acolor = dynamic_cast<AColorExpressionAST*>(property->value);
    ASSERT_NE(acolor, nullptr);
    EXPECT_EQ(numberOf(acolor->child[3]), 0.25);

    const Matrix m = {{Vector(1, 2, 3), Vector(4, 5, 6), Vector(7, 8, 0.1f)}};
    // The nodes nest as the value does: a transform over a matrix of three vectors and an offset
    // vector. The matrix entries are floats and the offsets doubles, hence the different expected
    // values for 0.1 below.
    EXPECT_EQ(property->setValue(Value(TraceTransform{m, {0.1, 1e12, -3}})), 1);
    auto* transform = dynamic_cast<TransformExpressionAST*>(property->value);
    ASSERT_NE(transform, nullptr);
    auto* matrix = dynamic_cast<MatrixExpressionAST*>(transform->matrix);
    ASSERT_NE(matrix, nullptr);
    auto* column2 = dynamic_cast<VectorExpressionAST*>(matrix->child[2]);
    ASSERT_NE(column2, nullptr);
    EXPECT_EQ(column2->valueKind, 3);
    EXPECT_EQ(numberOf(column2->child[2]), double(0.1f));
    auto* offset = dynamic_cast<VectorExpressionAST*>(transform->offset);
    ASSERT_NE(offset, nullptr);
    EXPECT_EQ(numberOf(offset->child[0]), 0.1); // the offset keeps double precision

    EXPECT_EQ(property->setValue(Value(m)), 1);
    EXPECT_NE(dynamic_cast<MatrixExpressionAST*>(property->value), nullptr);

    EXPECT_EQ(property->setValue(Value::objectID(99)), 1);
    auto* id = dynamic_cast<ObjectIDExpressionAST*>(property->value);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->objectId, 99u);

    // Kinds that cannot be stored leave the property without a value.
    const Value unstorable[] = {Value(CharString("text")), Value(), Value(PtrArray<int>::make(2)),
                                Value::objectName(CharString("o"))};
    for (const Value& v : unstorable) {
        // A number is stored first each time, so the null found afterwards comes from the refused
        // value and not from the round before.
        ASSERT_EQ(property->setValue(Value(1.0)), 1);
        EXPECT_EQ(property->setValue(v), 0) << getValueTypeName(int(v.getType()));
        EXPECT_EQ(property->value, nullptr);
    }

    // Every node made along the way went back to its pool.
    property->release();
    // Every setValue above replaced an earlier tree. Zero in use shows that the replaced trees
    // were released too, not just the last one.
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<VectorExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<MatrixExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<TransformExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<PropertyAST>().inUse(), 0);
}

TEST(SyntaxTree, SetValueOnAHeapProperty) {
    // A property made without pools builds heap nodes.
    auto* property = new PropertyAST();
    // The new nodes follow the property's owner: with none they are made on the heap, and
    // release() below deletes them along with the property.
    EXPECT_EQ(property->setValue(Value(Matrix::identity())), 1);
    auto* matrix = dynamic_cast<MatrixExpressionAST*>(property->value);
    ASSERT_NE(matrix, nullptr);
    EXPECT_EQ(matrix->owner, nullptr);
    property->release();
}

TEST(SyntaxTree, ReleaseGivesBackWholeTrees) {
    NodePoolSet pools;
    auto* program = new ProgramAST();
    for (int o = 0; o < 3; ++o) {
        ObjectAST* object = pools.newObject();
        object->type = CharString("Node");
        // The objects are chained by hand instead of through addObject, so the program's tables
        // stay empty. Both directions and lastObject must be set, as release works through the
        // chain from its last object.
        object->previous = program->lastObject;
        if (program->lastObject) {
            program->lastObject->next = object;
        }
        program->lastObject = object;
        ++program->objectCount;

        PropertyAST* last = nullptr;
        for (int p = 0; p < 2; ++p) {
            // The numbers are pooled but hang below heap nodes, the sum, the function and the
            // list. They return to their pool only if those heap nodes pass the release on.
            auto* sum =
                new BinaryExpressionAST(pools.newNumber(1),
                                        pools.newVector(3, pools.newNumber(1), pools.newNumber(2),
                                                        pools.newNegated(pools.newNumber(3))),
                                        13);
            auto* builtin = new BuiltinFunctionAST(kBuiltinPow);
            builtin->argumentCount = 2;
            builtin->arguments[0] = sum;
            builtin->arguments[1] = listOf(pools, {1, 2});
            PropertyAST* property = pools.newProperty(CharString("p"), builtin, CharString("f"), p);
            // The property is recorded as its own referrer. Release frees the record without
            // following it, otherwise the property would be released twice.
            property->addReferrer(object, property);
            if (last) {
                last->next = property;
            } else {
                object->firstProperty = property;
            }
            last = property;
        }
    }
    EXPECT_EQ(pools.pool<ObjectAST>().inUse(), 3);
    EXPECT_EQ(pools.pool<PropertyAST>().inUse(), 6);
    // Each property holds six numbers: the sum's left term, three in the vector and two in the
    // list. Three objects with two properties each make 6 trees, so 36.
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 6 * 6);

    program->release();
    EXPECT_EQ(pools.pool<ObjectAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<PropertyAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<VectorExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<NegatedExpressionAST>().inUse(), 0);
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 0);
    // The objects went back last first: the first object is now the head of the free list.
    ObjectAST* reused = pools.newObject();
    // This object had properties and a following object when it was released, so nulls here show
    // that release clears the links before the node is reused.
    EXPECT_EQ(reused->firstProperty, nullptr);
    EXPECT_EQ(reused->previous, nullptr);
    EXPECT_EQ(reused->next, nullptr);
    reused->release();
}

TEST(SyntaxTree, KeyChainGoesBackWhole) {
    NodePoolSet pools;
    InterpolateExpressionAST* interpolate = pools.newInterpolate();
    for (int i = 0; i < 4; ++i) {
        interpolate->addKey(pools.newNumber(i), pools.newNumber(i));
    }
    // Kept only to compare addresses later; the key itself goes back with the chain.
    KeyList* first = interpolate->firstKey;
    EXPECT_EQ(pools.pool<KeyList>().inUse(), 4);

    interpolate->release();
    EXPECT_EQ(pools.pool<KeyList>().inUse(), 0);
    EXPECT_EQ(pools.pool<NumberExpressionAST>().inUse(), 0);
    // The released node can still be read because its pool keeps it. The key count must be back at
    // 0, or the next user of the node would start with a wrong one.
    EXPECT_EQ(interpolate->keyCount, 0);
    // The first key went back last, so it is reused first.
    EXPECT_EQ(pools.newKeyList(), first);
}

/*
 * Checks what evaluating a property expression yields: its value, or the message of its failure. A
 * test typically builds objects in a SceneTree, calls decorate() to bind the references between
 * them, and then reads ok, value and message from eval(). The order matters, because a reference
 * that was not bound before eval() fails. The later tests build chains of references around the
 * nesting limit and evaluate them with an evaluator switch off and on, expecting the same outcome.
 * One test drives a CalculationVisitor directly, to show what happens without a host and without
 * the conversion of exceptions into messages.
 */
#include "scene/lang/calculation_visitor.h"

#include "scene/lang/testing/calculation_testing.h"
#include "scene/lang/testing/scene_trees.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

using namespace KUtils;
using KUtils::treeTesting::SceneTree;
using KUtils::treeTesting::TestHost;

namespace {

TEST(CalculationVisitor, ConstructorsBuildTheirKinds) {
    SceneTree s;
    s.object("a",
             {{"n", s.num(5)},
              {"v", s.vec(1, 2, 3)},
              {"c", s.col(0.1, 0.2, 0.3)},
              {"ac", s.acol(0.1, 0.2, 0.3, 0.4)},
              {"m", s.mat(s.vec(0.1, 0.1, 0.1), s.vec(0, 1, 0), s.vec(0, 0, 1))},
              {"t", s.transform(s.mat(s.vec(1, 0, 0), s.vec(0, 2, 0), s.vec(0, 0, 3)),
                                s.vec(0.1, 5, 6))},
              {"neg", s.neg(s.vec(1, -2, 3))},
              {"sum", s.bin(s.num(1), kOperatorPlus, s.bin(s.num(2), kOperatorMultiply, s.num(3)))},
              {"s", s.str("hello")},
              {"l", s.list({s.num(1), s.str("x")})},
              {"sin", s.call(kBuiltinSin, {s.num(0)})},
              {"time", s.call(kBuiltinTime, {})}});
    ASSERT_EQ(s.decorate(), "");
    // A constant must not depend on the evaluation time, so two times are tried and both must give
    // 5.
    for (double t : {0.0, 7.5}) {
        auto n = s.eval("a", "n", t);
        ASSERT_TRUE(n.ok);
        EXPECT_EQ(n.value.getType(), ValueType::NUMBER);
        EXPECT_EQ(n.value.getNumber(), 5.0);
    }
    EXPECT_EQ(s.eval("a", "v").value.getVectorDouble(), (DVector{1, 2, 3}));
    // A color keeps its own type although it also consists of three numbers. Its components are
    // floats, so the double 0.1 comes back as 0.1f, while the vector above is compared in doubles.
    auto c = s.eval("a", "c").value;
    EXPECT_EQ(c.getType(), ValueType::COLOR);
    EXPECT_EQ(c.getColor(), (Color{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(s.eval("a", "ac").value.getAColor(), (AColor{0.1f, 0.2f, 0.3f, 0.4f}));
    // Matrix entries are floats: 0.1 stays the float nearest to 0.1.
    Matrix m = s.eval("a", "m").value.getMatrix();
    EXPECT_EQ(m.m[0], Vector(0.1f, 0.1f, 0.1f));
    TraceTransform t = s.eval("a", "t").value.getTransform();
    EXPECT_EQ(t.m.m[1], Vector(0, 2, 0));
    EXPECT_EQ(t.offset, (DVector{0.1, 5, 6})); // the offset keeps doubles
    EXPECT_EQ(s.eval("a", "neg").value.getVectorDouble(), (DVector{-1, 2, -3}));
    // The product is the right child of the sum, so the tree itself fixes the grouping: 1 + (2 *
    // 3) = 7, not (1 + 2) * 3 = 9.
    EXPECT_EQ(s.eval("a", "sum").value.getNumber(), 7.0);
    auto str = s.eval("a", "s").value;
    EXPECT_STREQ(str.getString().c_str(), "hello");
    // A string value carries a folder next to its text. The test passes only the text, so "dir" is
    // supplied by the tree helper.
    EXPECT_STREQ(str.getSourceFile().c_str(), "dir");
    auto l = s.eval("a", "l").value.getList();
    ASSERT_EQ(l.count(), 2);
    EXPECT_EQ(l[0].getNumber(), 1.0);
    EXPECT_STREQ(l[1].getString().c_str(), "x");
    EXPECT_EQ(s.eval("a", "sin").value.getNumber(), 0.0);
    EXPECT_EQ(s.eval("a", "time", 2.5).value.getNumber(), 2.5);
}

TEST(CalculationVisitor, ConstructorChildrenOfTheWrongKindFail) {
    SceneTree s;
    // Pairs a property of object "a" with the exact message its evaluation must give. The message
    // comes from the innermost node that fails, which is why "l", a list, reports the vector
    // inside it.
    struct Case {
        const char* property;
        const char* message;
    } cases[] = {
        {"v", "Vector expected to contain numbers only"},
        {"c", "Color expected to contain numbers only"},
        {"ac", "AColor expected to contain numbers only"},
        {"m", "Matrix expected to contain vectors only"},
        {"t1", "First element of transformation expected to be Matrix"},
        {"t2", "Transformation's offset expected to be Vector"},
        {"l", "Vector expected to contain numbers only"}, // a failing item fails the list
        {"sum", "Unable to sum."},
    };
    // A complete transform serves as the first element of "t1", where a matrix is required. It is
    // valid in itself, so the failure can only come from the outer transform.
    ExpressionAST* aTransform =
        s.transform(s.mat(s.vec(1, 0, 0), s.vec(0, 1, 0), s.vec(0, 0, 1)), s.vec(0, 0, 0));
    s.object(
        "a",
        {{"v", s.vecOf(s.num(1), s.col(1, 1, 1), s.num(3))},
         {"c", s.pools.newVector(VectorExpressionAST::kColorKind, s.num(1), s.str("x"), s.num(3))},
         {"ac", s.pools.newAColor(s.num(1), s.num(1), s.vec(1, 1, 1), s.num(1))},
         {"m", s.mat(s.vec(1, 0, 0), s.col(0, 1, 0), s.vec(0, 0, 1))},
         {"t1", s.transform(aTransform, s.vec(0, 0, 0))},
         {"t2", s.transform(s.mat(s.vec(1, 0, 0), s.vec(0, 1, 0), s.vec(0, 0, 1)), s.col(0, 0, 0))},
         {"l", s.list({s.num(1), s.vecOf(s.str("x"), s.num(0), s.num(0))})},
         {"sum", s.bin(s.num(1), kOperatorPlus, s.str("x"))}});
    // Decoration accepts these trees. Children of the wrong kind are found only when the property
    // is evaluated, since a child's kind may not be known before that.
    ASSERT_EQ(s.decorate(), "");
    for (const Case& c : cases) {
        auto r = s.eval("a", c.property);
        EXPECT_FALSE(r.ok) << c.property;
        EXPECT_EQ(r.message, c.message) << c.property;
        EXPECT_EQ(r.value.getType(), ValueType::UNKNOWN) << "the caller's value is left alone";
    }
}

TEST(CalculationVisitor, ReferencesEvaluateTheBoundPropertyAtTheSameTime) {
    SceneTree s;
    // "empty" is a property without an expression. Evaluating it is no failure but gives UNKNOWN,
    // and a reference to it passes that on unchanged.
    s.object("src", {{"t", s.call(kBuiltinTime, {})}, {"empty", nullptr}});
    s.object("user", {{"twice", s.bin(s.ref("src", "t"), kOperatorMultiply, s.num(2))},
                      {"none", s.ref("src", "empty")}});
    ASSERT_EQ(s.decorate(), "");
    // The reference must hand its own time to the property it names: src.t is 4 at time 4, and 4 *
    // 2 = 8. With any other time the product would differ.
    EXPECT_EQ(s.eval("user", "twice", 4).value.getNumber(), 8.0);
    auto none = s.eval("user", "none");
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.value.getType(), ValueType::UNKNOWN);
}

TEST(CalculationVisitor, AReferenceLeftUnboundFailsWithTheResolutionMessage) {
    SceneTree s;
    // With no decorate() call the reference has no bound property, so the failure surfaces in
    // evaluation and names both the property and the object looked for.
    s.object("user", {{"p", s.ref("gone", "q")}}); // never decorated
    auto r = s.eval("user", "p");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Could not find q property of object gone");
}

TEST(CalculationVisitor, IndexingSelectsSubExpressions) {
    SceneTree s;
    s.object("a", {{"l", s.list({s.num(10), s.num(20), s.num(30)})},
                   {"neg", s.neg(s.list({s.num(1), s.num(2)}))},
                   {"t", s.transform(s.mat(s.vec(1, 0, 0), s.vec(0, 1, 0), s.vec(0, 0, 1)),
                                     s.vec(7, 8, 9))}});
    // An index is cut towards zero before it is used, so 1.9 selects item 1 (20) and -0.5 selects
    // item 0 (10). Indexing works on the expression tree and not on a finished value: item 1 of
    // the negated list {1, 2} is the plain 2, not -2. In a transform index 1 is the offset, here
    // (7, 8, 9), whose component 2 is 9.
    struct Case {
        const char* name;
        ExpressionAST* expression;
        double expected;
    } cases[] = {
        {"index 1", s.index(s.ref("a", "l"), {s.num(1)}), 20},
        {"1.9 truncates to 1", s.index(s.ref("a", "l"), {s.num(1.9)}), 20},
        {"-0.5 truncates to 0", s.index(s.ref("a", "l"), {s.num(-0.5)}), 10},
        {"computed index", s.index(s.ref("a", "l"), {s.bin(s.num(1), kOperatorPlus, s.num(1))}),
         30},
        {"negated list yields the plain element", s.index(s.ref("a", "neg"), {s.num(1)}), 2},
        {"transform offset, then its component", s.index(s.ref("a", "t"), {s.num(1), s.num(2)}), 9},
        {"vector component", s.index(s.vec(4, 5, 6), {s.num(2)}), 6},
        {"literal list", s.index(s.list({s.num(3), s.num(4)}), {s.num(0)}), 3},
    };
    // The case name doubles as the name of the object that holds the expression under "p", so the
    // names must differ from one another and from "a". The objects must all exist before
    // decorate() runs, or their references would stay unbound.
    for (const Case& c : cases) {
        s.object(c.name, {{"p", c.expression}});
    }
    ASSERT_EQ(s.decorate(), "");
    for (const Case& c : cases) {
        auto r = s.eval(c.name, "p");
        ASSERT_TRUE(r.ok) << c.name << ": " << r.message;
        EXPECT_EQ(r.value.getNumber(), c.expected) << c.name;
    }
    auto matrix = s.eval("a", "t");
    ASSERT_TRUE(matrix.ok);
}

TEST(CalculationVisitor, BadIndexingBecomesAnEvaluationError) {
    SceneTree s;
    s.object("a", {{"l", s.list({s.num(10), s.num(20), s.num(30)})},
                   {"n", s.num(4)},
                   {"ints", s.inlineList<int>({1, 2, 3})}});
    // The range test applies to the truncated index, so -1 fails although -0.5 is accepted above.
    // 1e300 fits no int, and converting such a double would be undefined in C++, so it must be
    // rejected while still a double; the message prints it as 1e+300. A typed list such as "ints"
    // cannot be indexed, unlike a list of expressions.
    struct Case {
        const char* name;
        ExpressionAST* expression;
        const char* message;
    } cases[] = {
        {"string index", s.index(s.ref("a", "l"), {s.str("1")}),
         "Array indexer expected to evaluate to a number."},
        {"past the end", s.index(s.ref("a", "l"), {s.num(3)}), "Array index 3 is out of range."},
        {"negative", s.index(s.ref("a", "l"), {s.num(-1)}), "Array index -1 is out of range."},
        {"huge", s.index(s.ref("a", "l"), {s.num(1e300)}), "Array index 1e+300 is out of range."},
        {"transform index 2",
         s.index(s.transform(s.mat(s.vec(1, 0, 0), s.vec(0, 1, 0), s.vec(0, 0, 1)), s.vec(0, 0, 0)),
                 {s.num(2)}),
         "Array index 2 is out of range."},
        {"a number", s.index(s.ref("a", "n"), {s.num(0)}), "Expression cannot be indexed."},
        {"a typed list", s.index(s.ref("a", "ints"), {s.num(0)}), "Expression cannot be indexed."},
        {"an element of a number", s.index(s.list({s.num(1)}), {s.num(0), s.num(0)}),
         "Expression cannot be indexed."},
    };
    for (const Case& c : cases) {
        s.object(c.name, {{"p", c.expression}});
    }
    ASSERT_EQ(s.decorate(), "");
    for (const Case& c : cases) {
        SceneTree::Result r;
        // The failure must arrive as a message in the result. An exception that escaped eval()
        // would break the promise made by evaluatePropertyValue.
        ASSERT_NO_THROW(r = s.eval(c.name, "p")) << c.name;
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
}

TEST(CalculationVisitor, ReferenceCyclesEndInAnError) {
    SceneTree s;
    s.object("a", {{"p", s.ref("b", "q")},
                   {"self", s.bin(s.num(1), kOperatorPlus, s.ref("a", "self"))},
                   {"loop", s.list({s.index(s.ref("a", "loop"), {s.num(0)}), s.num(5)})},
                   {"v", s.bin(s.runtime("a", "v"), kOperatorPlus, s.num(1))},
                   {"w", s.bin(s.ref("a", "x"), kOperatorPlus, s.num(1))},
                   {"x", s.bin(s.runtime("a", "w"), kOperatorPlus, s.num(1))}});
    s.object("b", {{"q", s.ref("a", "p")}});
    // Decoration binds cyclic references without complaint, so evaluation is the only place here
    // where a loop is detected.
    ASSERT_EQ(s.decorate(), "");
    // The first two cases enter the same loop at different points: from a.p the path is a.p, b.q,
    // a.p, from b.q it is b.q, a.p, b.q, so the reported name follows the starting property. In
    // "loop", item 0 selects item 0 of its own list and never reaches a value. For "w" the path
    // goes by reference to a.x and from there through the runtime value a.w, so it is the operator
    // in a.x that reports 'w'.
    struct Case {
        const char* object;
        const char* property;
        const char* message;
    } cases[] = {
        // The message names the property whose value the loop came back to.
        {"a", "p", "\"a.p\": circular reference."},
        {"b", "q", "\"b.q\": circular reference."},
        {"a", "self", "\"a.self\": circular reference."},
        {"a", "loop", "\"a.loop\": circular reference."},
        // Through runtime values the loop re-enters with fresh visitors; the operator then
        // reports the runtime value it could not resolve.
        {"a", "v", "Unable to resolve runtime value 'v'"},
        {"a", "w", "Unable to resolve runtime value 'w'"},
    };
    for (const Case& c : cases) {
        auto r = s.eval(c.object, c.property);
        EXPECT_FALSE(r.ok) << c.object << "." << c.property;
        EXPECT_EQ(r.message, c.message) << c.object << "." << c.property;
    }
}

TEST(CalculationVisitor, SelfReferencesThatSelectAnotherItemKeepEvaluating) {
    SceneTree s;
    // A property may refer to itself as long as the selected items form no loop. Item 0 of p is
    // p[1], which is 5. Item 0 of chain goes to chain[1], then chain[2], then 7, so chain is
    // entered repeatedly without being circular. A check that rejected any second visit to the
    // same property would break these expressions.
    s.object("a", {{"p", s.list({s.index(s.ref("a", "p"), {s.num(1)}), s.num(5)})},
                   {"chain", s.list({s.index(s.ref("a", "chain"), {s.num(1)}),
                                     s.index(s.ref("a", "chain"), {s.num(2)}), s.num(7)})}});
    ASSERT_EQ(s.decorate(), "");
    // The second round shows that the first left no property marked as under way and did not alter
    // the tree.
    for (int round = 0; round < 2; ++round) {
        auto p = s.eval("a", "p");
        ASSERT_TRUE(p.ok) << p.message;
        auto items = p.value.getList();
        ASSERT_EQ(items.count(), 2);
        EXPECT_EQ(items[0].getNumber(), 5.0);
        EXPECT_EQ(items[1].getNumber(), 5.0);
    }
    auto chain = s.eval("a", "chain");
    ASSERT_TRUE(chain.ok) << chain.message;
    EXPECT_EQ(chain.value.getList()[0].getNumber(), 7.0);
}

// Chains of references around the few nodes under way that are looked up in place (and past
// them), looping back to any one of their properties or to none: a loop is reported at the
// property it came back to, and nothing stays under way from one evaluation to the next.
TEST(CalculationVisitor, LoopsAreFoundAtEveryDepthOfAChain) {
    for (const int length : {1, 2, 7, 8, 9, 10, 17, 40}) {
        // A loopTo of -1 stands for a chain without a loop, ending in the number 3. Long chains
        // are sampled in steps of 7: for 17 objects the targets are -1, 6 and 13.
        for (int loopTo = -1; loopTo < length; loopTo += (length > 10 ? 7 : 1)) {
            SCOPED_TRACE(std::to_string(length) + " objects, loop to " + std::to_string(loopTo));
            SceneTree s;
            for (int i = 0; i < length; ++i) {
                const std::string next = "o" + std::to_string(i + 1);
                const std::string back = "o" + std::to_string(loopTo);
                // The last object alone decides how the chain ends. With 2 objects and loopTo 1
                // the path is o0, o1, o1, so the message must name o1.p and not o0.p, where
                // evaluation began.
                ExpressionAST* value = i + 1 < length ? s.ref(next.c_str(), "p")
                                       : loopTo >= 0  ? s.ref(back.c_str(), "p")
                                                      : s.num(3);
                s.object(("o" + std::to_string(i)).c_str(), {{"p", value}});
            }
            ASSERT_EQ(s.decorate(), "");
            for (int round = 0; round < 2; ++round) {
                auto r = s.eval("o0", "p");
                if (loopTo < 0) {
                    ASSERT_TRUE(r.ok) << r.message;
                    EXPECT_EQ(r.value.getNumber(), 3.0);
                } else {
                    EXPECT_FALSE(r.ok);
                    EXPECT_EQ(r.message,
                              "\"o" + std::to_string(loopTo) + ".p\": circular reference.");
                }
            }
        }
    }
}

TEST(CalculationVisitor, LongReferenceChainsFailInsteadOfExhaustingTheStack) {
    SceneTree s;
    // Ten objects more than the allowed nesting, so the walk from o0 must pass the limit before it
    // gets to the final number.
    constexpr int kChain = CalculationVisitor::kMaxNesting + 10;
    std::vector<std::string> names;
    for (int i = 0; i < kChain; ++i) {
        names.push_back(std::string("o").append(std::to_string(i)));
    }
    for (int i = 0; i < kChain; ++i) {
        s.object(names[i].c_str(),
                 {{"p", i + 1 < kChain ? s.ref(names[i + 1].c_str(), "p") : s.num(1)}});
    }
    ASSERT_EQ(s.decorate(), "");
    auto deep = s.eval("o0", "p");
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.message, "Expression nested too deeply.");
    // Starting 100 objects before the end, the same chain stays far below the limit. Since this
    // runs on the same thread after a failure, it also shows that the nesting count went back
    // down; if it had stayed near the limit, this evaluation would fail too.
    auto shallow = s.eval(names[kChain - 100].c_str(), "p");
    EXPECT_TRUE(shallow.ok);
    EXPECT_EQ(shallow.value.getNumber(), 1.0);
}

// Chains of references near the nesting limit, for comparing two ways of evaluating: o0.p
// refers to o1.p and so on, each link in one of several shapes, the last ending in a number, a
// cycle back to o0, an unbound reference, or numbers evaluated one level below the last link (a
// vector of them or their sum).
enum ChainShape { kPlusOne, kOnePlus, kNegated, kVector, kSquare, kChainOfTerms };
enum ChainEnd { kNumber, kCycle, kUnbound, kVectorOfNumbers, kSumOfNumbers };
// A link such as a reference plus 1 nests two nodes, the operator and the reference, so roughly
// 1000 links use up the limit of 2000. kChainOfTerms nests two operators per link and gets there
// with fewer.
constexpr int kHalfLimit = CalculationVisitor::kMaxNesting / 2;

// Fills s with objects o0, o1 and so on, binds them and returns their names in chain order, so
// that index i is the object with length - 1 - i links after it. With kPlusOne and a final number
// 3, the object before the last gives 4 and the one before that 5.
std::vector<std::string> buildChain(SceneTree& s, ChainShape shape, ChainEnd end, int length) {
    std::vector<std::string> names;
    for (int i = 0; i < length; ++i) {
        names.push_back(std::string("o").append(std::to_string(i)));
    }
    for (int i = 0; i < length; ++i) {
        const bool last = i + 1 == length;
        // Past the last object, a cycle returns to o0, which for a single object means itself.
        // "nobody" is the name of no object in the chain, so kUnbound ends in a reference that
        // cannot be bound.
        const char* next = !last           ? names[i + 1].c_str()
                           : end == kCycle ? names[0].c_str()
                                           : "nobody";
        ExpressionAST* value;
        // The three numeric ends replace the last link whatever the shape. The kCycle and kUnbound
        // ends fall through to the branches below, so there the last link keeps the shape of the
        // others.
        if (last && end == kNumber) {
            value = s.num(3);
        } else if (last && end == kVectorOfNumbers) {
            value = s.vecOf(s.num(3), s.num(0), s.num(-1));
        } else if (last && end == kSumOfNumbers) {
            value = s.bin(s.num(1), kOperatorPlus, s.num(2));
        } else if (shape == kPlusOne) {
            value = s.bin(s.ref(next, "p"), kOperatorPlus, s.num(1));
        } else if (shape == kOnePlus) {
            value = s.bin(s.num(1), kOperatorPlus, s.ref(next, "p"));
        } else if (shape == kNegated) {
            value = s.neg(s.ref(next, "p"));
        } else if (shape == kVector) {
            // Only one link of this shape can succeed above a final number: the next one up gets a
            // vector as a component, which is an error. Longer kVector chains therefore compare
            // failures, and both runs must choose the same message.
            value = s.vecOf(s.ref(next, "p"), s.num(0), s.num(0));
        } else if (shape == kSquare) {
            // Multiplying by 1 passes the number on unchanged.
            value = s.bin(s.ref(next, "p"), kOperatorMultiply, s.num(1));
        } else {
            // The reference sits under two nested operators, and adding and then subtracting 1
            // leaves a number as it was: 3 + 1 - 1 = 3.
            value =
                s.bin(s.bin(s.ref(next, "p"), kOperatorPlus, s.num(1)), kOperatorMinus, s.num(1));
        }
        s.object(names[i].c_str(), {{"p", value}});
    }
    // The returned text is not looked at here, so an unbound end shows itself only when an object
    // is evaluated.
    s.decorate();
    return names;
}

// Evaluates the chain's ends and every object whose evaluation reaches about the nesting limit
// both ways (a switch of the evaluator off, then on) and expects the same outcome of each.
template <class Switch>
void expectTheSwitchChangesNoResult(Switch setOn, std::initializer_list<ChainEnd> ends) {
    for (const ChainShape shape : {kPlusOne, kOnePlus, kNegated, kVector, kSquare, kChainOfTerms}) {
        for (const ChainEnd end : ends) {
            // The lengths are 998, 1001 and 1300. Seen from o0, they put the end of a chain with
            // two nodes per link just before the limit, just after it and well beyond it.
            for (const int length : {kHalfLimit - 2, kHalfLimit + 1, kHalfLimit + 300}) {
                SceneTree s;
                const std::vector<std::string> names = buildChain(s, shape, end, length);
                std::vector<int> picks = {0, 1, length - 1};
                // These seven objects have about kHalfLimit objects from themselves to the end.
                // For length 1300 they are 297 to 303, with 1003 down to 997 objects left, so a
                // difference of a single level in counting the nesting shows up.
                for (int i = length - kHalfLimit - 3; i <= length - kHalfLimit + 3; ++i) {
                    picks.push_back(i);
                }
                for (const int i : picks) {
                    // A short chain has no objects at the start of that window: for length 998 it
                    // runs from -5 to 1, and the five negative indices are dropped.
                    if (i < 0 || i >= length) {
                        continue;
                    }
                    // The run with the switch off sets the expected outcome. Both runs finish
                    // before the first assertion, so the switch is left on even when a comparison
                    // fails and ends this function early.
                    setOn(false);
                    const auto plain = s.eval(names[i].c_str(), "p");
                    setOn(true);
                    const auto other = s.eval(names[i].c_str(), "p");
                    ASSERT_EQ(other.ok, plain.ok)
                        << shape << " " << end << " " << length << " " << i << " " << plain.message;
                    EXPECT_EQ(other.message, plain.message);
                    if (plain.ok) {
                        // The types must agree before the values are compared, because the getters
                        // below are meant to read the same kind of value from both results.
                        ASSERT_EQ(other.value.getType(), plain.value.getType());
                        EXPECT_EQ(other.value.getNumber(), plain.value.getNumber());
                        EXPECT_EQ(other.value.getVector(), plain.value.getVector());
                    }
                }
            }
        }
    }
}

// Evaluating each property of a long chain walks the chain down to the nesting limit and back:
// the look down the first path finds that failure without the walk. It must never change a
// result: every shape of chain, near the limit and past it, gives the same outcome with and
// without it.
TEST(CalculationVisitor, TheDepthLookaheadChangesNoResult) {
    // The cyclic and unbound ends matter because a walk that meets one of them within the limit
    // fails with that message and not with the nesting one. The lookahead must not put its own
    // failure in place of theirs.
    expectTheSwitchChangesNoResult(calculationTesting::setDepthLookahead,
                                   {kNumber, kCycle, kUnbound, kVectorOfNumbers});
}

// A number operand is read in place instead of being visited; at the nesting limit it must
// fail as a visit would (the vector and the sum at a chain's end are evaluated one level below
// the last link, so that there the numbers are what first passes the limit).
TEST(CalculationVisitor, NumbersReadInPlaceChangeNoResult) {
    expectTheSwitchChangesNoResult(calculationTesting::setNumbersInPlace,
                                   {kNumber, kUnbound, kVectorOfNumbers, kSumOfNumbers});
}

TEST(CalculationVisitor, ObjectReferencesAndRuntimeValues) {
    SceneTree s;
    // The node is kept to compute the handle the host is expected to return for "box". Its size
    // equals the time, so "sum" at time 3 is 3 + 1 = 4.
    ObjectAST* box = s.object("box", {{"size", s.call(kBuiltinTime, {})}});
    s.object("a", {{"known", s.objectRef("box")},
                   {"unknown", s.objectRef("p_missing")},
                   {"rv", s.runtime("box", "size")},
                   {"rvMissing", s.runtime("nobody", "size")},
                   {"sum", s.bin(s.runtime("box", "size"), kOperatorPlus, s.num(1))},
                   {"sumMissing", s.bin(s.runtime("nobody", "size"), kOperatorPlus, s.num(1))},
                   {"sumNoProperty", s.bin(s.runtime("box", "mass"), kOperatorPlus, s.num(1))}});
    // Decoration succeeds although "p_missing" and "nobody" do not exist, since objects named this
    // way are looked up during evaluation.
    ASSERT_EQ(s.decorate(), "");
    auto known = s.eval("a", "known").value;
    EXPECT_EQ(known.getType(), ValueType::OBJECT);
    EXPECT_EQ(known.getObject(), TestHost::handleOf(box));
    // An object that is not found is no failure: the value falls back to the bare name, with a
    // type of its own to tell it from a string.
    auto unknown = s.eval("a", "unknown").value;
    EXPECT_EQ(unknown.getType(), ValueType::OBJECT_NAME);
    EXPECT_STREQ(unknown.getString().c_str(), "p_missing");

    auto rv = s.eval("a", "rv");
    ASSERT_TRUE(rv.ok);
    EXPECT_EQ(rv.value.getType(), ValueType::RUNTIMEVALUE);
    EXPECT_EQ(rv.value.getRuntimeValue().object, TestHost::handleOf(box));
    EXPECT_STREQ(rv.value.getRuntimeValue().propertyName.c_str(), "size");
    // A runtime value without its object is no failure until an operator resolves it.
    auto rvMissing = s.eval("a", "rvMissing");
    EXPECT_TRUE(rvMissing.ok);
    EXPECT_EQ(rvMissing.value.getRuntimeValue().object, nullptr);
    // Resolved at the evaluation's own time.
    EXPECT_EQ(s.eval("a", "sum", 3).value.getNumber(), 4.0);
    EXPECT_EQ(s.eval("a", "sumMissing").message, "Unable to resolve runtime value 'size'");
    // Here the object exists and only the property is absent. The message is the same as for a
    // missing object, and it names just the property.
    EXPECT_EQ(s.eval("a", "sumNoProperty").message, "Unable to resolve runtime value 'mass'");
}

TEST(CalculationVisitor, WithoutAHostObjectsAreNamesAndRuntimeValuesStayUnresolved) {
    SceneTree s;
    s.object("box", {{"size", s.num(2)}});
    ExpressionAST* objectRef = s.objectRef("box");
    ExpressionAST* sum = s.bin(s.runtime("box", "size"), kOperatorPlus, s.num(1));
    // Built without a host, so the visitor has nobody to ask for objects or runtime values, even
    // though "box" exists in the tree.
    CalculationVisitor visitor;
    objectRef->accept(visitor);
    EXPECT_EQ(visitor.topValue().getType(), ValueType::OBJECT_NAME);
    // Calling accept() directly bypasses evaluatePropertyValue, so the failure arrives as the
    // exception itself.
    EXPECT_THROW(sum->accept(visitor), InvalidOpException);
    // These two expressions were never given to an object, so the test has to release them itself.
    objectRef->release();
    sum->release();
}

TEST(CalculationVisitor, TypedListsShareTheNodesArray) {
    SceneTree s;
    auto* vectors = s.inlineList<Vector>({Vector(1, 2, 3), Vector(4, 5, 6)});
    auto* strings = s.inlineList<CharString>({CharString("a"), CharString("b")});
    // The folder is set on the node and must come out through getSourceFile() of the list value,
    // as it does for a single string.
    strings->sourceFolder = CharString("folder");
    s.object("a", {{"v", vectors},
                   {"i", s.inlineList<int>({1, -2})},
                   {"f", s.inlineList<float>({0.5f})},
                   {"c", s.inlineList<Color>({Color{1, 0, 0}})},
                   {"s", strings}});
    ASSERT_EQ(s.decorate(), "");
    auto v = s.eval("a", "v").value;
    EXPECT_EQ(v.getType(), ValueType::LISTVECTOR);
    // Comparing addresses, not elements, is what proves that the value refers to the node's own
    // array and that nothing was copied.
    EXPECT_EQ(v.getListVector().data(), vectors->elements.data());
    EXPECT_EQ(s.eval("a", "i").value.getType(), ValueType::LISTINT);
    EXPECT_EQ(s.eval("a", "f").value.getType(), ValueType::LISTFLOAT);
    EXPECT_EQ(s.eval("a", "c").value.getType(), ValueType::LISTCOLOR);
    auto str = s.eval("a", "s").value;
    EXPECT_EQ(str.getType(), ValueType::LISTSTRING);
    ASSERT_EQ(str.getListString().count(), 2);
    EXPECT_STREQ(str.getListString()[1].c_str(), "b");
    EXPECT_STREQ(str.getSourceFile().c_str(), "folder");
}

TEST(CalculationVisitor, ALongStringIsReadFromTheSourceOnce) {
    SceneTree s;
    const std::string text(3000, 'q');
    // The payload holds two extra characters in front of the text. Moving the offset by 2 makes
    // the read start at the first 'q'; a reader that ignored the offset would return text
    // beginning with "xx".
    StringExpressionAST* node =
        s.pools.newLongString(s.payloads.add("xx" + text), int32_t(text.size()), CharString("d"));
    node->textPayload.offset += 2;
    s.object("a", {{"s", node}});
    ASSERT_EQ(s.decorate(), "");
    for (int round = 0; round < 2; ++round) {
        auto r = s.eval("a", "s");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(std::string(r.value.getString().c_str()), text);
    }
    // Two evaluations cause one read, so the node must keep the text after the first.
    EXPECT_EQ(s.payloads.reads, 1);
}

TEST(CalculationVisitor, ALongStringThatCannotBeReadStaysShort) {
    SceneTree s;
    // The node announces 5000 characters but its payload has only 5. Evaluation still succeeds,
    // and the string is empty and does not hold the part that was there.
    StringExpressionAST* node =
        s.pools.newLongString(s.payloads.add("short"), 5000, CharString("d"));
    s.object("a", {{"s", node}});
    auto r = s.eval("a", "s");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.getString().length(), 0);
}

} // namespace

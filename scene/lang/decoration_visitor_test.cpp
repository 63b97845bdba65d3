/*
 * Builds small scene trees, runs the decoration pass over them and checks the bindings, referrer
 * lists, error messages, parser pointers and key order it leaves. Most tests go through the tree's
 * decorate call and compare its result with an empty string for success or with the expected
 * message. The parser test drives a DecorationVisitor directly, because it has to supply the
 * parser pointer itself. The last test needs no pass and calls evaluateKeyTime on bare
 * expressions.
 */
#include "scene/lang/decoration_visitor.h"

#include "scene/lang/testing/scene_trees.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KUtils;
using KUtils::treeTesting::SceneTree;

namespace {

// (object, property) names of a property's referrers, in list order.
std::vector<std::string> referrersOf(PropertyAST* p) {
    std::vector<std::string> names;
    // A null property gives an empty list, so a missing one shows up as a failed comparison.
    for (PropertyAST::Referrer* r = p ? p->referrers : nullptr; r; r = r->next) {
        names.push_back(std::string(r->object->name.c_str()) + "." + r->property->name.c_str());
    }
    return names;
}

TEST(DecorationVisitor, SelfReferenceIsBoundToItselfAndListedAsItsOwnReferrer) {
    SceneTree s;
    // The reference is made before its object exists; names are looked up only when the tree is
    // decorated.
    ExpressionAST* self = s.ref("a", "p");
    s.object("a", {{"p", s.list({s.num(1), self})}});
    ASSERT_EQ(s.decorate(), "");
    PropertyAST* p = s.property("a", "p");
    EXPECT_EQ(static_cast<PropertyReferenceAST*>(self)->resolved, p);
    EXPECT_EQ(referrersOf(p), (std::vector<std::string>{"a.p"}));
}

TEST(DecorationVisitor, ReferrersRunFromTheLatestReferenceToTheOldest) {
    SceneTree s;
    s.object("target", {{"v", s.num(3)}});
    s.object("first", {{"x", s.ref("target", "v")}});
    // Twice from one property: recorded twice.
    s.object("second", {{"y", s.bin(s.ref("target", "v"), 13, s.ref("target", "v"))}});
    ASSERT_EQ(s.decorate(), "");
    // Objects are walked in program order and each new referrer goes to the front, so the two
    // entries from second precede the one from first.
    EXPECT_EQ(referrersOf(s.property("target", "v")),
              (std::vector<std::string>{"second.y", "second.y", "first.x"}));
}

TEST(DecorationVisitor, UnresolvedReferencesFailWithTheirMessages) {
    struct Case {
        const char* object;
        const char* property;
        const char* message;
    } cases[] = {
        {"nowhere", "p", "Could not find nowhere object."},
        {"nowhere", "", "Could not find nowhere object."},
        // Names the property first and the object last, without a full stop.
        {"box", "colour", "Could not find colour property of object box"},
        // Names are compared case-sensitively.
        {"box", "Size", "Could not find Size property of object box"},
    };
    // A fresh tree for each case keeps one failed pass from affecting the next. The reference sits
    // in a list, so the exception also has to come out through a nested walk.
    for (const Case& c : cases) {
        SceneTree s;
        s.object("box", {{"size", s.num(1)}});
        s.object("user", {{"q", s.list({s.ref(c.object, c.property)})}});
        EXPECT_EQ(s.decorate(), c.message) << c.object << "." << c.property;
    }
}

TEST(DecorationVisitor, ReachesReferencesInsideEveryCompoundExpression) {
    SceneTree s;
    s.object("a", {{"n", s.num(2)}});
    auto* interpolation = s.keys({{s.ref("a", "n"), s.vecOf(s.ref("a", "n"), s.num(0), s.num(0))}});
    s.object("b", {{"m", s.mat(s.vecOf(s.ref("a", "n"), s.num(0), s.num(0)), s.vec(0, 1, 0),
                               s.vec(0, 0, 1))},
                   {"t", s.transform(s.ref("a", "n"), s.ref("a", "n"))},
                   {"c", s.call(kBuiltinSin, {s.neg(s.ref("a", "n"))})},
                   {"i", s.index(s.ref("a", "n"), {s.ref("a", "n")})},
                   {"k", interpolation},
                   {"ac", s.pools.newAColor(s.ref("a", "n"), s.num(0), s.num(0), s.num(1))}});
    ASSERT_EQ(s.decorate(), "");
    // References per property: one in m, two in t, one in c, two in i, two in k and one in ac,
    // which makes 9. Repeats are kept, so a child the pass failed to walk would lower the count.
    EXPECT_EQ(referrersOf(s.property("a", "n")).size(), 9u);
}

TEST(DecorationVisitor, ObjectReferencesAndRuntimeValuesGetTheParserAndNeedNoObject) {
    SceneTree s;
    auto* objectRef = static_cast<ObjectReferenceAST*>(s.objectRef("later"));
    auto* runtime = static_cast<RuntimeValueAST*>(s.runtime("later", "v"));
    s.object("a", {{"o", objectRef}, {"r", runtime}});
    DecorationVisitor decoration;
    decoration.program = s.program;
    auto* parser = reinterpret_cast<Parser*>(&decoration); // only stored, never called
    decoration.parser = parser;
    // No object is called "later", so a lookup by name during the pass would throw here.
    EXPECT_NO_THROW(decoration.decorateProgram());
    EXPECT_EQ(objectRef->objectFinder, parser);
    EXPECT_EQ(runtime->objectFinder, parser);
}

TEST(DecorationVisitor, SortsInterpolationKeys) {
    SceneTree s;
    InterpolateExpressionAST* k =
        s.keys({{s.num(10), s.num(20)}, {s.num(0), s.num(10)}, {s.neg(s.num(5)), s.num(1)}});
    s.object("a", {{"p", k}});
    ASSERT_EQ(s.decorate(), "");
    std::vector<double> times;
    // The head is read after decorating, since sorting may put another key first: times 10, 0, -5
    // become -5, 0, 10.
    for (KeyList* key = k->firstKey; key; key = key->next) {
        times.push_back(evaluateKeyTime(*key->keyTime));
    }
    EXPECT_EQ(times, (std::vector<double>{-5, 0, 10}));
}

TEST(EvaluateKeyTime, EvaluatesAtTimeZeroAndGivesZeroForOtherKinds) {
    SceneTree s;
    // The expected pi is the float constant widened to double, which the comparison tells apart
    // from pi in double precision.
    struct Case {
        ExpressionAST* expression;
        double expected;
    } cases[] = {
        {s.bin(s.num(2), 16, s.bin(s.num(3), 13, s.num(1))), 8.0},
        {s.neg(s.num(1.5)), -1.5},
        {s.call(kBuiltinPi, {}), double(3.14159265358979323846f)},
        {s.call(kBuiltinTime, {}), 0.0},
        {s.str("x"), 0.0},
        {s.vec(1, 2, 3), 0.0},
        {s.vecOf(s.str("bad"), s.num(0), s.num(0)), 0.0}, // an evaluation error
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(evaluateKeyTime(*c.expression), c.expected);
        // These expressions were never attached to an object, so the test releases each one
        // itself, after its last use.
        c.expression->release();
    }
}

} // namespace

/*
 * Builds small scene trees in memory and checks which keys an interpolated property uses at a
 * given time and how their values are combined. Each test adds objects to a SceneTree, in most
 * cases decorates it, which sorts the keys by time, and then evaluates a property by object name,
 * property name, time and an optional step flag. With step 1 the earlier key is held instead of
 * blended. An evaluation gives back a success flag, a value and an error message. Decoration has
 * to come after the objects are added and before the evaluations, and an empty string from it
 * means no error.
 */
#include "scene/lang/calculation_visitor.h"

#include "scene/lang/testing/scene_trees.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace KUtils;
using KUtils::treeTesting::SceneTree;

namespace {

TEST(KeyedInterpolation, NumberKeysBlendStepAndClamp) {
    SceneTree s;
    s.object(
        "a",
        {{"p", s.keys({{s.num(0), s.num(10)}, {s.num(10), s.num(20)}})},
         // Written out of time order: decoration sorts them.
         {"rev", s.keys({{s.num(10), s.num(20)}, {s.num(0), s.num(10)}})},
         {"one", s.keys({{s.num(3), s.num(7)}})},
         {"three", s.keys({{s.num(0), s.num(0)}, {s.num(1), s.num(100)}, {s.num(2), s.num(50)}})}});
    ASSERT_EQ(s.decorate(), "");
    // A time that is not a number compares false with everything, so it needs a row of its own:
    // the first key's value is expected.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rows at 5e-8 from a key expect the value of the key itself. Plain blending would give
    // 19.99999995 instead of 20 at 10 - 5e-8, which EXPECT_DOUBLE_EQ rejects. In "three", time 1.5
    // lies halfway between 100 and 50 and gives 75, or 100 when stepping.
    struct Case {
        const char* property;
        double time;
        int step;
        double expected;
    } cases[] = {
        {"p", 5, 0, 15},         {"p", -1, 0, 10},
        {"p", 10 + 5e-8, 0, 20}, // within the tolerance of the last key
        {"p", 10 - 5e-8, 0, 20}, {"p", 5e-8, 0, 10},
        {"p", 100, 0, 20},       {"p", nan, 0, 10},
        {"p", 5, 1, 10},         {"p", 9.99, 1, 10},
        {"p", 10, 1, 20},        {"p", -1, 1, 10},
        {"rev", 5, 0, 15},       {"rev", 50, 0, 20},
        {"one", -100, 0, 7},     {"one", 100, 1, 7},
        {"three", 1, 0, 100}, // an interior key's own time
        {"three", 1.5, 0, 75},   {"three", 1.5, 1, 100},
    };
    for (const Case& c : cases) {
        auto r = s.eval("a", c.property, c.time, c.step);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_DOUBLE_EQ(r.value.getNumber(), c.expected)
            << c.property << " at " << c.time << " step " << c.step;
    }
}

// A merging parse appends keys after the sort: evaluation must go by time, not chain order.
TEST(KeyedInterpolation, KeysOutOfChainOrderEvaluateByTime) {
    SceneTree s;
    s.object("a",
             {{"merged", s.keys({{s.num(2), s.num(10)}, {s.num(1), s.num(20)}})},
              {"merged3",
               s.keys({{s.num(2), s.num(10)}, {s.num(1), s.num(20)}, {s.num(1.5), s.num(40)}})}});
    // By time, "merged3" runs 20 at 1, 40 at 1.5 and 10 at 2, so 1.25 gives 30 and 1.75 gives 25.
    // Time 3 gives 10, the value of the latest key, although that key comes first in the chain.
    struct Case {
        const char* property;
        double time;
        int step;
        double expected;
    } cases[] = {
        {"merged", 0.5, 0, 20},   {"merged", 1, 0, 20},     {"merged", 1.5, 0, 15},
        {"merged", 2, 0, 10},     {"merged", 3, 0, 10},     {"merged", 1.5, 1, 20},
        {"merged3", 1.25, 0, 30}, {"merged3", 1.75, 0, 25}, {"merged3", 3, 0, 10},
        {"merged3", 1.75, 1, 40},
    };
    // Not decorated: nothing sorted the chains.
    for (const Case& c : cases) {
        auto r = s.eval("a", c.property, c.time, c.step);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_DOUBLE_EQ(r.value.getNumber(), c.expected)
            << c.property << " at " << c.time << " step " << c.step;
    }
}

TEST(KeyedInterpolation, BlendingByKind) {
    SceneTree s;
    // A braced list has no type that a template could deduce, so the lambda names it once for all
    // the vector lists below.
    auto vectorList = [&s](std::initializer_list<Vector> v) { return s.inlineList<Vector>(v); };
    s.object(
        "a",
        {{"colour", s.keys({{s.num(0), s.col(0, 0, 0)}, {s.num(1), s.col(1, 1, 1)}})},
         {"vector", s.keys({{s.num(0), s.vec(0, 0, 0)}, {s.num(1), s.vec(2, 4, 6)}})},
         {"acolor", s.keys({{s.num(0), s.acol(0, 0, 0, 0)}, {s.num(1), s.acol(1, 1, 1, 1)}})},
         {"list", s.keys({{s.num(0), s.list({s.num(1)})}, {s.num(1), s.list({s.num(2)})}})},
         {"lv", s.keys({{s.num(0), vectorList({Vector(0, 0, 0), Vector(2, 2, 2)})},
                        {s.num(1), vectorList({Vector(2, 2, 2), Vector(4, 4, 4)})}})},
         {"lvLengths",
          s.keys({{s.num(0), vectorList({Vector(1, 1, 1), Vector(1, 1, 1)})},
                  {s.num(1), vectorList({Vector(2, 2, 2), Vector(2, 2, 2), Vector(2, 2, 2)})}})},
         {"string", s.keys({{s.num(0), s.str("a")}, {s.num(1), s.str("b")}})},
         {"transform",
          s.keys({{s.num(0), s.transform(s.mat(s.vec(1, 0, 0), s.vec(0, 1, 0), s.vec(0, 0, 1)),
                                         s.vec(0, 0, 0))},
                  {s.num(1), s.transform(s.mat(s.vec(1, 0, 0), s.vec(0, 1, 0), s.vec(0, 0, 1)),
                                         s.vec(10, 0, 0))}})}});
    ASSERT_EQ(s.decorate(), "");
    EXPECT_EQ(s.eval("a", "colour", 0.5).value.getColor(), (Color{0.5f, 0.5f, 0.5f}));
    // A quarter of the way from zero to (2, 4, 6).
    EXPECT_EQ(s.eval("a", "vector", 0.25).value.getVectorDouble(), (DVector{0.5, 1, 1.5}));
    // Alpha colours cannot be scaled: the earlier key holds until the next one.
    EXPECT_EQ(s.eval("a", "acolor", 0.5).value.getAColor(), (AColor{0, 0, 0, 0}));
    EXPECT_EQ(s.eval("a", "acolor", 1).value.getAColor(), (AColor{1, 1, 1, 1}));
    // Lists switch over halfway.
    EXPECT_EQ(s.eval("a", "list", 0.49).value.getList()[0].getNumber(), 1.0);
    // The halfway point itself already belongs to the later list.
    EXPECT_EQ(s.eval("a", "list", 0.5).value.getList()[0].getNumber(), 2.0);
    // Vector lists of equal length blend element by element: (0 + 2) / 2 = 1 and (2 + 4) / 2 = 3.
    auto lv = s.eval("a", "lv", 0.5).value.getListVector();
    ASSERT_EQ(lv.count(), 2);
    EXPECT_EQ(lv[0], Vector(1, 1, 1));
    EXPECT_EQ(lv[1], Vector(3, 3, 3));
    // Lists of different lengths cannot be paired up, so the earlier one is held right up to the
    // next key. Unlike plain lists they do not switch over halfway.
    for (double t : {0.1, 0.5, 0.9}) {
        auto lengths = s.eval("a", "lvLengths", t).value.getListVector();
        ASSERT_EQ(lengths.count(), 2) << t;
        EXPECT_EQ(lengths[0], Vector(1, 1, 1));
    }
    EXPECT_EQ(s.eval("a", "lvLengths", 1).value.getListVector().count(), 3);
    // Strings hold the earlier key as well, even at 0.9.
    EXPECT_STREQ(s.eval("a", "string", 0.9).value.getString().c_str(), "a");
    // Both keys have the same matrix, so the offset alone moves, from 0 to 10.
    EXPECT_NEAR(s.eval("a", "transform", 0.5).value.getTransform().offset.x, 5.0, 1e-9);
}

TEST(KeyedInterpolation, Failures) {
    SceneTree s;
    s.object("a",
             {{"mixed", s.keys({{s.num(0), s.num(1)}, {s.num(1), s.vec(1, 1, 1)}})},
              {"badKey", s.keys({{s.str("0"), s.num(1)}, {s.num(1), s.num(2)}})},
              {"none", s.keys({})},
              {"lvThenNumber",
               s.keys({{s.num(0), s.inlineList<Vector>({Vector(1, 1, 1)})}, {s.num(1), s.num(2)}})},
              {"transformThenNumber",
               s.keys({{s.num(0), s.transform(s.mat(s.vec(1, 0, 0), s.vec(0, 1, 0), s.vec(0, 0, 1)),
                                              s.vec(0, 0, 0))},
                       {s.num(1), s.num(2)}})},
              {"listThenNumber", s.keys({{s.num(0), s.list({s.num(1)})}, {s.num(1), s.num(2)}})}});
    // Decoration accepts all of these, even the empty key list and the string used as a time. The
    // errors come up during evaluation.
    ASSERT_EQ(s.decorate(), "");
    // The kind of the earlier key decides the message: a vector list, a transform or a list
    // followed by a number each gives its own, while a number followed by a vector fails in the
    // sum.
    struct Case {
        const char* property;
        double time;
        const char* message;
    } cases[] = {
        {"mixed", 0.5, "Unable to sum."},
        {"badKey", 0.5, "Keys in interpolate expression must be numbers."},
        {"none", 0, "Interpolate expression has no keys."},
        {"lvThenNumber", 0.5, "ListVector expression expected to do interpolation."},
        {"transformThenNumber", 0.5, "Transform expression expected to do interpolation."},
        {"listThenNumber", 0.5, "List expression expected."},
    };
    for (const Case& c : cases) {
        auto r = s.eval("a", c.property, c.time);
        EXPECT_FALSE(r.ok) << c.property;
        EXPECT_EQ(r.message, c.message) << c.property;
    }
    // At the keys' own times, or stepping, no kinds meet.
    EXPECT_EQ(s.eval("a", "mixed", 0).value.getNumber(), 1.0);
    EXPECT_EQ(s.eval("a", "mixed", 1).value.getVectorDouble(), (DVector{1, 1, 1}));
    // Stepping holds the earlier key, so the vector at time 1 is not combined with the number.
    EXPECT_EQ(s.eval("a", "mixed", 0.5, 1).value.getNumber(), 1.0);
}

TEST(KeyedInterpolation, OnlyTheKeysInUseAreEvaluated) {
    SceneTree s;
    // A key value that would fail is never evaluated outside its interval.
    s.object("a", {{"p", s.keys({{s.num(0), s.num(1)},
                                 {s.num(1), s.num(2)},
                                 {s.num(2), s.vecOf(s.str("x"), s.num(0), s.num(0))}})}});
    ASSERT_EQ(s.decorate(), "");
    // Between times 0 and 1 the third key plays no part, so its vector with a string component
    // does no harm: (1 + 2) / 2 = 1.5.
    EXPECT_EQ(s.eval("a", "p", 0.5).value.getNumber(), 1.5);
    // From time 1 on the interval ends at the faulty key, so the same property now fails.
    EXPECT_FALSE(s.eval("a", "p", 1.5).ok);
}

TEST(KeyedInterpolation, RuntimeValueKeysAreResolvedAtTheEvaluationsTime) {
    SceneTree s;
    // The property gives the time of the evaluation, which makes it visible at which time the key
    // that refers to it is resolved.
    s.object("src", {{"t", s.call(kBuiltinTime, {})}});
    s.object("a", {{"p", s.keys({{s.num(0), s.runtime("src", "t")}, {s.num(10), s.num(0)}})}});
    ASSERT_EQ(s.decorate(), "");
    // 0.5 * time + 0.5 * 0 at time 5.
    EXPECT_DOUBLE_EQ(s.eval("a", "p", 5).value.getNumber(), 2.5);
}

} // namespace

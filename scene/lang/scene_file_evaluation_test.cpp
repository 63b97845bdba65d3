/*
 * Checks scene evaluation from end to end on scenes given as text, comparing values and exact
 * error messages. The cases cover ordinary expressions, string literals around a length limit,
 * very long operator chains and failures in binding or evaluation. Every case goes through one
 * helper that parses its scene anew, so no state passes from one check to the next.
 */
#include "scene/lang/scene_file_evaluation.h"

#include <gtest/gtest.h>

#include <string>

using namespace KUtils;

namespace {

struct Outcome {
    bool ok;
    Value value;
    std::string message;
};

// The null path makes evaluateSceneProperty read text. The message is copied out as a std::string,
// so that assertions can compare and print it.
Outcome evalText(const char* text, const char* object, const char* property, double time,
                 int stepKeys = 0) {
    Outcome o{false, Value(), ""};
    SourceLocation error;
    o.ok = evaluateSceneProperty(nullptr, CharString(text), object, property, time, stepKeys,
                                 o.value, error) != 0;
    o.message = error.message.c_str();
    return o;
}

TEST(SceneTextEvaluation, ParsedScenesEvaluate) {
    const char* scene = "Node a {\n"
                        "  n = 1 + 2 * 3;\n"
                        "  l = List(10, 20, 30);\n"
                        "  i = a.l[1.9];\n"
                        "  k = interpolate((10, 20), (0, 10));\n"
                        "  m = Matrix(Vector(0.1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));\n"
                        "  self = List(a.self[1], 5);\n"
                        "  o = nobody;\n"
                        "}\n";
    EXPECT_EQ(evalText(scene, "a", "n", 0).value.getNumber(), 7.0);
    // The index 1.9 is cut down to 1, which picks the second element, 20.
    EXPECT_EQ(evalText(scene, "a", "i", 0).value.getNumber(), 20.0);
    // The keys are written with time 10 before time 0. Time 5 lies halfway between the values 10
    // and 20, hence 15.
    EXPECT_EQ(evalText(scene, "a", "k", 5).value.getNumber(), 15.0);
    // With stepKeys set, the value of the earlier key holds until the next one: 10 at time 5.
    EXPECT_EQ(evalText(scene, "a", "k", 5, 1).value.getNumber(), 10.0);
    // Compared with 0.1f, because the matrix element is a float and 0.1 as a double would differ.
    EXPECT_EQ(evalText(scene, "a", "m", 0).value.getMatrix().m[0].x, 0.1f);
    auto self = evalText(scene, "a", "self", 0);
    ASSERT_TRUE(self.ok) << self.message;
    // Element 0 refers to element 1 of the same list. That is no circular reference, since element
    // 1 does not depend on element 0, so it evaluates to 5.
    EXPECT_EQ(self.value.getList()[0].getNumber(), 5.0);
    auto o = evalText(scene, "a", "o", 0);
    // No object is called nobody, yet a bare name still evaluates, to the name itself.
    EXPECT_EQ(o.value.getType(), ValueType::OBJECT_NAME);
    EXPECT_STREQ(o.value.getString().c_str(), "nobody");
}

// Literals of more than 1023 characters are read back from the source when evaluated; with
// escapes they must still give exactly what the same literal gives when it is short.
TEST(SceneTextEvaluation, LongStringsWithEscapesEvaluateLikeShortOnes) {
    const struct {
        const char* escaped;
        const char* plain;
    } escapes[] = {{"\\'", "'"}, {"\\\\", "\\"}, {"\\n", "n"}, {"\\q", "q"}};
    for (const auto& e : escapes) {
        // An escape takes two characters in the source and one in the value, so a value of 1023
        // characters is written with 1024. The lengths 1022 to 1024 thus straddle the limit by
        // either count.
        for (const size_t length : {10, 1022, 1023, 1024, 1100, 5000}) {
            for (const int where : {0, 1, 2}) {
                // length characters once unescaped; the escape at the start, middle or end.
                std::string body(length - 1, 'b'), expected(length - 1, 'b');
                // Taken before the insertion, while both strings have the same length, so one
                // position serves both.
                const size_t at = where == 0 ? 0 : where == 1 ? body.size() / 2 : body.size();
                body.insert(at, e.escaped);
                expected.insert(at, e.plain);
                const std::string scene = "Node a { s = '" + body + "'; t = \"x\"; }\n";
                auto o = evalText(scene.c_str(), "a", "s", 0);
                ASSERT_TRUE(o.ok) << o.message;
                EXPECT_EQ(std::string(o.value.getString().c_str()), expected)
                    << e.escaped << " at " << where << " in " << length;
                // What follows the literal is read as before.
                EXPECT_STREQ(evalText(scene.c_str(), "a", "t", 0).value.getString().c_str(), "x");
            }
        }
    }
}

// Generated scenes hold long sums: a chain of terms parses, binds and evaluates in a loop, with
// the exact total, however many terms it has.
TEST(SceneTextEvaluation, LongChainsOfTermsEvaluateToTheirTotal) {
    for (const int terms : {600, 100000}) {
        std::string sum = "Node a { r = 2; s = 0";
        double total = 0.0;
        for (int i = 1; i < terms; ++i) {
            // Every third term subtracts a.r, which is 2, and the others add i % 100: the sum
            // starts 0 + 1 + 2 - 2. All partial sums are whole numbers that a double holds
            // exactly, so the comparison needs no tolerance.
            sum += i % 3 ? " + " + std::to_string(i % 100) : " - a.r";
            total += i % 3 ? i % 100 : -2;
        }
        auto s = evalText((sum + "; }").c_str(), "a", "s", 0);
        ASSERT_TRUE(s.ok) << s.message;
        EXPECT_EQ(s.value.getNumber(), total) << terms;
    }
    // Products, and sums of products, in their chains.
    for (const int terms : {600, 10000}) {
        std::string product = "Node a { r = 2; t = 1", mixed = "u = 0";
        for (int i = 1; i < terms; ++i) {
            product += i % 2 ? " * a.r" : " / 2";
            // Each added term is 2 * 2 * (1 - 2) = -4, so 600 terms, the first being 0, give -4 *
            // 599 = -2396.
            mixed += " + 2 * a.r * (1 - 2)";
        }
        const std::string scene = product + "; " + mixed + "; }";
        auto t = evalText(scene.c_str(), "a", "t", 0);
        ASSERT_TRUE(t.ok) << t.message;
        // Multiplying and dividing by 2 alternate, starting with a multiplication. For 600 terms
        // that is 300 multiplications and 299 divisions, which leaves 2.
        EXPECT_EQ(t.value.getNumber(), terms % 2 ? 1.0 : 2.0) << terms;
        auto u = evalText(scene.c_str(), "a", "u", 0);
        ASSERT_TRUE(u.ok) << u.message;
        EXPECT_EQ(u.value.getNumber(), -4.0 * (terms - 1)) << terms;
    }
}

TEST(SceneTextEvaluation, FailuresAreReportedNotThrown) {
    struct Case {
        const char* scene;
        const char* message;
    } cases[] = {
        {"Node a { p = b.q; }\nNode b { q = a.p; }\n",
         "Property \"p\": \"a.p\": circular reference."},
        {"Node a { p = a.q[\"x\"]; q = List(1, 2); }\n",
         "Property \"p\": Array indexer expected to evaluate to a number."},
        {"Node a { p = a.q[5]; q = List(1); }\n", "Property \"p\": Array index 5 is out of range."},
        {"Node a { p = a.q[0]; q = 3; }\n", "Property \"p\": Expression cannot be indexed."},
        {"Node a { p = b.q; }\n", "Could not find b object."},
        {"Node a { p = a.q; }\n", "Could not find q property of object a"},
        {"Node a { p = Vector(1, Color(1, 1, 1), 3); }\n",
         "Property \"p\": Vector expected to contain numbers only"},
        {"Node a { p = interpolate((0, 1), (1, Vector(1, 1, 1))); }\n",
         "Property \"p\": Unable to sum."},
    };
    // Messages that start with the property name come from evaluation, while the "Could not find"
    // ones come from binding, before any property is evaluated. Time 0.5 lies between the keys 0
    // and 1 of the last case, so it has to blend a number with a vector.
    for (const Case& c : cases) {
        Outcome o;
        ASSERT_NO_THROW(o = evalText(c.scene, "a", "p", 0.5)) << c.scene;
        EXPECT_FALSE(o.ok) << c.scene;
        EXPECT_EQ(o.message, c.message) << c.scene;
    }
}

} // namespace

/*
 * Parses short scene texts and checks what comes out: trees printed in prefix form, error messages
 * with their lines, log warnings, node counts left in the pools, number conversion and the
 * parse-time random numbers. Most tests go through one helper that owns the source, reader, lexer,
 * context and pools of a parse and releases the program before the pools go; another wraps a bare
 * value in a small object and returns its printed tree or its error as one string. Three kinds of
 * reference stand beside the parser: a second number conversion, the stepped random generator, and
 * the same expression written in a second form. The random tests read and move a generator shared
 * by the whole process, so nothing else may draw from it while they run.
 */
#include "scene/lang/parse_context.h"

#include "scene/lang/decoration_visitor.h"
#include "scene/lang/node_pool.h"
#include "scene/lang/object_callback.h"
#include "scene/lang/reference_tracker.h"
#include "scene/lang/source_reader.h"
#include "scene/lang/testing/payload_encoding.h"
#include "scene/lang/testing/scene_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

// Prefix form of an expression: (+ 1 2), (neg x), @object, object.property, [base i j], ...
class Printer final : public Visitor {
public:
    // Text built up by the visits, which append and never clear it, so a second tree put through
    // the same printer lands behind the first.
    std::string out;
    // Puts a "!" after every reference and runtime value the decoration has not bound.
    bool markUnbound = false;

    // Prints with a fresh printer and no unbound marks. Code that wants the marks has to make a
    // Printer itself and set the flag before calling put.
    static std::string of(ExpressionAST* e) {
        Printer p;
        p.put(e);
        return p.out;
    }

    // Every child goes through here and not straight to accept, so an absent child shows up as
    // "null" in the compared text instead of crashing the test.
    void put(ExpressionAST* e) {
        if (!e) {
            out += "null";
        } else {
            e->accept(*this);
        }
    }
    // Takes the count from the caller because the child arrays carry no end mark: three for
    // vectors and matrices, four for AColor, argumentCount for functions.
    void putAll(ExpressionAST* const* children, int n) {
        for (int i = 0; i < n; ++i) {
            out += i ? "," : "";
            put(children[i]);
        }
    }
    // Nine significant digits are enough to tell any two floats apart and still hide the noise of
    // doubles, so 1.5e-3 prints as 0.0015. Values that differ only past the ninth digit print
    // alike; tests that need exactness compare the numbers themselves.
    static std::string num(double v) {
        char text[64];
        std::snprintf(text, sizeof text, "%.9g", v);
        return text;
    }

    void visit(BinaryExpressionAST& n) override {
        // Indexed by the operator's token kind less 13, in the order plus, minus, divide,
        // multiply: kind 15 gives index 2, "/". A kind outside 13 to 16 prints "?" so that the
        // comparison fails without reading past the table.
        const char* ops[] = {"+", "-", "/", "*"};
        out += "(";
        out += n.op >= 13 && n.op <= 16 ? ops[n.op - 13] : "?";
        out += " ";
        put(n.left);
        out += " ";
        put(n.right);
        out += ")";
    }
    void visit(NumberExpressionAST& n) override { out += num(n.value); }
    // Prints the function's id, not its name, so the expected texts also pin the ids: pi() is fn3,
    // sin is fn6 and pow is fn10.
    void visit(BuiltinFunctionAST& n) override {
        out += "fn" + std::to_string(n.functionId) + "(";
        putAll(n.arguments, n.argumentCount);
        out += ")";
    }
    void visit(ListExpressionAST& n) override {
        out += "List(";
        // The items form a linked list, so the comma is decided by whether another cell follows;
        // an empty list has no first cell and prints as "List()".
        for (auto* cell = n.firstItem; cell; cell = cell->next) {
            put(cell->child);
            out += cell->next ? "," : "";
        }
        out += ")";
    }
    void visit(PropertyReferenceAST& n) override {
        out += std::string(n.objectName.c_str()) + "." + n.propertyName.c_str();
        // The mark depends on a different field per node kind: resolved here, objectFinder for
        // object references and runtime values.
        out += markUnbound && !n.resolved ? "!" : "";
    }
    // The base comes first and the indices follow in source order. Named members have become
    // numbers by then, so box.m[2].alpha prints as [box.m 2 3].
    void visit(ArrayExpressionAST& n) override {
        out += "[";
        put(n.base);
        for (auto* index : n.indices) {
            out += " ";
            put(index);
        }
        out += "]";
    }
    void visit(InterpolateExpressionAST& n) override {
        out += "interpolate(";
        // Keys are printed in list order, not sorted here, which lets a test see whether the
        // decoration has put them in time order.
        for (KeyList* key = n.firstKey; key; key = key->next) {
            out += "(";
            put(key->keyTime);
            out += ",";
            put(key->value);
            out += key->next ? ")," : ")";
        }
        out += ")";
    }
    void visit(NegatedExpressionAST& n) override {
        out += "(neg ";
        put(n.operand);
        out += ")";
    }
    void visit(VectorExpressionAST& n) override {
        // Vector and Color share one node type and differ only in valueKind, so the printed name
        // is the only thing that would reveal a mix-up of the two.
        out += n.valueKind == VectorExpressionAST::kColorKind ? "Color(" : "Vector(";
        putAll(n.child, 3);
        out += ")";
    }
    void visit(MatrixExpressionAST& n) override {
        out += "Matrix(";
        putAll(n.child, 3);
        out += ")";
    }
    void visit(AColorExpressionAST& n) override {
        out += "AColor(";
        putAll(n.child, 4);
        out += ")";
    }
    void visit(TransformExpressionAST& n) override {
        out += "Transform(";
        put(n.matrix);
        out += ",";
        put(n.offset);
        out += ")";
    }
    void visit(TransformHexExpressionAST& n) override {
        // Only the length of the payload text is printed. It counts characters, not decoded bytes:
        // "abcdef" gives 6.
        out += "TransformHex(" + std::to_string(n.textLength) + ")";
    }
    void visit(StringExpressionAST& n) override {
        // A string that is not inline has its text left in the source, so only its length can be
        // shown; the "long" prefix keeps the two forms apart in a comparison.
        if (n.isInline) {
            out += std::string("\"") + n.text.c_str() + "\"";
        } else {
            out += "long\"" + std::to_string(n.textLength) + "\"";
        }
    }
    void visit(ObjectReferenceAST& n) override {
        out += std::string("@") + n.objectName.c_str();
        out += markUnbound && !n.objectFinder ? "!" : "";
    }
    // Common form of the typed lists. A list written as a payload prints "hex" and its character
    // count, undecoded; one written out prints its elements through the given function. ListIntHex
    // and ListInt therefore both print as ListInt, told apart by what stands in the brackets.
    template <class T>
    void typed(const char* name, ListTypeExpressionAST<T>& n, auto&& element) {
        out += name;
        out += "(";
        if (!n.isInline) {
            out += "hex " + std::to_string(n.textLength);
        } else {
            for (int i = 0; i < n.elements.count(); ++i) {
                out += i ? "," : "";
                element(n.elements.data()[i]);
            }
        }
        out += ")";
    }
    void visit(ListTypeExpressionAST<Vector>& n) override {
        typed("ListVector", n, [this](const Vector& v) {
            // The elements are plain values and not nodes, so they print as V(...), unlike a
            // Vector(...) expression; their signs are part of the numbers and no neg appears.
            out += "V(" + num(v.x) + "," + num(v.y) + "," + num(v.z) + ")";
        });
    }
    void visit(ListTypeExpressionAST<int>& n) override {
        typed("ListInt", n, [this](int v) { out += std::to_string(v); });
    }
    void visit(ListTypeExpressionAST<Color>& n) override {
        typed("ListColor", n, [this](const Color& c) {
            out += "C(" + num(c.r) + "," + num(c.g) + "," + num(c.b) + ")";
        });
    }
    void visit(ListTypeExpressionAST<float>& n) override {
        typed("ListFloat", n, [this](float v) { out += num(v); });
    }
    void visit(ListTypeExpressionAST<CharString>& n) override {
        typed("ListString", n,
              [this](const CharString& s) { out += std::string("'") + s.c_str() + "'"; });
    }
    void visit(RuntimeValueAST& n) override {
        out += std::string(n.objectName.c_str()) + "::" + n.propertyName.c_str();
        out += markUnbound && !n.objectFinder ? "!" : "";
    }
    void visit(ObjectIDExpressionAST& n) override { out += "id" + std::to_string(n.objectId); }
};

// One parse of a text, with what it left.
struct Parse {
    explicit Parse(const std::string& text, const char* affix = nullptr, int affixAfter = 0,
                   bool withCallback = false)
        : source(text.c_str()) {
        // The reader is opened before the lexer is made on it, and the context comes last since it
        // needs both. The null second argument means that no log receives the warnings of these
        // parses.
        reader.openText(source, nullptr);
        lexer = std::make_unique<Lexer>(reader);
        context = std::make_unique<ParseContext>(*lexer, reader, pools, withCallback, affix,
                                                 affixAfter, 0, 0.0);
        // Null after an error, in which case only message() and the pools may be looked at.
        program = context->parseProgram();
    }
    // Runs before the members are destroyed, so the nodes go back while their pools still exist. A
    // failed parse has already given its nodes back and leaves nothing to release.
    ~Parse() {
        if (program) {
            program->release();
        }
    }

    // Dereferences the program, so a test has to assert that the parse succeeded before it asks
    // for an object or a property.
    ObjectAST* object(const char* name) const { return program->findObject(name); }
    // Null both for an unknown object and for an unknown property, so a test that expects null
    // here should know that the object exists.
    PropertyAST* property(const char* objectName, const char* name) const {
        ObjectAST* o = object(objectName);
        return o ? o->findProperty(CharString(name)) : nullptr;
    }
    std::string message() const { return context->error().message.c_str(); }

    // Declaration order matters from here on: members are destroyed in reverse, so the context
    // goes before the lexer, the lexer before the reader, and the text the reader was opened on
    // goes last.
    CharString source;
    SourceReader reader;
    NodePoolSet pools;
    std::unique_ptr<Lexer> lexer;
    std::unique_ptr<ParseContext> context;
    ProgramAST* program = nullptr;
};

// The value of property v of object o in "Node o { v = <value>; }", printed; or the error.
std::string valueOf(const std::string& value) {
    // The value is pasted in unchecked, which some tests use: "1; v = 2" closes the first
    // definition and adds a second one of the same property.
    Parse parse("Node o { v = " + value + "; }");
    if (!parse.program) {
        // Every failure starts with "error: ", and callers tell failures from trees by that
        // prefix.
        return "error: " + parse.message();
    }
    PropertyAST* v = parse.property("o", "v");
    return v ? Printer::of(v->value) : "no property";
}

// Covers the outer layers: what counts as a program, how objects are named and found, and which
// tokens may name a property.
TEST(Grammar, ProgramsObjectsAndProperties) {
    {
        Parse parse("");
        // An empty source is a valid program without objects, so null stays reserved for errors.
        ASSERT_NE(parse.program, nullptr);
        EXPECT_EQ(parse.program->objectCount, 0);
    }
    {
        Parse parse("Node box { }");
        ASSERT_NE(parse.program, nullptr);
        ASSERT_NE(parse.object("box"), nullptr);
        EXPECT_EQ(parse.object("box")->firstProperty, nullptr);
        EXPECT_EQ(parse.object("box")->type, CharString("Node"));
    }
    {
        Parse parse("Node { a=1; }");
        ASSERT_NE(parse.program, nullptr);
        // An object without a name cannot be looked up by one in a useful way, so it is reached as
        // the last, and here only, object. Its name is the empty string.
        ObjectAST* anonymous = parse.program->lastObject;
        ASSERT_NE(anonymous, nullptr);
        EXPECT_STREQ(anonymous->name.c_str(), "");
        EXPECT_EQ(Printer::of(anonymous->firstProperty->value), "1");
    }
    {
        Parse parse("Node box { 5 = 1; 'quoted' = 2; }");
        ASSERT_NE(parse.program, nullptr);
        // A number token serves as a property name through its text, so the property written 5 is
        // found under "5"; the quoted one is found without its quotes.
        ASSERT_NE(parse.property("box", "5"), nullptr);
        EXPECT_EQ(Printer::of(parse.property("box", "5")->value), "1");
        EXPECT_NE(parse.property("box", "quoted"), nullptr);
    }
    {
        // Properties know where they were written; objects keep their order.
        Parse parse("Node a {\n  p = 1;\n}\nLight b {\n\n  q = 2; }\n");
        ASSERT_NE(parse.program, nullptr);
        EXPECT_EQ(parse.program->objectCount, 2);
        EXPECT_EQ(parse.program->lastObject, parse.object("b"));
        // The line is the one the property itself stands on, not that of its object: p is on the
        // second line of the text, and q on the sixth because of the blank line after "Light b {".
        EXPECT_EQ(parse.property("a", "p")->line, 2);
        EXPECT_EQ(parse.property("b", "q")->line, 6);
        EXPECT_STREQ(parse.property("a", "p")->sourceFile.c_str(), "RAM Buffer");
    }
    {
        Parse parse("Node <x> { } Node <x> { p = 1; } Node <y> { }");
        ASSERT_NE(parse.program, nullptr);
        // For a name in angle brackets the type is joined in front, without a space, and the plain
        // "<x>" finds nothing. The three definitions leave two objects because the repeated name
        // is merged.
        EXPECT_NE(parse.object("Node<x>"), nullptr);
        EXPECT_EQ(parse.object("<x>"), nullptr);
        EXPECT_NE(parse.property("Node<x>", "p"), nullptr); // the second merged into the first
        EXPECT_NE(parse.object("Node<y>"), nullptr);
        EXPECT_EQ(parse.program->objectCount, 2);
    }
}

// Fixes precedence, associativity and the shape of every operand kind listed. Some cases are
// easily broken: a unary plus leaves no node, pi without brackets is an object reference while
// pi() is a call, and number lists take a trailing comma.
TEST(Grammar, ExpressionsAndTheirTrees) {
    // Each value is paired with its whole printed tree. In the integer list the fraction is cut
    // towards zero, so 3.9 becomes 3 and -3.9 becomes -3; member names become indices, with x as
    // 0, offset as 1 and alpha as 3.
    const struct {
        const char* value;
        const char* tree;
    } cases[] = {
        {"1 + 2 * 3 - 4", "(- (+ 1 (* 2 3)) 4)"},
        {"8/2/2", "(/ (/ 8 2) 2)"},
        {"-2", "(neg 2)"},
        {"+2", "2"},
        {"-2*3", "(* (neg 2) 3)"},
        {"2*-3", "(* 2 (neg 3))"},
        {"(1+2)*3", "(* (+ 1 2) 3)"},
        {"((7))", "7"},
        {"1.5e-3", "0.0015"},
        {"'it\\'s' + \"x\"", "(+ \"it's\" \"x\")"},
        {"box", "@box"},
        {"pi", "@pi"},
        {"pi()", "fn3()"},
        {"sin(1) + pow(2, 3)", "(+ fn6(1) fn10(2,3))"},
        {"box.m", "box.m"},
        {"box.m[2].alpha", "[box.m 2 3]"},
        {"box.m[1][1+1].x", "[box.m 1 (+ 1 1) 0]"},
        {"box.c.offset", "[box.c 1]"},
        {"box::v", "box::v"},
        {"List()", "List()"},
        {"List(1, a, List(2))", "List(1,@a,List(2))"},
        {"interpolate((0, 1), (2, a))", "interpolate((0,1),(2,@a))"},
        {"Vector(1, 2, 3)", "Vector(1,2,3)"},
        {"Color(1, 0.5, -1)", "Color(1,0.5,(neg 1))"},
        {"AColor(1, 2, 3, 4)", "AColor(1,2,3,4)"},
        {"Matrix(Vector(1,0,0), Vector(0,1,0), Vector(0,0,1))",
         "Matrix(Vector(1,0,0),Vector(0,1,0),Vector(0,0,1))"},
        {"Transform(m, Vector(1, 2, 3))", "Transform(@m,Vector(1,2,3))"},
        {"TransformHex(\"abcdef\")", "TransformHex(6)"},
        {"ListInt(1, -2, 3.9, )", "ListInt(1,-2,3)"},
        {"ListInt()", "ListInt()"},
        {"ListInt(-3.9, +4, -+5)", "ListInt(-3,4,-5)"},
        {"ListFloat(1.5, -2,)", "ListFloat(1.5,-2)"},
        {"ListVector(Vector(1, 2, 3), Vector(-1, 0, 0.5),)", "ListVector(V(1,2,3),V(-1,0,0.5))"},
        {"ListColor(Color(1, 0, 0))", "ListColor(C(1,0,0))"},
        {"ListString(\"a\", 'b')", "ListString('a','b')"},
        {"ListString()", "ListString()"},
        {"ListIntHex(\"0100000002000000\")", "ListInt(hex 16)"},
        {"ListFloatHex(\"0000803f\")", "ListFloat(hex 8)"},
        {"ListVectorHex(\"\")", "ListVector(hex 0)"},
        {"ListColorHex(\"00\")", "ListColor(hex 2)"},
    };
    for (const auto& c : cases) {
        // The source text is added to the failure output since all cases share this one line.
        EXPECT_EQ(valueOf(c.value), c.tree) << c.value;
    }
}

// The texts are compared exactly, odd wording included, so changing a message in the parser means
// changing it here too.
TEST(Grammar, EveryMessage) {
    // Each text breaks off or goes wrong at one point, which selects the message. A trailing comma
    // is an error in List and ListString, though ListInt and ListFloat accept it. At the end of
    // the source the quoted token is empty.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"1 box { }", "Expected identifier"},
        {"Node box a { }", "expected a \"{\" at beginning of object definition"},
        {"Node box { a=1;", "expected a \"{\" at end of object definition"},
        {"Node box { a 1; }", "expected a \"=\" after property name"},
        {"Node box { a = 1 }", "expected a \";\" after property definition"},
        {"Node box { a = 2 ^ 3; }", "expected a \";\" after property definition"},
        {"Node box { a = ; }", "Token \";\" not recognized as valid token"},
        {"Node box { a = --3; }", "Token \"-\" not recognized as valid token"},
        {"Node box { a = ", "Token \"\" not recognized as valid token"},
        {"Node box { a = 1e; }", "Token \"\" not recognized as valid token"},
        {"Node box { a = List(1,); }", "Token \")\" not recognized as valid token"},
        {"Node box { a = (1 + 2; }", "Expected \")\""},
        {"Node box { a = ListInt(x); }", "Expected a number literal"},
        {"Node box { a = ListFloat(1, -a); }", "Expected a number literal"},
        {"Node box { a = box:v; }", "Expected \":\" to form Runtime value reference"},
        {"Node box { a = box::1; }", "Identifier expected"},
        {"Node box { a = box.1; }", "Identifier expected"},
        {"Node box { a = box.m[1; }", "Expected \"[\""},
        {"Node box { a = box.m.w; }", "expected valid indexing member (x,y,z,r,g,b,alpha,etc.)"},
        {"Node box { a = pow(1 2); }", "Expected \",\" between function arguments"},
        {"Node box { a = sin(1, 2); }", "Expected \")\" to close function call"},
        {"Node box { a = random(1); }", "Expected \")\" to close function call"},
        {"Node box { a = foo(1); }", "Functor \"foo\" not recognized"},
        {"Node box { a = List(1 2); }", "Expected \")\""},
        {"Node box { a = interpolate(1); }", "Expected \"(\" to begin interpolate pair"},
        {"Node box { a = interpolate(); }", "Expected \"(\" to begin interpolate pair"},
        {"Node box { a = interpolate((1 2)); }",
         "Expected \",\" between interpolate pair elements"},
        {"Node box { a = interpolate((1, 2 3)); }", "Expected \")\" after interpolate pair"},
        {"Node box { a = interpolate((1, 2) 3); }", "Expected \")\" after interpolate"},
        {"Node box { a = Vector(1 2, 3); }", "Expected \",\" in Vector definition"},
        {"Node box { a = Vector(1, 2 3); }", "Expected \",\" in Vector definition"},
        {"Node box { a = Vector(1, 2, 3 4); }", "Expected \")\" after Vector definition"},
        {"Node box { a = Color(1, 2; }", "Expected \",\" in Color definition"},
        {"Node box { a = Color(1, 2, 3; }", "Expected \")\" after Color definition"},
        {"Node box { a = AColor(1 2); }", "Expected \",\" in AColor definition"},
        {"Node box { a = AColor(1, 2 3); }", "Expected \",\" in AColor definition"},
        {"Node box { a = AColor(1, 2, 3 4); }", "Expected \")\" after AColor definition"},
        {"Node box { a = AColor(1, 2, 3, 4 5); }", "Expected \")\" after AColor definition"},
        {"Node box { a = Matrix(1 2); }", "Expected \",\" in Matrix definition"},
        {"Node box { a = Matrix(1, 2, 3 4); }", "Expected \")\" after Matrix definition"},
        {"Node box { a = Transform(1 2); }", "Expected \",\" in Transform definition"},
        {"Node box { a = Transform(1, 2 3); }", "Expected \")\" in Transform definition"},
        {"Node box { a = TransformHex(\"ab\" 1); }",
         "Expected \")\" after TransformHex definition"},
        {"Node box { a = ListInt(1 2); }", ") expected"},
        {"Node box { a = ListFloat(1 2); }", ") expected"},
        {"Node box { a = ListVector(1); }", "Expected Vector keyword in ListVector definition"},
        {"Node box { a = ListVector(Color(1, 2, 3)); }",
         "Expected Vector keyword in ListVector definition"},
        {"Node box { a = ListVector(Vector 1); }", "\"(\" expected after Vector keyword"},
        {"Node box { a = ListVector(Vector(1 2, 3)); }", "\",\" expected"},
        {"Node box { a = ListVector(Vector(1, 2 3)); }", "\",\" expected"},
        {"Node box { a = ListVector(Vector(1, 2, 3 4)); }", "\")\" expected"},
        {"Node box { a = ListVector(Vector(1, 2, 3) 4); }", ""},
        {"Node box { a = ListColor(Vector(1, 2, 3)); }",
         "Expected Color keyword in ListColor definition"},
        {"Node box { a = ListColor(Color[); }", "\"(\" expected after Color keyword"},
        {"Node box { a = ListColor(Color(1, 2, 3) 4); }", ""},
        {"Node box { a = ListString(1); }", "Expected a string"},
        {"Node box { a = ListString(\"a\", ); }", "Expected a string"},
        {"Node box { a = ListString(\"a\" \"b\"); }", ") expected"},
        {"Node box { a = ListIntHex(\"00\" 1); }", "Expected \")\" after ListIntHex definition"},
        {"Node box { a = ListFloatHex(1); }", "Expected \")\" after ListFloatHex definition"},
        {"Node box { a = ListVectorHex(\"00\"; }", "Expected \")\" after ListVectorHex definition"},
        {"Node box { a = ListColorHex(\"00\",); }", "Expected \")\" after ListColorHex definition"},
    };
    for (const auto& c : cases) {
        Parse parse(c.text);
        // The null program is what marks a failure. The message alone would not do, since two of
        // the cases, a number after a complete ListVector or ListColor element, expect an empty
        // one.
        EXPECT_EQ(parse.program, nullptr) << c.text;
        EXPECT_EQ(parse.message(), c.message) << c.text;
        // Everything built before the error went back to the pools.
        EXPECT_EQ(parse.pools.pool<ObjectAST>().inUse(), 0) << c.text;
        // Properties and numbers are counted as well as objects because an error can strike while
        // a value is half built, before its property or object owns it.
        EXPECT_EQ(parse.pools.pool<PropertyAST>().inUse(), 0) << c.text;
        EXPECT_EQ(parse.pools.pool<NumberExpressionAST>().inUse(), 0) << c.text;
    }
}

TEST(Grammar, ErrorsCarryTheReadersFileAndLine) {
    Parse parse("Node a {\n  b = 1\n}");
    EXPECT_EQ(parse.program, nullptr);
    EXPECT_EQ(parse.message(), "expected a \";\" after property definition");
    EXPECT_EQ(parse.context->error().line, 3);
    EXPECT_STREQ(parse.context->error().fileName.c_str(), "RAM Buffer");

    // A source failure ends the parse the same way, with the reader's text.
    Parse missing("Node a { }\n#include \"/nonexistent/kova/missing.kvs\"\nNode b { }");
    // The first object is complete when the include fails, so this also shows that a source error
    // discards finished objects and not just the one being read.
    EXPECT_EQ(missing.program, nullptr);
    EXPECT_NE(missing.message().find("missing.kvs"), std::string::npos) << missing.message();
    EXPECT_EQ(missing.pools.pool<ObjectAST>().inUse(), 0);
}

// The affix has to reach definitions and references alike, or the references would name objects
// that no longer exist under the written name.
TEST(Grammar, NameAffixesApplyToObjectsAndReferencesOnly) {
    const char* text = "Node box { m = 1; r = box.m; s = box; t = box::v; u = box.m[0]; }";
    {
        // The default puts the affix in front: box becomes p_box in the definition, in the plain
        // reference, in box.m, in box::v and in the base of box.m[0].
        Parse parse(text, "p_");
        ASSERT_NE(parse.program, nullptr) << parse.message();
        EXPECT_EQ(parse.object("box"), nullptr);
        ASSERT_NE(parse.object("p_box"), nullptr);
        EXPECT_NE(parse.property("p_box", "m"), nullptr); // property names stay as written
        EXPECT_EQ(Printer::of(parse.property("p_box", "r")->value), "p_box.m");
        EXPECT_EQ(Printer::of(parse.property("p_box", "s")->value), "@p_box");
        EXPECT_EQ(Printer::of(parse.property("p_box", "t")->value), "p_box::v");
        EXPECT_EQ(Printer::of(parse.property("p_box", "u")->value), "[p_box.m 0]");
    }
    {
        // The last argument sets affixAfter, so box becomes box_q.
        Parse parse(text, "_q", 1);
        ASSERT_NE(parse.program, nullptr);
        EXPECT_EQ(Printer::of(parse.property("box_q", "r")->value), "box_q.m");
    }
    {
        // An empty affix behaves as none at all.
        Parse parse(text, "");
        ASSERT_NE(parse.program, nullptr);
        EXPECT_NE(parse.object("box"), nullptr);
    }
}

// Sharing is checked by the identity of the string's record and not by its text, since equal texts
// in separate strings would pass a plain comparison.
TEST(Grammar, ReferencesToEarlierObjectsShareTheirNames) {
    const char* text = "Node a { m = 1; }\nNode pa { m = 2; }\n"
                       "Node u { r = a; p = a.m; q = a::v; i = a.m[0]; s = pa; late = b; }\n"
                       "Node b { m = 3; }\n";
    // The object reference of each property, as written and as its name's record.
    auto nameOf = [](const Parse& parse, const char* property) -> const CharString& {
        // The object u is taken as the one before the last, and not by name, because the affixed
        // parse calls it "pu". The returned reference points into the tree and is good only while
        // the Parse lives.
        ExpressionAST* value =
            parse.property(parse.program->lastObject->previous->name.c_str(), property)->value;
        // An indexed value such as a.m[0] is an array node around the reference, so its base has
        // to be taken first.
        if (auto* array = dynamic_cast<ArrayExpressionAST*>(value)) {
            value = array->base;
        }
        // The cast is unchecked; it holds because each property asked for here is written as an
        // object, property or runtime reference.
        return static_cast<ReferenceExpressionAST*>(value)->objectName;
    };
    {
        Parse parse(text);
        ASSERT_NE(parse.program, nullptr) << parse.message();
        const CharString& a = parse.object("a")->name;
        for (const char* property : {"r", "p", "q", "i"}) {
            EXPECT_STREQ(nameOf(parse, property).c_str(), "a") << property;
            EXPECT_EQ(nameOf(parse, property).record(), a.record()) << property;
        }
        // pa ends in the name of another object, a, yet has to share the string of pa itself.
        EXPECT_EQ(nameOf(parse, "s").record(), parse.object("pa")->name.record());
        EXPECT_STREQ(nameOf(parse, "late").c_str(), "b"); // defined after: a string of its own
    }
    {
        // With an affix a reference names "p" and what is written: "pa" means the object
        // written pa (now "ppa"), not the one that "a" became ("pa").
        Parse parse(text, "p");
        ASSERT_NE(parse.program, nullptr) << parse.message();
        // Under the affix two objects are called "pa" and "ppa". A lookup by the written name
        // would take the reference pa for the object that a became; these two lines tell the cases
        // apart.
        EXPECT_STREQ(nameOf(parse, "r").c_str(), "pa");
        EXPECT_STREQ(nameOf(parse, "s").c_str(), "ppa");
    }
}

TEST(Grammar, LongStringsStayInTheSource) {
    const std::string body(1500, 'x');
    // The two lengths lie on either side of the limit for inline strings: 1023 characters are
    // still held in the node, 1500 are not.
    Parse parse("Node o { short = \"" + std::string(1023, 'y') + "\"; long = \"" + body + "\"; }");
    ASSERT_NE(parse.program, nullptr) << parse.message();
    auto* shortForm = dynamic_cast<StringExpressionAST*>(parse.property("o", "short")->value);
    auto* longForm = dynamic_cast<StringExpressionAST*>(parse.property("o", "long")->value);
    ASSERT_NE(shortForm, nullptr);
    ASSERT_NE(longForm, nullptr);
    EXPECT_EQ(shortForm->isInline, 1);
    EXPECT_EQ(shortForm->text.length(), 1023);
    EXPECT_EQ(longForm->isInline, 0);
    EXPECT_EQ(longForm->textLength, 1500);
    // Zeroed and one larger than what is read, so that the three characters end in a null for the
    // string comparison.
    char first[4] = {};
    ASSERT_EQ(longForm->textPayload.read(first, 3), 1);
    EXPECT_STREQ(first, "xxx");
    // A long string keeps the folder it was read in, here the reader's current one, beside the
    // payload that finds its text.
    EXPECT_EQ(longForm->sourceFolder, parse.reader.currentFolder());
}

TEST(Grammar, InterpolationsTakeTheContextsTimeSetting) {
    SourceReader reader;
    const CharString source("Node o { v = interpolate((0.25, 1)); }");
    reader.openText(source, nullptr);
    Lexer lexer(reader);
    NodePoolSet pools;
    // Built by hand because the Parse helper passes zero for both time arguments. Here
    // fractionalTime is 1 and the time is 10.
    ParseContext context(lexer, reader, pools, false, nullptr, 0, 1, 10.0);
    ProgramAST* program = context.parseProgram();
    ASSERT_NE(program, nullptr);
    auto* interpolation =
        dynamic_cast<InterpolateExpressionAST*>(program->lastObject->firstProperty->value);
    ASSERT_NE(interpolation, nullptr);
    EXPECT_EQ(interpolation->fractionalTime, 1);
    EXPECT_EQ(interpolation->baseTime, 10.0);
    // With the fractional setting the key's time counts from the base: 10 + 0.25. Both numbers are
    // exact in binary, so plain equality is right.
    EXPECT_EQ(interpolation->keyTimeOf(*interpolation->firstKey), 10.25);
    // Comes after the last look at the interpolation, which belongs to the program, and before the
    // pools leave scope.
    program->release();
}

// A second definition of a property replaces the first at the same time and turns into keys at a
// different one; the previous time supplies the key of a value that had none yet.
TEST(Grammar, DefinitionsUnderTimeDirectivesBecomeKeys) {
    // Each definition takes the times in effect where it begins, also the last one before a
    // directive (whose closing brace has the directive run by the lookahead).
    Parse parse("Node a { p = 1; q = 5; }\n#time 1\nNode a { p = 2; }\nNode a { q = 6; q = 7; }\n"
                "#time 2\nNode a { p = 3; }\n");
    ASSERT_NE(parse.program, nullptr) << parse.message();
    // All four definitions of a end in one object, however many directives stand between them.
    EXPECT_EQ(parse.program->objectCount, 1);
    // p is 1 before any directive, then 2 at time 1 and 3 at time 2, so the first value is keyed
    // at 0 and each later one at its own time.
    EXPECT_EQ(Printer::of(parse.property("a", "p")->value), "interpolate((0,1),(1,2),(2,3))");
    // q twice in one body after "#time 1" (previous time 0): the body's own merge keys the
    // first at 0 and the second at 1; the body's interpolation then gives its keys to the
    // merged property, whose first value is keyed at 0 too.
    EXPECT_EQ(Printer::of(parse.property("a", "q")->value), "interpolate((0,5),(0,6),(1,7))");
    // Within one body at one time, the later definition wins.
    EXPECT_EQ(valueOf("1; v = 2"), "2");
}

TEST(Grammar, RecurringNamesShareOneStringUpToTheTablesLimit) {
    // 300 names, each in three objects, interleaved so that names meet in any small cache.
    std::string text;
    // Within a round the names are taken in steps of 7, which has no common factor with 300, so
    // every object gets each name exactly once. The shift of 11 per round changes the order: the
    // first name is n0x in o0, n11x in o1 and n22x in o2.
    for (int round = 0; round < 3; ++round) {
        text += "Node o" + std::to_string(round) + " {";
        for (int i = 0; i < 300; ++i) {
            text += " n" + std::to_string((i * 7 + round * 11) % 300) + "x = " + std::to_string(i) +
                    ";";
        }
        text += " }\n";
    }
    Parse shared(text);
    ASSERT_NE(shared.program, nullptr) << shared.message();
    // With 300 names for the 128 slots of the context's name cache, some names must evict each
    // other. The shared string has to survive that through the larger table behind the cache.
    for (int i = 0; i < 300; ++i) {
        const std::string name = "n" + std::to_string(i) + "x";
        const PropertyAST* first = shared.property("o0", name.c_str());
        ASSERT_NE(first, nullptr) << name;
        EXPECT_STREQ(first->name.c_str(), name.c_str());
        for (const char* other : {"o1", "o2"}) {
            const PropertyAST* p = shared.property(other, name.c_str());
            ASSERT_NE(p, nullptr) << name;
            // Equal text is already given by the lookup; the record shows that it is one and the
            // same string.
            EXPECT_EQ(p->name.record(), first->name.record()) << name << " in " << other;
        }
    }

    // Past 4096 distinct names each use of a new name gets a string of its own.
    std::string many = "Node a {";
    // Enough distinct names to fill the table of 4096, so that the name "late", which follows
    // them, finds no room.
    for (int i = 0; i < 4096; ++i) {
        many += " p" + std::to_string(i) + " = 1;";
    }
    many += " late = 1; }\nNode b { late = 2; p7 = 2; }\n";
    Parse past(many);
    ASSERT_NE(past.program, nullptr) << past.message();
    // A full table stops taking names but keeps those it has: "late" gets a separate string at
    // each use, while p7, met early, is still shared between the objects.
    EXPECT_NE(past.property("a", "late")->name.record(), past.property("b", "late")->name.record());
    EXPECT_EQ(past.property("a", "p7")->name.record(), past.property("b", "p7")->name.record());
}

// The plain flag lets the decoration pass over a value. Set wrongly, it would leave a reference
// unbound or keys unsorted, so the flag and the decorated tree are checked together.
TEST(Grammar, TheDecorationSkipsOnlyValuesWithNothingToBindOrSort) {
    // u.v after the decoration of "Node t {...} <u's definitions>": whether the grammar marked
    // it plain, and its tree with every binding the decoration left undone marked "!".
    struct Case {
        // The source of object u, in one or several definitions; the object t with its property n
        // is put before it by the loop, so that the references have something to bind to.
        const char* definitions;
        bool plain;
        const char* decorated;
    } cases[] = {
        {"Node u { v = 1; }", true, "1"},
        {"Node u { v = Vector(1, 2, 3) * -2; }", true, "(* Vector(1,2,3) (neg 2))"},
        {"Node u { v = List(1, \"a\", Color(0, 0, 1)); }", true, "List(1,\"a\",Color(0,0,1))"},
        {"Node u { v = t.n; }", false, "t.n"},
        {"Node u { v = t; }", false, "@t"},
        {"Node u { v = t::n; }", false, "t::n"},
        {"Node u { v = interpolate((1, 2), (0, 1)); }", false, "interpolate((0,1),(1,2))"},
        // Bindings nested in every kind of compound.
        {"Node u { v = 1 + 2 * t.n; }", false, "(+ 1 (* 2 t.n))"},
        {"Node u { v = Color(t::n, 0, 0); }", false, "Color(t::n,0,0)"},
        {"Node u { v = sin(-t.n); }", false, "fn6((neg t.n))"},
        {"Node u { v = List(1, List(t)); }", false, "List(1,List(@t))"},
        {"Node u { v = t.n[0]; }", false, "[t.n 0]"},
        {"Node u { v = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, t.n)), "
         "Vector(0, 0, 0)); }",
         false, "Transform(Matrix(Vector(1,0,0),Vector(0,1,0),Vector(0,0,t.n)),Vector(0,0,0))"},
        {"Node u { v = interpolate((0, t.n)); }", false, "interpolate((0,t.n))"},
        // Merged definitions: a replacement keeps the flag of the value that stays; keys made
        // by a merge are sorted by the decoration.
        {"Node u { v = t.n; v = 3; }", true, "3"},
        {"Node u { v = 3; v = t.n; }", false, "t.n"},
        {"Node u { v = 2; }\n#time 1\nNode u { v = 1; }\n#time 0.5\nNode u { v = 4; }", false,
         "interpolate((0,2),(0.5,4),(1,1))"},
    };
    for (const Case& c : cases) {
        // The prefix goes before any time directive in the case, so t is defined at the starting
        // time.
        Parse parse(std::string("Node t { n = 2; }\n") + c.definitions);
        ASSERT_NE(parse.program, nullptr) << c.definitions << ": " << parse.message();
        PropertyAST* v = parse.property("u", "v");
        ASSERT_NE(v, nullptr) << c.definitions;
        // Has to be read before or apart from the printed result: a value wrongly left unflagged
        // would still be decorated properly and only cost time, which the tree cannot show.
        EXPECT_EQ(v->plainValue, c.plain) << c.definitions;
        DecorationVisitor decoration;
        decoration.program = parse.program;
        int marker = 0; // the decoration only stores the parser
        decoration.parser = reinterpret_cast<Parser*>(&marker);
        decoration.decorateProgram();
        Printer printer;
        // Turns a skipped binding into a "!" in the text. None of the expected trees has one, so a
        // reference the decoration missed fails the comparison.
        printer.markUnbound = true;
        printer.put(v->value);
        EXPECT_EQ(printer.out, c.decorated) << c.definitions;
    }
}

// An expression of random pieces, as tokens; a number that starts an operand may be written
// with a '+' before it, which sends it through the operator chains instead of the grammar's
// shortcut for a lone number. Both forms must give the same trees and the same errors.
class RandomExpression {
public:
    struct Piece {
        std::string text;
        // False after a '-', because the grammar takes a single sign before an operand: "- +2"
        // would be an error where "- 2" is none, and the two forms could no longer be compared.
        bool operandNumber = false; // a number that starts an operand (no '-' before it)
    };

    // The seed alone determines the expression, so a failing seed can be run again by itself.
    explicit RandomExpression(uint32_t seed) : m_random(seed) {}

    std::vector<Piece> make() {
        m_pieces.clear();
        // About one expression in twenty is a lone number in 497 to 502 brackets, so that the
        // shortcut and the chains are compared on both sides of the depth limit of 500.
        if (pick(20) == 0) {
            // Nesting about the limit, a lone number innermost.
            const int depth = ParseContext::kMaxDepth - 3 + pick(6);
            for (int i = 0; i < depth; ++i) {
                add("(");
            }
            number();
            for (int i = 0; i < depth; ++i) {
                add(")");
            }
        } else {
            expression(0);
        }
        return m_pieces;
    }

    // Joins the first count pieces with spaces; a count of 0 gives an empty text and one past the
    // end gives all. With plus set, the pieces of 2.5 * - 7 become "+2.5 * - 7": the number behind
    // the minus stays as it is.
    static std::string text(const std::vector<Piece>& pieces, size_t count, bool plus) {
        std::string out;
        for (size_t i = 0; i < count && i < pieces.size(); ++i) {
            out += i ? " " : "";
            out += plus && pieces[i].operandNumber ? "+" + pieces[i].text : pieces[i].text;
        }
        return out;
    }

private:
    // From 0 to n - 1; n must be positive. The slight bias of the remainder does not matter here.
    int pick(int n) { return int(m_random() % uint32_t(n)); }
    void add(const char* text, bool operandNumber = false) {
        m_pieces.push_back({text, operandNumber});
    }
    void number(bool operand = true) {
        static const char* const numbers[] = {"0", "1", "2.5", "1e3", "0.001", "7", "1.#INF"};
        // The bound has to match the number of entries in the table above.
        add(numbers[pick(7)], operand);
    }
    void expression(int depth) {
        operand(depth);
        // The count is drawn once, when the loop starts, and gives zero to three further operands.
        // Operators are strung together without brackets, so precedence is left to the parser.
        for (int n = pick(4); n > 0; --n) {
            static const char* const ops[] = {"+", "-", "*", "/"};
            add(ops[pick(4)]);
            operand(depth);
        }
    }
    void operand(int depth) {
        // Below the fourth level only the first two kinds remain, a number and a negated number.
        // That ends the recursion, since every other nesting kind calls expression one level
        // deeper.
        const int kind = depth > 3 ? pick(2) : pick(9);
        switch (kind) {
        case 0:
            number();
            return;
        case 1:
            add("-");
            number(false);
            return;
        case 2:
            add("(");
            expression(depth + 1);
            add(")");
            return;
        case 3:
        // Vector and Color differ only in the name here; both take exactly three components, each
        // a full expression.
        case 4: {
            add(kind == 3 ? "Vector" : "Color");
            add("(");
            for (int i = 0; i < 3; ++i) {
                if (i) {
                    add(",");
                }
                expression(depth + 1);
            }
            add(")");
            return;
        }
        case 5:
            add("List");
            add("(");
            // One to three elements, with the closing bracket written in place of the last comma.
            // An empty List is never made here.
            for (int n = 1 + pick(3); n > 0; --n) {
                expression(depth + 1);
                add(n > 1 ? "," : ")");
            }
            return;
        case 6:
            add("sin");
            add("(");
            expression(depth + 1);
            add(")");
            return;
        case 7:
            add("-");
            add("(");
            expression(depth + 1);
            add(")");
            return;
        default:
            // A property reference as one piece, so a cut cannot split it. No object t exists in
            // the tested source, which is fine because parsing does not bind names.
            add("t.n");
            return;
        }
    }

    std::mt19937 m_random;
    std::vector<Piece> m_pieces;
};

TEST(Grammar, LoneNumbersParseAsTheOperatorChainsParseThem) {
    // Each begins with a token that cannot continue an expression: a second number, an unknown
    // character, a stray bracket, a comma and a name.
    static const char* const tails[] = {" 3", " $", " )", " ,", " Vector"};
    // Counts failures so that the test can show it compared both trees and errors; if every text
    // failed alike, the comparisons alone would still pass.
    int errors = 0;
    for (uint32_t seed = 1; seed <= 600; ++seed) {
        RandomExpression generator(seed);
        const std::vector<RandomExpression::Piece> pieces = generator.make();
        // Whole, cut after any piece, or followed by a token no expression takes.
        const size_t cut = seed % 3 == 0 ? size_t(seed / 3) % (pieces.size() + 1) : pieces.size();
        // Every fourth seed gets a tail, independent of the cut. Seed 12 has both: it keeps 12 / 3
        // = 4 pieces if there are more than that, and 12 / 4 % 5 = 3 picks the comma.
        const std::string tail = seed % 4 == 0 ? tails[seed / 4 % 5] : "";
        const std::string plain = RandomExpression::text(pieces, cut, false) + tail;
        const std::string viaChains = RandomExpression::text(pieces, cut, true) + tail;
        // The plus form is the reference. A unary plus makes no node, so both forms print the same
        // tree and the strings can be compared directly, error messages included.
        const std::string expected = valueOf(viaChains);
        EXPECT_EQ(valueOf(plain), expected) << plain.substr(0, 200);
        // True only when "error" stands at the very start; the comparison then adds 1.
        errors += expected.rfind("error", 0) == 0;
    }
    // Both outcomes are well represented.
    EXPECT_GT(errors, 100);
    EXPECT_LT(errors, 500);
}

// The limit has to hold along every recursive path, since a production that failed to count its
// level could still exhaust the stack.
TEST(Grammar, DeepNestingEndsInASyntaxError) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += s;
        }
        return out;
    };
    // Clearly inside and clearly outside the limit of 500: 200 levels against 510. The exact edge
    // is left to the random test above.
    const int ok = 200, tooDeep = ParseContext::kMaxDepth + 10;
    const std::string deep = "Expression nested too deeply";
    struct Case {
        std::string value;
        bool fails;
    };
    // Long flat chains pass and nested constructs fail, one for each way to recurse: brackets,
    // negated brackets, lists, calls, vectors and indices.
    const Case cases[] = {
        {"1" + repeat("+1", ok), false},
        // A chain of terms is one level however long it is.
        {"1" + repeat("+1", tooDeep), false},
        {"1" + repeat("*1", tooDeep), false},
        {"1" + repeat("*1+1", tooDeep), false},
        {repeat("(1+", tooDeep) + "1" + repeat(")", tooDeep), true},
        {repeat("(", ok) + "1" + repeat(")", ok), false},
        {repeat("(", tooDeep) + "1" + repeat(")", tooDeep), true},
        {repeat("(", 100000) + "1", true}, // fails at the limit, long before the end
        {repeat("-(", tooDeep) + "1" + repeat(")", tooDeep), true},
        {repeat("List(", tooDeep) + "1" + repeat(")", tooDeep), true},
        {repeat("sin(", tooDeep) + "1" + repeat(")", tooDeep), true},
        {repeat("Vector(1,1,", tooDeep) + "1" + repeat(")", tooDeep), true},
        {"a.b[" + repeat("a.b[", tooDeep) + "0" + repeat("]", tooDeep + 1), true},
    };
    for (const Case& c : cases) {
        const std::string result = valueOf(c.value);
        if (c.fails) {
            // The whole message is compared because some inputs hold a second error: the 100000
            // open brackets are never closed, yet the depth has to be reported first.
            EXPECT_EQ(result, "error: " + deep) << c.value.substr(0, 40);
        } else {
            // Only the absence of an error is checked; the printed trees are too long to spell
            // out.
            EXPECT_EQ(result.rfind("error", 0), std::string::npos) << c.value.substr(0, 40);
        }
    }
}

// Payloads that evaluation would silently turn into an empty list or the identity transform are
// warned about through the log, with the payload's file and line; the parse goes on.
TEST(Grammar, PayloadsThatCannotDecodeAreWarnedAbout) {
    // The stream itself is well formed. Only the size its header claims, 0x7FFFFFF0 or 2147483632
    // bytes for a few compressed ones, makes the payload implausible.
    const std::string stream = payloadTesting::zlibCompress("tiny");
    const std::string bomb = "ZIPC" + payloadTesting::headerField(0x7FFFFFF0) +
                             payloadTesting::headerField(uint32_t(stream.size())) +
                             payloadTesting::base64Text(stream);
    const std::string text = "Node o {\n"
                             "  a = ListIntHex(\"01000000\"); t = TransformHex(\"" +
                             std::string(128, '0') +
                             "\");\n"
                             "  b = ListVectorHex(\"0100\");\n"
                             "  c = TransformHex(\"00\");\n"
                             "  d = ListFloatHex(\"" +
                             bomb +
                             "\");\n"
                             "  e = ListIntHex(\n\"010\");\n"
                             "}\n";
    const CharString source(text.c_str());
    sceneTesting::RecordingLog log;
    SourceReader reader;
    // The log is the reason for setting this parse up by hand: the Parse helper opens its text
    // without one.
    reader.openText(source, &log);
    Lexer lexer(reader);
    NodePoolSet pools;
    ParseContext context(lexer, reader, pools);
    ProgramAST* program = context.parseProgram();
    ASSERT_NE(program, nullptr) << context.error().message.c_str();
    EXPECT_EQ(program->findObject("o")->findProperty(CharString("e"))->line, 6);
    program->release();
    char implausible[128];
    // The compressed size depends on the library that made the stream, so it is put into the
    // expected text at run time.
    std::snprintf(implausible, sizeof implausible,
                  "Uncompressed size 2147483632 is implausible for %u compressed bytes",
                  unsigned(stream.size()));
    EXPECT_EQ(log.callsStartingWith("warning"),
              (std::vector<std::string>{
                  "warning(RAM Buffer:3: ListVectorHex: 2 payload bytes are no whole number of "
                  "12-byte elements)",
                  "warning(RAM Buffer:4: TransformHex: 1 payload bytes are fewer than the 64 "
                  "needed)",
                  std::string("warning(RAM Buffer:5: ListFloatHex: ") + implausible + ")",
                  "warning(RAM Buffer:7: ListIntHex: Hex payload of 3 characters has a character "
                  "left over)",
              }));
}

TEST(Grammar, TextToNumber) {
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"0", 0},
        {"123", 123},
        {"0.5", 0.5},
        {"3.25", 3.25},
        {"7.", 7},
        {"1e3", 1000},
        {"2E+4", 20000},
        {"15e-1", 1.5},
        {"1.#INF", 999999984306749440.0},
        {"1.#inf", 999999984306749440.0},
        {"1.#IND", 0},
        {"1.#QNAN", 0},
        {"1.#q", 0},
        {"nan", 0},
        {"1.#", 1},
        {"1.#I", 1},
        {"1.#IXY", 1},
        {"2.#X", 2},
        {"4x", 4},
    };
    for (const auto& c : cases) {
        // Exact equality works because these values come out of the digit sums without a rounding
        // difference; the longer fractions below need a tolerance.
        EXPECT_EQ(textToNumber(c.text), c.value) << c.text;
    }
    // Fractions add their digits' place values in runs of four; the result stays within an
    // ulp or two of the correctly rounded value.
    EXPECT_NEAR(textToNumber("0.123456789"), 0.123456789, 1e-16);
    EXPECT_NEAR(textToNumber("3.14159265358979"), 3.14159265358979, 1e-14);
    // In an expression the minus is a node of its own, while in a number list it is part of the
    // literal, hence the two different texts for the same number.
    EXPECT_EQ(valueOf("-1.#INF"), "(neg 9.99999984e+17)");
    EXPECT_EQ(valueOf("ListFloat(-1.#INF)"), "ListFloat(-9.99999984e+17)");
}

// The conversion as it was first written, over a C string: the reference that the conversion
// over a token's characters in place must match bit for bit.
double referenceTextToNumber(const char* text) {
    // Only the whole text "nan" counts. Anything longer falls through to the digit loops, which
    // would read no digits and give 0 as well.
    if (std::strcmp(text, "nan") == 0) {
        return 0.0;
    }
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const char* s = text;
    double v = 0.0;
    // Stops at the first character that is no digit, so an empty text leaves 0 and "4x" gives 4.
    while (isDigit(*s)) {
        v = v * 10 + (*s++ - '0');
    }
    bool hadDot = false;
    if (*s == '.') {
        hadDot = true;
        ++s;
        double p = 0.1;
        // The grouping is part of the result: each step rounds, so adding the digits one by one
        // with a shrinking factor could change the last bits. For "0.12345" the digits 1 to 4 are
        // added here, and 5 is left for the loop below with p at about 0.00001.
        while (isDigit(s[0]) && isDigit(s[1]) && isDigit(s[2]) && isDigit(s[3])) {
            v = v + (s[0] - '0') * p;
            v = v + (s[1] - '0') * (p * 0.1);
            v = v + (s[2] - '0') * (p * 0.010000000000000002);
            v = v + (s[3] - '0') * (p * 0.0010000000000000002);
            p *= 0.00010000000000000005;
            s += 4;
        }
        // Takes the last zero to three digits, or all of them when the fraction has fewer than
        // four.
        while (isDigit(*s)) {
            v = v + (*s++ - '0') * p;
            p *= 0.1;
        }
    }
    if (*s == 'e' || *s == 'E') {
        ++s;
        if (*s == '+') {
            ++s;
        }
        bool negative = false;
        if (*s == '-') {
            negative = true;
            ++s;
        }
        // Held as a double so that a long exponent grows without integer overflow. Without digits
        // it stays 0, and the value is multiplied by 1.
        double e = 0.0;
        while (isDigit(*s)) {
            e = e * 10 + (*s++ - '0');
        }
        // The power is worked out once and multiplied in, which fixes the rounding: 15e-1 is 15
        // times the computed 10 to the -1. Dividing by a positive power could differ in the last
        // bit.
        return v * std::pow(10.0, negative ? -e : e);
    }
    // The special forms need the dot before the '#'; otherwise the digits already read are the
    // result.
    if (hadDot && *s == '#') {
        // Counted from the '#' itself, so "#I" is 2 and "#INF" is 4; the checks below use it to
        // avoid looking past the end.
        const size_t rest = std::strlen(s);
        if (rest < 2) {
            return v;
        }
        if (s[1] == 'I' || s[1] == 'i') {
            // The fourth character decides between the forms, so it has to exist: "1.#IN" has only
            // three from the '#' on and stays 1.
            if (rest < 4) {
                return v;
            }
            if (s[3] == 'F' || s[3] == 'f') {
                // The float nearest to 1e18, widened to double, which is why the value is
                // 999999984306749440 and not a round number.
                return double(1e18f);
            }
            return s[3] == 'D' || s[3] == 'd' ? 0.0 : v;
        }
        if (s[1] == 'Q' || s[1] == 'q') {
            return 0.0;
        }
    }
    return v;
}

// The bits are compared and not the values, since == takes 0.0 and -0.0 as equal and a NaN as
// unequal to itself. Copying the bytes is the well-defined way to get at them.
uint64_t bitsOf(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Every number form the lexer makes, converted in place from a view whose next characters
// would change the value if they were read, gives the reference's bits.
TEST(Grammar, TextToNumberInPlaceGivesTheReferenceValues) {
    std::vector<std::string> texts = {
        "0",
        "7",
        "123",
        "9007199254740993",
        "123456789012345678901234567890",
        "0.5",
        "3.25",
        "7.",
        "0.1",
        "0.3",
        "0.7",
        "2.675",
        "0.1234",
        "0.12345",
        "0.123456789",
        "1.00000001",
        "3.14159265358979",
        "0.000000000000000000001",
        "1e3",
        "2E+4",
        "15e-1",
        "1.5e-3",
        "6.02e23",
        "1e308",
        "1e309",
        "1e-320",
        "12.5e+0",
        "1.#INF",
        "1.#inf",
        "1.#IND",
        "1.#ind",
        "1.#QNAN",
        "1.#qnan",
        "1.#q",
        "1.#",
        "1.#I",
        "1.#IN",
        "1.#IXY",
        "2.#X",
        "0.#INF",
        "nan",
        "4x",
        "1.5.5",
        "",
    };
    // A fixed seed, so a text that fails turns up again on the next run with the same library.
    std::mt19937 random(25);
    std::uniform_int_distribution<int> digit(0, 9), length(1, 18), form(0, 3);
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n) {
            text += char('0' + digit(random));
        }
        // Form 0 is digits alone, forms 1 and 3 add a fraction, and form 2 adds a fraction and an
        // exponent.
        const int f = form(random);
        if (f >= 1) {
            text += '.';
            for (int n = length(random); n > 0; --n) {
                text += char('0' + digit(random));
            }
        }
        if (f == 2) {
            // Covers both letters, both signs and the exponents 0, 7, 14 up to 63; the minus
            // always comes with 'e' and the plus with 'E'.
            text += (digit(random) < 5 ? "e-" : "E+") + std::to_string(digit(random) * 7);
        }
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        const double expected = referenceTextToNumber(text.c_str());
        // Followed by characters the view must not read.
        const std::string padded = text + "999FD";
        // The view ends where the number does, though digits follow in memory: a conversion that
        // read on would turn 0.5 into 0.5999.
        EXPECT_EQ(bitsOf(textToNumber(std::string_view(padded.data(), text.size()))),
                  bitsOf(expected))
            << text;
        // The overload for C strings has to agree too; here the null ends the text.
        EXPECT_EQ(bitsOf(textToNumber(text.c_str())), bitsOf(expected)) << text;
    }
    // Characters after '#' count as far as a C string of them reaches.
    const std::string withNul("1.#I\0F", 6);
    // The string is built with its length so that the null stays inside. An 'F' stands in the
    // place that would make the form 1.#INF, but the text counts as ended at the null, so the
    // digit 1 is the result.
    EXPECT_EQ(textToNumber(std::string_view(withNul)), 1.0);
}

TEST(ParseRandom, TheGeneratorsRuleAndFirstState) {
    ParseRandomState generator{1, 0.0};
    stepParseRandom(generator);
    // One step from a known state pins the rule itself; a changed constant in it would alter the
    // random numbers of every later parse.
    EXPECT_EQ(generator.state, 0x69EBF28A3ull);
    EXPECT_EQ(generator.lastSine, std::sin(384748.0));
    // Each draw is 30 bits of the 48-bit state as a fraction.
    for (int i = 0; i < 1000; ++i) {
        const float r = stepParseRandom(generator);
        EXPECT_LT(generator.state, uint64_t(1) << 48);
        // Shifting the 48-bit state right by 18 leaves the upper 30 bits, which are divided by 2
        // to the 30 and only then narrowed to float.
        EXPECT_EQ(r, float(double(generator.state >> 18) / double(1 << 30)));
        EXPECT_GE(r, 0.0f);
        // The bound includes 1 because of the narrowing: the largest fraction, just under 1 by 2
        // to the -30, is closer to 1 than to the float below it.
        EXPECT_LE(r, 1.0f);
    }
}

TEST(ParseRandom, EveryCallNodeDrawsTheNextNumber) {
    // A copy of the process-wide state, taken before the parse. Stepping the copy predicts the
    // draws without using any up.
    ParseRandomState expected = currentParseRandomState();
    const float first = stepParseRandom(expected);
    const float second = stepParseRandom(expected);
    const float third = stepParseRandom(expected);
    // Three draws in this order: the call in r, then uniform itself, then the random() among its
    // arguments.
    Parse parse("Node o { r = random(); u = uniform(0, random()); }");
    ASSERT_NE(parse.program, nullptr) << parse.message();
    auto* r = dynamic_cast<BuiltinFunctionAST*>(parse.property("o", "r")->value);
    auto* u = dynamic_cast<BuiltinFunctionAST*>(parse.property("o", "u")->value);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(r->randomNumber, first);
    EXPECT_EQ(u->randomNumber, second); // drawn before its arguments are read
    EXPECT_EQ(dynamic_cast<BuiltinFunctionAST*>(u->arguments[1])->randomNumber, third);

    Parse again("Node o { r = random(); }");
    // A second parse goes on in the sequence and does not start it over, so the same source gives
    // another number.
    EXPECT_NE(dynamic_cast<BuiltinFunctionAST*>(again.property("o", "r")->value)->randomNumber,
              first);
}

TEST(ParseRandom, ParsersOnSeveralThreadsShareOneSequence) {
    ParseRandomState start = currentParseRandomState();
    constexpr int kThreads = 4, kDraws = 5000;
    // Sized before the threads start and written by each thread only at its own index, so the
    // lists need no lock and the outer vector never moves.
    std::vector<std::vector<float>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while earlier threads are
        // running.
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kDraws; ++i) {
                drawn[t].push_back(drawParseRandom());
            }
        });
    }
    for (auto& thread : threads) {
        // All threads have to be done before their lists are read.
        thread.join();
    }
    // Together the threads took exactly the next draws of the sequence, none twice.
    std::multiset<float> expected, got;
    // Steps the saved copy through the same 20000 draws. Multisets are compared because the split
    // among the threads varies from run to run, and a multiset also keeps count of equal numbers.
    for (int i = 0; i < kThreads * kDraws; ++i) {
        expected.insert(stepParseRandom(start));
    }
    for (auto& list : drawn) {
        got.insert(list.begin(), list.end());
    }
    EXPECT_EQ(got, expected);
    // After as many steps the copy has to stand where the shared generator does, which rules out
    // draws that were lost or made in excess.
    EXPECT_EQ(currentParseRandomState().state, start.state);
}

// Renames by table, as a caller's callback might.
class RenamingCallback final : public ObjectCallback {
public:
    // Pairs of old and new name, tried in order against the current name. A name just changed can
    // match a later pair, so a chain of pairs is followed within a single call.
    std::vector<std::pair<std::string, std::string>> renames;
    // The new name is handed back by writing through the name pointer; the type and the object are
    // ignored.
    int onObject(const CharString*, CharString* name, Object*) override {
        for (auto& [from, to] : renames) {
            if (*name == from.c_str()) {
                *name = CharString(to.c_str());
            }
        }
        return 1;
    }
};

ObjectNodeTable nodesOf(ProgramAST& program) {
    ObjectNodeTable nodes;
    // Follows the links back from the last object, so the table is in reverse source order, and an
    // empty program gives an empty table.
    for (ObjectAST* o = program.lastObject; o; o = o->previous) {
        nodes.append(o);
    }
    return nodes;
}

TEST(Grammar, RenamesReachTheReferencesOfTheParse) {
    Parse parse("Node a { p = 1; }\n"
                "Node u { x = a.p; y = a::v; z = a.p[0]; w = a; l = List(a.p, 2 * a.p); }\n",
                nullptr, 0, true);
    ASSERT_NE(parse.program, nullptr) << parse.message();
    // The tracker exists only because the parse was made with withCallback set; renaming needs it
    // to find the references to change.
    ASSERT_NE(parse.context->tracker(), nullptr);
    RenamingCallback callback;
    callback.renames = {{"a", "b"}};
    runObjectCallbacks(parse.context->tracker(), *parse.program, &callback,
                       nodesOf(*parse.program));
    // The rename moves the object itself: it is no longer found under the old name, only under the
    // new one.
    EXPECT_EQ(parse.object("a"), nullptr);
    ASSERT_NE(parse.object("b"), nullptr);
    EXPECT_EQ(Printer::of(parse.property("u", "x")->value), "b.p");
    EXPECT_EQ(Printer::of(parse.property("u", "y")->value), "b::v");
    EXPECT_EQ(Printer::of(parse.property("u", "z")->value), "[a.p 0]"); // indexed: untracked
    EXPECT_EQ(Printer::of(parse.property("u", "w")->value), "@b");
    // References nested in a list and in a product inside that list are tracked like those that
    // stand alone as a value.
    EXPECT_EQ(Printer::of(parse.property("u", "l")->value), "List(b.p,(* 2 b.p))");
}

TEST(Grammar, RenamesSkipReplacedValuesAndReachMergedKeys) {
    // x's first value is released by its redefinition at the same time; y's first value
    // becomes a key when y is defined again at another time.
    Parse parse("Node a { }\n"
                "Node u { x = a.p; x = a.q; y = a.p; }\n"
                "Node u { x = a.r; }\n"
                "#time 1\n"
                "Node u { y = a::v; }\n",
                nullptr, 0, true);
    // In the source, x gets three values at time 0, two of them within one body, while y gets a
    // second one after the time has moved on.
    ASSERT_NE(parse.program, nullptr) << parse.message();
    RenamingCallback callback;
    callback.renames = {{"a", "b"}};
    runObjectCallbacks(parse.context->tracker(), *parse.program, &callback,
                       nodesOf(*parse.program));
    // Only the last value of x is left. The tracker must not touch the references of the two
    // released values, whose nodes may already have gone back to the pool.
    EXPECT_EQ(Printer::of(parse.property("u", "x")->value), "b.r");
    // The first value of y lives on inside an interpolation that the merge made, keyed at 0, and
    // has to be renamed there as well as the new value at 1.
    EXPECT_EQ(Printer::of(parse.property("u", "y")->value), "interpolate((0,b.p),(1,b::v))");
}

} // namespace

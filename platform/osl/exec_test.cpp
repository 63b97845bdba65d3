// The interpreter: opcodes against values worked by hand, control flow, closures under their
// registered layouts and routines, the renderer-service calls, and the refusals of bad code.
#include "OSL/oslexec.h"

#include "kovaosl/inspect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using OIIO::ErrorHandler;
using OIIO::TypeDesc;
using OIIO::ustring;
using OSL::ClosureParam;
using OSL::ShadingSystem;

// Collects whatever the shading system reports, so a test can check which messages came, in which
// order and under which code. The two vectors grow together: codes[i] belongs to messages[i].
// Nothing clears them, so counts add up over several runs of the same system.
class Handler final : public ErrorHandler {
public:
    void operator()(int code, const std::string& text) override {
        codes.push_back(code);
        messages.push_back(text);
    }
    // Compares the whole code for equality, so it counts one severity such as EH_ERROR and leaves
    // the others out.
    int count(int code) const {
        int n = 0;
        for (int c : codes) {
            n += c == code ? 1 : 0;
        }
        return n;
    }
    // Joins the messages one per line. The tests stream it into failed assertions, and the closure
    // test also searches it when the position of a message in the list does not matter.
    std::string all() const {
        std::string out;
        for (const auto& m : messages) {
            out += m + "\n";
        }
        return out;
    }
    std::vector<int> codes;
    std::vector<std::string> messages;
};

std::string shader(const std::string& symbols, const std::string& code) {
    return "OpenShadingLanguage 1.00\nshader t\n" + symbols + "\ncode ___main___\n" + code +
           "\nend\n";
}

// One shading system with a one-layer group over the text; executes on demand.
struct One {
    // Declared before ss because ss is constructed with its address. Members are destroyed in
    // reverse order, so the handler also outlives the shading system that reports to it.
    Handler handler;
    ShadingSystem ss;
    OSL::ShaderGroupRef group;
    OSL::PerThreadInfo* ti = nullptr;
    OSL::ShadingContext* ctx = nullptr;
    OSL::ShaderGlobals sg{};
    // Holds the result of the load, since a constructor cannot return it. The constructor carries
    // on after a failed load, so tests assert this flag before they trust a run.
    bool loaded = false;

    // Goes the whole way from text to a context ready to execute: register closures, load the text
    // under the name t, build the group, then get thread info and a context. The caller owns
    // services and must keep it alive longer than this object, which is why the tests declare
    // their Recording first.
    explicit One(const std::string& text, OSL::RendererServices* services = nullptr,
                 void (*registry)(ShadingSystem&) = nullptr)
        : ss(services, nullptr, &handler) {
        // Closures are registered before the shader is loaded and its group built, so they are
        // already known at both steps. Tests that use no closures pass no registry.
        if (registry) {
            registry(ss);
        }
        loaded = ss.LoadMemoryCompiledShader("t", text);
        group = ss.ShaderGroupBegin("g");
        ss.Shader("surface", "t", "t");
        ss.ShaderGroupEnd();
        ti = ss.create_thread_info();
        ctx = ss.get_context(ti);
    }
    // The context goes back before the thread info it was obtained with. Both calls run in the
    // destructor body, while ss still exists, because members are destroyed only after the body
    // ends.
    ~One() {
        ss.release_context(ctx);
        ss.destroy_thread_info(ti);
    }
    // Can be called again on the same object: sg, the attributes and the collected messages carry
    // over, which the tests use to compare two runs. The result is false when execution was
    // stopped, as by the instruction budget or the arena limit.
    bool run() { return ss.execute(ctx, *group, sg, true); }
    // Gives the address of the symbol's own storage in the context. For a closure symbol that
    // storage holds a pointer to the component, so the caller has to dereference once more to
    // reach the tree.
    const void* at(const char* name) {
        return ss.symbol_address(*ctx, ss.find_symbol(*group, ustring(name)));
    }
    // Reads a symbol as a flat list of floats whatever its numeric type, so one comparison serves
    // int, float, triple, matrix and array. Ints are converted by value, which is exact up to 2^24
    // and so covers the numbers used here. It does not suit strings or closures; text() serves
    // those.
    std::vector<float> floats(const char* name) {
        const OSL::ShaderSymbol* sym = ss.find_symbol(*group, ustring(name));
        const TypeDesc t = ss.symbol_typedesc(sym);
        const void* p = ss.symbol_address(*ctx, sym);
        std::vector<float> out;
        // A symbol without storage gives an empty list. The comparison then fails on the size
        // instead of reading through a null pointer.
        if (p == nullptr) {
            return out;
        }
        // Aggregate times array length, where a non-array counts as one element. A colour gives 3
        // * 1 = 3, a float[3] gives 1 * 3 = 3 and a matrix gives 16 * 1 = 16. Without the max, a
        // length of 0 would make every plain value look empty.
        const size_t n = t.aggregate * static_cast<size_t>(std::max(1, t.arraylen));
        for (size_t i = 0; i < n; ++i) {
            if (t.basetype == TypeDesc::INT) {
                int v;
                // Each component is 4 bytes, int or float. Copying the bytes avoids reading
                // untyped storage through a pointer of another type.
                std::memcpy(&v, static_cast<const char*>(p) + 4 * i, 4);
                out.push_back(static_cast<float>(v));
            } else {
                float v;
                std::memcpy(&v, static_cast<const char*>(p) + 4 * i, 4);
                out.push_back(v);
            }
        }
        return out;
    }
    // Printable form of a value, used for strings, which come back inside double quotes, and for
    // closure trees, where a symbol holding no closure reads as null.
    std::string text(const char* name) {
        return kovaosl::symbolValueText(ss, *ctx, ss.find_symbol(*group, ustring(name)));
    }
};

// Compares component by component with an absolute tolerance of 1e-5, enough for rounding in
// results such as 0.916515139.
void expectNear(const std::vector<float>& got, const std::vector<float>& want,
                const std::string& what) {
    // Guards the indexing of want below. In a helper function a failed ASSERT only leaves the
    // helper, so the calling test goes on to its next check.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-5f) << what << " component " << i;
    }
}

// Runs each opcode in a small shader that leaves its result in r and compares it with a value
// worked out by hand. Several cases fix the answer where plain arithmetic has none: division or
// modulo by zero, the root of a negative, the power of a negative base and the normal of a zero
// vector all give 0.
TEST(OslExecOpcodes, EveryOpcodeOverItsOperandTypes) {
    struct Case {
        const char* name;
        const char* symbols;
        const char* code;
        std::vector<float> want; // of the symbol r
    };
    // Constants put in front of the symbols of every case. The text ends in a newline so that a
    // case's own declarations start on a fresh line. A case that adds a constant needs a name not
    // already taken here.
    const char* f = "const\tfloat\tz\t0\nconst\tfloat\th\t0.5\nconst\tfloat\tone\t1\n"
                    "const\tint\ti2\t2\nconst\tint\tim7\t-7\nconst\tint\ti3\t3\nconst\tint\ti0\t0\n"
                    "const\tcolor\tc123\t1 2 3\nconst\tvector\tv456\t4 5 6\n";
    // Some results by hand. Smoothstep at 0.25 is 3 * 0.0625 - 2 * 0.015625 = 0.15625. Element
    // [2][3] of the matrix is number 2 * 4 + 3 = 11 from zero, which holds 12. Refracting with
    // ratio 0.5 leaves 0.64 * 0.25 = 0.16 for the squared sine, so y is -sqrt(0.84); with 1.5 it
    // is 0.64 * 2.25 = 1.44, above 1, hence the zero vector. The Dx and raytype cases first store
    // something else in r, so the expected 0 must really have been written.
    const std::vector<Case> cases = {
        {"int + float promotes", "local\tfloat\tr", "add r i2 h", {2.5f}},
        {"int + int", "local\tint\tr", "add r i2 i3", {5}},
        {"colour times float broadcasts", "local\tcolor\tr", "mul r c123 i2", {2, 4, 6}},
        {"triple op triple", "local\tvector\tr", "sub r v456 c123", {3, 3, 3}},
        {"float division by zero", "local\tfloat\tr", "div r one z", {0}},
        {"int division by zero", "local\tint\tr", "div r i3 i0", {0}},
        {"int division truncates", "local\tint\tr", "div r im7 i2", {-3}},
        {"int mod of a negative", "local\tint\tr", "mod r im7 i3", {-1}},
        {"int mod by zero", "local\tint\tr", "mod r im7 i0", {0}},
        {"float fmod of a negative",
         "const\tfloat\tm\t-7.5\nlocal\tfloat\tr",
         "fmod r m i2",
         {-1.5f}},
        {"fmod by zero", "local\tfloat\tr", "fmod r one z", {0}},
        {"neg of a triple", "const\tcolor\tx\t1 -2 3\nlocal\tcolor\tr", "neg r x", {-1, 2, -3}},
        {"eq compares every component",
         "const\tcolor\tx\t1 2 4\nlocal\tint\tr",
         "eq r c123 x",
         {0}},
        {"neq of triples", "const\tcolor\tx\t1 2 4\nlocal\tint\tr", "neq r c123 x", {1}},
        {"eq of equal triples", "local\tint\tr", "eq r c123 c123", {1}},
        {"lt", "local\tint\tr", "lt r i2 i3", {1}},
        {"ge", "local\tint\tr", "ge r i2 i3", {0}},
        {"and", "local\tint\tr", "and r i2 i0", {0}},
        {"or", "local\tint\tr", "or r i2 i0", {1}},
        {"not", "local\tint\tr", "not r i0", {1}},
        {"bitand", "const\tint\ta\t12\nconst\tint\tb\t10\nlocal\tint\tr", "bitand r a b", {8}},
        {"bitor", "const\tint\ta\t12\nconst\tint\tb\t10\nlocal\tint\tr", "bitor r a b", {14}},
        {"xor", "const\tint\ta\t12\nconst\tint\tb\t10\nlocal\tint\tr", "xor r a b", {6}},
        {"shl", "const\tint\ta\t1\nconst\tint\tb\t4\nlocal\tint\tr", "shl r a b", {16}},
        {"shr keeps the sign", "const\tint\ta\t-16\nlocal\tint\tr", "shr r a i2", {-4}},
        {"compl", "local\tint\tr", "compl r i0", {-1}},
        {"compref", "local\tfloat\tr", "compref r c123 i2", {3}},
        {"compassign", "local\tcolor\tr", "assign r c123\ncompassign r i0 h", {0.5f, 2, 3}},
        {"aref", "const\tfloat[3]\tarr\t7 8 9\nlocal\tfloat\tr", "aref r arr i2", {9}},
        {"aassign", "local\tfloat[3]\tr", "aassign r i2 h", {0, 0, 0.5f}},
        {"arraylength", "const\tfloat[3]\tarr\t7 8 9\nlocal\tint\tr", "arraylength r arr", {3}},
        {"mxcompref",
         "const\tmatrix\tm\t1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\nlocal\tfloat\tr",
         "mxcompref r m i2 i3",
         {12}},
        {"colour constructor", "local\tcolor\tr", "color r one h i2", {1, 0.5f, 2}},
        {"vector from one value", "local\tvector\tr", "vector r h", {0.5f, 0.5f, 0.5f}},
        {"point in common space",
         "const\tstring\tsp\t\"common\"\nlocal\tpoint\tr",
         "point r sp one i2 i3",
         {1, 2, 3}},
        {"matrix on the diagonal",
         "local\tmatrix\tr",
         "matrix r i2",
         {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2}},
        {"matrix times matrix",
         "const\tmatrix\tm\t1 0 0 0 0 1 0 0 0 0 1 0 1 2 3 1\nlocal\tmatrix\tr",
         "mul r m m",
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 4, 6, 1}},
        {"sin", "local\tfloat\tr", "sin r z", {0}},
        {"cos", "local\tfloat\tr", "cos r z", {1}},
        {"atan2", "local\tfloat\tr", "atan2 r one one", {0.785398163f}},
        {"pow", "local\tfloat\tr", "pow r i2 i3", {8}},
        {"pow of a negative base", "const\tfloat\tm\t-2\nlocal\tfloat\tr", "pow r m h", {0}},
        {"sqrt of a negative", "const\tfloat\tm\t-1\nlocal\tfloat\tr", "sqrt r m", {0}},
        {"inversesqrt", "const\tfloat\tq\t4\nlocal\tfloat\tr", "inversesqrt r q", {0.5f}},
        {"exp and log", "local\tfloat\tr\nlocal\tfloat\te", "exp e z\nlog r e", {0}},
        {"abs of an int", "local\tint\tr", "abs r im7", {7}},
        {"fabs of a triple", "const\tcolor\tx\t-1 2 -3\nlocal\tcolor\tr", "fabs r x", {1, 2, 3}},
        {"sign", "local\tfloat\tr", "sign r im7", {-1}},
        {"floor", "const\tfloat\tm\t-1.5\nlocal\tfloat\tr", "floor r m", {-2}},
        {"ceil", "const\tfloat\tm\t1.2\nlocal\tfloat\tr", "ceil r m", {2}},
        {"round", "const\tfloat\tm\t2.5\nlocal\tfloat\tr", "round r m", {3}},
        {"trunc", "const\tfloat\tm\t-1.7\nlocal\tfloat\tr", "trunc r m", {-1}},
        {"min and max", "local\tfloat\tr\nlocal\tfloat\tq", "min q one h\nmax r q z", {0.5f}},
        {"clamp", "local\tfloat\tr", "clamp r i3 z one", {1}},
        {"mix",
         "const\tfloat\tt\t0.25\nconst\tfloat\tten\t10\nlocal\tfloat\tr",
         "mix r z ten t",
         {2.5f}},
        {"mix of colours by a colour",
         "const\tcolor\tt\t0 0.5 1\nlocal\tcolor\tr",
         "mix r c123 v456 t",
         {1, 3.5f, 6}},
        {"step below the edge", "const\tfloat\tx\t0.4\nlocal\tfloat\tr", "step r h x", {0}},
        {"step at the edge", "local\tfloat\tr", "step r h h", {1}},
        {"smoothstep below", "const\tfloat\tx\t-1\nlocal\tfloat\tr", "smoothstep r z one x", {0}},
        {"smoothstep at the upper edge", "local\tfloat\tr", "smoothstep r z one one", {1}},
        {"smoothstep inside",
         "const\tfloat\tx\t0.25\nlocal\tfloat\tr",
         "smoothstep r z one x",
         {0.15625f}},
        {"dot", "local\tfloat\tr", "dot r c123 v456", {32}},
        {"cross",
         "const\tvector\tx\t1 0 0\nconst\tvector\ty\t0 1 0\nlocal\tvector\tr",
         "cross r x y",
         {0, 0, 1}},
        {"length", "const\tvector\tx\t3 4 0\nlocal\tfloat\tr", "length r x", {5}},
        {"normalize",
         "const\tvector\tx\t0 3 4\nlocal\tvector\tr",
         "normalize r x",
         {0, 0.6f, 0.8f}},
        {"normalize of zero",
         "const\tvector\tx\t0 0 0\nlocal\tvector\tr",
         "normalize r x",
         {0, 0, 0}},
        {"distance",
         "const\tpoint\tx\t1 1 1\nconst\tpoint\ty\t4 5 1\nlocal\tfloat\tr",
         "distance r x y",
         {5}},
        {"faceforward flips",
         "const\tnormal\tn\t0 0 1\nlocal\tnormal\tr",
         "faceforward r n n n",
         {0, 0, -1}},
        {"faceforward keeps",
         "const\tnormal\tn\t0 0 1\nconst\tvector\ti\t0 0 -1\nlocal\tnormal\tr",
         "faceforward r n i n",
         {0, 0, 1}},
        {"reflect",
         "const\tvector\ti\t1 -1 0\nconst\tnormal\tn\t0 1 0\nlocal\tvector\tr",
         "reflect r i n",
         {1, 1, 0}},
        {"refract",
         "const\tvector\ti\t0.8 -0.6 0\nconst\tnormal\tn\t0 1 0\nlocal\tvector\tr",
         "refract r i n h",
         {0.4f, -0.916515139f, 0}},
        {"refract with total internal reflection",
         "const\tvector\ti\t0.8 -0.6 0\nconst\tnormal\tn\t0 1 0\nconst\tfloat\teta\t1.5\n"
         "local\tvector\tr",
         "refract r i n eta",
         {0, 0, 0}},
        {"luminance", "const\tcolor\tx\t1 0 0\nlocal\tfloat\tr", "luminance r x", {0.2126f}},
        {"Dx is zero", "local\tcolor\tr", "assign r c123\nDx r c123", {0, 0, 0}},
        {"raytype answers 0",
         "const\tstring\ts\t\"camera\"\nlocal\tint\tr",
         "assign r i2\nraytype r s",
         {0}},
        {"int from float truncates", "const\tfloat\tx\t-2.75\nlocal\tint\tr", "assign r x", {-2}},
        {"matrix from a float",
         "local\tmatrix\tr",
         "assign r h",
         {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f}},
    };
    for (const Case& c : cases) {
        // A fresh system for each case, so neither stored values nor messages can leak from one
        // case into the next.
        One one(shader(std::string(f) + c.symbols, c.code));
        // A case that does not load ends the whole test, since there would be nothing to run. The
        // checks below only record a failure and let the remaining cases go on.
        ASSERT_TRUE(one.loaded) << c.name << ": " << one.handler.all();
        EXPECT_TRUE(one.run()) << c.name;
        expectNear(one.floats("r"), c.want, c.name);
        // The cases with a zero divisor or a value outside a function's domain must also stay
        // silent: they give their substitute value without reporting an error.
        EXPECT_EQ(one.handler.count(ErrorHandler::EH_ERROR), 0) << c.name << one.handler.all();
    }
}

// Checks the text that formatting produces and what happens when an array index is out of range,
// both with and without the report.
TEST(OslExecOpcodes, FormatStringsAndRangeChecks) {
    One one(shader("const\tstring\tfmt\t\"%d-%.2f-%s %g|%x%%\"\nconst\tint\ti\t3\n"
                   "const\tfloat\tf\t0.5\nconst\tstring\ts\t\"x\"\nconst\tcolor\tc\t1 2 3\n"
                   "const\tint\tk\t255\nlocal\tstring\tr\nconst\tstring\tp\t\"n=%i\"\n"
                   "const\tfloat[2]\tarr\t7 8\nconst\tint\tbig\t5\nlocal\tfloat\tel\n"
                   "const\tstring\tmany\t\"%d %d\"",
                   "format r fmt i f s c k\nprintf p i\naref el arr big\nwarning many i"));
    ASSERT_TRUE(one.loaded) << one.handler.all();
    one.run();
    // One conversion takes a whole colour: %g prints the three components separated by spaces. 255
    // under %x gives ff and %% gives a single percent sign. The outer quotes come from text(), not
    // from the format.
    EXPECT_EQ(one.text("r"), "\"3-0.50-x 1 2 3|ff%\"");
    EXPECT_EQ(one.floats("el"), std::vector<float>{8}); // clamped to the last element
    // Three messages in opcode order: the printf, the range error, then the warning. The third
    // shows that an index out of range does not end the layer, since the opcode after it still
    // ran.
    ASSERT_EQ(one.handler.messages.size(), 3u) << one.handler.all();
    EXPECT_EQ(one.handler.codes[0], ErrorHandler::EH_MESSAGE);
    EXPECT_EQ(one.handler.messages[0], "n=3");
    EXPECT_EQ(one.handler.codes[1], ErrorHandler::EH_ERROR);
    // The position is the load name and the line in the text, as this opcode carries no source
    // hints. The range is half open: for two elements, 0 and 1 are valid.
    EXPECT_EQ(one.handler.messages[1], "t:18: index 5 out of range [0, 2)");
    EXPECT_NE(one.handler.messages[2].find("more conversions than arguments"), std::string::npos);

    int off = 0;
    // The hints after the opcode name a source file and line. They replace the default position,
    // which would be t:7 for this text, so the message below reads q.osl:4.
    One quiet(shader("const\tfloat[2]\tarr\t7 8\nconst\tint\tbig\t5\nlocal\tfloat\tel",
                     "aref el arr big\t%filename{\"q.osl\"} %line{4}"));
    // The attribute is set after loading and after the group was built, so it has to take effect
    // at execution. Turning it off silences only the report: the index is still clamped and el
    // still reads 8.
    quiet.ss.attribute("range_checking", off);
    quiet.run();
    EXPECT_EQ(quiet.floats("el"), std::vector<float>{8});
    EXPECT_TRUE(quiet.handler.messages.empty()) << quiet.handler.all();
    quiet.ss.attribute("range_checking", 1);
    quiet.run();
    ASSERT_EQ(quiet.handler.messages.size(), 1u);
    EXPECT_EQ(quiet.handler.messages[0], "q.osl:4: index 5 out of range [0, 2)");
}

// Jump targets are opcode indices counted from 0 within the code section. Each block runs up to,
// but not including, the next target.
TEST(OslExecControl, LoopsFunctionsExitAndTheBudget) {
    const std::string consts = "const\tint\tk0\t0\nconst\tint\tk1\t1\nconst\tint\tk4\t4\n"
                               "const\tint\tk5\t5\nconst\tint\tk7\t7\nconst\tint\tk9\t9\n";
    // s = 0; for (i = 0; i < 5; ++i) { if (i == 1) continue; if (i == 4) break; s += i; }
    One loops(shader(consts + "local\tint\ts\nlocal\tint\ti\ntemp\tint\tc\ntemp\tint\te\n"
                              "local\tint\tw\nlocal\tint\td\nlocal\tint\tn",
                     "assign s k0\n"
                     "for c 3 4 11 12\n"
                     "assign i k0\n"
                     "lt c i k5\n"
                     "eq e i k1\n"
                     "if e 7 7\n"
                     "continue\n"
                     "eq e i k4\n"
                     "if e 10 10\n"
                     "break\n"
                     "add s s i\n"
                     "add i i k1\n"
                     // w = 0; while (w < 4) { do { d += 1; } while (d < w); w += 1; }
                     "assign w k0\n"
                     "while c 14 15 19 19\n"
                     "lt c w k4\n"
                     "dowhile c 16 17 18 18\n"
                     "lt c d w\n"
                     "add d d k1\n"
                     "add w w k1\n"
                     // a function: n = 7; return; n = 9;  then n += 1
                     "functioncall k0 23\n"
                     "assign n k7\n"
                     "return\n"
                     "assign n k9\n"
                     "add n n k1"));
    ASSERT_TRUE(loops.loaded) << loops.handler.all();
    EXPECT_TRUE(loops.run());
    // The sum takes i = 0, 2 and 3. Round 1 is skipped by continue and round 4 is ended by break
    // before its add.
    EXPECT_EQ(loops.floats("s"), std::vector<float>{5});
    EXPECT_EQ(loops.floats("w"), std::vector<float>{4});
    // The inner body runs once in each outer round before its condition is tested, so d goes 1, 2,
    // 3, 4 while w goes from 0 to 3. Testing the condition first would leave 3. Nothing assigns d
    // beforehand, so the result also relies on locals starting at zero.
    EXPECT_EQ(loops.floats("d"), std::vector<float>{4});
    // The function stores 7 and returns, and the add after the call makes it 8. A return that left
    // the whole layer would give 7, and one that did nothing would give 10.
    EXPECT_EQ(loops.floats("n"), std::vector<float>{8});

    // exit ends only its own layer.
    Handler handler;
    // This part needs two layers, which One does not offer, so the same steps are written out
    // here. The load names first and second pick the shaders, and the layer names a and b then
    // address the symbols as layer.symbol.
    ShadingSystem ss(nullptr, nullptr, &handler);
    ASSERT_TRUE(ss.LoadMemoryCompiledShader(
        "first", shader("const\tint\tk1\t1\nconst\tint\tk2\t2\noparam\tint\tout\t0",
                        "assign out k1\nexit\nassign out k2")));
    ASSERT_TRUE(ss.LoadMemoryCompiledShader(
        "second", shader("const\tint\tk3\t3\noparam\tint\tout\t0", "assign out k3")));
    OSL::ShaderGroupRef g = ss.ShaderGroupBegin("g");
    ss.Shader("shader", "first", "a");
    ss.Shader("surface", "second", "b");
    ss.ShaderGroupEnd();
    OSL::PerThreadInfo* ti = ss.create_thread_info();
    OSL::ShadingContext* ctx = ss.get_context(ti);
    OSL::ShaderGlobals sg{};
    EXPECT_TRUE(ss.execute(ctx, *g, sg));
    // The value is 1 because the assignment of 2 after exit is not reached.
    EXPECT_EQ(
        *static_cast<const int*>(ss.symbol_address(*ctx, ss.find_symbol(*g, ustring("a.out")))), 1);
    EXPECT_EQ(
        *static_cast<const int*>(ss.symbol_address(*ctx, ss.find_symbol(*g, ustring("b.out")))), 3);
    ss.release_context(ctx);
    ss.destroy_thread_info(ti);

    // while (1) n += 1: the budget stops it with one error, values as they are.
    One endless(shader("const\tint\tk1\t1\nlocal\tint\tn\ntemp\tint\tc",
                       "while c 1 2 3 3\nassign c k1\nadd n n k1"));
    endless.ss.attribute("max_instructions", 3000);
    EXPECT_FALSE(endless.run());
    EXPECT_EQ(endless.handler.count(ErrorHandler::EH_ERROR), 1) << endless.handler.all();
    EXPECT_NE(endless.handler.messages[0].find("instruction budget"), std::string::npos);
    // The while, then three a round: the round itself, the condition, the body.
    EXPECT_EQ(endless.floats("n"), std::vector<float>{999});
    // Every execute gets the budget again.
    EXPECT_FALSE(endless.run());
    // The handler keeps the error of the first run, so one more error brings the count to 2.
    EXPECT_EQ(endless.handler.count(ErrorHandler::EH_ERROR), 2);

    // A loop of empty blocks on a constant condition spends the budget by its rounds.
    One empty(shader("const\tint\tk1\t1", "while k1 1 1 1 1"));
    ASSERT_TRUE(empty.loaded) << empty.handler.all();
    EXPECT_FALSE(empty.run());
    EXPECT_EQ(empty.handler.count(ErrorHandler::EH_ERROR), 1) << empty.handler.all();
}

// Text that breaks a rule has to be refused at load time with exactly one message, so the
// interpreter never runs it. The expected strings are fragments of that message.
TEST(OslExecLoad, BadCodeIsRefusedWithItsLine) {
    const struct {
        const char* name;
        const char* symbols;
        const char* code;
        // Searched for anywhere in the message, so a case pins down only the part that matters to
        // it. Argument positions in these texts count from 1 and include the result: in add r r s,
        // the string s is argument 3.
        const char* error;
    } cases[] = {
        {"unknown opcode", "local\tfloat\tr", "noise r r", "line 5: unknown opcode 'noise'"},
        {"argument count", "local\tfloat\tr", "add r r", "'add' takes 3 arguments, not 2"},
        {"jump count", "local\tint\tr", "if r 1", "'if' takes 2 jump targets"},
        {"jump outside its block", "local\tint\tr",
         "if r 2 3\nfor r 2 3 4 4\nassign r r\nassign r r",
         "a jump target outside its enclosing block"},
        {"written constant", "const\tfloat\tk\t1", "assign k k", "is a constant"},
        {"string in arithmetic", "local\tfloat\tr\nconst\tstring\ts\t\"x\"", "add r r s",
         "argument 3 of 'add' (s, string) is not a number"},
        {"index of the wrong kind", "local\tfloat\tr\nlocal\tcolor\tc", "compref r c r",
         "is not an int index"},
        {"init code for nothing", "local\tfloat\tr", "assign r r\ncode nothing\nassign r r",
         "code section 'nothing' names no parameter"},
        {"unknown global", "global\tfloat\tdepth", "", "unknown global 'depth'"},
    };
    // A new handler and system for each case, so the count of one message belongs to that case
    // alone. In the case about enclosing blocks, the if at 0 owns opcode 1 as its first block, and
    // the for placed there has targets reaching up to 4.
    for (const auto& c : cases) {
        Handler handler;
        ShadingSystem ss(nullptr, nullptr, &handler);
        EXPECT_FALSE(ss.LoadMemoryCompiledShader("t", shader(c.symbols, c.code))) << c.name;
        ASSERT_EQ(handler.messages.size(), 1u) << c.name;
        EXPECT_NE(handler.messages[0].find(c.error), std::string::npos)
            << c.name << ": " << handler.messages[0];
    }
    // Control structures nested 300 deep.
    std::string code;
    // Both targets of each if are 300, the index of the final assign. The first block of the if at
    // i is therefore everything from i + 1 to 299, so each one encloses all that follow and the
    // depth grows to 300, beyond the limit of 256.
    for (int i = 0; i < 300; ++i) {
        code += "if r " + std::to_string(300) + " " + std::to_string(300) + "\n";
    }
    Handler handler;
    ShadingSystem ss(nullptr, nullptr, &handler);
    EXPECT_FALSE(ss.LoadMemoryCompiledShader("t", shader("local\tint\tr", code + "assign r r")));
    ASSERT_EQ(handler.messages.size(), 1u);
    EXPECT_NE(handler.messages[0].find("nested deeper than 256"), std::string::npos);
}

// The S1 routine of "diffuse" and a prepare routine writing a marker.
void setupDiffuse(OSL::RendererServices*, int, void* data) {
    const float roughness = 0.0f;
    const int sided = 1;
    std::memcpy(static_cast<char*>(data) + 12, &roughness, 4);
    std::memcpy(static_cast<char*>(data) + 16, &sided, 4);
}
// Fills the block before the arguments are stored. Byte 12 is the field named extra, so its marker
// appears in the printed closure.
void prepareMarker(OSL::RendererServices*, int, void* data) {
    const float marker = 7.0f;
    std::memcpy(static_cast<char*>(data) + 12, &marker, 4);
    // No parameter of the registered layout covers byte 0. This copy can be seen only by reading
    // the component's data directly, as the closure test does.
    std::memcpy(static_cast<char*>(data) + 0, &marker, 4);
}

// Registers the closures the tests use. In a layout, an entry without a name is positional and one
// with a name is a keyword argument. The entry with an empty type ends the list and its offset is
// the size of the block: 12 bytes of vector, 4 of float and 4 of int make 20.
void registerTest(ShadingSystem& ss) {
    // Static storage keeps the tables valid after this function has returned.
    static const ClosureParam diffuse[] = {{OSL::TypeVector, 0, nullptr, 12},
                                           {OSL::TypeFloat, 12, "roughness", 4},
                                           {OSL::TypeInt, 16, "double_sided", 4},
                                           {TypeDesc(), 20, nullptr, 4}};
    static const ClosureParam marked[] = {{OSL::TypeFloat, 4, nullptr, 4},
                                          {OSL::TypeFloat, 12, "extra", 4},
                                          {TypeDesc(), 16, nullptr, 4}};
    // The same layout as marked, so the two closures differ in the prepare routine alone and their
    // results can be compared directly.
    static const ClosureParam plain[] = {{OSL::TypeFloat, 4, nullptr, 4},
                                         {OSL::TypeFloat, 12, "extra", 4},
                                         {TypeDesc(), 16, nullptr, 4}};
    ss.register_closure("diffuse", 0, diffuse, nullptr, setupDiffuse);
    // Shares id 0, layout and setup routine with diffuse. The printed trees can tell the two apart
    // only by name.
    ss.register_closure("translucent", 0, diffuse, nullptr, setupDiffuse);
    ss.register_closure("marked", 20, marked, prepareMarker, nullptr);
    ss.register_closure("plain", 21, plain, nullptr, nullptr);
}

// Builds closures in every form the opcode takes and compares their printed trees: plain, with
// keywords, with a leading weight, and with faults. The faulty ones come before the last assign,
// so that assign also shows that execution goes on after them.
TEST(OslExecClosures, TreesLayoutsRoutinesAndRefusals) {
    const std::string symbols =
        "global\tnormal\tN\nglobal\tclosure color\tCi\noparam\tclosure color\tout\n"
        "temp\tclosure color\ta\ntemp\tclosure color\tb\ntemp\tclosure color\tma\n"
        "temp\tclosure color\tmb\nconst\tfloat\thalf\t0.5\nconst\tstring\td\t\"diffuse\"\n"
        "const\tstring\ttr\t\"translucent\"\nconst\tstring\tkr\t\"roughness\"\n"
        "const\tfloat\tr3\t0.3\nconst\tstring\tmk\t\"marked\"\nconst\tstring\tpl\t\"plain\"\n"
        "const\tint\tseven\t7\nconst\tstring\tnone\t\"nope\"\nconst\tstring\tku\t\"shiny\"\n"
        "const\tstring\tks\t\"double_sided\"\nconst\tstring\ttext\t\"x\"\n"
        "temp\tclosure color\tk\ntemp\tclosure color\tm\ntemp\tclosure color\tp\n"
        "temp\tclosure color\tbad1\ntemp\tclosure color\tbad2\ntemp\tclosure color\tbad3\n"
        "temp\tclosure color\tunk\ntemp\tclosure color\tt\nconst\tcolor\tw\t1 0.5 0.25";
    // Ci = 0.5 * diffuse(N) + 0.5 * translucent(N); out = diffuse(N, "roughness", 0.3) ...
    One one(shader(symbols,
                   "closure a d N\nmul ma half a\nclosure b tr N\nmul mb half b\nadd Ci ma mb\n"
                   "closure k d N kr r3\n"
                   "closure m mk seven\n"
                   "closure p w pl seven\n"
                   "closure bad1 d\n"
                   "closure bad2 d text\n"
                   "closure unk none N\n"
                   "closure t d N ku r3 ks text\n"
                   "assign out k"),
            nullptr, registerTest);
    ASSERT_TRUE(one.loaded) << one.handler.all();
    // Set before the run because the shader reads N from these globals. The finished tree comes
    // back the same way, in sg.Ci.
    one.sg.N = OSL::Vec3(0, 0, 1);
    one.run();
    // The float 0.5 spreads over the three components of each mul. The leaves keep weight 1 1 1,
    // as the factor stays in the mul node and is not folded into them.
    EXPECT_EQ(kovaosl::closureText(one.sg.Ci),
              "add(mul(0.5 0.5 0.5, diffuse#0(w 1 1 1; 0 0 1; roughness 0 double_sided 1)), "
              "mul(0.5 0.5 0.5, translucent#0(w 1 1 1; 0 0 1; roughness 0 double_sided 1)))");
    // The keyword replaces the setup's default; the setup's other field stays.
    EXPECT_EQ(one.text("k"), "diffuse#0(w 1 1 1; 0 0 1; roughness 0.300000012 double_sided 1)");
    EXPECT_EQ(one.text("out"), one.text("k"));
    // The prepare routine runs before the positional argument (an int stored as a float).
    EXPECT_EQ(one.text("m"), "marked#20(w 1 1 1; 7; extra 7)");
    // The symbol's storage holds the pointer to the component, hence one dereference here. Byte 0
    // of its data is the marker that the printed form does not show.
    const auto* m = *static_cast<OSL::ClosureComponent* const*>(one.at("m"));
    float marker;
    std::memcpy(&marker, m->data(), 4);
    EXPECT_EQ(marker, 7.0f);
    // Without one the block is zeroed; a weight comes first.
    EXPECT_EQ(one.text("p"), "plain#21(w 1 0.5 0.25; 7; extra 0)");
    const auto* p = *static_cast<OSL::ClosureComponent* const*>(one.at("p"));
    // The weight sits in the component itself, apart from the parameter block, and takes the
    // colour w passed ahead of the closure name.
    EXPECT_EQ(std::vector<float>({p->w.x, p->w.y, p->w.z}), std::vector<float>({1, 0.5f, 0.25f}));
    EXPECT_EQ(one.text("bad1"), "null");
    EXPECT_EQ(one.text("bad2"), "null");
    EXPECT_EQ(one.text("unk"), "null");
    // An unknown keyword and a keyword of the wrong type warn and are skipped.
    EXPECT_EQ(one.text("t"), "diffuse#0(w 1 1 1; 0 0 1; roughness 0 double_sided 1)");
    // The errors are the missing argument, the string given for a vector and the unknown name, and
    // each leaves a null closure. The two keyword faults are only warnings, because that closure
    // is still built with its defaults.
    EXPECT_EQ(one.handler.count(ErrorHandler::EH_ERROR), 3) << one.handler.all();
    EXPECT_EQ(one.handler.count(ErrorHandler::EH_WARNING), 2) << one.handler.all();
    const std::string all = one.handler.all();
    EXPECT_NE(all.find("takes 1 arguments, not 0"), std::string::npos) << all;
    EXPECT_NE(all.find("argument 1 (string) does not fit vector"), std::string::npos) << all;
    EXPECT_NE(all.find("unknown closure \"nope\""), std::string::npos) << all;
    EXPECT_NE(all.find("keyword \"shiny\" is not known"), std::string::npos) << all;
    EXPECT_NE(all.find("keyword \"double_sided\" does not fit"), std::string::npos) << all;

    // A second execute starts from an empty arena and gives the same trees.
    const std::string first = kovaosl::closureText(one.sg.Ci);
    one.run();
    EXPECT_EQ(kovaosl::closureText(one.sg.Ci), first);
}

// Records every call with its arguments; answers what the tests set.
class Recording final : public OSL::RendererServices {
public:
    // One entry for each call in the order made, so a test can check the sequence as well as the
    // arguments.
    std::vector<std::string> calls;
    OSL::TextureOpt lastOpt;
    OSL::TraceOpt lastTrace;
    OSL::TransformationPtr lastXform = nullptr;
    bool knowCamera = false;

    // Lookup by name knows only camera, and that only when a test allows it. The matrix moves
    // points by 10 along x. On refusal m is left as it was, so the caller has to go by the
    // returned value.
    bool get_matrix(OSL::ShaderGlobals*, OSL::Matrix44& m, ustring from) override {
        calls.push_back("get_matrix " + from.string());
        if (knowCamera && from == ustring("camera")) {
            m = OSL::Matrix44().setTranslation(OSL::Vec3(10, 0, 0));
            return true;
        }
        return false;
    }
    // Answers any pointer with a shift of 1 along y. The pointer is recorded but never
    // dereferenced, so a test may pass the address of any object.
    bool get_matrix(OSL::ShaderGlobals*, OSL::Matrix44& m, OSL::TransformationPtr x) override {
        calls.push_back("get_matrix xform");
        lastXform = x;
        m = OSL::Matrix44().setTranslation(OSL::Vec3(0, 1, 0));
        return true;
    }
    // Answers a single attribute and only when the type is exactly int[2]. Any other request
    // returns false without touching val, which lets a test check that the destination keeps its
    // contents.
    bool get_attribute(OSL::ShaderGlobals*, bool, ustring object, TypeDesc type, ustring name,
                       void* val) override {
        calls.push_back("get_attribute " + object.string() + " " + name.string() + " " +
                        type.c_str());
        if (name == ustring("camera:resolution") && type == TypeDesc(TypeDesc::INT, 2)) {
            const int res[2] = {640, 480};
            std::memcpy(val, res, sizeof res);
            return true;
        }
        return false;
    }
    // Returns no handle, yet the texture call still receives the name and can answer from it. The
    // request is recorded, so it shows up before each lookup.
    TextureHandle* get_texture_handle(ustring name) override {
        calls.push_back("get_texture_handle " + name.string());
        return nullptr;
    }
    // Gives each channel its own value: channel i is s + t + i. At s = 0.25 and t = 0.5 the
    // channels read 0.75, 1.75, 2.75 and 3.75, so a channel stored in the wrong place is noticed.
    bool texture(ustring name, TextureHandle*, TexturePerthread*, OSL::TextureOpt& opt,
                 OSL::ShaderGlobals*, float s, float t, float, float, float, float, int n,
                 float* result, float*, float*) override {
        calls.push_back("texture " + name.string() + " " + std::to_string(n));
        // Copied, because opt is a reference to the caller's object and the test reads the options
        // after the run.
        lastOpt = opt;
        for (int i = 0; i < n; ++i) {
            result[i] = s + t + static_cast<float>(i);
        }
        return true;
    }
    // Reports a hit for every ray and keeps the options, the only part of the call a test looks
    // at.
    bool trace(OSL::TraceOpt& opt, OSL::ShaderGlobals*, const OSL::Vec3&, const OSL::Vec3&,
               const OSL::Vec3&, const OSL::Vec3&, const OSL::Vec3&, const OSL::Vec3&) override {
        calls.push_back("trace");
        lastTrace = opt;
        return true;
    }
};

// Checks how many channels are asked for and where they end up. The result type gives 1 or 3
// channels, and the alpha option adds one more, so the four lookups ask for 1, 2, 3 and 4.
TEST(OslExecServices, TextureChannelsAndOptions) {
    const std::string symbols =
        "const\tstring\tmap\t\"grid.tx\"\nconst\tfloat\ts\t0.25\nconst\tfloat\tt\t0.5\n"
        "const\tstring\tsw\t\"swrap\"\nconst\tstring\tper\t\"periodic\"\n"
        "const\tstring\ttw\t\"twrap\"\nconst\tstring\tmir\t\"mirror\"\n"
        "const\tstring\tswd\t\"swidth\"\nconst\tstring\ttwd\t\"twidth\"\n"
        "const\tfloat\ttwo\t2\nconst\tstring\tal\t\"alpha\"\nlocal\tfloat\tf1\nlocal\tfloat\tf2\n"
        "local\tfloat\ta2\nlocal\tcolor\tc3\nlocal\tcolor\tc4\nlocal\tfloat\ta4";
    Recording rec;
    One one(shader(symbols, "texture f1 map s t sw per tw mir swd two twd s\n"
                            "texture f2 map s t al a2\n"
                            "texture c3 map s t\n"
                            "texture c4 map s t al a4"),
            &rec);
    ASSERT_TRUE(one.loaded) << one.handler.all();
    one.run();
    const std::vector<std::string> want = {"get_texture_handle grid.tx", "texture grid.tx 1",
                                           "get_texture_handle grid.tx", "texture grid.tx 2",
                                           "get_texture_handle grid.tx", "texture grid.tx 3",
                                           "get_texture_handle grid.tx", "texture grid.tx 4"};
    EXPECT_EQ(rec.calls, want);
    EXPECT_EQ(one.floats("f1"), std::vector<float>{0.75f});
    // Alpha is the channel after those of the result: index 1 behind a float gives 0.75 + 1, and
    // index 3 behind a colour, checked below, gives 0.75 + 3.
    EXPECT_EQ(one.floats("a2"), std::vector<float>{1.75f});
    EXPECT_EQ(one.floats("c3"), (std::vector<float>{0.75f, 1.75f, 2.75f}));
    EXPECT_EQ(one.floats("a4"), std::vector<float>{3.75f});
    // The last call carried no options: the first one's are checked on its own run.
    Recording first;
    One single(shader(symbols, "texture f1 map s t sw per tw mir swd two twd s"), &first);
    single.run();
    EXPECT_EQ(first.lastOpt.swrap, OSL::TextureOpt::WrapPeriodic);
    EXPECT_EQ(first.lastOpt.twrap, OSL::TextureOpt::WrapMirror);
    EXPECT_EQ(first.lastOpt.swidth, 2.0f);
    // The shader passes the coordinate s as the value of twidth, hence 0.25.
    EXPECT_EQ(first.lastOpt.twidth, 0.25f);
}

TEST(OslExecServices, AttributesTraceAndTransforms) {
    Recording rec;
    // The opcodes build on each other. The first lookup sets ok1 to 1, and the next opcode uses it
    // as an index to store 0.5 in the second element of wrong. The second lookup then asks for
    // float[2], is refused, and must leave 0 and 0.5 in place.
    One one(shader("const\tstring\tres\t\"camera:resolution\"\nconst\tstring\tobj\t\"lamp\"\n"
                   "local\tint[2]\tr\nlocal\tfloat[2]\twrong\t\nlocal\tint\tok1\nlocal\tint\tok2\n"
                   "const\tstring\tmd\t\"mindist\"\nconst\tstring\tmx\t\"maxdist\"\n"
                   "const\tfloat\tnear\t0.5\nconst\tfloat\tfar\t20\nlocal\tint\thit\n"
                   "global\tpoint\tP\nglobal\tnormal\tN\n"
                   "const\tstring\tcam\t\"camera\"\nconst\tstring\tob\t\"object\"\n"
                   "const\tpoint\tp0\t1 2 3\nlocal\tpoint\tpc\nlocal\tpoint\tpo\nlocal\tpoint\tpc2",
                   "getattribute ok1 res r\n"
                   "aassign wrong ok1 near\n"
                   "getattribute ok2 obj res wrong\n"
                   "trace hit P N md near mx far\n"
                   "transform pc cam p0\n"
                   "transform pc2 cam p0\n"
                   "transform po ob cam p0"),
            &rec);
    ASSERT_TRUE(one.loaded) << one.handler.all();
    int obj = 0;
    // Any address will do, since the services only compare and record it.
    one.sg.object2common = &obj;
    one.run();
    EXPECT_EQ(one.floats("r"), (std::vector<float>{640, 480}));
    EXPECT_EQ(one.floats("ok1"), std::vector<float>{1});
    // The type mismatch answers 0 and leaves the destination as it was.
    EXPECT_EQ(one.floats("ok2"), std::vector<float>{0});
    EXPECT_EQ(one.floats("wrong"), (std::vector<float>{0, 0.5f}));
    // The two spaces are the empty object name of a lookup that gives no object. The next entry
    // has lamp in that place.
    EXPECT_EQ(rec.calls[0], "get_attribute  camera:resolution int[2]");
    EXPECT_EQ(rec.calls[1], "get_attribute lamp camera:resolution float[2]");
    EXPECT_EQ(one.floats("hit"), std::vector<float>{1});
    EXPECT_EQ(rec.lastTrace.mindist, 0.5f);
    EXPECT_EQ(rec.lastTrace.maxdist, 20.0f);
    // "camera" is asked by name (the base inverts get_matrix: it fails here, the point stays,
    // one warning for both calls); "object" through the globals' pointer.
    EXPECT_EQ(one.floats("pc"), (std::vector<float>{1, 2, 3}));
    // The object matrix takes (1, 2, 3) to (1, 3, 3). The step on to camera space then fails and
    // leaves the point there.
    EXPECT_EQ(one.floats("po"), (std::vector<float>{1, 3, 3}));
    EXPECT_EQ(rec.lastXform, &obj);
    EXPECT_EQ(one.handler.count(ErrorHandler::EH_WARNING), 1) << one.handler.all();
    int names = 0;
    for (const std::string& c : rec.calls) {
        names += c == "get_matrix camera" ? 1 : 0;
    }
    // Each of the three transforms asks for the camera again, though only one warning came. The
    // failed answer is thus not remembered while the warning is not repeated, and this is why the
    // second run below can find the camera.
    EXPECT_EQ(names, 3);
    // Known to the services: into camera space is the inverse of its matrix.
    rec.knowCamera = true;
    one.run();
    // The camera matrix adds 10 along x, so going into camera space subtracts it: 1 - 10 = -9.
    EXPECT_EQ(one.floats("pc"), (std::vector<float>{-9, 2, 3}));
    // Two steps: the object matrix gives (1, 3, 3), then the inverse camera matrix gives (-9, 3,
    // 3).
    EXPECT_EQ(one.floats("po"), (std::vector<float>{-9, 3, 3}));
}

// Checks how a value passes from one layer to the next, what isconnected answers, and that a
// parameter's own code section supplies its value.
TEST(OslExecGroups, ConnectionsFeedCodeAndIsConnected) {
    Handler handler;
    ShadingSystem ss(nullptr, nullptr, &handler);
    ASSERT_TRUE(ss.LoadMemoryCompiledShader(
        "up", shader("param\tfloat\tk\t2\noparam\tcolor\tCout\t0 0 0\noparam\tfloat\tspare\t0\n"
                     "const\tcolor\tc\t1 2 3\nconst\tfloat\tnine\t9",
                     "mul Cout c k\nassign spare nine")));
    ASSERT_TRUE(ss.LoadMemoryCompiledShader(
        "down", shader("param\tcolor\tCin\t0 0 0\nparam\tfloat\tg\t1\noparam\tcolor\tCout\t0 0 0\n"
                       "oparam\tint\tc1\t0\noparam\tint\tc2\t0\nparam\tfloat\tinit\t%initexpr\n"
                       "const\tfloat\tfive\t5",
                       "mul Cout Cin g\nisconnected c1 Cin\nisconnected c2 g\n"
                       "code init\nassign init five")));
    OSL::ShaderGroupRef g = ss.ShaderGroupBegin("g");
    ss.Shader("shader", "up", "u");
    ss.Shader("surface", "down", "d");
    // Both layers must already be in the group, and the group must still be open, so this stands
    // between the Shader calls and ShaderGroupEnd.
    ASSERT_TRUE(ss.ConnectShaders("u", "Cout", "d", "Cin"));
    ss.ShaderGroupEnd();
    OSL::PerThreadInfo* ti = ss.create_thread_info();
    OSL::ShadingContext* ctx = ss.get_context(ti);
    OSL::ShaderGlobals sg{};
    EXPECT_TRUE(ss.execute(ctx, *g, sg));
    // Copies n components of 4 bytes as raw floats. It does not convert, so it suits float symbols
    // only; the int results are read separately below.
    const auto read = [&](const char* name, size_t n) {
        std::vector<float> out(n);
        std::memcpy(out.data(), ss.symbol_address(*ctx, ss.find_symbol(*g, ustring(name))), 4 * n);
        return out;
    };
    // The upper layer computes (1, 2, 3) * 2 and the lower multiplies by 1. Had the connection not
    // been used, Cin would keep its default and the result would be 0.
    EXPECT_EQ(read("d.Cout", 3), (std::vector<float>{2, 4, 6}));
    EXPECT_EQ(read("u.spare", 1), std::vector<float>{9}); // unconnected, kept
    EXPECT_EQ(read("d.init", 1), std::vector<float>{5});  // its init code ran
    int c1, c2;
    std::memcpy(&c1, ss.symbol_address(*ctx, ss.find_symbol(*g, ustring("d.c1"))), 4);
    std::memcpy(&c2, ss.symbol_address(*ctx, ss.find_symbol(*g, ustring("d.c2"))), 4);
    // Cin has a connection and answers 1, while g has only its default and answers 0.
    EXPECT_EQ(c1, 1);
    EXPECT_EQ(c2, 0);
    EXPECT_EQ(handler.messages.size(), 0u) << handler.all();
    ss.release_context(ctx);
    ss.destroy_thread_info(ti);
}

} // namespace

namespace {

// Shows that closures made in a loop within a single run add up, although each replaces the
// previous one in k, and that reaching the limit ends the layer with one error instead of one per
// further round.
TEST(OslExecLimits, ArenaBeyondItsLimitStopsTheLayer) {
    // for (i = 0; i < 400000; ++i) c = diffuse(N): 400,000 components pass 16 MiB.
    One one(shader("global\tnormal\tN\nlocal\tint\ti\ntemp\tint\tc\nlocal\tclosure color\tk\n"
                   "const\tstring\td\t\"diffuse\"\nconst\tint\tk0\t0\nconst\tint\tk1\t1\n"
                   "const\tint\tmany\t400000",
                   "for c 2 3 4 5\nassign i k0\nlt c i many\nclosure k d N\nadd i i k1"),
            nullptr, registerTest);
    ASSERT_TRUE(one.loaded) << one.handler.all();
    EXPECT_FALSE(one.run());
    EXPECT_EQ(one.handler.count(ErrorHandler::EH_ERROR), 1) << one.handler.messages.size();
    EXPECT_NE(one.handler.messages[0].find("closure arena passes 16 MiB"), std::string::npos);
    const std::vector<float> i = one.floats("i");
    ASSERT_EQ(i.size(), 1u);
    // The loop has to stop somewhere in its second half. That allows for a component of roughly 42
    // to 84 bytes, so the test does not depend on its exact size.
    EXPECT_GT(i[0], 200000.0f);
    EXPECT_LT(i[0], 400000.0f);
}

// Covers the matrix constructors that name a space, and two calls that Recording does not
// override, so the base class answers them. Both sky and size get a value beforehand, which tells
// a result that was written from one left alone.
TEST(OslExecServices, MatrixConstructorsEnvironmentAndTextureInfo) {
    Recording rec;
    rec.knowCamera = true;
    One one(shader("const\tstring\tcam\t\"camera\"\nconst\tstring\tcommon\t\"common\"\n"
                   "const\tfloat\ttwo\t2\nlocal\tmatrix\tm1\nlocal\tmatrix\tm2\nlocal\tmatrix\tm3\n"
                   "const\tstring\tenv\t\"sky.env\"\nconst\tvector\tdir\t0 0 1\nlocal\tcolor\tsky\n"
                   "const\tstring\tres\t\"resolution\"\nlocal\tint[2]\tsize\n"
                   "local\tint\tok\nconst\tint\tk5\t5\nconst\tint\tk0\t0",
                   "matrix m1 cam\nmatrix m2 common cam\nmatrix m3 cam two\n"
                   "assign sky two\nenvironment sky env dir\n"
                   "aassign size k0 k5\ngettextureinfo ok env res size"),
            &rec);
    ASSERT_TRUE(one.loaded) << one.handler.all();
    one.run();
    // camera → common translates by (10, 0, 0); common → camera by its inverse.
    expectNear(one.floats("m1"), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1}, "m1");
    expectNear(one.floats("m2"), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -10, 0, 0, 1}, "m2");
    // matrix("camera", 2) is matrix(2) expressed in camera space: matrix(2) * M.
    expectNear(one.floats("m3"), {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 20, 0, 0, 2}, "m3");
    // The base environment zeroes its three channels; the unknown texture info leaves size.
    EXPECT_EQ(one.floats("sky"), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(one.floats("ok"), std::vector<float>{0});
    // The 5 stored at index 0 before the call is still there and the other element is 0, so a
    // refused query writes nothing.
    EXPECT_EQ(one.floats("size"), (std::vector<float>{5, 0}));
}

// Tries large counts: many symbols in one shader, then the limits of 1000 layers in a group and
// 1000 closures in a system.
TEST(OslExecLimits, ManySymbolsManyLayersAndClosures) {
    std::string symbols;
    for (int i = 0; i < 200000; ++i) {
        symbols += "local\tfloat\tx" + std::to_string(i) + "\n";
    }
    // Only the last of the 200,000 symbols is assigned and read back, so a storage offset that
    // went wrong along the way would show.
    One big(shader(symbols + "const\tfloat\tk\t3", "assign x199999 k"));
    ASSERT_TRUE(big.loaded) << big.handler.all();
    EXPECT_TRUE(big.run());
    EXPECT_EQ(big.floats("x199999"), std::vector<float>{3});

    Handler handler;
    ShadingSystem ss(nullptr, nullptr, &handler);
    ASSERT_TRUE(ss.LoadMemoryCompiledShader("s", shader("param\tfloat\tf\t1", "")));
    OSL::ShaderGroupRef g = ss.ShaderGroupBegin("g");
    for (int i = 0; i < 1000; ++i) {
        // All layers share one shader and differ only in their names, so the limit is met by the
        // number of layers and not by loaded shaders.
        ASSERT_TRUE(ss.Shader("shader", "s", "l" + std::to_string(i)));
    }
    EXPECT_FALSE(ss.Shader("shader", "s", "one too many"));
    ASSERT_EQ(handler.messages.size(), 1u);
    EXPECT_NE(handler.messages[0].find("more than 1000 layers"), std::string::npos);
    // The group is closed normally after the refusal, and the message count checked further down
    // shows that this reports nothing more.
    ss.ShaderGroupEnd();
    // Just the closing entry: a block of 4 bytes without any parameters, the least a layout can
    // say.
    const ClosureParam none[] = {{TypeDesc(), 4, nullptr, 4}};
    for (int i = 0; i < 1000; ++i) {
        ss.register_closure("c" + std::to_string(i), i, none, nullptr, nullptr);
    }
    // The names c0 to c999 fill the limit, so this is one more than allowed. The refusal is seen
    // through the handler, where it follows the message about layers.
    ss.register_closure("c1000", 1000, none, nullptr, nullptr);
    ASSERT_EQ(handler.messages.size(), 2u);
    EXPECT_NE(handler.messages[1].find("more than 1000 closures"), std::string::npos);
}

} // namespace

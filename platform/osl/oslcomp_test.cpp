// The declaration compiler and its preprocessor: sources against what OSLQuery reads back from
// the OSO they compile to, files written to a temporary folder for the includes, and the
// diagnostics a recording ErrorHandler receives.
#include "OSL/oslcomp.h"
#include "OSL/oslquery.h"

#include "kova_source_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using OSL::OSLQuery;

// KOVA_SOURCE_DIR has to expand to a string literal, because the path is joined by literal
// concatenation before the std::string is built. Tests hand this path to compile() as its stdosl
// argument, among them the folding test, whose formals use M_PI and M_PI_4.
const std::string kStdosl = KOVA_SOURCE_DIR "/platform/osl/stdosl/stdosl.h";

// Passed to the compiler as its error handler in place of one that prints. The two vectors grow
// together, so codes[i] and messages[i] belong to the same diagnostic, and index 0 is the first
// one reported, which is the one the tests look at.
class Recorder final : public OIIO::ErrorHandler {
public:
    void operator()(int code, const std::string& message) override {
        codes.push_back(code);
        messages.push_back(message);
    }
    // Joins the messages with one newline each, for the text gtest prints when a check fails. The
    // recorded messages are compared as they arrived, without that newline.
    std::string all() const {
        std::string out;
        for (const std::string& m : messages) {
            out += m + "\n";
        }
        return out;
    }
    std::vector<int> codes;
    std::vector<std::string> messages;
};

// Everything one compilation leaves behind. The recorder is held by value so that a test can still
// read the diagnostics after the compiler object is gone.
struct Compiled {
    bool ok = false;
    std::string oso;
    Recorder diag;
};

// Runs one source through a fresh compiler, so no macro or option carries over from one case to
// the next. The source is given as a buffer and is not read from disk; filename is the path it
// claims to have. Cases that give no filename expect their messages to start with <buffer>.
// Options are separate strings, as on a command line.
Compiled compile(const std::string& source, std::vector<std::string> options = {},
                 const std::string& stdosl = "", const std::string& filename = "") {
    // Declared before the compiler, which keeps a pointer to c.diag. Locals are destroyed in
    // reverse order, so the recorder outlives the compiler.
    Compiled c;
    OSL::OSLCompiler compiler(&c.diag);
    c.ok = compiler.compile_buffer(source, c.oso, options, stdosl, filename);
    if (!c.ok) {
        // Being in the helper, this checks the rule for each failing compile in the tests below
        // without their asking for it. EXPECT rather than ASSERT lets the function go on and
        // return its result.
        EXPECT_EQ(c.oso, "") << "a failed compile leaves no output";
    }
    return c;
}

// A temporary folder with the files a case writes.
class TempFolder {
public:
    TempFolder() {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place and returns a pointer to this same buffer.
        char pattern[] = "/tmp/kovaosl_test_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        m_path = made ? made : "/tmp";
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    std::string path(const std::string& name) const { return m_path + "/" + name; }
    // Creates missing folders first, so a name such as "chain/d1.h" works without setup. The
    // stream is a temporary, closed at the end of its statement, so the text is on disk before a
    // later compile reads it. Writing a name again truncates the file and replaces its content.
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories(fs::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary) << text;
    }
    const std::string& root() const { return m_path; }

private:
    std::string m_path;
};

// The default of the float parameter f of a compiled shader, or NAN when it has none.
float defaultOfF(const Compiled& c) {
    OSLQuery q;
    EXPECT_TRUE(q.open_bytecode(c.oso)) << q.geterror() << "\n" << c.oso;
    const OSLQuery::Parameter* p = q.getparam("f");
    // A missing parameter, a default marked invalid and an empty value list all end up as NAN. NAN
    // compares unequal to everything, itself included, so callers have to test the result with
    // std::isnan and not with ==.
    if (p == nullptr || !p->validdefault || p->fdefault.empty()) {
        return NAN;
    }
    return p->fdefault[0];
}

// Writes a tree of include files once, then runs a table of sources against it. Most successful
// cases make the macro V end up as a number that tells which path was taken, and the shader hands
// V on as the default of its parameter f, where defaultOfF() reads it back from the compiled OSO.
TEST(OslPreprocessor, IncludesMacrosAndConditionals) {
    TempFolder tmp;
    // Both folders hold an a.h with a different V, so the value shows which one was found: 1 for
    // the including file's own folder, 2 for the -I folder. The two b.h files do the same for the
    // order of -I options, with 11 and 12.
    tmp.write("src/a.h", "#define V 1\n");
    tmp.write("inc/a.h", "#define V 2\n");
    tmp.write("i1/b.h", "#define V 11\n");
    tmp.write("i2/b.h", "#define V 12\n");
    tmp.write("once.h", "#pragma once\n#ifdef SEEN\n#error included twice\n#endif\n#define SEEN\n");
    tmp.write("twice.h", "#ifdef SEEN2\n#error included twice\n#endif\n#define SEEN2\n");
    // Includes itself without end, so the include depth limit is what stops it.
    tmp.write("self.h", "#include \"self.h\"\n");
    // Builds the chain d1, d2 and so on, each file including the next. The last round writes a
    // d32.h that names d33.h, which does not exist; the write after the loop replaces it.
    for (int i = 1; i <= 32; ++i) {
        tmp.write("chain/d" + std::to_string(i) + ".h",
                  "#include \"d" + std::to_string(i + 1) + ".h\"\n");
    }
    // Replaces the d32.h from the loop with one that would define V. The main source counts as the
    // first level, so d32.h would be the 33rd, and the error is expected in d31.h, at the line
    // that includes it.
    tmp.write("chain/d32.h", "#define V 32\n");
    // The chain that just fits: the main source plus e1 to e31 makes 32 levels. The loop below
    // stops at e30, so this file is kept and ends the chain with V as 31.
    tmp.write("chain/e31.h", "#define V 31\n");
    for (int i = 1; i < 31; ++i) {
        tmp.write("chain/e" + std::to_string(i) + ".h",
                  "#include \"e" + std::to_string(i + 1) + ".h\"\n");
    }
    // Opening a FIFO for reading normally waits for a writer, and nobody writes to this one. If
    // the compiler opened it like an ordinary file, the test would hang instead of failing.
    ASSERT_EQ(::mkfifo(tmp.path("fifo.h").c_str(), 0600), 0);
    // 15 MiB that includes itself on its first line: the fifth copy passes 64 MiB of included
    // text long before the depth limit, and the filler after the first line is never lexed.
    tmp.write("big.h", "#include \"big.h\"\n/*" + std::string(15u << 20, 'x') + "*/\n");
    // F(F(...F(1)...)): each level's argument is expanded one level deeper.
    const auto nestedArgs = [](int levels) {
        // Builds the text before the number; nestedArgs(2) gives a V defined as F(F(1)). F returns
        // its argument unchanged, so the value stays 1 whatever the depth and only the nesting
        // varies.
        std::string text;
        for (int i = 0; i < levels; ++i) {
            text += "F(";
        }
        return "#define F(x) x\n#define V " + text + "1" + std::string(levels, ')') + "\n";
    };
    // Each branch gives V its own number, and both spellings, defined(A) and defined B, are used.
    // With A as 3 the first branch is taken and V is 1. With A as 1 the name is defined but the
    // comparison fails, and since B is not defined the #else branch gives 3.
    const std::string cond =
        "#if defined(A) && A > 2\n#define V 1\n#elif defined B\n#define V 2\n#else\n#define V 3\n"
        "#endif\n";
    const std::string shader = "\nshader t(float f = V) {}\n";
    // This file is never written. The path only gives the buffer a place: quoted includes start
    // from its folder, where a.h lies, and messages begin with it.
    const std::string main = tmp.path("src/main.osl");
    const std::string longToken(200, 'x');
    std::string exponential = "#define A0 " + longToken + " " + longToken + "\n";
    for (int i = 1; i <= 30; ++i) {
        exponential += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " A" +
                       std::to_string(i - 1) + "\n";
    }
    const std::string deepIf =
        "#if " + std::string(300, '(') + "1" + std::string(300, ')') + "\n#define V 1\n#endif\n";
    // One row per source. Expected errors are only the start of the message, so a row can leave
    // out what follows; the folder case, for example, stops after the quoted path and does not pin
    // the reason. The -I and -D rows cover both ways to give a value: joined to the option, or as
    // the next string in the list.
    const struct {
        const char* what;
        std::string source;
        std::vector<std::string> options;
        std::string filename;
        float value;       // NAN: the case fails
        std::string error; // the start of the first message when it fails
    } cases[] = {
        {"quoted include: own folder first",
         "#include \"a.h\"" + shader,
         {"-I" + tmp.path("inc")},
         main,
         1,
         ""},
        {"angled include: -I folders only",
         "#include <a.h>" + shader,
         {"-I" + tmp.path("inc")},
         main,
         2,
         ""},
        {"angled include without -I",
         "#include <a.h>" + shader,
         {},
         main,
         NAN,
         main + ":1: error: include file 'a.h' not found"},
        {"-I order",
         "#include \"b.h\"" + shader,
         {"-I", tmp.path("i1"), "-I" + tmp.path("i2")},
         main,
         11,
         ""},
        {"-I order reversed",
         "#include \"b.h\"" + shader,
         {"-I" + tmp.path("i2"), "-I" + tmp.path("i1")},
         main,
         12,
         ""},
        {"-D with a value", shader, {"-DV=5"}, "", 5, ""},
        {"-D without a value", shader, {"-DV"}, "", 1, ""},
        {"-D as two options", shader, {"-D", "V=6"}, "", 6, ""},
        {"-U after -D", "#ifndef V\n#define V 9\n#endif" + shader, {"-DV=3", "-UV"}, "", 9, ""},
        {"#if with defined(): taken", cond + shader, {"-DA=3"}, "", 1, ""},
        {"#elif with defined NAME", cond + shader, {"-DB"}, "", 2, ""},
        {"#else", cond + shader, {}, "", 3, ""},
        {"#if false, #elif false", cond + shader, {"-DA=1"}, "", 3, ""},
        {"unknown names are 0",
         "#if NOT_DEFINED == 0 && !NOT_DEFINED\n#define V 4\n#endif" + shader,
         {},
         "",
         4,
         ""},
        {"the version macros",
         "#if OSL_VERSION == 11003 && OSL_VERSION_MAJOR == 1 && OSL_VERSION_MINOR == 10 && "
         "OSL_VERSION_PATCH == 3\n#define V 7\n#endif" +
             shader,
         {},
         "",
         7,
         ""},
        {"nested #if in a skipped region",
         "#if 0\n#if 1\n#define V 1\n#else\n#define V 2\n#endif\n#else\n#define V 8\n#endif" +
             shader,
         {},
         "",
         8,
         ""},
        {"CR LF line ends", "#define V 2.5\r\n\r\nshader t(float f = V) {}\r\n", {}, "", 2.5f, ""},
        {"line splicing", "#define V \\\n  7 \\\r\n  + 1\n" + shader, {}, "", 8, ""},
        {"comments",
         "/* a\n comment */ #define W 1\n#define V /* inside */ 3 // trailing\n" + shader,
         {},
         "",
         3,
         ""},
        {"function-like macros",
         "#define SCALE(a, b) ((a) * (b))\n#define V SCALE(SCALE(2, 2), 0.25)" + shader,
         {},
         "",
         1,
         ""},
        {"a macro is not expanded inside its own expansion: the name left is undeclared",
         "#define V V + 1" + shader,
         {},
         "",
         NAN,
         "<buffer>:2: error: undeclared identifier 'V'"},
        {"#error",
         "\n#error stop here" + shader,
         {},
         "",
         NAN,
         "<buffer>:2: error: #error stop here"},
        {"#pragma once",
         "#include \"once.h\"\n#include \"once.h\"\n#define V 1" + shader,
         {},
         main.substr(0, main.rfind("src/")) + "x.osl",
         1,
         ""},
        {"without #pragma once",
         "#include \"twice.h\"\n#include \"twice.h\"\n#define V 1" + shader,
         {},
         tmp.path("x.osl"),
         NAN,
         tmp.path("twice.h") + ":2: error: #error included twice"},
        {"other pragmas and #line are ignored",
         "#pragma something\n#line 40\n#define V 1" + shader,
         {},
         "",
         1,
         ""},
        {"32 levels of include", "#include \"e1.h\"" + shader, {}, tmp.path("chain/x.osl"), 31, ""},
        {"33 levels of include",
         "#include \"d1.h\"" + shader,
         {},
         tmp.path("chain/x.osl"),
         NAN,
         tmp.path("chain/d31.h") + ":1: error: #include nested too deeply (more than 32 levels)"},
        {"an include cycle",
         "#include \"self.h\"" + shader,
         {},
         tmp.path("x.osl"),
         NAN,
         tmp.path("self.h") + ":1: error: #include nested too deeply (more than 32 levels)"},
        {"a FIFO include is refused without blocking",
         "#include \"fifo.h\"" + shader,
         {},
         tmp.path("x.osl"),
         NAN,
         tmp.path("x.osl") + ":1: error: cannot include '" + tmp.path("fifo.h") +
             "': not a regular file"},
        {"a folder include is refused",
         "#include \"src\"" + shader,
         {},
         tmp.path("x.osl"),
         NAN,
         tmp.path("x.osl") + ":1: error: cannot include '" + tmp.path("src") + "'"},
        {"an exponentially growing macro",
         exponential + "#define V 1\nshader t(float f = V) { A30; }",
         {},
         "",
         NAN,
         "<buffer>:33: error: macro expansion exceeds 16 MiB"},
        {"included text above 64 MiB",
         "#include \"big.h\"" + shader,
         {},
         tmp.path("x.osl"),
         NAN,
         tmp.path("big.h") + ":1: error: included text exceeds 64 MiB"},
        {"macro arguments nested 256 deep", nestedArgs(256) + shader, {}, "", 1, ""},
        {"macro arguments nested above 256",
         nestedArgs(257) + shader,
         {},
         "",
         NAN,
         "<buffer>:4: error: macro arguments nested too deeply (more than 256 levels)"},
        {"#if nested above 256",
         deepIf + shader,
         {},
         "",
         NAN,
         "<buffer>:1: error: #if expression nested too deeply (more than 256 levels)"},
        {"# and ## operators",
         "#define CAT(a, b) a ## b\n" + shader,
         {"-DV=1"},
         "",
         NAN,
         "<buffer>:1: error: the '#' and '##' operators are not supported (macro 'CAT')"},
        {"an unterminated comment",
         "#define V 1\n/* open" + shader,
         {},
         "",
         NAN,
         "<buffer>:2: error: unterminated comment"},
        {"an unterminated string",
         "#define V 1\n#define S \"open\n" + shader,
         {},
         "",
         NAN,
         "<buffer>:2: error: unterminated string"},
        {"an unterminated #if",
         "#define V 1\n#ifdef V" + shader,
         {},
         "",
         NAN,
         "<buffer>:2: error: unterminated #if"},
        {"#endif without #if", "#endif\n", {}, "", NAN, "<buffer>:1: error: #endif without #if"},
        {"a wrong argument count",
         "#define F(a, b) a\n#define V F(1)" + shader,
         {},
         "",
         NAN,
         "<buffer>:3: error: macro 'F' takes 2 arguments, 1 given"},
        {"division by zero in #if",
         "#if 1 / 0\n#endif\n" + shader,
         {"-DV=1"},
         "",
         NAN,
         "<buffer>:1: error: division by zero in #if expression"},
        {"a number out of range in #if",
         "#if 99999999999999999999\n#endif\n" + shader,
         {"-DV=1"},
         "",
         NAN,
         "<buffer>:1: error: integer constant '99999999999999999999' out of range"},
        {"an unknown directive",
         "#frobnicate\n" + shader,
         {"-DV=1"},
         "",
         NAN,
         "<buffer>:1: error: unknown directive '#frobnicate'"},
    };
    // Each case compiles separately, and its label is attached to any failure inside the loop. The
    // ASSERT checks leave the whole test, so one that fails also skips the remaining cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Compiled result = compile(c.source, c.options, "", c.filename);
        if (std::isnan(c.value) && !c.error.empty()) {
            EXPECT_FALSE(result.ok) << result.oso;
            // Must come before the reads of messages[0] and codes[0], which would be out of bounds
            // if the compiler failed silently.
            ASSERT_FALSE(result.diag.messages.empty());
            // Cuts the message to the length of the expected start. A message shorter than that is
            // taken whole by substr() and simply compares unequal.
            EXPECT_EQ(result.diag.messages[0].substr(0, c.error.size()), c.error)
                << result.diag.all();
            EXPECT_EQ(result.diag.codes[0], OIIO::ErrorHandler::EH_ERROR);
            continue;
        }
        ASSERT_TRUE(result.ok) << result.diag.all();
        const float value = defaultOfF(result);
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(value)) << value;
        } else {
            // Allows a few units in the last place, as the value has gone through the OSO text and
            // back into a float.
            EXPECT_FLOAT_EQ(value, c.value);
        }
    }
}

// A formal as written in the shader and what the query should return for it. In a valid row
// exactly one of the three value lists is filled, with composite values laid out flat: a color is
// three floats, a matrix sixteen. In a row with valid false all three are empty.
struct DeclCase {
    const char* formal;
    const char* name;
    OIIO::TypeDesc type;
    bool valid;
    std::vector<int> ints;
    std::vector<float> floats;
    std::vector<std::string> strings;
};

// Works on its own copy of the type, so the shared TypeFloat or TypeInt is left alone. A length of
// -1 stands for an array declared without a size, as in "int va[] = {4, 5}", which still reads
// back with its two values.
OIIO::TypeDesc arrayOf(OIIO::TypeDesc t, int n) {
    t.arraylen = n;
    return t;
}

// Puts all the rows into one shader, compiles it once and compares each parameter with its row. It
// covers constant folding, conversion to the declared type, and defaults that are legal but cannot
// be folded.
TEST(OslDeclarations, FoldedDefaultsReadBackThroughTheQuery) {
    // Sixteen floats with ones on the diagonal. A matrix made from a single number has that number
    // on the diagonal, so both "matrix s = 1" and matrix(2) * 0.5 must give this.
    const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const OIIO::TypeDesc tf = OIIO::TypeFloat;
    const OIIO::TypeDesc ti = OIIO::TypeInt;
    const OIIO::TypeDesc tc = OIIO::TypeColor;
    // Integer arithmetic truncates toward zero: -7 / 2 is -3, and int(3.9) - int(-3.9) is 3 - (-3)
    // = 6, where rounding down would give 7. Some invalid rows are constant and yet not folded: 1
    // / 0 has no result, 3e38 * 10 is beyond the range of a float, and a list shorter than its
    // array leaves elements without a value. None of them is a compile error.
    const DeclCase cases[] = {
        {"float a = 0.5", "a", tf, true, {}, {0.5f}, {}},
        {"int b = 7 / 2", "b", ti, true, {7 / 2}, {}, {}},
        {"int c = -7 / 2", "c", ti, true, {-3}, {}, {}},
        {"int d = 0x10 - 20", "d", ti, true, {-4}, {}, {}},
        {"float e = 1 + 2 * 3", "e", tf, true, {}, {7}, {}},
        {"float g = (1 + 2) * 3.0 / 4", "g", tf, true, {}, {2.25f}, {}},
        {"float h = -(-2.5e1) + +1", "h", tf, true, {}, {26}, {}},
        {"float i = float(7) / 2", "i", tf, true, {}, {3.5f}, {}},
        {"int j = int(3.9) - int(-3.9)", "j", ti, true, {6}, {}, {}},
        {"color k = color(0.5)", "k", tc, true, {}, {0.5f, 0.5f, 0.5f}, {}},
        {"color l = color(1, 0.5, 0.25) * 2", "l", tc, true, {}, {2, 1, 0.5f}, {}},
        {"color m = color(\"rgb\", 0.1, 0.2, 0.3)", "m", tc, true, {}, {0.1f, 0.2f, 0.3f}, {}},
        {"color n = color(\"hsv\", 0.1, 0.2, 0.3)", "n", tc, false, {}, {}, {}},
        {"color o = 2", "o", tc, true, {}, {2, 2, 2}, {}},
        {"point p = point(1, 2, 3) - 1", "p", OIIO::TypePoint, true, {}, {0, 1, 2}, {}},
        {"vector q = vector(1) + vector(0, 1, 2)", "q", OIIO::TypeVector, true, {}, {1, 2, 3}, {}},
        {"normal r = normal(0, 0, 1) / 2", "r", OIIO::TypeNormal, true, {}, {0, 0, 0.5f}, {}},
        {"matrix s = 1", "s", OIIO::TypeMatrix44, true, {}, identity, {}},
        {"matrix t = matrix(2) * 0.5", "t", OIIO::TypeMatrix44, true, {}, identity, {}},
        {"matrix u2 = matrix(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)",
         "u2",
         OIIO::TypeMatrix44,
         true,
         {},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {}},
        {"matrix w = matrix(\"world\", 1)", "w", OIIO::TypeMatrix44, false, {}, {}, {}},
        {"string x = \"a\" \"b\\\"c\\n\"", "x", OIIO::TypeString, true, {}, {}, {"ab\"c\n"}},
        {"float y[3] = {1, 2, 3}", "y", arrayOf(tf, 3), true, {}, {1, 2, 3}, {}},
        {"float z[3] = {1}", "z", arrayOf(tf, 3), false, {}, {}, {}},
        {"int va[] = {4, 5}", "va", arrayOf(ti, -1), true, {4, 5}, {}, {}},
        {"color ca[2] = {color(1), 0}", "ca", arrayOf(tc, 2), true, {}, {1, 1, 1, 0, 0, 0}, {}},
        {"string sa[2] = {\"p\", \"q\"}",
         "sa",
         arrayOf(OIIO::TypeString, 2),
         true,
         {},
         {},
         {"p", "q"}},
        {"float pi = M_PI", "pi", tf, true, {}, {3.14159265f}, {}},
        {"float quarter = M_PI_4 * 4", "quarter", tf, true, {}, {3.14159265f}, {}},
        {"normal nn = N", "nn", OIIO::TypeNormal, false, {}, {}, {}},
        {"float nz = noise(P)", "nz", tf, false, {}, {}, {}},
        {"float uu = u * 2", "uu", tf, false, {}, {}, {}},
        {"float cmp = 1 == 1", "cmp", tf, false, {}, {}, {}},
        {"int idiv = 1 / 0", "idiv", ti, false, {}, {}, {}},
        {"float big = 3e38 * 10", "big", tf, false, {}, {}, {}},
    };
    // One formal per line, in table order, so that row i is parameter i. The names have to differ
    // between rows, since a parameter declared twice is an error.
    std::string source = "shader decl(\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        source +=
            std::string("    ") + cases[i].formal + (i + 1 < std::size(cases) ? ",\n" : ")\n");
    }
    // The body has a nested block and a string holding a closing brace. Finding the end of the
    // body by counting brace characters, without regard to strings, would end it too early.
    source += "{\n    float local = 1; if (local > 0) { local = 2; } string s = \"}\";\n}\n";
    const Compiled c = compile(source, {"-O2"}, kStdosl);
    ASSERT_TRUE(c.ok) << c.diag.all();
    OSLQuery q;
    ASSERT_TRUE(q.open_bytecode(c.oso)) << q.geterror();
    // Checked before the loop, so that indexing the parameters by row number stays in range and in
    // step.
    ASSERT_EQ(q.nparams(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const DeclCase& d = cases[i];
        SCOPED_TRACE(d.formal);
        const OSLQuery::Parameter* p = q.getparam(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->name, d.name);
        EXPECT_EQ(p->type, d.type) << p->type.c_str();
        EXPECT_EQ(p->validdefault, d.valid);
        EXPECT_EQ(p->idefault, d.ints);
        // The sizes must agree before the element loops index both lists. For a row that does not
        // fold both are empty, which also proves that no stray values were written.
        ASSERT_EQ(p->fdefault.size(), d.floats.size());
        for (size_t k = 0; k < d.floats.size(); ++k) {
            EXPECT_FLOAT_EQ(p->fdefault[k], d.floats[k]) << k;
        }
        ASSERT_EQ(p->sdefault.size(), d.strings.size());
        for (size_t k = 0; k < d.strings.size(); ++k) {
            EXPECT_EQ(p->sdefault[k], d.strings[k]);
        }
    }
    // Defaults that do not fold are computed when the shader runs: marked, without values.
    EXPECT_NE(c.oso.find("param normal nn %initexpr\n"), std::string::npos) << c.oso;
    // The same source and options give the same bytes.
    EXPECT_EQ(compile(source, {"-O2"}, kStdosl).oso, c.oso);
}

// Expanding X gives X + 1, and the X inside it is not expanded again, so the compiler sees a plain
// name. The table above compares only the start of such a message; here the whole text is checked,
// and that nothing else is reported.
TEST(OslDeclarations, SelfReferentialMacroIsAnUndeclaredIdentifier) {
    // The initializer is compiled: the name the expansion leaves names nothing.
    const Compiled c = compile("#define X X + 1\nshader t(float f = X) {}\n");
    EXPECT_FALSE(c.ok);
    ASSERT_EQ(c.diag.messages.size(), 1u) << c.diag.all();
    EXPECT_EQ(c.diag.messages[0], "<buffer>:2: error: undeclared identifier 'X'");
}

// Surrounds a shader with other declarations: a struct, functions with and without a body, a
// closure with metadata, and a function after the shader. The shader line itself must still be
// found, with metadata on both the shader and a parameter.
TEST(OslDeclarations, OutputsClosuresMetadataAndTheShaderLine) {
    // The strings contain characters that also act as syntax: escaped quotes and a comma in the
    // shader's help text, a closing brace in that of Kd. They have to come back unchanged and must
    // not end a list or a block.
    const std::string source =
        "struct Pair { float a; float b; };\n"
        "float helper(float x) { return x * 2; }\n"
        "color tint(color c);\n"
        "closure color diffuse(normal N) [[ int builtin = 1 ]];\n"
        "surface marble\n"
        "    [[ string help = \"Veins, \\\"streaks\\\"\", int version = 2 ]]\n"
        "(\n"
        "    float Kd = 0.5 [[ string help = \"Diffuse } weight\", float min = 0, float max = 1,\n"
        "                      int slider = 1, color swatch = color(1, 0, 0),\n"
        "                      float range[2] = {0, 1}, string options = \"A:1|B:2\" ]],\n"
        "    Pair pair = {1, 2},\n"
        "    output color Cout = 0,\n"
        "    output closure color bsdf = 0,\n"
        "    closure color layered = diffuse(N))\n"
        "{\n"
        "    Cout = Kd;\n"
        "}\n"
        "float after(float x) { return x; }\n";
    const Compiled c = compile(source);
    ASSERT_TRUE(c.ok) << c.diag.all();
    OSLQuery q;
    ASSERT_TRUE(q.open_bytecode(c.oso)) << q.geterror() << c.oso;
    EXPECT_EQ(q.shadertype(), "surface");
    EXPECT_EQ(q.shadername(), "marble");
    ASSERT_EQ(q.metadata().size(), 2u);
    EXPECT_EQ(q.metadata()[0].sdefault[0], "Veins, \"streaks\"");
    EXPECT_EQ(q.metadata()[1].idefault, std::vector<int>{2});
    ASSERT_EQ(q.nparams(), 7u); // pair's two fields are parameters of their own

    const OSLQuery::Parameter* kd = q.getparam("Kd");
    ASSERT_NE(kd, nullptr);
    // The count guards the fixed indices below, which follow the order of writing: help, min, max,
    // slider, swatch, range, options.
    ASSERT_EQ(kd->metadata.size(), 7u);
    EXPECT_EQ(kd->metadata[0].sdefault[0], "Diffuse } weight");
    EXPECT_EQ(kd->metadata[1].name, "min");
    EXPECT_EQ(kd->metadata[2].fdefault, std::vector<float>{1.0f});
    EXPECT_EQ(kd->metadata[3].type, OIIO::TypeInt);
    EXPECT_EQ(kd->metadata[4].type, OIIO::TypeColor);
    EXPECT_EQ(kd->metadata[4].fdefault, (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(kd->metadata[5].type, arrayOf(OIIO::TypeFloat, 2));
    EXPECT_EQ(kd->metadata[6].sdefault[0], "A:1|B:2");

    const OSLQuery::Parameter* pair = q.getparam("pair");
    ASSERT_NE(pair, nullptr);
    // The struct parameter stays visible under its own name and lists its fields, while the values
    // belong to the field parameters: from {1, 2}, pair.b gets the 2.
    EXPECT_TRUE(pair->isstruct);
    EXPECT_EQ(pair->structname, "Pair");
    EXPECT_EQ(pair->fields, (std::vector<OIIO::ustring>{OIIO::ustring("a"), OIIO::ustring("b")}));
    ASSERT_NE(q.getparam("pair.b"), nullptr);
    EXPECT_EQ(q.getparam("pair.b")->fdefault, std::vector<float>{2.0f});

    const OSLQuery::Parameter* cout = q.getparam("Cout");
    ASSERT_NE(cout, nullptr);
    EXPECT_TRUE(cout->isoutput);
    EXPECT_EQ(cout->type, OIIO::TypeColor);
    EXPECT_EQ(cout->fdefault, (std::vector<float>{0, 0, 0}));

    const OSLQuery::Parameter* bsdf = q.getparam("bsdf");
    ASSERT_NE(bsdf, nullptr);
    // The closure shows as a flag, and its type must differ from a plain color. Although "= 0" is
    // written, no valid default is reported. The newline in the searched OSO line matters too: it
    // proves that nothing, such as %initexpr, follows the name, whereas layered, set by a call,
    // does carry that mark.
    EXPECT_TRUE(bsdf->isoutput);
    EXPECT_TRUE(bsdf->isclosure);
    EXPECT_FALSE(bsdf->validdefault);
    EXPECT_NE(bsdf->type, OIIO::TypeColor);
    EXPECT_NE(c.oso.find("oparam closure color bsdf\n"), std::string::npos) << c.oso;
    EXPECT_NE(c.oso.find("param closure color layered %initexpr\n"), std::string::npos) << c.oso;
}

// A struct parameter is its own symbol followed by one per field ("s.a", nested ones depth
// first), each with the value at its place in the default.
TEST(OslDeclarations, StructParametersHaveTheirFieldsAsParameters) {
    // Three struct definitions shared by all the cases. Outer holds a scalar, an array, a nested
    // struct and a closure, one for each kind of field the flattening has to handle.
    const std::string structs = "struct Inner { color c; string tag; };\n"
                                "struct Outer { float w, h[2]; Inner in; closure color cl; };\n"
                                "struct Pt { float x; int n; };\n";
    // The type is kept as text, because a struct or closure field is told apart by flags of the
    // parameter and not by its TypeDesc. A nested struct has a row of its own with no value,
    // followed by the rows of its fields.
    struct Field {
        const char* name;
        const char* type;
        bool valid;
        std::vector<int> ints;
        std::vector<float> floats;
        std::vector<std::string> strings;
    };
    const struct {
        const char* formals;
        std::vector<Field> fields; // every parameter after the first, in order
        // Each entry must occur somewhere in the OSO; neither their order nor the rest of the
        // output is checked. The trailing newline pins the end of the line, so an extra hint after
        // the expected text is noticed.
        std::vector<std::string> osoLines;
    } cases[] = {
        {"Outer o = {1, {2, 3}, {color(1, 0, 0), \"t\"}, 0}",
         {{"o.w", "float", true, {}, {1}, {}},
          {"o.h", "float[2]", true, {}, {2, 3}, {}},
          {"o.in", "struct Inner", false, {}, {}, {}},
          {"o.in.c", "color", true, {}, {1, 0, 0}, {}},
          {"o.in.tag", "string", true, {}, {}, {"t"}},
          {"o.cl", "closure color", false, {}, {}, {}}},
         {"param struct Outer o %struct{\"Outer\"} %structfields{w,h,in,cl}\n",
          "param float[2] o.h 2 3 %mystruct{o}\n",
          "param struct Inner o.in %struct{\"Inner\"} %structfields{c,tag} %mystruct{o}\n",
          "param string o.in.tag \"t\" %mystruct{o.in}\n",
          "param closure color o.cl %mystruct{o}\n"}},
        // The constructor form; a field that does not fold is computed by its own code; a
        // short list leaves the rest to run time.
        {"output Pt p = Pt(u, 4)",
         {{"p.x", "float", false, {}, {}, {}}, {"p.n", "int", true, {4}, {}, {}}},
         {"oparam float p.x %mystruct{p} %initexpr\n", "code p.x\n"}},
        {"Pt p = {2.5}",
         {{"p.x", "float", true, {}, {2.5f}, {}}, {"p.n", "int", false, {}, {}, {}}},
         {"param int p.n %mystruct{p} %initexpr\n"}},
        // An array of structs: each field an array of the elements' values.
        {"Pt ps[2] = {{1, 2}, {3, 4}}",
         {{"ps.x", "float[2]", true, {}, {1, 3}, {}}, {"ps.n", "int[2]", true, {2, 4}, {}, {}}},
         {"param struct Pt[2] ps %struct{\"Pt\"} %structfields{x,n}\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formals);
        const Compiled compiled = compile(structs + "shader t(" + c.formals + ") {}\n");
        ASSERT_TRUE(compiled.ok) << compiled.diag.all();
        for (const std::string& line : c.osoLines) {
            EXPECT_NE(compiled.oso.find(line), std::string::npos) << line << compiled.oso;
        }
        OSLQuery q;
        ASSERT_TRUE(q.open_bytecode(compiled.oso)) << q.geterror() << compiled.oso;
        // Parameter 0 is the struct itself, hence the one extra. The check keeps the i + 1 below
        // in range.
        ASSERT_EQ(q.nparams(), c.fields.size() + 1);
        EXPECT_TRUE(q.getparam(0)->isstruct);
        for (size_t i = 0; i < c.fields.size(); ++i) {
            const Field& f = c.fields[i];
            const OSLQuery::Parameter* p = q.getparam(i + 1);
            SCOPED_TRACE(f.name);
            EXPECT_EQ(p->name, f.name);
            // Fields take over the output flag of their struct: with "output Pt p", p.x and p.n
            // are outputs as well.
            EXPECT_EQ(p->isoutput, q.getparam(0)->isoutput);
            EXPECT_EQ(p->validdefault, f.valid);
            EXPECT_EQ(p->idefault, f.ints);
            EXPECT_EQ(p->fdefault, f.floats);
            // Copied into std::string so that the two lists can be compared in one step.
            std::vector<std::string> strings(p->sdefault.begin(), p->sdefault.end());
            EXPECT_EQ(strings, f.strings);
            // Struct and closure are tested first, as their flags decide the name. For all others
            // the TypeDesc prints itself, for example as float[2].
            const std::string type = p->isstruct    ? "struct " + p->structname.string()
                                     : p->isclosure ? std::string("closure color")
                                                    : std::string(p->type.c_str());
            EXPECT_EQ(type, f.type);
        }
    }
}

TEST(OslDeclarations, MalformedStructsAreErrors) {
    const struct {
        const char* source;
        const char* message;
    } cases[] = {
        {"struct S { float a; float a; };\nshader t() {}\n",
         "<buffer>:1: error: field 'a' declared twice in struct 'S'"},
        {"struct S { bogus a; };\nshader t() {}\n",
         "<buffer>:1: error: unknown type 'bogus' of a field of struct 'S'"},
        {"struct S { float a b; };\nshader t() {}\n",
         "<buffer>:1: error: syntax error: expected ',' or ';' after a field in struct 'S', "
         "found 'b'"},
        {"struct S { float a[0]; };\nshader t() {}\n",
         "<buffer>:1: error: array length '0' must be an integer from 1 to 16777216"},
        {"struct S { float a; };\nstruct S { int b; };\nshader t() {}\n",
         "<buffer>:2: error: struct 'S' defined twice"},
        {"struct S { float a; };\nshader t(S s = {1, 2}) {}\n",
         "<buffer>:2: error: too many initializers for struct parameter 's'"},
        {"struct S { float a; };\nshader t(S s = {\"x\"}) {}\n",
         "<buffer>:2: error: cannot initialize float 's.a' with a string"},
        {"struct S { float a[2]; };\nshader t(S s[2] = {}) {}\n",
         "<buffer>:2: error: array of struct 'S' cannot hold the array field 'a'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const Compiled compiled = compile(c.source);
        EXPECT_FALSE(compiled.ok);
        ASSERT_FALSE(compiled.diag.messages.empty());
        EXPECT_EQ(compiled.diag.messages[0], c.message);
    }
}

// Nested structs double the fields at each level: the flattening stops at the symbol limit
// after bounded work instead of writing millions of parameters.
TEST(OslDeclarations, StructFieldsAreBounded) {
    std::string source = "struct S0 { float a, b; };\n";
    for (int k = 1; k <= 20; ++k) {
        source += "struct S" + std::to_string(k) + " { S" + std::to_string(k - 1) + " a, b; };\n";
    }
    source += "shader t(S20 s = {}) {}\n";
    const Compiled compiled = compile(source);
    EXPECT_FALSE(compiled.ok);
    ASSERT_FALSE(compiled.diag.messages.empty());
    EXPECT_EQ(compiled.diag.messages[0],
              "<buffer>:22: error: too many parameters and fields (more than 100000)");
}

// Compiles small one-line shaders with macro definitions, -O2 and the standard header together.
// Each has one input followed by one output, and the order is checked through the parameter index.
TEST(OslDeclarations, TheHelperShadersOfTweakMapsCompile) {
    const struct {
        const char* source;
        const char* name;
        const char* param;
        const char* output;
    } helpers[] = {
        {"shader ColorToFloat (color input_color = 0, output float f = 0.0) { f = (input_color[0] "
         "+ input_color[1] + input_color[2]) / 3.0; }",
         "ColorToFloat", "input_color", "f"},
        {"shader TextureToColor (string input_texture = \"\" [[ string widget = \"filename\"]], "
         "output color c = 0) { c = texture(input_texture, u, v); }",
         "TextureToColor", "input_texture", "c"},
        {"shader TextureToFloat (string input_texture = \"\" [[ string widget = \"filename\"]], "
         "output float f = 0.0){ color c = texture(input_texture, u, v); f = (c[0] + c[1] + c[2]) "
         "/ 3.0; }",
         "TextureToFloat", "input_texture", "f"},
    };
    for (const auto& h : helpers) {
        SCOPED_TRACE(h.name);
        const Compiled c =
            compile(h.source, {"-D__KOVA_OSL__=110", "-D__KOVA_HOST__=400", "-O2"}, kStdosl);
        ASSERT_TRUE(c.ok) << c.diag.all();
        OSLQuery q;
        ASSERT_TRUE(q.open_bytecode(c.oso)) << q.geterror();
        EXPECT_EQ(q.shadertype(), "shader");
        EXPECT_EQ(q.shadername(), h.name);
        ASSERT_EQ(q.nparams(), 2u);
        EXPECT_EQ(q.getparam(0)->name, h.param);
        EXPECT_TRUE(q.getparam(0)->validdefault);
        EXPECT_EQ(q.getparam(1)->name, h.output);
        EXPECT_TRUE(q.getparam(1)->isoutput);
        // The string inputs are the ones written with a widget hint, so the metadata is checked
        // for these and skipped for the color input.
        if (q.getparam(0)->type == OIIO::TypeString) {
            ASSERT_EQ(q.getparam(0)->metadata.size(), 1u);
            EXPECT_EQ(q.getparam(0)->metadata[0].name, "widget");
            EXPECT_EQ(q.getparam(0)->metadata[0].sdefault[0], "filename");
        }
    }
}

TEST(OslDeclarations, ErrorsGoThroughTheHandlerWithTheirPlace) {
    // One parenthesis above the limit, and below it exactly at the limit. Compiling the second
    // with success shows that 256 levels are still accepted, so the boundary is tested from both
    // sides.
    const std::string deep = std::string(257, '(') + "1" + std::string(257, ')');
    const std::string fine = std::string(256, '(') + "1" + std::string(256, ')');
    EXPECT_TRUE(compile("shader t(float f = " + fine + ") {}").ok);
    // Besides syntax mistakes, the rows probe the edges of number ranges: 2147483648 is one more
    // than the largest int, and 1e39 is too large for a float. In the last two rows the option
    // itself is wrong, so the message has no file or line in front.
    const struct {
        std::string source;
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {"shader t(\n  float a = 1,\n  float b = 2 3) {}",
         {},
         "<buffer>:3: error: syntax error: unexpected '3'"},
        {"shader t(float f = 1 +) {}",
         {},
         "<buffer>:1: error: syntax error: incomplete expression"},
        {"shader t(float f = 1) float {}",
         {},
         "<buffer>:1: error: syntax error: expected '{' to open the body of shader 't', found "
         "'float'"},
        {"shader t(float f) {}", {}, "<buffer>:1: error: shader parameter 'f' needs a default"},
        {"shader t(colour c = 1) {}", {}, "<buffer>:1: error: unknown type 'colour'"},
        {"shader t(float f = 1, float f = 2) {}",
         {},
         "<buffer>:1: error: parameter 'f' declared twice"},
        {"shader t(float f = 1 [[ float m = u ]]) {}",
         {},
         "<buffer>:1: error: metadata 'm' is not a constant"},
        {"shader t(int i = 2147483648) {}",
         {},
         "<buffer>:1: error: integer literal '2147483648' out of range"},
        {"shader t(float f = 1e39) {}",
         {},
         "<buffer>:1: error: floating-point literal '1e39' out of range"},
        {"shader t(float f = 1.2.3) {}", {}, "<buffer>:1: error: invalid number '1.2.3'"},
        {"shader t(int i = 1.5) {}",
         {},
         "<buffer>:1: error: cannot initialize int 'i' with a float"},
        {"shader t(float a[2] = {1, 2, 3}) {}",
         {},
         "<buffer>:1: error: too many initializers for array 'a'"},
        {"shader t(float a[0] = {}) {}",
         {},
         "<buffer>:1: error: array length '0' must be an integer from 1 to 16777216"},
        {"shader t(float f = " + deep + ") {}",
         {},
         "<buffer>:1: error: expression nested too deeply (more than 256 levels)"},
        {"shader t(float f = 1) {",
         {},
         "<buffer>:1: error: unexpected end of file in the body of shader 't'"},
        {"float helper(float x) { return x; }\n",
         {},
         "<buffer>:1: error: no shader declaration found"},
        {"shader t(float f = 1) {}", {"-x"}, "unknown option '-x'"},
        {"shader t(float f = 1) {}", {"-I"}, "option '-I' needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const Compiled result = compile(c.source, c.options);
        EXPECT_FALSE(result.ok);
        ASSERT_FALSE(result.diag.messages.empty());
        // The numeric value of OIIO's EH_ERROR, the severity the preprocessor test checks by name.
        // Warnings arrive as 2 << 16.
        EXPECT_EQ(result.diag.codes[0], 3 << 16);
        EXPECT_EQ(result.diag.messages[0].substr(0, c.error.size()), c.error) << result.diag.all();
    }
    const Compiled missing = compile("shader t(float f = 1) {}", {}, "/nonexistent/stdosl.h");
    EXPECT_FALSE(missing.ok);
    ASSERT_FALSE(missing.diag.messages.empty());
    // Both sides are cut to 64 characters, which ends right after "/nonexistent". The rest of the
    // path and the reason that follows it are not compared.
    EXPECT_EQ(
        missing.diag.messages[0].substr(0, 64),
        std::string("<buffer>:1: error: cannot read the standard header '/nonexistent/stdosl.h': ")
            .substr(0, 64));
}

// Compiles the same source with and without -Werror. Redefining V with a different value is a
// warning that lets the compile succeed; repeating it with the same value reports nothing, even
// with different spacing.
TEST(OslDeclarations, WarningsAndWerror) {
    const std::string source = "#define V 1\n#define V 2\nshader t(float f = V) {}\n";
    const Compiled warned = compile(source, {}, "", "warn.osl");
    ASSERT_TRUE(warned.ok) << warned.diag.all();
    ASSERT_EQ(warned.diag.codes.size(), 1u);
    EXPECT_EQ(warned.diag.codes[0], 2 << 16);
    EXPECT_EQ(warned.diag.messages[0], "warn.osl:2: warning: 'V' redefined");
    // The later definition wins: the shader sees 2 and not 1.
    EXPECT_FLOAT_EQ(defaultOfF(warned), 2.0f);
    // The same definition again is no redefinition.
    EXPECT_TRUE(
        compile("#define V 1\n#define V  1\nshader t(float f = V) {}\n").diag.codes.empty());

    const Compiled strict = compile(source, {"-Werror"}, "", "warn.osl");
    EXPECT_FALSE(strict.ok);
    // Exactly one diagnostic, so the warning is turned into an error and not reported once as
    // each. The place and text stay the same; the severity word and the code change, and the
    // compile now fails.
    ASSERT_EQ(strict.diag.codes.size(), 1u);
    EXPECT_EQ(strict.diag.codes[0], 3 << 16);
    EXPECT_EQ(strict.diag.messages[0], "warn.osl:2: error: 'V' redefined");
}

} // namespace

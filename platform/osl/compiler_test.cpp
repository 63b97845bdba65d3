// The compiler of shader bodies: small shaders compiled with the standard header, loaded and run
// by the interpreter against values worked by hand; closures, diagnostics with their lines,
// determinism and the limits on hostile sources.
#include "OSL/oslcomp.h"
#include "OSL/oslexec.h"

#include "kova_source_dir.h"
#include "kovaosl/inspect.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using OIIO::ErrorHandler;
using OIIO::TypeDesc;
using OIIO::ustring;
using OSL::ClosureParam;
using OSL::ShadingSystem;

// Every compile here names this header explicitly, so the tests use the copy in the source tree.
const std::string kStdosl = KOVA_SOURCE_DIR "/platform/osl/stdosl/stdosl.h";

// Collects every report instead of printing it. The two vectors grow together, so codes[i] is the
// severity of messages[i] and index 0 is the first problem reported.
class Handler final : public ErrorHandler {
public:
    void operator()(int code, const std::string& text) override {
        codes.push_back(code);
        messages.push_back(text);
    }
    // One message per line, streamed into failed assertions to show why a compile, load or run
    // went wrong.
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

struct Compiled {
    bool ok = false;
    std::string oso;
    Handler diag;
};

// Compiles against the standard header and keeps the diagnostics beside the result. With no
// filename given, the expected messages name the source "<buffer>".
Compiled compile(const std::string& source, std::vector<std::string> options = {},
                 const std::string& filename = "") {
    Compiled c;
    // The compiler holds a pointer to c.diag. It is declared after c, so it is destroyed first and
    // never outlives the handler.
    OSL::OSLCompiler compiler(&c.diag);
    c.ok = compiler.compile_buffer(source, c.oso, options, kStdosl, filename);
    if (!c.ok) {
        // A failed compile must leave no partial output. Checking it here covers each refused
        // source in the tests below.
        EXPECT_EQ(c.oso, "");
    }
    return c;
}

// Records the transformations, attribute and texture calls.
class Recording final : public OSL::RendererServices {
public:
    // Kept in call order, because the tests compare the whole list and so also catch extra,
    // missing or reordered requests.
    std::vector<std::string> calls;
    bool get_matrix(OSL::ShaderGlobals*, OSL::Matrix44& m, OSL::TransformationPtr) override {
        calls.push_back("get_matrix object");
        // A shift of one along y makes the object matrix visible in a result: point (1, 2, 3)
        // comes out as (1, 3, 3).
        m = OSL::Matrix44().setTranslation(OSL::Vec3(0, 1, 0));
        return true;
    }
    bool get_matrix(OSL::ShaderGlobals*, OSL::Matrix44&, ustring from) override {
        calls.push_back("get_matrix " + from.string());
        return false;
    }
    TextureHandle* get_texture_handle(ustring name) override {
        calls.push_back("get_texture_handle " + name.string());
        // No handle is offered, so the name passed to texture() identifies the lookup.
        return nullptr;
    }
    bool texture(ustring name, TextureHandle*, TexturePerthread*, OSL::TextureOpt&,
                 OSL::ShaderGlobals*, float s, float t, float, float, float, float, int n,
                 float* result, float*, float*) override {
        calls.push_back("texture " + name.string() + " " + std::to_string(n));
        // Each channel gets a different value that also depends on the coordinates. With s = 0.25
        // and t = 0.5, three channels give 0.75, 1.75 and 2.75, so swapped channels or coordinates
        // that went missing show up.
        for (int i = 0; i < n; ++i) {
            result[i] = s + t + static_cast<float>(i);
        }
        return true;
    }
};

void registerClosures(ShadingSystem& ss) {
    // Each row holds type, byte offset, keyword name (null for a positional argument) and size.
    // The row with an empty TypeDesc ends the table and gives the size and alignment of the whole
    // block: a 12-byte vector plus a 4-byte float makes 16.
    static const ClosureParam diffuse[] = {{OSL::TypeVector, 0, nullptr, 12},
                                           {OSL::TypeFloat, 12, "roughness", 4},
                                           {TypeDesc(), 16, nullptr, 4}};
    // The offsets must follow on from each other: the string fills bytes 0 to 7, the vectors start
    // at 8 and 20, the three floats at 32, 36 and 40, and the int at 44. The keywords subdivs and
    // gtr_gamma sit at 48 and 52, and the block ends at 56.
    static const ClosureParam microfacet[] = {
        {OSL::TypeString, 0, nullptr, 8},     {OSL::TypeVector, 8, nullptr, 12},
        {OSL::TypeVector, 20, nullptr, 12},   {OSL::TypeFloat, 32, nullptr, 4},
        {OSL::TypeFloat, 36, nullptr, 4},     {OSL::TypeFloat, 40, nullptr, 4},
        {OSL::TypeInt, 44, nullptr, 4},       {OSL::TypeInt, 48, "subdivs", 4},
        {OSL::TypeFloat, 52, "gtr_gamma", 4}, {TypeDesc(), 56, nullptr, 8}};
    // The ids 0 and 4 reappear in the expected closure texts as diffuse#0 and microfacet#4.
    // Without a setup routine, a roughness the shader does not pass is expected to read as 0.
    ss.register_closure("diffuse", 0, diffuse, nullptr, nullptr);
    // The setup routine writes the defaults that keywords replace.
    ss.register_closure("microfacet", 4, microfacet, nullptr,
                        [](OSL::RendererServices*, int, void* data) {
                            const int subdivs = 8;
                            const float gamma = 2.0f;
                            // The offsets 48 and 52 repeat those of subdivs and gtr_gamma in the
                            // table above, so both places must change together.
                            std::memcpy(static_cast<char*>(data) + 48, &subdivs, 4);
                            std::memcpy(static_cast<char*>(data) + 52, &gamma, 4);
                        });
}

// A compiled shader in a one-layer group, executed on demand.
struct Loaded {
    // Declared before ss because ss is constructed with its address. Members are destroyed in
    // reverse order, so the handler is still alive while the shading system shuts down.
    Handler handler;
    ShadingSystem ss;
    OSL::ShaderGroupRef group;
    OSL::PerThreadInfo* ti = nullptr;
    OSL::ShadingContext* ctx = nullptr;
    // Value-initialized, so a global that a test does not set reads as zero. It is a member so
    // that Ci can still be read after the run.
    OSL::ShaderGlobals sg{};
    bool loaded = false;

    // Goes on through group and context creation even when loading fails, so the object can always
    // be built and destroyed. Tests must check loaded before they call execute().
    explicit Loaded(const std::string& oso, OSL::RendererServices* services = nullptr,
                    const std::function<void(ShadingSystem&)>& params = {})
        : ss(services, nullptr, &handler) {
        registerClosures(ss);
        loaded = ss.LoadMemoryCompiledShader("t", oso);
        group = ss.ShaderGroupBegin("g");
        if (params) {
            // Parameter values apply to the next Shader call, so the callback has to run inside
            // the group but before the layer is added.
            params(ss);
        }
        ss.Shader("surface", "t", "t");
        ss.ShaderGroupEnd();
        ti = ss.create_thread_info();
        ctx = ss.get_context(ti);
    }
    ~Loaded() {
        // The context was obtained from the thread info, so it goes back first. Both need ss,
        // which is destroyed only after this body ends.
        ss.release_context(ctx);
        ss.destroy_thread_info(ti);
    }
    bool execute() { return ss.execute(ctx, *group, sg, true); }
    // Reads the value out of the context, so it is meaningful only after execute().
    std::string text(const char* name) {
        return kovaosl::symbolValueText(ss, *ctx, ss.find_symbol(*group, ustring(name)));
    }
};

// Each shader leaves its result in r. Many start r at a value other than the expected one, so an
// assignment that never ran is noticed.
TEST(OslCompilerRoundTrip, SmallShadersGiveTheValuesWorkedByHand) {
    struct Case {
        const char* what;
        std::string source;
        std::string want; // the value of r
    };
    // Some values traced: -2 % 3 keeps the sign of the dividend, so -2 + 3 gives 1. In the nested
    // loops, i = 0 adds nothing, 1 is skipped, 2 adds 20, 3 adds 30 and leaves, and the do loop
    // runs once: 51. In the logic case only n += 4 runs, so r is 10 + 100 + 4 = 114. For the bit
    // operations & binds tighter than ^, and ^ tighter than |: 1 | (16 ^ 2) = 19.
    const std::vector<Case> cases = {
        {"precedence and promotion", "shader t(output float r = 0) { r = 1 + 2 * 3 / 2.0; }", "4"},
        {"int arithmetic, unary minus and mod",
         "shader t(output int r = 0) { r = -2 % 3 + 7 / 2; }", "1"},
        {"division by zero at run time", "shader t(float z = 0, output float r = 5) { r = 1 / z; }",
         "0"},
        {"int division by zero", "shader t(output int r = 5) { int z = 0; r = 1 / z; }", "0"},
        {"a float broadcast to a triple",
         "shader t(output color r = 0) { r = color(1, 2, 3) * 2 + 1; }", "3 5 7"},
        {"components read and written",
         "shader t(output vector r = 0) { vector v = vector(1, 2, 3); r.x = v.z; r[1] = v.x + "
         "v[1]; r.b = 9; }",
         "3 3 9"},
        {"arrays with an initializer and a computed index",
         "shader t(output float r = 0) { float a[3] = {1, 2, 4}; int i = 2; a[0] += a[i]; r = "
         "a[0] * 10 + arraylength(a); }",
         "53"},
        {"nested loops with break and continue",
         "shader t(output int r = 0) {\n"
         "  for (int i = 0; i < 5; ++i) {\n"
         "    if (i == 1) continue;\n"
         "    int j = 0;\n"
         "    while (1) { j += 1; if (j > i) break; r += 10; }\n"
         "    if (i == 3) break;\n"
         "  }\n"
         "  do { r += 1; } while (r < 0);\n"
         "}",
         "51"},
        {"user functions with output formals and a return value",
         "float twice(float x) { return 2 * x; }\n"
         "void split(float x, output float hi, output float lo) { hi = floor(x); lo = x - hi; }\n"
         "shader t(output float r = 0) { float h, l; split(twice(1.75), h, l); r = h * 10 + "
         "l; }",
         "30.5"},
        {"an early return inside a loop of a function",
         "int first(int n) { for (int i = 0; i < 10; i++) { if (i * i >= n) return i; } return "
         "-1; }\n"
         "shader t(output int r = 0) { r = first(10) * 100 + first(1000); }",
         "399"},
        {"?: and logic",
         "shader t(float x = 2, output float r = 0) { r = x > 1 && !(x > 3) ? 10 "
         ": 20; }",
         "10"},
        {"&& and || evaluate the right side only when needed",
         "shader t(output int r = 0) { int n = 0; if (r > 0 && (n += 1) > 0) r = 5; if (r == 0 || "
         "(n += 2) > 0) r += 10; if (r == 0 || (n += 4) > 0) r += 100; r += n; }",
         "114"},
        {"string comparison",
         "shader t(string s = \"a\", output int r = 0) { r = (s == \"a\") * 2 + (s != \"b\"); }",
         "3"},
        {"smoothstep, mix and clamp",
         "shader t(output color r = 0) { r = mix(color(0), color(2, 4, 8), smoothstep(0, 1, "
         "0.5)) + clamp(5, 0, 1); }",
         "2 3 5"},
        {"bit operations", "shader t(output int r = 0) { r = (5 & 3) | (1 << 4) ^ ~0 & 2; }", "19"},
        {"a cast and an int constructor",
         "shader t(output float r = 0) { int i = int(3.7); r = (float) i / 2; }", "1.5"},
        {"matrix cells",
         "shader t(output float r = 0) { matrix m = matrix(2); m[0][1] = 5; r = "
         "m[0][1] + m[1][1]; }",
         "7"},
        {"a parameter default computed at run time",
         "shader t(float a = 2, float b = a * 3, output float r = 0) { r = b; }", "6"},
        {"a global read", "shader t(output float r = 0) { r = u + v * 10; }", "2.5"},
    };
    // More values traced: first(10) stops at i = 4, since 16 >= 10, and first(1000) runs out of
    // its loop and returns -1, so 4 * 100 - 1 = 399. In split, twice(1.75) is 3.5, which parts
    // into 3 and 0.5 and gives 30.5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Compiled comp = compile(c.source);
        // An ASSERT leaves the whole test, so the cases after a failed one do not run. The scoped
        // trace names the case that stopped it.
        ASSERT_TRUE(comp.ok) << comp.diag.all();
        Loaded run(comp.oso);
        ASSERT_TRUE(run.loaded) << run.handler.all() << comp.oso;
        // Only the last case reads the globals: 0.5 + 0.2 * 10 = 2.5.
        run.sg.u = 0.5f;
        run.sg.v = 0.2f;
        EXPECT_TRUE(run.execute()) << run.handler.all() << comp.oso;
        EXPECT_EQ(run.text("r"), c.want) << comp.oso;
    }
}

TEST(OslCompilerRoundTrip, TransformAndTextureThroughRecordingServices) {
    // The same texture call must yield three channels when assigned to a color and one when
    // assigned to a float, so the target type decides which overload is used.
    const Compiled comp = compile(
        "shader t(string map = \"a.tx\", output point p = 0, output color c = 0, output float "
        "f = 0) {\n"
        "  p = transform(\"object\", \"common\", point(1, 2, 3));\n"
        "  c = texture(map, 0.25, 0.5);\n"
        "  f = texture(map, 1, 1);\n"
        "}\n");
    ASSERT_TRUE(comp.ok) << comp.diag.all();
    Recording services;
    Loaded run(comp.oso, &services);
    ASSERT_TRUE(run.loaded) << run.handler.all() << comp.oso;
    EXPECT_TRUE(run.execute()) << run.handler.all();
    EXPECT_EQ(run.text("p"), "1 3 3");
    EXPECT_EQ(run.text("c"), "0.75 1.75 2.75");
    // The single channel is s + t + 0 with both coordinates at 1.
    EXPECT_EQ(run.text("f"), "2");
    // The name "common" causes no request to the services, only "object" does. A handle is asked
    // for before each lookup, even for the same file.
    const std::vector<std::string> want = {"get_matrix object", "get_texture_handle a.tx",
                                           "texture a.tx 3", "get_texture_handle a.tx",
                                           "texture a.tx 1"};
    EXPECT_EQ(services.calls, want);
}

TEST(OslCompilerRoundTrip, TheThreeHelperSourcesOfTweakMaps) {
    // The sources exactly as the shader object stores them in its helper maps.
    struct Case {
        const char* source;
        const char* output;
        const char* want;
        // Whether the source reads a texture. If not, the services must see no call at all.
        bool lookups;
    };
    const std::vector<Case> cases = {
        {"shader ColorToFloat (color input_color = 0, output float f = 0.0) { f = "
         "(input_color[0] + input_color[1] + input_color[2]) / 3.0; }",
         "f", "2", false},
        {"shader TextureToColor (string input_texture = \"\" [[ string widget = \"filename\"]], "
         "output color c = 0) { c = texture(input_texture, u, v); }",
         "c", "0.75 1.75 2.75", true},
        {"shader TextureToFloat (string input_texture = \"\" [[ string widget = \"filename\"]], "
         "output float f = 0.0){ color c = texture(input_texture, u, v); f = (c[0] + c[1] + "
         "c[2]) / 3.0; }",
         "f", "1.75", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // The defines and -O2 must be accepted as options even though these sources do not use the
        // macros.
        const Compiled comp =
            compile(c.source, {"-D__KOVA_OSL__=110", "-D__KOVA_HOST__=400", "-O2"});
        ASSERT_TRUE(comp.ok) << comp.diag.all();
        Recording services;
        // Both parameters are set for every case although each source declares just one of them,
        // and the group still has to execute.
        Loaded run(comp.oso, &services, [](ShadingSystem& ss) {
            const float colour[3] = {1, 2, 3};
            ss.Parameter("input_color", OSL::TypeColor, colour);
            const ustring file("map.tx");
            // A string parameter is passed as a pointer to a ustring, not to characters.
            ss.Parameter("input_texture", OSL::TypeString, &file);
        });
        ASSERT_TRUE(run.loaded) << run.handler.all() << comp.oso;
        // With u + v = 0.75 the texture gives 0.75, 1.75 and 2.75. Their mean, 5.25 / 3, is the
        // 1.75 expected from TextureToFloat.
        run.sg.u = 0.5f;
        run.sg.v = 0.25f;
        EXPECT_TRUE(run.execute()) << run.handler.all();
        EXPECT_EQ(run.text(c.output), c.want);
        // TextureToFloat also asks for three channels, because it stores the lookup in a color
        // before averaging.
        const std::vector<std::string> lookups = {"get_texture_handle map.tx", "texture map.tx 3"};
        EXPECT_EQ(services.calls, c.lookups ? lookups : std::vector<std::string>{});
    }
}

TEST(OslCompilerClosures, TreesKeywordsAndRefusals) {
    {
        // N is not a parameter, so it is read from the shader globals set below. The two equal
        // terms must stay separate in the tree, and each factor 0.5 stays in a mul node as three
        // equal weights.
        const Compiled comp = compile("surface t() { Ci = 0.5 * diffuse(N) + 0.5 * diffuse(N); }");
        ASSERT_TRUE(comp.ok) << comp.diag.all();
        Loaded run(comp.oso);
        ASSERT_TRUE(run.loaded) << run.handler.all();
        run.sg.N = OSL::Vec3(0, 0, 1);
        EXPECT_TRUE(run.execute()) << run.handler.all();
        EXPECT_EQ(kovaosl::closureText(run.sg.Ci),
                  "add(mul(0.5 0.5 0.5, diffuse#0(w 1 1 1; 0 0 1; roughness 0)), mul(0.5 0.5 0.5, "
                  "diffuse#0(w 1 1 1; 0 0 1; roughness 0)))");
    }
    {
        // The keyword pair changes subdivs from the setup routine's 8 to 4, while gtr_gamma is not
        // passed and keeps 2. The value 0.2 prints as 0.200000003 because it is stored as a float.
        const Compiled comp = compile("surface t(vector U = vector(1, 0, 0)) {\n"
                                      "  Ci = microfacet(\"ggx\", N, U, 0.2, 0.2, 1.5, 2, "
                                      "\"subdivs\", 4);\n}");
        ASSERT_TRUE(comp.ok) << comp.diag.all();
        Loaded run(comp.oso);
        ASSERT_TRUE(run.loaded) << run.handler.all();
        run.sg.N = OSL::Vec3(0, 1, 0);
        EXPECT_TRUE(run.execute()) << run.handler.all();
        EXPECT_EQ(kovaosl::closureText(run.sg.Ci),
                  "microfacet#4(w 1 1 1; \"ggx\" 0 1 0 1 0 0 0.200000003 0.200000003 1.5 2; "
                  "subdivs 4 gtr_gamma 2)");
    }
    struct Refusal {
        const char* source;
        const char* message;
    };
    // The faulty statement stands on the second line of each source, so the reported line must be
    // 2 and not the line of the shader header.
    const std::vector<Refusal> refusals = {
        {"surface t(output color c = 0) {\n c = diffuse(N); }",
         "<buffer>:2: error: cannot assign 'closure color' to 'color'"},
        {"surface t() {\n Ci = diffuse(N) + 1; }",
         "<buffer>:2: error: operator '+' cannot take 'closure color' and 'int'"},
        {"surface t() {\n Ci = diffuse(N, \"roughness\"); }",
         "<buffer>:2: error: closure 'diffuse': keyword arguments come as \"name\", value pairs"},
    };
    for (const Refusal& r : refusals) {
        const Compiled comp = compile(r.source);
        EXPECT_FALSE(comp.ok) << r.source;
        ASSERT_FALSE(comp.diag.messages.empty()) << r.source;
        // The whole text is compared, including place and severity, so any rewording of these
        // errors has to be made here as well.
        EXPECT_EQ(comp.diag.messages[0], r.message);
    }
}

TEST(OslCompilerDiagnostics, EachErrorWithItsLine) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir =
        fs::temp_directory_path() / ("kovaosl_compiler_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The stream is a temporary, closed at the end of this statement, so the header is completely
    // written before a case includes it.
    std::ofstream(dir / "bad.h") << "// a helper\nfloat helper(float x) { return x + y; }\n";
    struct Case {
        std::string source;
        std::vector<std::string> options;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"shader t() {\n\n float a = b; }", {}, "<buffer>:3: error: undeclared identifier 'b'"},
        {"shader t(output color c = 0) {\n c = mix(c, \"x\", 0.5); }",
         {},
         "<buffer>:2: error: no matching function for call to 'mix(color, string, float)'"},
        {"shader t() {\n break; }", {}, "<buffer>:2: error: 'break' outside a loop"},
        {"shader t() {\n continue; }", {}, "<buffer>:2: error: 'continue' outside a loop"},
        {"shader t() {\n frobnicate(1); }",
         {},
         "<buffer>:2: error: undeclared function "
         "'frobnicate'"},
        {"shader t() {\n color c = point(1); }",
         {},
         "<buffer>:2: error: cannot assign 'point' to 'color'"},
        {"struct S { float a; };\nshader t() {\n S s; }",
         {},
         "<buffer>:3: error: struct 'S' is not supported"},
        {"shader t() {\n float a[]; }",
         {},
         "<buffer>:2: error: variable-length array 'a' is not supported"},
        {"float f(float x) { return f(x); }\nshader t() {\n float a = f(1); }",
         {},
         "<buffer>:1: error: recursive call to 'f' is not supported"},
        {"shader t() {\n float a = 1\n }",
         {},
         "<buffer>:3: error: syntax error: expected ';' "
         "after the declaration, found '}'"},
        {"#include \"" + (dir / "bad.h").string() + "\"\nshader t() { float a = helper(1); }",
         {},
         (dir / "bad.h").string() + ":2: error: undeclared identifier 'y'"},
        {"#define A 1\n#define A 2\nshader t() {}",
         {"-Werror"},
         "<buffer>:2: error: 'A' redefined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const Compiled comp = compile(c.source, c.options);
        EXPECT_FALSE(comp.ok);
        ASSERT_FALSE(comp.diag.messages.empty());
        // Only the start of the message is compared, so a message may go on after the expected
        // text.
        EXPECT_EQ(comp.diag.messages[0].substr(0, c.message.size()), c.message) << comp.diag.all();
        // The first report must itself be an error, so a warning ahead of it fails the case.
        EXPECT_EQ(comp.diag.codes[0], ErrorHandler::EH_ERROR);
    }
    // The same redefinition without -Werror is a warning and the compile succeeds.
    const Compiled warned = compile("#define A 1\n#define A 2\nshader t() {}");
    EXPECT_TRUE(warned.ok) << warned.diag.all();
    // Exactly one report is expected, so the redefinition may not be repeated or followed by
    // others.
    ASSERT_EQ(warned.diag.codes.size(), 1u);
    EXPECT_EQ(warned.diag.codes[0], ErrorHandler::EH_WARNING);
    fs::remove_all(dir);
}

TEST(OslCompilerDeterminism, SameSourceSameBytesOneCharacterChanges) {
    const std::string source = "shader t(float a = 1, output float r = 0) {\n"
                               "  for (int i = 0; i < 3; i++) r += a * i + sin(0.5);\n}\n";
    const Compiled a = compile(source, {"-O2", "-D__KOVA_OSL__=110"});
    const Compiled b = compile(source, {"-O2", "-D__KOVA_OSL__=110"});
    ASSERT_TRUE(a.ok) << a.diag.all();
    EXPECT_EQ(a.oso, b.oso);
    std::string changed = source;
    // The first "0.5" is the argument of sin, so this turns sin(0.5) into sin(1.5) and leaves the
    // length and lines of the source alone.
    changed[changed.find("0.5")] = '1';
    const Compiled c = compile(changed, {"-O2", "-D__KOVA_OSL__=110"});
    ASSERT_TRUE(c.ok);
    EXPECT_NE(a.oso, c.oso);
}

TEST(OslCompilerDeterminism, BuiltinsOutsideTheInterpretersSetCompileAndAreRefusedAtLoad) {
    // The default noise(P) cannot be folded, so it has to be compiled into a code section of its
    // own, named after the parameter n.
    const Compiled comp = compile("shader t(float n = noise(P), output float r = 0) { r = n; }");
    ASSERT_TRUE(comp.ok) << comp.diag.all();
    EXPECT_NE(comp.oso.find("code n\n"), std::string::npos) << comp.oso;
    Loaded run(comp.oso);
    // The unknown opcode is refused while loading, before anything could execute, so this test
    // never calls execute().
    EXPECT_FALSE(run.loaded);
    EXPECT_NE(run.handler.all().find("unknown opcode 'noise'"), std::string::npos)
        << run.handler.all();
}

// CPU seconds this process used.
double cpuSeconds() {
    // CPU time rather than wall time, so a busy machine does not make the limits test fail.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Adds user and system time. The microsecond parts are divided by 1e6 to turn them into
    // seconds.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(OslCompilerLimits, HostileSourcesEndInAnErrorInBoundedWork) {
    std::string parens = "shader t(output float r = 0) { r = ";
    // The 5000 levels are far above kMaxExpressionNesting, which is 256.
    parens += std::string(5000, '(') + "1" + std::string(5000, ')') + "; }";
    std::string blocks = "shader t() " + std::string(5000, '{') + std::string(5000, '}');
    std::string loops = "shader t(output int r = 0) {\n";
    for (int i = 0; i < 1000; ++i) {
        // There are no braces, so each loop is the body of the one before it, and the single
        // statement added at the end sits 1000 loops deep.
        loops += "for (int i" + std::to_string(i) + " = 0; i" + std::to_string(i) + " < 2; ++i" +
                 std::to_string(i) + ")\n";
    }
    loops += "r += 1;\n}";
    std::string chain = "shader t(output float r = 0) { r = 1";
    for (int i = 0; i < 20000; ++i) {
        // No parentheses are involved here: + groups to the left, so 20000 additions form an
        // expression as deep as it is long. That is why it has its own message.
        chain += " + 1";
    }
    chain += "; }";
    std::string locals = "shader t() {\n";
    // One more than kMaxSymbols, which is 100000.
    for (int i = 0; i < 100001; ++i) {
        locals += "float v" + std::to_string(i) + ";\n";
    }
    locals += "}";
    // Each level doubles the inlined code: 2^30 instructions unless the count is bounded.
    std::string doubling = "float f0(float x) { return x + 1; }\n";
    // The calls nest only 31 deep, below kMaxInlineDepth (64), so the depth limit cannot stop this
    // source. The totals must: f30 would expand to 2^30 copies of f0, against a kMaxInstructions
    // of one million.
    for (int i = 1; i <= 30; ++i) {
        doubling += "float f" + std::to_string(i) + "(float x) { return f" + std::to_string(i - 1) +
                    "(x) + f" + std::to_string(i - 1) + "(x); }\n";
    }
    doubling += "shader t(output float r = 0) { r = f30(1); }";
    std::string tokens = "shader t() { float a;\n";
    for (int i = 0; i < 550000; ++i) {
        // Four tokens a round, so 2.2 million in all, on one long line without any nesting.
        tokens += "a=1;";
    }
    tokens += "}";
    struct Case {
        const char* what;
        // A reference, which avoids copying the large sources. The strings above must therefore
        // outlive the table.
        const std::string& source;
        const char* message;
    };
    // The inlining case accepts any message containing "too many ", so it does not fix which count
    // runs out first.
    const std::vector<Case> cases = {
        {"parentheses", parens, "nested too deeply"},
        {"blocks", blocks, "nested too deeply"},
        {"a loop nest of depth 1000", loops, "nested too deeply"},
        {"a long operator chain", chain, "expression too deep"},
        {"100001 locals", locals, "too many symbols"},
        {"exponential inlining", doubling, "too many "},
        {"more tokens than the compiler keeps", tokens, "source too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double before = cpuSeconds();
        const Compiled comp = compile(c.source);
        EXPECT_FALSE(comp.ok);
        ASSERT_FALSE(comp.diag.messages.empty());
        // Searched for inside the message, because the place and severity come before it.
        EXPECT_NE(comp.diag.messages[0].find(c.message), std::string::npos)
            << comp.diag.messages[0];
        // A generous ceiling on the CPU time of one compile. It is there to catch runaway work,
        // not to measure speed.
        EXPECT_LT(cpuSeconds() - before, 60.0);
    }
}

} // namespace

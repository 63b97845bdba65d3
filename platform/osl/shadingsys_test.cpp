// The shading system without running code: the closure registry's checks, masters and their
// replacement, groups built from scripts of calls, attributes and the call log.
#include "OSL/oslexec.h"

#include "platform/osl/testing.h"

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

// Codes and texts go into two parallel vectors, so codes[i] belongs to messages[i]; clear()
// empties both together to keep that pairing. The shading system is given a plain pointer to the
// handler, so each test declares the handler before the system and it is destroyed after it.
class RecordingHandler final : public ErrorHandler {
public:
    void operator()(int code, const std::string& text) override {
        codes.push_back(code);
        messages.push_back(text);
    }
    size_t errors() const {
        // Counts exact matches with EH_ERROR, so a report of another severity is kept in codes but
        // not counted. Tests that must rule out any report at all look at codes.size() instead.
        size_t n = 0;
        for (int c : codes) {
            n += c == EH_ERROR ? 1 : 0;
        }
        return n;
    }
    // Joins the recorded texts one per line, for use as the failure text of an expectation.
    std::string all() const {
        std::string out;
        for (const std::string& m : messages) {
            out += m + "\n";
        }
        return out;
    }
    void clear() {
        codes.clear();
        messages.clear();
    }
    std::vector<int> codes;
    std::vector<std::string> messages;
};

// Every parameter type the stand-in stores, with defaults worked out by hand.
const char* const kBase = R"(OpenShadingLanguage 1.00
shader base
param	color	Cin	0.1 0.2 0.3
param	float	Kf	0.5
param	int	Ki	2
param	string	Ks	"hello"
param	float[3]	Ka	1 2 3
param	matrix	Km	1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1
param	point	Pp	0 0 0
param	float	Kinit	%initexpr
param	vector	Vin	0 0 0
param	float[]	Kv	4 5
oparam	color	Cout	0.7 0.8 0.9
oparam	float	Fout	0.25
oparam	float[2]	Aout	6 7
oparam	closure color	bsdf
local	float	tmp
global	normal	N
code ___main___
end
)";

// The downstream layer of the connection tests. Its inputs default to zero and Cout to 1 1 1, so a
// value copied in from the base shader can be told from a value left alone.
const char* const kTop = R"(OpenShadingLanguage 1.00
surface top
param	color	Cin	0 0 0
param	float	g	0
param	point	P2	0 0 0
param	float[2]	arr	0 0
param	float	f2	0
param	int	i2	0
param	closure color	cin
oparam	color	Cout	1 1 1
code ___main___
end
)";

// The member order matters: handler is built before ss, which takes its address, and is destroyed
// after it. The constructor uses EXPECT because a fatal ASSERT contains a return statement, which
// googletest does not allow in constructors.
struct Fixture {
    RecordingHandler handler;
    ShadingSystem ss{nullptr, nullptr, &handler};
    Fixture() {
        EXPECT_TRUE(ss.LoadMemoryCompiledShader("base", kBase)) << handler.all();
        EXPECT_TRUE(ss.LoadMemoryCompiledShader("top", kTop)) << handler.all();
    }
};

// Copies n floats out so they can be compared as a vector. The caller must know the symbol's size,
// and p must not be null: an absent symbol has to be compared with nullptr before it gets here.
std::vector<float> floats(const void* p, size_t n) {
    std::vector<float> out(n);
    std::memcpy(out.data(), p, n * sizeof(float));
    return out;
}

// Executes g once in a fresh context and answers the floats of a symbol ("" when absent).
struct Runner {
    ShadingSystem& ss;
    OSL::PerThreadInfo* ti;
    OSL::ShadingContext* ctx;
    // Members are initialised in declaration order, so the thread info already exists when
    // get_context asks for it. Swapping the declarations of ti and ctx would pass an uninitialised
    // pointer.
    explicit Runner(ShadingSystem& s) : ss(s), ti(s.create_thread_info()), ctx(s.get_context(ti)) {}
    // Undoes the constructor in reverse: the context was obtained from the thread info, so it goes
    // back first.
    ~Runner() {
        ss.release_context(ctx);
        ss.destroy_thread_info(ti);
    }
    // The globals are zeroed anew for each call, so nothing carries over from one execution to the
    // next through them.
    bool execute(OSL::ShaderGroup& g) {
        OSL::ShaderGlobals sg{};
        return ss.execute(ctx, g, sg, true);
    }
    // The name may be bare ("k") or led by its layer ("a.k"). The address belongs to this
    // context's latest execution: it is null before the first one and again once another group has
    // run here.
    const void* at(OSL::ShaderGroup& g, const char* name) {
        return ss.symbol_address(*ctx, ss.find_symbol(g, ustring(name)));
    }
};

// Describes one field of a closure's parameter block: type, byte offset, optional keyword, and the
// size in bytes taken from the type, so a vector gives 12.
ClosureParam param(TypeDesc t, int offset, const char* key = nullptr) {
    return {t, offset, key, static_cast<int>(t.size())};
}
// The finishing record is marked by its unset type and reuses the other slots: the offset slot
// holds the size of the whole block and the field size slot holds its alignment.
ClosureParam finish(int size, int align) {
    return {TypeDesc(), size, nullptr, align};
}

// Each layout gets a system and handler of its own, so the error counts and the registered names
// of one case cannot affect the next.
TEST(OslClosureRegistry, LayoutsAcceptedAndMalformedOnesRefused) {
    const TypeDesc f3(TypeDesc::FLOAT, 3);
    struct Case {
        const char* name;
        std::vector<ClosureParam> params;
        const char* error; // null: accepted
    };
    // In "diffuse" the vector fills bytes 0 to 11, the float 12 to 15 and the int 16 to 19, which
    // makes 20. Gaps are allowed: in "microfacet" a field ends at 52 and the next starts at 80.
    // "outside" would need 12 + 12 = 24 bytes of a 20 byte block. "string4" fits in its 16 bytes
    // but sits at offset 4, while a string needs a multiple of 8. "matrix" and "double" fit and
    // are refused for their type.
    const std::vector<Case> cases = {
        {"diffuse",
         {param(OSL::TypeVector, 0), param(OSL::TypeFloat, 12, "roughness"),
          param(OSL::TypeInt, 16, "double_sided"), finish(20, 4)},
         nullptr},
        {"microfacet",
         {param(OSL::TypeString, 0), param(OSL::TypeVector, 8), param(OSL::TypeVector, 20),
          param(OSL::TypeFloat, 32), param(OSL::TypeFloat, 36), param(OSL::TypeFloat, 40),
          param(OSL::TypeInt, 44), param(OSL::TypeFloat, 48, "highlight_glossiness"),
          param(OSL::TypeInt, 80, "double_sided"), finish(88, 8)},
         nullptr},
        {"transparent", {finish(1, 1)}, nullptr},
        {"kova_hair",
         {param(OSL::TypeVector, 0), param(OSL::TypeColor, 12), param(OSL::TypeColor, 24),
          param(OSL::TypeVector, 108, "hair_direction"), finish(120, 4)},
         nullptr},
        {"arrays", {param(f3, 0), finish(12, 4)}, nullptr},
        {"outside", {param(OSL::TypeVector, 12), finish(20, 4)}, "lies outside the block"},
        {"negative", {param(OSL::TypeFloat, -4), finish(20, 4)}, "lies outside the block"},
        {"unaligned", {param(OSL::TypeFloat, 2), finish(20, 4)}, "is not aligned to 4"},
        {"string4", {param(OSL::TypeString, 4), finish(16, 8)}, "is not aligned to 8"},
        {"matrix", {param(OSL::TypeMatrix44, 0), finish(64, 4)}, "has type matrix"},
        {"double", {param(TypeDesc::DOUBLE, 0), finish(8, 8)}, "has type double"},
        {"badalign", {param(OSL::TypeFloat, 0), finish(4, 3)}, "alignment 3"},
    };
    for (const Case& c : cases) {
        RecordingHandler handler;
        ShadingSystem ss(nullptr, nullptr, &handler);
        ss.register_closure(c.name, 1, c.params.data(), nullptr, nullptr);
        if (c.error == nullptr) {
            EXPECT_EQ(handler.errors(), 0u) << c.name << ": " << handler.all();
        } else {
            // Fatal on purpose, because messages[0] is read next and would not exist without an
            // error.
            ASSERT_EQ(handler.errors(), 1u) << c.name;
            EXPECT_NE(handler.messages[0].find(c.error), std::string::npos)
                << c.name << ": " << handler.messages[0];
            // Not kept: the same name registers afterwards.
            const ClosureParam ok[] = {finish(4, 4)};
            // Drops the expected error so that the count below speaks for the second registration
            // alone.
            handler.clear();
            ss.register_closure(c.name, 1, ok, nullptr, nullptr);
            EXPECT_EQ(handler.errors(), 0u) << c.name;
        }
    }
}

TEST(OslClosureRegistry, NoFinishingRecordDuplicatesSharedIdsAndOrder) {
    RecordingHandler handler;
    ShadingSystem ss(nullptr, nullptr, &handler);
    // Seventy records without a finishing one. The array is longer than the limit of 64, so a scan
    // that stops at the limit stays inside it.
    std::vector<ClosureParam> endless(70, param(OSL::TypeFloat, 0));
    ss.register_closure("endless", 3, endless.data(), nullptr, nullptr);
    ASSERT_EQ(handler.errors(), 1u);
    EXPECT_NE(handler.messages[0].find("no finishing record within 64"), std::string::npos);
    // A null parameter list is reported as an error too; the count of 2 includes the one from the
    // endless list.
    ss.register_closure("none", 3, nullptr, nullptr, nullptr);
    EXPECT_EQ(handler.errors(), 2u);

    const ClosureParam diffuse[] = {param(OSL::TypeVector, 0), finish(12, 4)};
    handler.clear();
    ss.register_closure("diffuse", 0, diffuse, nullptr, nullptr);
    // Two names may share the id 0. The name is what must be unique: "diffuse" is refused below
    // although it comes with a new id, 5.
    ss.register_closure("translucent", 0, diffuse, nullptr, nullptr);
    EXPECT_EQ(handler.errors(), 0u) << handler.all();
    ss.register_closure("diffuse", 5, diffuse, nullptr, nullptr);
    ASSERT_EQ(handler.errors(), 1u);
    EXPECT_NE(handler.messages[0].find("already registered"), std::string::npos);
}

TEST(OslMasters, LoadReplaceAndClearKeepTheGroupsMaster) {
    RecordingHandler handler;
    ShadingSystem ss(nullptr, nullptr, &handler);
    // The counter takes no system as argument, so the test compares with a starting value and does
    // not assume zero.
    const size_t before = kovaosl::testing::liveMasters();
    const std::string v1 =
        "OpenShadingLanguage 1.00\nshader s\nparam float k 1\ncode ___main___\nend\n";
    const std::string v2 =
        "OpenShadingLanguage 1.00\nshader s\nparam float k 2\ncode ___main___\nend\n";
    ASSERT_TRUE(ss.LoadMemoryCompiledShader("s", v1));
    OSL::ShaderGroupRef old = ss.ShaderGroupBegin("old");
    ASSERT_TRUE(ss.Shader("shader", "s", "a"));
    ASSERT_TRUE(ss.ShaderGroupEnd());
    // Loading under a known name replaces the master for later Shader calls, while the group built
    // from the first version keeps its own. Both are alive at this point, hence the count of
    // before + 2.
    ASSERT_TRUE(ss.LoadMemoryCompiledShader("s", v2));
    EXPECT_EQ(kovaosl::testing::liveMasters(), before + 2); // the old one lives in the group
    OSL::ShaderGroupRef fresh = ss.ShaderGroupBegin("new");
    ASSERT_TRUE(ss.Shader("shader", "s", "a"));
    ASSERT_TRUE(ss.ShaderGroupEnd());
    {
        // The runner lives in its own block, so its context is released before the groups are
        // dropped and the masters counted.
        Runner run(ss);
        ASSERT_TRUE(run.execute(*old));
        EXPECT_EQ(floats(run.at(*old, "a.k"), 1), std::vector<float>{1.0f});
        ASSERT_TRUE(run.execute(*fresh));
        EXPECT_EQ(floats(run.at(*fresh, "k"), 1), std::vector<float>{2.0f});
        // The heap now holds the other group: the first one's symbols have no address.
        EXPECT_EQ(run.at(*old, "k"), nullptr);
    }
    // The first call finds a master under the name and removes it; the second finds nothing left
    // and answers false, as it does for a name that was never loaded.
    EXPECT_TRUE(ss.clearShaderCache("s"));
    EXPECT_FALSE(ss.clearShaderCache("s"));
    EXPECT_FALSE(ss.clearShaderCache("unknown"));
    // The groups hold the last references to the two masters, so the count can return to its
    // starting value only after both are reset.
    old.reset();
    fresh.reset();
    EXPECT_EQ(kovaosl::testing::liveMasters(), before);
    EXPECT_EQ(handler.errors(), 0u) << handler.all();

    // The second line has a shader type but no name, and the message must point to that line.
    // Counting codes instead of errors also proves that nothing of any severity was reported
    // earlier in the test.
    EXPECT_FALSE(ss.LoadMemoryCompiledShader("bad", "OpenShadingLanguage 1.00\nshader\n"));
    ASSERT_EQ(handler.codes.size(), 1u);
    EXPECT_EQ(handler.codes[0], ErrorHandler::EH_ERROR);
    EXPECT_NE(handler.messages[0].find("line 2"), std::string::npos) << handler.messages[0];
    // 16777216 matrices of 64 bytes come to 2^24 * 2^6 = 2^30 bytes, or 1 GiB, four times the
    // limit named in the message.
    EXPECT_FALSE(ss.LoadMemoryCompiledShader(
        "huge",
        "OpenShadingLanguage 1.00\nshader h\nlocal matrix[16777216] m\ncode ___main___\nend\n"));
    EXPECT_NE(handler.messages.back().find("256 MiB"), std::string::npos);
}

TEST(OslGroups, InstanceValuesOfEveryTypeReachTheirSymbols) {
    Fixture f;
    const float color[3] = {1.5f, 2.5f, 3.5f};
    const float kf = 0.125f;
    const int ki = -9;
    const ustring ks("world");
    const float ka[3] = {7, 8, 9};
    float km[16] = {};
    // Every element equals its index, so a misplaced element shows. Element 13 is row 3, column 1;
    // a transposed copy would hold 7 there.
    for (int i = 0; i < 16; ++i) {
        km[i] = static_cast<float>(i);
    }
    const float kv[3] = {10, 11, 12};
    TypeDesc kaType(TypeDesc::FLOAT, 3);
    TypeDesc kvType(TypeDesc::FLOAT, 3);
    // Parameter comes before Shader: the values wait in the open group and are applied to the next
    // layer added, here "b".
    OSL::ShaderGroupRef g = f.ss.ShaderGroupBegin("g");
    EXPECT_TRUE(f.ss.Parameter("Cin", OSL::TypeColor, color));
    EXPECT_TRUE(f.ss.Parameter("Kf", OSL::TypeFloat, &kf));
    EXPECT_TRUE(f.ss.Parameter("Ki", OSL::TypeInt, &ki));
    EXPECT_TRUE(f.ss.Parameter("Ks", OSL::TypeString, &ks));
    EXPECT_TRUE(f.ss.Parameter("Ka", kaType, ka));
    EXPECT_TRUE(f.ss.Parameter("Km", OSL::TypeMatrix44, km));
    // Kv is declared without a length and has two default elements. The instance value brings
    // three, and the symbol must then report float[3] as its type.
    EXPECT_TRUE(f.ss.Parameter("Kv", kvType, kv));
    ASSERT_TRUE(f.ss.Shader("surface", "base", "b"));
    ASSERT_TRUE(f.ss.ShaderGroupEnd());
    EXPECT_EQ(f.handler.errors(), 0u) << f.handler.all();
    Runner run(f.ss);
    EXPECT_EQ(run.at(*g, "b.Cin"), nullptr); // before any execute
    ASSERT_TRUE(run.execute(*g));
    EXPECT_EQ(floats(run.at(*g, "b.Cin"), 3), (std::vector<float>{1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(floats(run.at(*g, "Kf"), 1), std::vector<float>{0.125f});
    EXPECT_EQ(*static_cast<const int*>(run.at(*g, "Ki")), -9);
    EXPECT_EQ(*static_cast<const ustring*>(run.at(*g, "Ks")), ustring("world"));
    EXPECT_EQ(floats(run.at(*g, "Ka"), 3), (std::vector<float>{7, 8, 9}));
    EXPECT_EQ(floats(run.at(*g, "Km"), 16)[13], 13.0f);
    EXPECT_EQ(floats(run.at(*g, "Kv"), 3), (std::vector<float>{10, 11, 12}));
    EXPECT_EQ(f.ss.symbol_typedesc(f.ss.find_symbol(*g, ustring("Kv"))), kvType);
    // Defaults where nothing was given; %initexpr and locals are zero.
    EXPECT_EQ(floats(run.at(*g, "Cout"), 3), (std::vector<float>{0.7f, 0.8f, 0.9f}));
    EXPECT_EQ(floats(run.at(*g, "Aout"), 2), (std::vector<float>{6, 7}));
    EXPECT_EQ(floats(run.at(*g, "Kinit"), 1), std::vector<float>{0.0f});
    EXPECT_EQ(floats(run.at(*g, "tmp"), 1), std::vector<float>{0.0f});
    // The symbol of a closure parameter stores a pointer, so the address itself is valid and it is
    // the pointer found there that is null.
    EXPECT_EQ(*static_cast<OSL::ClosureColor* const*>(run.at(*g, "bsdf")), nullptr);
    EXPECT_EQ(f.ss.symbol_typedesc(f.ss.find_symbol(*g, ustring("Cout"))), OSL::TypeColor);
    EXPECT_EQ(f.ss.find_symbol(*g, ustring("nothing")), nullptr);
    EXPECT_EQ(f.ss.find_symbol(*g, ustring("x.Cin")), nullptr);
}

// A struct parameter's fields are parameters named "p.a": found bare and through the layer.
TEST(OslGroups, StructFieldsAreFoundByTheirDottedNames) {
    Fixture f;
    ASSERT_TRUE(f.ss.LoadMemoryCompiledShader("st", R"(OpenShadingLanguage 1.00
shader st
param	struct Pair	p	%struct{"Pair"} %structfields{a,b}
param	float	p.a	1	%mystruct{p}
param	float	p.b	2	%mystruct{p}
code ___main___
end
)")) << f.handler.all();
    OSL::ShaderGroupRef g = f.ss.ShaderGroupBegin("g");
    ASSERT_TRUE(f.ss.Shader("shader", "st", "lay"));
    ASSERT_TRUE(f.ss.ShaderGroupEnd());
    Runner run(f.ss);
    ASSERT_TRUE(run.execute(*g)) << f.handler.all();
    EXPECT_EQ(floats(run.at(*g, "lay.p.b"), 1), std::vector<float>{2.0f});
    // The text before the dot is no layer here, so the lookup must also try the whole of "p.a" as
    // a parameter name. With the layer in front, "lay.p.b" has two dots and only the first one
    // separates.
    EXPECT_EQ(floats(run.at(*g, "p.a"), 1), std::vector<float>{1.0f});
    EXPECT_EQ(f.ss.find_symbol(*g, ustring("lay.p.c")), nullptr);
}

// Every case runs on a fresh fixture with base as layer "b" and top as layer "t", and makes one
// bad call. It must yield exactly one error and leave the group able to run with its defaults.
TEST(OslGroups, RefusedValuesAndConnectionsOfOneScriptEach) {
    const float three[3] = {1, 2, 3};
    const float one = 1.0f;
    const int ione = 1;
    struct Step {
        const char* call; // "P name type" | "C sl sp dl dp"
        const char* a;
        const char* b;
        const char* c;
        const char* d;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps; // between Shader base "b" and Shader top "t"
        const char* error;
    };
    // The first four cases are values for "b", the rest are connections. Indices count from zero,
    // so Cout[3] and Ka[3] are one past the last valid index, 2. "backward" fails because "t" is
    // added after "b" and data flows only from earlier to later layers.
    const std::vector<Case> cases = {
        {"wrong type", {{"Pb", "Kf", "int", nullptr, nullptr}}, "parameter \"Kf\" is float"},
        {"array for a scalar", {{"Pb", "Kf", "float[3]", nullptr, nullptr}}, "the value float[3]"},
        {"vector for a colour", {{"Pb", "Cin", "vector", nullptr, nullptr}}, "the value vector"},
        {"unknown name", {{"Pb", "nope", "float", nullptr, nullptr}}, "no parameter \"nope\""},
        {"backward", {{"C", "t", "Cout", "b", "Cin"}}, "earlier layer"},
        {"itself", {{"C", "t", "Cout", "t", "Cin"}}, "cannot feed itself"},
        {"unknown layer", {{"C", "zz", "Cout", "t", "Cin"}}, "unknown layer \"zz\""},
        {"unknown param", {{"C", "b", "Nope", "t", "Cin"}}, "no parameter \"Nope\""},
        {"float to colour", {{"C", "b", "Fout", "t", "Cin"}}, "cannot connect float to color"},
        {"int to float", {{"C", "b", "Ki", "t", "f2"}}, "cannot connect int to float"},
        {"array lengths", {{"C", "b", "Ka", "t", "arr"}}, "cannot connect float[3] to float[2]"},
        {"component of a float", {{"C", "b", "Fout[0]", "t", "f2"}}, "has no components"},
        {"component past 2", {{"C", "b", "Cout[3]", "t", "f2"}}, "outside [0, 3)"},
        {"element past the end", {{"C", "b", "Ka[3]", "t", "f2"}}, "outside [0, 3)"},
        {"malformed index", {{"C", "b", "Cout[x]", "t", "f2"}}, "malformed parameter"},
        {"closure to colour", {{"C", "b", "bsdf", "t", "Cin"}}, "cannot connect closure color"},
    };
    for (const Case& c : cases) {
        Fixture f;
        OSL::ShaderGroupRef g = f.ss.ShaderGroupBegin("g");
        for (const Step& s : c.steps) {
            // Only the first letter of call is looked at. For a value, a is the parameter name and
            // b the type as text, which TypeDesc parses.
            if (s.call[0] == 'P') {
                const TypeDesc t(s.b);
                // The result is not checked, because no shader has been named yet and the
                // parameter's declared type cannot be known. The refusal shows as the error
                // counted further down. The array three is long enough for each float type in the
                // table.
                f.ss.Parameter(
                    s.a, t, t.basetype == TypeDesc::INT ? static_cast<const void*>(&ione) : three);
            }
        }
        // Adding the layer succeeds even when its pending value is refused: the bad value is
        // dropped, not the layer.
        ASSERT_TRUE(f.ss.Shader("surface", "base", "b"));
        ASSERT_TRUE(f.ss.Shader("surface", "top", "t"));
        // Connections need a second pass, since both layers must already be in the group when they
        // are named.
        for (const Step& s : c.steps) {
            if (s.call[0] == 'C') {
                EXPECT_FALSE(f.ss.ConnectShaders(s.a, s.b, s.c, s.d)) << c.name;
            }
        }
        ASSERT_TRUE(f.ss.ShaderGroupEnd());
        ASSERT_EQ(f.handler.errors(), 1u) << c.name << ": " << f.handler.all();
        // Compares with the number itself, 196608, whereas errors() compares with the named
        // constant.
        EXPECT_EQ(f.handler.codes[0], 3 << 16) << c.name;
        EXPECT_NE(f.handler.messages[0].find(c.error), std::string::npos)
            << c.name << ": " << f.handler.messages[0];
        // A refused value leaves the default; the group still runs.
        Runner run(f.ss);
        ASSERT_TRUE(run.execute(*g)) << c.name;
        EXPECT_EQ(floats(run.at(*g, "b.Kf"), 1), std::vector<float>{0.5f}) << c.name;
        EXPECT_EQ(floats(run.at(*g, "t.Cin"), 3), (std::vector<float>{0, 0, 0})) << c.name;
    }
    (void)one;
}

TEST(OslGroups, ConnectionsCopyUpstreamValuesInLayerOrder) {
    Fixture f;
    const float cout[3] = {0.25f, 0.5f, 0.75f};
    OSL::ShaderGroupRef g = f.ss.ShaderGroupBegin("g");
    // An output parameter takes an instance value as well, so b.Cout starts as 0.25 0.5 0.75 and
    // not as its default 0.7 0.8 0.9. Nothing runs in the shaders, so this is the value the
    // connections pass on.
    f.ss.Parameter("Cout", OSL::TypeColor, cout);
    ASSERT_TRUE(f.ss.Shader("shader", "base", "b"));
    ASSERT_TRUE(f.ss.Shader("surface", "top", "t"));
    EXPECT_TRUE(f.ss.ConnectShaders("b", "Cout", "t", "Cin"));    // colour → colour
    EXPECT_TRUE(f.ss.ConnectShaders("b", "Cout[1]", "t", "g"));   // component → float
    EXPECT_TRUE(f.ss.ConnectShaders("b", "Cin", "t", "P2"));      // colour → point
    EXPECT_TRUE(f.ss.ConnectShaders("b", "Fout", "t", "arr[1]")); // float → element
    // One component of the target is replaced and the others keep their defaults: Ka[2] is 3, so
    // t.Cout becomes 3 1 1.
    EXPECT_TRUE(f.ss.ConnectShaders("b", "Ka[2]", "t", "Cout[0]"));
    EXPECT_TRUE(f.ss.ConnectShaders("b", "Ki", "t", "i2"));
    EXPECT_TRUE(f.ss.ConnectShaders("b", "bsdf", "t", "cin"));
    ASSERT_TRUE(f.ss.ShaderGroupEnd());
    // Called on the closed group before its first execution, with no context. The values checked
    // below must hold after it.
    EXPECT_TRUE(f.ss.optimize_group(g.get(), nullptr));
    EXPECT_EQ(f.handler.errors(), 0u) << f.handler.all();
    Runner run(f.ss);
    ASSERT_TRUE(run.execute(*g));
    EXPECT_EQ(floats(run.at(*g, "t.Cin"), 3), (std::vector<float>{0.25f, 0.5f, 0.75f}));
    EXPECT_EQ(floats(run.at(*g, "t.g"), 1), std::vector<float>{0.5f});
    // The comparison is exact, so the text 0.1 in the shader has to be read as the same float the
    // compiler makes of 0.1f.
    EXPECT_EQ(floats(run.at(*g, "t.P2"), 3), (std::vector<float>{0.1f, 0.2f, 0.3f}));
    // Fout's 0.25 lands in element 1 while element 0 keeps its default, 0.
    EXPECT_EQ(floats(run.at(*g, "t.arr"), 2), (std::vector<float>{0.0f, 0.25f}));
    EXPECT_EQ(floats(run.at(*g, "t.Cout"), 3), (std::vector<float>{3, 1, 1}));
    EXPECT_EQ(*static_cast<const int*>(run.at(*g, "t.i2")), 2);
    // The bare name is the last layer's; the upstream one by its layer.
    EXPECT_EQ(floats(run.at(*g, "Cout"), 3), (std::vector<float>{3, 1, 1}));
    EXPECT_EQ(floats(run.at(*g, "b.Cout"), 3), (std::vector<float>{0.25f, 0.5f, 0.75f}));
    // Kf exists in "b" but not in the last layer, so the bare name falls back to the earlier layer
    // and gives the same symbol.
    EXPECT_EQ(f.ss.find_symbol(*g, ustring("Kf")), f.ss.find_symbol(*g, ustring("b.Kf")));
    // The form with two names takes the layer first and must agree with the dotted spelling.
    EXPECT_EQ(f.ss.find_symbol(*g, ustring("t"), ustring("Cout")),
              f.ss.find_symbol(*g, ustring("t.Cout")));
}

TEST(OslGroups, LatticeOfConnectionsIsLinearWork) {
    // 21 layers, each with two connections from the one before: 2^20 paths end in the last.
    RecordingHandler handler;
    ShadingSystem ss(nullptr, nullptr, &handler);
    ASSERT_TRUE(ss.LoadMemoryCompiledShader(
        "node", "OpenShadingLanguage 1.00\nshader node\nparam float a 1\nparam float b 0\n"
                "oparam float o 0\noparam float p 0\ncode ___main___\nend\n"));
    OSL::ShaderGroupRef g = ss.ShaderGroupBegin("lattice");
    // Layers n0 to n20. The connections are made as soon as a layer is added, when the previous
    // one is certain to exist.
    for (int i = 0; i <= 20; ++i) {
        ASSERT_TRUE(ss.Shader("shader", "node", "n" + std::to_string(i)));
        if (i > 0) {
            const std::string prev = "n" + std::to_string(i - 1);
            const std::string cur = "n" + std::to_string(i);
            ASSERT_TRUE(ss.ConnectShaders(prev, "a", cur, "a"));
            ASSERT_TRUE(ss.ConnectShaders(prev, "a", cur, "b"));
        }
    }
    ASSERT_TRUE(ss.ShaderGroupEnd());
    Runner run(ss);
    ASSERT_TRUE(run.execute(*g));
    // Checks b and not a, because a defaults to 1 in each layer and would look right without any
    // copying. b defaults to 0, so a 1 must have come from n19.
    EXPECT_EQ(floats(run.at(*g, "n20.b"), 1), std::vector<float>{1.0f});
}

TEST(OslGroups, ExecuteRefusesOpenEmptyAndForeignInputs) {
    Fixture f;
    // Kept open while the first execution is tried, then closed without a layer for the second;
    // the two refusals must have different messages.
    OSL::ShaderGroupRef empty = f.ss.ShaderGroupBegin("empty");
    Runner run(f.ss);
    EXPECT_FALSE(run.execute(*empty)); // still open
    f.ss.ShaderGroupEnd();
    EXPECT_FALSE(run.execute(*empty)); // no layers
    EXPECT_EQ(f.handler.errors(), 2u);
    EXPECT_NE(f.handler.messages[0].find("still open"), std::string::npos);
    EXPECT_NE(f.handler.messages[1].find("no layers"), std::string::npos);

    // A complete group, so that the refusals below come from the context and not from the group.
    OSL::ShaderGroupRef g = f.ss.ShaderGroupBegin("g");
    f.ss.Shader("surface", "top", "t");
    f.ss.ShaderGroupEnd();
    RecordingHandler otherHandler;
    ShadingSystem other(nullptr, nullptr, &otherHandler);
    OSL::PerThreadInfo* ti = other.create_thread_info();
    OSL::ShadingContext* ctx = other.get_context(ti);
    OSL::ShaderGlobals sg{};
    // The context belongs to the other system, so this one must refuse it.
    EXPECT_FALSE(f.ss.execute(ctx, *g, sg, true));
    // Reverses the order used by Runner to leave a context whose thread info is gone. Executing
    // with it must be refused, and the context still has to be released afterwards.
    other.destroy_thread_info(ti);
    EXPECT_FALSE(other.execute(ctx, *g, sg, true)); // its thread info is gone
    EXPECT_NE(otherHandler.messages.back().find("thread info was destroyed"), std::string::npos);
    other.release_context(ctx);

    // Building calls without an open group, an unknown shader or usage.
    f.handler.clear();
    EXPECT_FALSE(f.ss.Shader("surface", "top", "x"));
    EXPECT_FALSE(f.ss.ConnectShaders("a", "b", "c", "d"));
    EXPECT_FALSE(f.ss.ShaderGroupEnd());
    OSL::ShaderGroupRef h = f.ss.ShaderGroupBegin("h");
    EXPECT_FALSE(f.ss.Shader("surface", "missing", "x"));
    EXPECT_FALSE(f.ss.Shader("texture", "top", "x"));
    // Succeeds after two failures, which shows that a refused Shader call leaves the group open
    // and does not take the layer name.
    EXPECT_TRUE(f.ss.Shader("surface", "top", "x"));
    EXPECT_FALSE(f.ss.Shader("surface", "top", "x")); // the layer name is taken
    // An array length of -1 means unsized, so the type does not tell how much data the value has.
    // The address is just some pointer that is not null. This is the seventh refusal: three
    // without an open group, then four inside "h".
    EXPECT_FALSE(f.ss.Parameter("f2", TypeDesc(TypeDesc::FLOAT, -1), &ti));
    EXPECT_EQ(f.handler.errors(), 7u) << f.handler.all();
    f.ss.ShaderGroupEnd();
}

TEST(OslAttributes, StoredAndReadBackByNameAndTypeInCallOrder) {
    // Must come before the system is built, because the constructor call is expected as the first
    // log entry.
    kovaosl::testing::recordCalls(true);
    RecordingHandler handler;
    ShadingSystem ss(nullptr, nullptr, &handler);
    // The order is part of the test. The constructor is entry 0, these ten are entries 1 to 10,
    // the three strings are 11 to 13 and "scale" is 14.
    const std::vector<std::pair<const char*, int>> ints = {{"clearmemory", 1},
                                                           {"lockgeom", 1},
                                                           {"opt_elide_unconnected_outputs", 0},
                                                           {"llvm_optimize", 3},
                                                           {"target_ptx", 2},
                                                           {"opt_simplify_param", 0},
                                                           {"range_checking", 0},
                                                           {"wrapper_module_size", 69932},
                                                           {"opt_texture_handle", 0},
                                                           {"optimize", 2}};
    for (const auto& [name, value] : ints) {
        EXPECT_TRUE(ss.attribute(name, value)) << name;
    }
    EXPECT_TRUE(ss.attribute("out_param_name", "Cout"));
    EXPECT_TRUE(ss.attribute("alpha_param_name", "Aout"));
    EXPECT_TRUE(ss.attribute("wrapper_module", "BC"));
    EXPECT_TRUE(ss.attribute("scale", 0.5f));
    for (const auto& [name, value] : ints) {
        int v = -1;
        EXPECT_TRUE(ss.getattribute(name, OSL::TypeInt, &v)) << name;
        EXPECT_EQ(v, value) << name;
        float fv = 0.0f;
        // The type must match exactly: an int attribute is not converted for a reader that asks
        // for a float.
        EXPECT_FALSE(ss.getattribute(name, OSL::TypeFloat, &fv)) << name;
    }
    ustring s;
    EXPECT_TRUE(ss.getattribute("out_param_name", OSL::TypeString, &s));
    EXPECT_EQ(s, ustring("Cout"));
    EXPECT_FALSE(ss.getattribute("never_set", OSL::TypeInt, &s));

    OSL::ShaderGroupRef g = ss.ShaderGroupBegin("ptx_1");
    const ustring outputs[2] = {ustring("Cout"), ustring("Aout")};
    const TypeDesc two(TypeDesc::STRING, 2);
    EXPECT_TRUE(ss.attribute(g.get(), "renderer_outputs", two, outputs));
    const ustring system[3] = {ustring("nodeHandle"), ustring("gBufID"), ustring("wireColor")};
    EXPECT_TRUE(ss.attribute(g.get(), "system_attributes_exported_ptx",
                             TypeDesc(TypeDesc::STRING, 3), system));
    ss.ShaderGroupEnd();
    ustring back[2];
    EXPECT_TRUE(ss.getattribute(g.get(), "renderer_outputs", two, back));
    EXPECT_EQ(back[1], ustring("Aout"));
    // The array length counts as part of the type, so a string[2] cannot be read as a single
    // string.
    EXPECT_FALSE(ss.getattribute(g.get(), "renderer_outputs", OSL::TypeString, back));
    // Filled beforehand, so finding it empty proves that the call wrote to it. The vector below
    // starts with one element for the same reason.
    std::string ptx = "stale";
    // For the pointer type the caller passes the address of the object to fill: a std::string
    // here, a vector of ustring for the next query.
    EXPECT_TRUE(ss.getattribute(g.get(), "ptx_compiled_version", TypeDesc::PTR, &ptx));
    EXPECT_EQ(ptx, "");
    std::vector<ustring> referenced = {ustring("x")};
    EXPECT_TRUE(ss.getattribute(g.get(), "attributes_referenced_ptx", TypeDesc::PTR, &referenced));
    EXPECT_TRUE(referenced.empty());
    EXPECT_EQ(handler.errors(), 0u) << handler.all();

    const std::vector<std::string> log = kovaosl::testing::callLog(ss);
    // Recording is a global switch, so it is turned off before the first fatal assertion. An
    // ASSERT placed above this line could return early and leave it on for later tests.
    kovaosl::testing::recordCalls(false);
    ASSERT_GE(log.size(), 20u);
    EXPECT_EQ(log[0], "ShadingSystem(null, null, errhandler)");
    EXPECT_EQ(log[1], "attribute(\"clearmemory\", int, 1)");
    EXPECT_EQ(log[4], "attribute(\"llvm_optimize\", int, 3)");
    EXPECT_EQ(log[11], "attribute(\"out_param_name\", string, \"Cout\")");
    EXPECT_EQ(log[14], "attribute(\"scale\", float, 0.5)");
    // Gives the index of the first equal entry, or -1. Since begin is at least 0, a missing entry
    // also fails the last comparison below.
    const auto find = [&](const std::string& entry) {
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i] == entry) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    const int begin = find("ShaderGroupBegin(\"ptx_1\")");
    ASSERT_GE(begin, 0);
    EXPECT_EQ(log[static_cast<size_t>(begin) + 1],
              "attribute(group \"ptx_1\", \"renderer_outputs\", string[2], \"Cout\" \"Aout\")");
    EXPECT_GT(find("getattribute(group \"ptx_1\", \"ptx_compiled_version\", pointer)"), begin);
}

TEST(OslCounters, ContextsAndThreadInfosReturnToZero) {
    // These counters take no system either, so the three starting values are compared with the
    // counts inside the block and after it.
    const size_t contexts = kovaosl::testing::liveContexts();
    const size_t infos = kovaosl::testing::liveThreadInfos();
    const size_t groups = kovaosl::testing::liveGroups();
    {
        // Locals are destroyed in reverse order: the two runners release their contexts and thread
        // infos, then the group reference goes, and the system goes last.
        Fixture f;
        OSL::ShaderGroupRef g = f.ss.ShaderGroupBegin("g");
        f.ss.Shader("surface", "top", "t");
        f.ss.ShaderGroupEnd();
        EXPECT_EQ(kovaosl::testing::liveGroups(), groups + 1);
        Runner a(f.ss);
        Runner b(f.ss);
        EXPECT_EQ(kovaosl::testing::liveContexts(), contexts + 2);
        EXPECT_EQ(kovaosl::testing::liveThreadInfos(), infos + 2);
        // Without a thread info no context is made. Nothing releases one here, so a context
        // created by mistake could show in the count after the block.
        EXPECT_EQ(f.ss.get_context(nullptr), nullptr);
    }
    EXPECT_EQ(kovaosl::testing::liveContexts(), contexts);
    EXPECT_EQ(kovaosl::testing::liveThreadInfos(), infos);
    EXPECT_EQ(kovaosl::testing::liveGroups(), groups);
}

} // namespace

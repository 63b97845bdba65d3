// Reflection of the corpus: type codes, sizes in both layouts, flags, defaults, order, storage,
// result kinds, and the renderer surface every shader may call.
#include "platform/kova/glsl/glsl_core.h"
#include "platform/kova/glsl/glsl_preamble.h"
#include "platform/kova/glsl/testing/glsl_testing.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <regex>
#include <set>

namespace KUtils {
namespace {

using namespace glsl_testing;

// A default value as four 32-bit words: floats by their bits, ints and bools as themselves.
using Words = std::array<std::uint32_t, 4>;
constexpr std::uint32_t f(float v) {
    return std::bit_cast<std::uint32_t>(v);
}
constexpr std::uint32_t i(std::int32_t v) {
    return static_cast<std::uint32_t>(v);
}

struct Expected {
    const char* name;
    int code;
    std::uint32_t packed, compiled, ptx; // byte sizes for kinds 0, 1, 2
    int array;
    std::uint32_t flags;
    Words value;
};

// Sizes worked out by hand from the two layouts: packed (vec3 12 bytes, mat3 36, sampler 8)
// and compiled (every vector and matrix column 16 bytes; a sampler 16 for PTX).
const Expected kTypes[] = {
    {"uBool", -100, 4, 4, 4, 0, 0x9, {i(1), 0, 0, 0}},
    {"uInt", -99, 4, 4, 4, 0, 0x9, {i(-7), 0, 0, 0}},
    {"gain", -98, 4, 4, 4, 0, 0x9, {f(0.25f), 0, 0, 0}},
    {"uVec2", -97, 8, 16, 16, 0, 0x9, {f(1), f(2), 0, 0}},
    {"tint", -96, 12, 16, 16, 0, 0x19, {f(0.5f), f(0.25f), f(0.125f), 0}},
    {"glow", -95, 16, 16, 16, 0, 0x19, {f(1), f(2), f(3), f(4)}},
    {"uIvec2", -94, 8, 16, 16, 0, 0x9, {i(3), i(-4), 0, 0}},
    {"uIvec3", -93, 12, 16, 16, 0, 0x9, {i(5), i(6), i(7), 0}},
    {"uIvec4", -92, 16, 16, 16, 0, 0x9, {i(8), i(9), i(10), i(11)}},
    {"uBvec2", -91, 8, 16, 16, 0, 0x9, {1, 0, 0, 0}},
    {"uBvec3", -90, 12, 16, 16, 0, 0x9, {0, 1, 1, 0}},
    {"uBvec4", -89, 16, 16, 16, 0, 0x9, {1, 1, 0, 1}},
    {"uMat2", -88, 16, 32, 32, 0, 0x9, {f(1), f(2), f(3), f(4)}},
    {"uMat3", -87, 36, 48, 48, 0, 0x9, {f(1), f(2), f(3), f(4)}},
    {"uMat4", -86, 64, 64, 64, 0, 0x9, {f(1), f(2), f(3), f(4)}},
    {"s1", -85, 8, 8, 16, 0, 0x209, {}},
    {"s2", -84, 8, 8, 16, 0, 0x209, {}},
    {"s3", -83, 8, 8, 16, 0, 0x209, {}},
    {"sCube", -82, 8, 8, 16, 0, 0x209, {}},
    {"s1Shadow", -81, 8, 8, 16, 0, 0x209, {}},
    {"s2Shadow", -80, 8, 8, 16, 0, 0x209, {}},
    {"sRect", -79, 8, 8, 16, 0, 0x209, {}},
    {"sRectShadow", -78, 8, 8, 16, 0, 0x209, {}},
    {"weights", -98, 12, 12, 12, 3, 0x9, {f(0.5f), f(1.5f), f(2.5f), 0}},
    {"points", -96, 24, 32, 32, 2, 0x9, {}},
    {"light", 0, 16, 32, 32, 0, 0x9, {}},
    {"plain", -98, 4, 4, 4, 0, 0x9, {}},
};

class Reflection : public CoreFixture {};

TEST_F(Reflection, EveryTypeCodeWithItsSizesFlagsAndDefaultsInDeclarationOrder) {
    for (int kind = 0; kind <= 2; ++kind) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        ProgramPtr p = program(file(corpusPath("types.frag"), kind));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->target(), kind);
        EXPECT_EQ(p->flags() & GlslProgram::kNoSpecialisation, 0u);
        EXPECT_EQ(p->resultKind(), 0);
        // Every kind carries the interpreter's image.
        EXPECT_TRUE(p->ready());
        EXPECT_NE(p->image(), nullptr);
        EXPECT_EQ(p->specialise(0, 0, 0, nullptr), nullptr);
        IteratorPtr it(p->uniforms());
        for (const Expected& e : kTypes) {
            SCOPED_TRACE(e.name);
            ASSERT_TRUE(it->next());
            EXPECT_STREQ(it->name(), e.name);
            EXPECT_EQ(it->typeCode(), e.code);
            EXPECT_EQ(it->byteSize(), kind == 0 ? e.packed : kind == 1 ? e.compiled : e.ptx);
            EXPECT_EQ(it->arrayLength(), e.array);
            EXPECT_EQ(it->flags(), e.flags);
            Words got;
            std::memcpy(got.data(), it->defaultValue(), 16);
            EXPECT_EQ(got, e.value);
        }
        EXPECT_FALSE(it->next());
        EXPECT_FALSE(it->next());
        // The float that the colour pragma names: one warning, no colour flag.
        ASSERT_EQ(p->warnings().size(), 1u);
        EXPECT_EQ(p->warnings()[0],
                  "0:5: #pragma kova uniform gain color: 'gain' is a float, not a vec3 or vec4");
    }
}

// The storage behind the data pointer holds the initialiser in the kind's own layout.
TEST_F(Reflection, DataPointerHoldsTheDefaultInTheKindsLayout) {
    struct Case {
        int kind;
        const char* name;
        std::size_t offset; // of the first float of mat3 column 1
    };
    for (const Case c : {Case{0, "uMat3", 12}, Case{1, "uMat3", 16}, Case{2, "uMat3", 16}}) {
        ProgramPtr p = program(file(corpusPath("types.frag"), c.kind));
        ASSERT_TRUE(p);
        IteratorPtr it(p->uniforms());
        while (it->next() && std::strcmp(it->name(), c.name) != 0) {
        }
        ASSERT_STREQ(it->name(), c.name);
        const auto* data = static_cast<const std::uint8_t*>(it->dataPointer());
        ASSERT_NE(data, nullptr);
        // Kind 0: the value inline in the image's descriptor, which the interpreter reads.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % (c.kind == 0 ? 4 : 16), 0u);
        float column1[3];
        std::memcpy(column1, data + c.offset, sizeof column1);
        EXPECT_EQ(column1[0], 4.0f) << "kind " << c.kind;
        EXPECT_EQ(column1[1], 5.0f);
        EXPECT_EQ(column1[2], 6.0f);
        // Written values stay with the program.
        std::memcpy(static_cast<std::uint8_t*>(it->dataPointer()), "\1\2\3\4", 4);
        IteratorPtr again(p->uniforms());
        ASSERT_TRUE(again->seek(it->handle()));
        EXPECT_EQ(std::memcmp(again->dataPointer(), "\1\2\3\4", 4), 0);
    }
}

TEST_F(Reflection, HandlesSeekBackAndRejectPositionsPastTheEnd) {
    ProgramPtr p = program(file(corpusPath("types.frag")));
    ASSERT_TRUE(p);
    IteratorPtr it(p->uniforms());
    EXPECT_EQ(it->handle(), 0u);
    EXPECT_EQ(it->name(), nullptr);
    ASSERT_TRUE(it->next());
    ASSERT_TRUE(it->next());
    const GlslUniformHandle second = it->handle();
    while (it->next()) {
    }
    ASSERT_TRUE(it->seek(second));
    EXPECT_STREQ(it->name(), "uInt");
    ASSERT_TRUE(it->next());
    EXPECT_STREQ(it->name(), "gain");
    EXPECT_FALSE(it->seek(std::size(kTypes) + 1));
    EXPECT_STREQ(it->name(), "gain");
}

TEST_F(Reflection, ColourPragmaFormsAndCommentedPragmas) {
    ProgramPtr p = program(file(corpusPath("pragmas.frag")));
    ASSERT_TRUE(p);
    IteratorPtr it(p->uniforms());
    ASSERT_TRUE(it->next());
    EXPECT_STREQ(it->name(), "base");
    EXPECT_EQ(it->flags(), 0x19u);
    ASSERT_TRUE(it->next());
    EXPECT_STREQ(it->name(), "hidden");
    EXPECT_EQ(it->flags(), 0x9u); // its pragmas are in comments
    const std::vector<std::string> expected = {
        "0:4: #pragma kova without arguments",
        "0:5: unknown #pragma kova form 'uniform base colour'",
        "0:3: #pragma kova uniform missing color: no uniform 'missing'",
    };
    EXPECT_EQ(p->warnings(), expected);
}

TEST_F(Reflection, ResultKindFollowsClosureCallsAnywhere) {
    struct Case {
        const char* file;
        int resultKind;
        bool noUniforms;
    };
    for (const Case c : {Case{"surface.frag", 2, false}, Case{"closure_unreached.frag", 2, true},
                         Case{"plain.frag", 0, true}, Case{"types.frag", 0, false}}) {
        SCOPED_TRACE(c.file);
        ProgramPtr p = program(file(corpusPath(c.file)));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->resultKind(), c.resultKind);
        EXPECT_EQ((p->flags() & GlslProgram::kNoSpecialisation) != 0, c.noUniforms);
        IteratorPtr it(p->uniforms());
        EXPECT_EQ(!it->next(), c.noUniforms);
    }
}

// The surface's variables are no user uniforms, and every one of its functions is called by a
// corpus shader that compiles (textureSize1 and textureSize2 once per sampler type).
TEST_F(Reflection, TheSurfaceIsCalledWholeAndItsVariablesAreNotListed) {
    const std::string surface = readText(corpusPath("surface.frag"));
    ProgramPtr p = program(source(surface));
    ASSERT_TRUE(p);
    IteratorPtr it(p->uniforms());
    std::set<std::string> names;
    while (it->next())
        names.insert(it->name());
    EXPECT_EQ(names.size(), 8u);
    for (const std::string& n : names)
        EXPECT_EQ(n.rfind("kv_", 0), std::string::npos) << n;

    const std::string preamble(glslPreamble());
    const std::regex prototype(R"((\w+) (\w+)\((\w+)[^)]*\);)");
    int prototypes = 0;
    for (auto m = std::sregex_iterator(preamble.begin(), preamble.end(), prototype);
         m != std::sregex_iterator(); ++m) {
        ++prototypes;
        const std::string name = (*m)[2];
        const std::string first = (*m)[3];
        if (name.rfind("textureSize", 0) == 0) {
            // The sampler uniform of that type, and the call on it.
            const std::regex declared("uniform " + first + " (\\w+);");
            std::smatch uniform;
            ASSERT_TRUE(std::regex_search(surface, uniform, declared)) << first;
            EXPECT_NE(surface.find(name + "(" + uniform[1].str() + ")"), std::string::npos)
                << name << " on " << first;
        } else {
            EXPECT_NE(surface.find(name + "("), std::string::npos) << name;
        }
    }
    EXPECT_EQ(prototypes, 8 + 16 + 11);
}

// An outside judge of the corpus: glslang's own validator, with the surface declared ahead of
// each shader's body.
TEST_F(Reflection, CorpusPassesGlslangValidator) {
    if (!haveValidator())
        GTEST_SKIP() << "glslangValidator is not installed";
    for (const char* name :
         {"types.frag", "surface.frag", "closure_unreached.frag", "plain.frag", "pragmas.frag"}) {
        std::string text = readText(corpusPath(name));
        std::string head;
        if (text.rfind("#version", 0) == 0) {
            head = text.substr(0, text.find('\n') + 1);
            text.erase(0, head.size());
        }
        int status = -1;
        const std::string out = validate(head + std::string(glslPreamble()) + text, false, &status);
        EXPECT_EQ(status, 0) << name << ":\n" << out;
    }
}

} // namespace
} // namespace KUtils

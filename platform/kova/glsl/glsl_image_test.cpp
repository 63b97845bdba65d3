// The core's images read back by a reader written here from the interpreter's table of offsets,
// the verifier's refusals of images damaged on purpose, and the lowering's refusals.
#include "platform/kova/glsl/glsl_core.h"
#include "platform/kova/glsl/glsl_image.h"

#include "kova_source_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace KUtils {
namespace {

// Deleter for ProgramPtr. A program is given back through its own release(), not with delete.
// unique_ptr skips the deleter for a null pointer, so a ProgramPtr built from a failed compile
// needs no special care.
struct ProgramRelease {
    void operator()(GlslProgram* p) const { p->release(); }
};
using ProgramPtr = std::unique_ptr<GlslProgram, ProgramRelease>;

// Compiles with a core of its own and releases that core before returning. The result's program is
// used after this, so the tests lean on a program outliving the caller's hold on the core.
GlslCompileResult compile(const std::string& source, int kind = kGlslInterpreter) {
    GlslCore* core = queryGlslCore();
    GlslCompileOptions options;
    options.backendKind = kind;
    GlslCompileResult r = core->compileFromSource(source, options);
    core->release();
    return r;
}

ProgramPtr program(const std::string& source, int kind = kGlslInterpreter) {
    // A failure is reported with EXPECT because gtest's ASSERT macros need a function that returns
    // void. The pointer may therefore come back null, and callers assert it before they use it.
    GlslCompileResult r = compile(source, kind);
    EXPECT_TRUE(r.success) << r.error.what();
    return ProgramPtr(r.program);
}

// The reader: offsets of the interpreter's image table, little-endian, pointers 8 bytes.
template <class T>
T at(const void* base, std::size_t offset) {
    // Copied bytewise, since an offset into raw memory need not be aligned for T and a cast would
    // break the aliasing rules. T has to be trivially copyable.
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
    return v;
}
// The image stores absolute addresses, so a pointer read here is good just as long as the program
// that holds the image is alive.
const unsigned char* pointerAt(const void* base, std::size_t offset) {
    return at<const unsigned char*>(base, offset);
}
// Two hops: the header field at 0x08 leads to a table of 8-byte pointers, and entry i of that
// table leads to the function's record. The index isn't checked against the function count.
const unsigned char* function(const void* image, int i) {
    return pointerAt(pointerAt(image, 0x08) + 8 * i, 0);
}
std::vector<unsigned char> codeOf(const void* image, int i) {
    // The record's 0x18 is an offset from the code base that all functions share, and 0x1C is the
    // length in bytes. The bytes are returned as a copy.
    const unsigned char* f = function(image, i);
    const unsigned char* code = pointerAt(image, 0x28) + at<std::uint32_t>(f, 0x18);
    return {code, code + at<std::uint32_t>(f, 0x1C)};
}

// The expected positions follow the lowering's order for globals: uniforms first, then the outputs
// the shader names, then its mutable globals. That puts offset at 0, gl_FragColor at 1 and kept at
// 2.
TEST(GlslImage, HeaderFunctionRecordAndUniformDescriptorAsTheInterpreterReadsThem) {
    ProgramPtr p = program("#version 120\nuniform vec2 offset = vec2(0.25, 0.5);\n"
                           "float kept = 3.0;\n"
                           "void main() { kept += 1.0; gl_FragColor = vec4(offset, kept, 1.0); }");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->ready());
    const void* im = p->image();
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(at<std::uint16_t>(im, 0x00), 4); // version
    EXPECT_EQ(at<std::int16_t>(im, 0x02), 0);  // entry: main
    EXPECT_EQ(at<std::uint16_t>(im, 0x04), 1); // functions
    EXPECT_EQ(at<std::uint16_t>(im, 0x30), 3); // globals: offset, gl_FragColor, kept
    EXPECT_EQ(std::memcmp(static_cast<const char*>(im) + 0x40, "KVI1", 4), 0);
    EXPECT_NE(pointerAt(im, 0x18), nullptr); // an empty type table
    EXPECT_EQ(at<std::uint32_t>(im, 0x20), 0u);
    // These header fields stay at -1 for this shader. The list leaves out 0x64, which holds the
    // global index of gl_FragColor and is checked next.
    for (std::size_t field :
         {0x48, 0x4C, 0x50, 0x54, 0x58, 0x5C, 0x60, 0x68, 0x6C, 0x70, 0x74, 0x84})
        EXPECT_EQ(at<std::int32_t>(im, field), -1) << std::hex << field;
    EXPECT_EQ(at<std::int32_t>(im, 0x64), 1); // gl_FragColor
    EXPECT_EQ(at<std::int32_t>(im, 0x7C), 0); // written outputs
    EXPECT_EQ(at<std::int32_t>(im, 0x80), 2); // reset list: gl_FragColor and kept
    const unsigned char* main = function(im, 0);
    EXPECT_EQ(at<std::uint16_t>(main, 0x02), 0);
    EXPECT_EQ(at<std::uint16_t>(main, 0x04), 0);
    EXPECT_EQ(at<std::uint32_t>(main, 0x18), 0u);
    EXPECT_GT(at<std::uint32_t>(main, 0x1C), 0u);
    EXPECT_EQ(at<std::uint16_t>(main, 0x24), 0xFFFF);
    const unsigned char* globals = pointerAt(im, 0x38);
    const unsigned char* u = globals;
    EXPECT_EQ(at<std::int16_t>(u, 0x00), -97);
    // Bit 0 stands beside bit 3 here, and that keeps the uniform off the reset list. The global
    // kept below has bit 3 without it and is counted.
    EXPECT_EQ(at<std::uint32_t>(u, 0x04), 0x9u);
    EXPECT_EQ(at<std::uint32_t>(u, 0x08), 0u);
    EXPECT_EQ(at<std::uint32_t>(u, 0x0C), 8u);
    EXPECT_EQ(at<std::int16_t>(u, 0x28), -1);
    EXPECT_EQ(at<float>(u, 0x2C), 0.25f);
    EXPECT_EQ(at<float>(u, 0x30), 0.5f);
    // Descriptors are 112 bytes apart, so this is global 2. Its initial value sits behind the
    // pointer at 0x20, whereas the uniform's value lies inside the descriptor at 0x2C.
    const unsigned char* kept = globals + 2 * 112;
    EXPECT_EQ(at<std::uint32_t>(kept, 0x04), 0x8u); // bit 3, bits 0-1 and 6 clear: reset
    ASSERT_NE(pointerAt(kept, 0x20), nullptr);
    EXPECT_EQ(at<float>(pointerAt(kept, 0x20), 0), 3.0f);
    // The iterator's data pointer is the inline value the machine reads.
    GlslUniformIterator* it = p->uniforms();
    // The iterator has to be advanced once before it stands on the first uniform.
    ASSERT_TRUE(it->next());
    EXPECT_EQ(it->dataPointer(), static_cast<const void*>(u + 0x2C));
    it->release();
}

// Struct uniforms: one type record per struct (u32 size at 0x08, u32 member count at 0x0C, the
// members' 112-byte descriptors at 0x10), members packed in the interpreter's layout.
TEST(GlslImage, StructUniformsHaveTypeRecords) {
    // Both kinds must give the same packed struct layout in the image, whatever layout the kind
    // uses for its own storage.
    for (int kind : {kGlslInterpreter, kGlslCompiledPtx}) {
        SCOPED_TRACE(kind);
        // Light packs to 12 + 2 * 4 = 20 bytes. Scene holds a Light and an int, so 20 + 4 = 24.
        // The sizes and offsets expected below come from these sums.
        ProgramPtr p = program("struct Light { vec3 color; float power[2]; };\n"
                               "struct Scene { Light key; int count; };\n"
                               "uniform Scene scene;\nuniform Light fill;\n"
                               "void main() { gl_FragColor = vec4(1.0); }");
        ASSERT_TRUE(p);
        const void* im = p->image();
        ASSERT_EQ(at<std::uint32_t>(im, 0x20), 2u);
        const unsigned char* table = pointerAt(im, 0x18);
        // A struct code is an index into the table of record pointers, so it has to be 0 or more.
        // Built-in types have negative codes, which is why both codes are asserted non-negative
        // before use.
        const auto record = [&](std::int16_t code) { return pointerAt(table + 8 * code, 0); };
        const auto member = [&](const unsigned char* rec, int i) {
            return pointerAt(rec, 0x10) + 112 * i;
        };
        const unsigned char* globals = pointerAt(im, 0x38);
        const std::int16_t sceneCode = at<std::int16_t>(globals, 0x00);
        const std::int16_t fillCode = at<std::int16_t>(globals + 112, 0x00);
        ASSERT_GE(sceneCode, 0);
        ASSERT_GE(fillCode, 0);
        ASSERT_NE(sceneCode, fillCode);
        EXPECT_EQ(at<std::uint32_t>(globals, 0x0C), 24u);
        EXPECT_EQ(at<std::uint32_t>(globals + 112, 0x0C), 20u);

        const unsigned char* scene = record(sceneCode);
        EXPECT_EQ(at<std::uint32_t>(scene, 0x08), 24u);
        ASSERT_EQ(at<std::uint32_t>(scene, 0x0C), 2u);
        // One row per member: the record it belongs to, its place there, then the expected type
        // code, array length, byte size and offset. An array length of 0 means the member isn't an
        // array.
        const struct {
            const unsigned char* rec;
            int i;
            std::int16_t type;
            std::uint32_t array, size, offset;
        } members[] = {
            {scene, 0, fillCode, 0, 20, 0},
            {scene, 1, -99, 0, 4, 20},
            {record(fillCode), 0, -96, 0, 12, 0},
            {record(fillCode), 1, -98, 2, 8, 12},
        };
        EXPECT_EQ(at<std::uint32_t>(record(fillCode), 0x08), 20u);
        EXPECT_EQ(at<std::uint32_t>(record(fillCode), 0x0C), 2u);
        for (const auto& m : members) {
            SCOPED_TRACE(m.i);
            const unsigned char* d = member(m.rec, m.i);
            EXPECT_EQ(at<std::int16_t>(d, 0x00), m.type);
            EXPECT_EQ(at<std::uint32_t>(d, 0x04), 0u);
            EXPECT_EQ(at<std::uint32_t>(d, 0x08), m.array);
            EXPECT_EQ(at<std::uint32_t>(d, 0x0C), m.size);
            EXPECT_EQ(at<std::uint32_t>(d, 0x10), m.offset);
            EXPECT_EQ(pointerAt(d, 0x20), nullptr);
        }
        // The interpreter takes a record unchecked: a struct code past the type count is refused.
        EXPECT_EQ(glsl_image::verifyImage(im), "");
        // The two structs hold codes 0 and 1, so a count of 1 leaves one of them without a record.
        // This write damages the image for good and therefore comes last; the next pass compiles a
        // new program.
        const std::uint32_t one = 1;
        std::memcpy(static_cast<unsigned char*>(const_cast<void*>(im)) + 0x20, &one, 4);
        EXPECT_NE(glsl_image::verifyImage(im).find("has a struct type without a record"),
                  std::string::npos)
            << glsl_image::verifyImage(im);
    }
}

TEST(GlslImage, AdditionOfTwoVec3LocalsIsTheElevenBytesOfTheInstructionSet) {
    ProgramPtr p = program("void main() { vec3 a = gl_TexCoord[0].xyz; vec3 b = a.zyx;\n"
                           "  vec3 c = a + b; gl_FragColor = vec4(c, 1.0); }");
    ASSERT_TRUE(p);
    const std::vector<unsigned char> code = codeOf(p->image(), 0);
    // Read as instructions: push local 0, push local 1, add 3 lanes, pop into local 2. Operands of
    // two bytes have the low byte first, which gives 3 + 3 + 2 + 3 = 11 bytes. The locals are
    // numbered in order of first use: a, b, c.
    const unsigned char want[] = {0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x4C, 0x03, 0x04, 0x02, 0x00};
    EXPECT_NE(std::search(code.begin(), code.end(), std::begin(want), std::end(want)), code.end());
}

TEST(GlslImage, EveryKindCarriesItsImage) {
    for (int kind : {0, 1, 2}) {
        ProgramPtr p = program("void main() { gl_FragColor = vec4(1.0); }", kind);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->ready()) << kind;
        EXPECT_EQ(glsl_image::verifyImage(p->image()), "") << kind;
    }
}

// Finds the first instruction with this mnemonic in function 0: its byte offset.
std::size_t find(const void* image, const char* mnemonic) {
    for (const std::string& line : glsl_image::disassemble(image, 0)) {
        const std::size_t colon = line.find(':');
        // A dump line is a hexadecimal offset, a colon, a space and the instruction. The mnemonic
        // must be the whole rest or be followed by a space, so that a search for FADD isn't
        // satisfied by FADDVS.
        const std::string rest = line.substr(colon + 2);
        if (rest == mnemonic || rest.rfind(std::string(mnemonic) + " ", 0) == 0)
            return std::stoul(line.substr(0, colon), nullptr, 16);
    }
    // This failure isn't fatal: the caller goes on with offset 0, but the test is already marked
    // as failed.
    ADD_FAILURE() << "no " << mnemonic;
    return 0;
}

// The offset counts from the start of function 0's code, as find returns it. The const is cast
// away so that tests can overwrite instructions in place.
unsigned char* codeAt(const void* image, std::size_t offset) {
    const unsigned char* f = function(image, 0);
    return const_cast<unsigned char*>(pointerAt(image, 0x28)) + at<std::uint32_t>(f, 0x18) + offset;
}

TEST(GlslImage, TheVerifierRefusesDamagedImagesWithThePlaceNamed) {
    // The shader is picked so that each mnemonic to be damaged occurs in it: the conditional gives
    // JZ and PUSHONE, a + a gives FADD and PUSHL, and the texture coordinate gives IXPUSHB.
    const char* source = "void main() { vec3 a = gl_TexCoord[0].xyz; vec3 c = a + a;\n"
                         "  float x = a.x > 0.5 ? 1.0 : 0.0; gl_FragColor = vec4(c, x); }";
    struct Damage {
        const char* name;
        const char* mnemonic;
        // Receives the address of the opcode, so p[0] is the opcode itself and p[1] the first
        // operand byte.
        std::function<void(unsigned char*)> apply;
        const char* why;
    };
    // Opcode 0 takes no operands. Overwriting both bytes of IXPUSHB with it keeps the instruction
    // starts intact and only removes the index. Overwriting PUSHONE makes one arm of the
    // conditional push nothing, so the arms reach their join with different stack heights.
    const Damage damages[] = {
        {"a jump into an operand", "JZ",
         [](unsigned char* p) { // back onto its own displacement
             // A displacement counts from the byte after its 4-byte operand. With -4 the jump
             // lands at p + 1 + 4 - 4 = p + 1, the first byte of the operand itself.
             const std::uint32_t d = 0xFFFFFFFCu;
             std::memcpy(p + 1, &d, 4);
         },
         "not an instruction start"},
        {"a lane count of 17", "FADD", [](unsigned char* p) { p[1] = 17; },
         "lane count 17 out of range"},
        {"a local past the frame", "PUSHL", [](unsigned char* p) { p[1] = 9; },
         "local 9 past the frame's"},
        {"an element read without an index", "IXPUSHB",
         [](unsigned char* p) { p[0] = 0, p[1] = 0; }, "the index stack holds no index"},
        {"an unbalanced stack at a join", "PUSHONE", [](unsigned char* p) { p[0] = 0; },
         "slots at a join"},
    };
    // Each damage gets a newly compiled program, so one case can't hide behind another's change.
    for (const Damage& d : damages) {
        ProgramPtr p = program(source);
        ASSERT_TRUE(p);
        const std::size_t offset = find(p->image(), d.mnemonic);
        d.apply(codeAt(p->image(), offset));
        const std::string why = glsl_image::verifyImage(p->image());
        EXPECT_NE(why.find(d.why), std::string::npos) << d.name << ": " << why;
        // The verifier's text opens with the function's index and a plus sign before the offset.
        // lowerProgram takes the same form apart to name the function.
        EXPECT_EQ(why.rfind("0+", 0), 0u) << d.name << ": " << why;
    }
}

TEST(GlslImage, TheLoweringRefusesWhatItDoesNotTakeWithTheConstructAndLine) {
    struct Case {
        const char* source;
        int code;
        // Compared as a prefix, so a case may give just the start of the message, as the struct
        // case does.
        const char* message;
    };
    const Case cases[] = {
        {"float f(float x) { return x < 1.0 ? x : f(x - 1.0); }\n"
         "void main() { gl_FragColor = vec4(f(2.0)); }",
         3, "unsupported: recursive call to 'f' at line 1"},
        {"uniform sampler3D s;\nvoid main() { gl_FragColor = texture3D(s, vec3(0.0)); }", 3,
         "unsupported: the lookup texture3D at line 2"},
        {"struct S { float a; };\nvoid main() { S s = S(1.0);\n gl_FragColor = vec4(s.a); }", 3,
         "unsupported:"},
    };
    // Each level inlines the next twice: the code would double twenty times.
    std::string doubling = "void f0(out float x) { x = 1.0; }\n";
    // Functions with out parameters are inlined, so f20 would need 2 to the 20th, over a million,
    // copies of f0. The nesting of 20 stays below the inlining limit of 64, which leaves the code
    // size limit as the one that fires.
    for (int k = 1; k <= 20; ++k)
        doubling += "void f" + std::to_string(k) + "(out float x) { float a; float b; f" +
                    std::to_string(k - 1) + "(a); f" + std::to_string(k - 1) +
                    "(b); x = a + b; }\n";
    doubling += "void main() { float x; f20(x); gl_FragColor = vec4(x); }\n";
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // The case keeps a pointer into doubling, so the string must not change or go away while the
    // list is in use.
    all.push_back({doubling.c_str(), 5, "function 'main' takes more than 65535 bytes of code"});
    for (const Case& c : all) {
        GlslCompileResult r = compile(c.source);
        EXPECT_FALSE(r.success) << c.source;
        EXPECT_EQ(r.error.code(), c.code) << c.source;
        EXPECT_EQ(r.error.message().rfind(c.message, 0), 0u) << r.error.message();
    }
}

// Each mnemonic's operand form as the instruction set gives it, against the dump of a shader.
TEST(GlslImage, TheDumpWritesEachOperandForm) {
    ProgramPtr p = program("uniform vec3 tint; uniform sampler2D map;\n"
                           "float g(float x) { return x * 2.0; }\n"
                           "void main() { vec4 c = texture2D(map, gl_TexCoord[0].st);\n"
                           "  vec3 t = tint; t.yx = c.xy; int i = int(c.z);\n"
                           "  for (int k = 0; k < 3; k++) { t[i] += g(t.z); }\n"
                           "  gl_FragColor = vec4(t, 1.0); }");
    ASSERT_TRUE(p);
    const std::string dump = glsl_image::dumpProgram(*p);
    // Some values worked out: c.xy has mask 0 | 1 << 2 = 4. The store to t.yx has selectors 1 and
    // count 2, so its step is -(1 | 2 << 8) = -0x201. A lookup with 2 coordinate lanes gives 0x40
    // | 2 << 2 = 0x48.
    const char* lines[] = {
        "global 0 \"tint\" type -96 flags 0x9 array 0 size 12",
        "global 1 \"map\" type -84 flags 0x209 array 0 size 8",
        ": IXPUSHB 0x0\n",      // byte form in hexadecimal
        ": BVAR 550\n",         // word form
        ": ELEM -95\n",         // a type code, signed
        ": TEX 0x48\n",         // form byte
        ": FSWZ 2 0x4\n",       // swizzle: lanes and mask
        ": STPLI 1 1 -0x201\n", // path with a negated mask step
        ": CALL 1\n",
        ": DROPN 1\n",
        ": PUSHE\n",
        ": VEC4 2 3 1\n", // constructor: count and lane counts
        ": STPL 1 1\n",   // stacked steps
    };
    for (const char* l : lines)
        EXPECT_NE(dump.find(l), std::string::npos) << l << "\n" << dump;
    // A parameter takes a local slot too, so g has one local although it declares none.
    EXPECT_NE(dump.find("function 1 \"g\" params 1 locals 1 code "), std::string::npos);
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

// The instruction set's encoding forms, by opcode range, and the operands the dump shows for
// each (the skipped byte of the swizzle form is not shown).
int shownOperands(int op, const std::vector<std::string>& tokens) {
    struct Range {
        int first, last, shown; // shown -1: path with steps, -2: constructor
    };
    static const Range kForms[] = {
        {0, 0, 0},     {12, 12, 0},   {14, 15, 0},   {19, 35, 0},   {40, 47, 0},
        {49, 51, 0},   {72, 74, 0},   {95, 95, 0},   {99, 107, 0},  {118, 118, 0},
        {163, 163, 0}, {196, 196, 0}, {200, 201, 0}, {223, 223, 0}, // none
        {66, 71, 1},   {75, 94, 1},   {96, 98, 1},   {112, 115, 1}, {119, 162, 1},
        {164, 185, 1}, {189, 192, 1}, {202, 214, 1}, {216, 222, 1},                // lanes
        {13, 13, 1},   {16, 16, 1},   {48, 48, 1},   {193, 195, 1}, {215, 215, 1}, // byte
        {186, 188, 1}, {197, 199, 1}, {224, 224, 1},                               // skip
        {1, 4, 1},     {7, 7, 1},     {10, 11, 1},   {36, 37, 1},   {64, 64, 1},
        {116, 116, 1},              // word (3 BVAR among them)
        {17, 18, 1},   {38, 39, 1}, // dword
        {5, 5, 2},     {8, 8, 2},   // path
        {6, 6, -1},    {9, 9, -1},  // path with steps
        {52, 63, -2},               // constructor
        {65, 65, 2},   {108, 110, 2}, {111, 111, 2}, {117, 117, 3},
    };
    for (const Range& r : kForms)
        if (op >= r.first && op <= r.last) {
            // The variable and the step count come first, then the steps: "STPLI 1 1 -0x201" shows
            // 2 + 1 = 3 operands.
            if (r.shown == -1)
                return 2 + std::stoi(tokens.at(2));
            // The count comes first, then one lane count per argument: "VEC4 2 3 1" shows 1 + 2 =
            // 3 operands.
            if (r.shown == -2)
                return 1 + std::stoi(tokens.at(1));
            return r.shown;
        }
    // No dump line can have -1 operands, so an opcode missing from the table fails the comparison
    // in the test.
    return -1;
}

TEST(GlslImage, ACorpusShadersDumpFollowsTheEncodingForms) {
    const std::string source = std::string(KOVA_SOURCE_DIR) + "/examples/glsl/phong.frag";
    GlslCore* core = queryGlslCore();
    GlslCompileOptions options;
    options.backendKind = kGlslInterpreter;
    GlslCompileResult r = core->compileFromFile(source.c_str(), options);
    core->release();
    ASSERT_TRUE(r.success) << r.error.what();
    ProgramPtr p(r.program);
    std::istringstream dump(glsl_image::dumpProgram(*p));
    std::string line;
    int instructions = 0;
    while (std::getline(dump, line)) {
        // Instruction lines are indented by two spaces; the lines for globals and functions aren't
        // and are skipped.
        if (line.rfind("  ", 0) != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::vector<std::string> tokens;
        for (std::string w; words >> w;)
            tokens.push_back(w);
        ASSERT_FALSE(tokens.empty()) << line;
        const int op = glsl_image::opcodeOf(tokens[0].c_str());
        ASSERT_GE(op, 0) << line;
        EXPECT_EQ(int(tokens.size()) - 1, shownOperands(op, tokens)) << line;
        ++instructions;
    }
    // Without a minimum the test would pass on a dump in which no line was taken for an
    // instruction.
    EXPECT_GT(instructions, 50);
}

} // namespace
} // namespace KUtils

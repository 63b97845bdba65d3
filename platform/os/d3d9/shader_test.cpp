// The assembler's errors and the interpreter's instructions, one table per group, with the
// expected values worked out by hand.
#include "platform/os/d3d9/shader_program.h"
#include "platform/os/d3d9/shader_vm.h"
#include "platform/os/d3d9/testing/device_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

namespace KovaOS::d3d9 {
namespace {

// Runs small ps_3_0 texts through the assembler and the interpreter and compares the outcome with
// values worked out by hand. The instruction tests go through runText, which assembles a text,
// links it with finishProgram, copies the program's defs into a ShaderState, lays the caller's
// overrides on top and runs one pixel. runPixel takes its constants from that state and not from
// the program's def tables, so the copy must come before the overrides and both before the run.
// The assembler tests compare error texts exactly and take the library's public calls through
// good, refused and damaged input.
struct PixelRun {
    PixelResult result = PixelResult::Written;
    float out[4] = {0, 0, 0, 0};
    uint64_t executed = 0;
};

// Runs a text on one pixel with v0 given, constants from the text's defs, and any overrides.
PixelRun runText(const std::string& text, const float v0[4] = nullptr,
                 const std::vector<std::pair<int, std::array<float, 4>>>& consts = {},
                 const std::vector<std::pair<int, std::array<int, 4>>>& ints = {},
                 const std::vector<std::pair<int, bool>>& bools = {},
                 const TextureView* texture = nullptr, SamplerSetup sampler = {}) {
    std::vector<Instr> all;
    std::vector<AsmError> errors;
    Program program;
    PixelRun run;
    // The && keeps finishProgram from running on a text that did not assemble. Both append to the
    // same error list, and its first entry is printed with the text when a test fails.
    const bool ok =
        assembleText(text.data(), text.size(), all, errors) && finishProgram(all, program, errors);
    // EXPECT with an explicit return, since GoogleTest's ASSERT macros need a function returning
    // void. A text that fails gives the caller the default run: Written, four zeros and an
    // executed count of 0.
    EXPECT_TRUE(ok) << text << (errors.empty() ? "" : errors[0].text);
    if (!ok)
        return run;
    // The defs fill the state first, so an override below replaces the def of the same register
    // and leaves the others alone. Registers without a def read as 0, because the program's tables
    // start zeroed.
    ShaderState state;
    std::memcpy(state.f, program.defF, sizeof state.f);
    std::memcpy(state.i, program.defI, sizeof state.i);
    std::memcpy(state.b, program.defB, sizeof state.b);
    for (auto& [r, v] : consts)
        std::memcpy(state.f[r], v.data(), 16);
    for (auto& [r, v] : ints)
        std::memcpy(state.i[r], v.data(), 16);
    for (auto& [r, v] : bools)
        state.b[r] = v;
    // The same view and setup go into each sampler slot, so a text may declare whichever s
    // register it likes. With no texture given the slots hold null, which the interpreter samples
    // as 0, 0, 0, 1.
    for (int s = 0; s < kSamplers; ++s) {
        state.textures[s] = texture;
        state.samplers[s] = sampler;
    }
    // Zeroed inputs make the position, the face and the v registers beyond v0 read as 0.
    PixelInputs in;
    std::memset(&in, 0, sizeof in);
    if (v0)
        std::memcpy(in.v[0], v0, 16);
    // runPixel adds to executed and fills out only when the pixel is written, so both rely on the
    // zeros PixelRun starts with.
    run.result = runPixel(program, state, in, run.out, run.executed);
    return run;
}

struct Case {
    const char* name;
    const char* body; // after "ps_3_0" and the defs below
    // The four components of oC0; a scalar result is expected in all four because those
    // instructions replicate it.
    float expect[4];
};

// The values are picked for their edge cases: c1 and c3 mix signs, c8 has length 5 for nrm, and c4
// to c7 lie in sequence because the matrix instructions take c4 as their first row and count
// upward from it. Changing one def shifts the expected results of several cases.
constexpr const char* kDefs = "ps_3_0\n"
                              "def c0, 1, 2, 3, 4\n"
                              "def c1, -1, -2, 3, -4\n"
                              "def c2, 0.5, 0.5, 0.5, 0.5\n"
                              "def c3, -1.25, 2.75, -0.5, 3\n"
                              "def c4, 1, 0, 0, 0\n"
                              "def c5, 0, 1, 0, 0\n"
                              "def c6, 1, 1, 1, 1\n"
                              "def c7, 0, 0, 0, 2\n"
                              "def c8, 3, 0, 4, 0\n";

TEST(ShaderInstructions, ArithmeticWithModifiersAndSwizzles) {
    // Some results traced: mad_sat gives -1 * 0.5 + 0.5 = 0, then -0.5, 2 and -1.5, which clamp to
    // 0, 1 and 0. cmp picks c1 where c3 is negative (x, z) and c0 elsewhere. lrp computes c3 * (c0
    // - 1) + 1, so w is 3 * 3 + 1 = 10. m4x4 takes c0 against c4 to c7, giving 1, 2, 1 + 2 + 3 + 4
    // = 10 and 4 * 2 = 8. The three-row forms load r0 with ones first, to show that w keeps its
    // old value.
    const Case cases[] = {
        {"swizzle", "mov oC0, c0.wzyx", {4, 3, 2, 1}},
        {"replicate", "mov oC0, c0.y", {2, 2, 2, 2}},
        {"short swizzle repeats its last", "mov oC0, c0.xz", {1, 3, 3, 3}},
        {"negate", "add oC0, c0, -c2", {0.5f, 1.5f, 2.5f, 3.5f}},
        {"abs source", "mul oC0, c1_abs, c2", {0.5f, 1, 1.5f, 2}},
        {"negated abs", "mov oC0, -c1_abs", {-1, -2, -3, -4}},
        {"sub", "sub oC0, c0, c6", {0, 1, 2, 3}},
        {"mad_sat", "mad_sat oC0, c1, c2, c2", {0, 0, 1, 0}},
        {"dp3", "dp3 oC0, c0, c0.wzyx", {16, 16, 16, 16}},
        {"dp4", "dp4 oC0, c0, c0.wzyx", {20, 20, 20, 20}},
        {"rcp", "rcp oC0, c0.y", {0.5f, 0.5f, 0.5f, 0.5f}},
        {"rsq of a negative", "rsq oC0, c1.w", {0.5f, 0.5f, 0.5f, 0.5f}},
        {"exp", "exp oC0, c0.z", {8, 8, 8, 8}},
        {"log of a negative", "log oC0, c1.w", {2, 2, 2, 2}},
        {"pow of a negative base", "pow oC0, c1.y, c0.z", {8, 8, 8, 8}},
        {"min", "min oC0, c0, c1", {-1, -2, 3, -4}},
        {"max", "max oC0, c0, c1", {1, 2, 3, 4}},
        {"abs", "abs oC0, c1", {1, 2, 3, 4}},
        {"frc of negatives", "frc oC0, c3", {0.75f, 0.75f, 0.5f, 0}},
        {"cmp on negatives", "cmp oC0, c3, c0, c1", {-1, 2, 3, 4}},
        {"lrp with negative weights", "lrp oC0, c3, c0, c6", {1, 3.75f, 0, 10}},
        {"nrm", "nrm r0.xyz, c8\nmov oC0, r0", {0.6f, 0, 0.8f, 0}},
        {"sge", "sge oC0, c0, c0.y", {0, 1, 1, 1}},
        {"slt", "slt oC0, c0, c0.y", {1, 0, 0, 0}},
        {"crs", "crs r0.xyz, c4, c5\nmov oC0, r0", {0, 0, 1, 0}},
        {"m4x4", "m4x4 oC0, c0, c4", {1, 2, 10, 8}},
        {"m4x3", "mov r0, c6\nm4x3 r0.xyz, c0, c4\nmov oC0, r0", {1, 2, 10, 1}},
        {"m3x3", "mov r0, c6\nm3x3 r0.xyz, c0, c4\nmov oC0, r0", {1, 2, 6, 1}},
        {"m3x4", "m3x4 oC0, c0, c4", {1, 2, 6, 0}},
        {"write masks", "mov r0, c0\nmov r0.yw, c1\nmov oC0, r0", {1, -2, 3, -4}},
        {"_sat clamps", "mov_sat oC0, c3", {0, 1, 0, 1}},
        {"colour swizzle letters", "mov oC0, c0.abgr", {4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        const PixelRun run = runText(std::string(kDefs) + c.body + "\n");
        ASSERT_EQ(run.result, PixelResult::Written) << c.name;
        // The tolerance covers rounding, as in nrm, where 3 * (1 / 5) need not be exactly 0.6f.
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(run.out[k], c.expect[k], 1e-5) << c.name << " component " << k;
    }
}

// The count comes in as a run-time override because the assembler itself refuses a defi above 255.
// At run time it is clamped instead: 300 runs 255 times and -5 skips the body. r0 needs no initial
// mov, since temporaries start at 0.
TEST(ShaderInstructions, RepCounts) {
    const std::string text = "ps_3_0\ndef c1, 1, 1, 1, 1\n"
                             "rep i0\nadd r0, r0, c1\nendrep\nmov oC0, r0\n";
    const struct {
        int count;
        float expect;
    } cases[] = {{0, 0}, {1, 1}, {255, 255}, {300, 255}, {-5, 0}};
    for (const auto& c : cases) {
        const PixelRun run = runText(text, nullptr, {}, {{0, {c.count, 0, 0, 0}}});
        // An exact comparison is fine: sums of ones up to 255 have no rounding error in a float.
        EXPECT_EQ(run.out[0], c.expect) << "count " << c.count;
    }
}

// An integer register holds count, start and step, so i1 = 2, 0, 3 runs twice with aL at 0 and 3.
// On the second outer pass the inner loop leaves its own counter behind. If the outer value 3 were
// not restored, c6[aL] would read c6 again and the sum would be 20 instead of 10 + 100.
TEST(ShaderInstructions, NestedLoopsIndexConstantsThroughAL) {
    // Outer aL = 0, 3; inner aL = 0, 1. After the inner loop aL is the outer one's again.
    const std::string text = "ps_3_0\n"
                             "def c0, 1, 1, 1, 1\ndef c1, 2, 2, 2, 2\n"
                             "def c6, 10, 10, 10, 10\ndef c9, 100, 100, 100, 100\n"
                             "defi i0, 2, 0, 1, 0\ndefi i1, 2, 0, 3, 0\n"
                             "loop aL, i1\n"
                             "  loop aL, i0\n"
                             "    add r0, r0, c[aL]\n"
                             "  endloop\n"
                             "  add r1, r1, c6[aL]\n"
                             "endloop\n"
                             "mov r0.y, r1.x\nmov oC0, r0\n";
    const PixelRun run = runText(text);
    EXPECT_EQ(run.out[0], 6.0f);   // 2 x (c0 + c1)
    EXPECT_EQ(run.out[1], 110.0f); // c6 + c9
}

TEST(ShaderInstructions, BranchesBreaksAndKills) {
    // The two branches write different components, so x = 1 proves the if side ran and y = 1 the
    // else side.
    const std::string ifText = "ps_3_0\ndef c0, 1, 0, 0, 0\ndef c1, 0, 1, 0, 0\n"
                               "if b0\nmov oC0, c0\nelse\nmov oC0, c1\nendif\n";
    EXPECT_EQ(runText(ifText, nullptr, {}, {}, {{0, true}}).out[0], 1.0f);
    EXPECT_EQ(runText(ifText, nullptr, {}, {}, {{0, false}}).out[1], 1.0f);
    // Without an else a false condition writes nothing, and oC0 keeps the 0 it starts with.
    const std::string notText = "ps_3_0\ndef c0, 1, 0, 0, 0\nif !b0\nmov oC0, c0\nendif\n";
    EXPECT_EQ(runText(notText, nullptr, {}, {}, {{0, false}}).out[0], 1.0f);
    EXPECT_EQ(runText(notText, nullptr, {}, {}, {{0, true}}).out[0], 0.0f);

    const std::string ifGt = "ps_3_0\ndcl_texcoord0 v0\ndef c0, 1, 0, 0, 0\ndef c2, 0.5, 0, 0, 0\n"
                             "if_gt v0.x, c2.x\nmov oC0, c0\nendif\n";
    const float above[4] = {0.75f, 0, 0, 0}, below[4] = {0.25f, 0, 0, 0};
    EXPECT_EQ(runText(ifGt, above).out[0], 1.0f);
    EXPECT_EQ(runText(ifGt, below).out[0], 0.0f);

    // r0 counts 1, 2, 3, 4, and 4 is the first value above 3.5. The add after endrep shows that
    // execution goes on right behind the loop, not at the end of the program.
    const std::string breakGt = "ps_3_0\ndef c1, 1, 1, 1, 1\ndef c2, 3.5, 0, 0, 0\n"
                                "defi i0, 10, 0, 0, 0\n"
                                "rep i0\nadd r0, r0, c1\nbreak_gt r0.x, c2.x\nendrep\n"
                                "add r0, r0, c1\nmov oC0, r0\n";
    EXPECT_EQ(runText(breakGt).out[0], 5.0f); // 4 iterations, then one more add

    // texkill drops the pixel when a tested component is below 0, so the -1 in y kills it. The
    // zeros in the other input are not below 0 and let it pass.
    const std::string kill = "ps_3_0\ndcl_texcoord0 v0\ntexkill v0\nmov oC0, v0\n";
    const float negative[4] = {1, -1, 0, 0};
    EXPECT_EQ(runText(kill, negative).result, PixelResult::Killed);
    EXPECT_EQ(runText(kill, above).result, PixelResult::Written);
    // The .x limits the test to that component, so the same -1 in y no longer matters.
    const std::string killX = "ps_3_0\ndcl_texcoord0 v0\ntexkill v0.x\nmov oC0, v0\n";
    EXPECT_EQ(runText(killX, negative).result, PixelResult::Written);
}

// The coordinate 0.75 is the centre of the second of two texels: 0.75 * 2 = 1.5, which floors to
// texel 1. Linear filtering would give 7 there too, as the weight of the neighbour is 0. The 5 in
// w is the level asked for, and the sampler ignores it.
TEST(ShaderInstructions, TexldlReadsLevelZero) {
    // Two R32F texels, 3 and 7, in a row padded past its texels.
    uint8_t bytes[64] = {};
    const float texels[2] = {3.0f, 7.0f};
    std::memcpy(bytes, texels, 8);
    TextureView t;
    t.bits = bytes;
    t.format = D3DFMT_R32F;
    t.width = 2, t.height = 1, t.depth = 1;
    // The pitches are in bytes: 8 bytes of texels in a row of 64.
    t.rowPitch = 64, t.slicePitch = 64;
    const std::string text = "ps_3_0\ndcl_2d s0\ndef c0, 0.75, 0.5, 0, 5\n"
                             "texldl r0, c0, s0\nmov oC0, r0\n";
    const PixelRun run = runText(text, nullptr, {}, {}, {}, &t);
    EXPECT_EQ(run.out[0], 7.0f);
    EXPECT_EQ(run.out[1], 1.0f); // R32F's missing channels
    EXPECT_EQ(run.out[3], 1.0f);
}

// The second run changes nothing but the state, which shows that the interpreter does not go back
// to the program's own def values.
TEST(ShaderInstructions, RunTimeConstantsOverrideDefs) {
    const std::string text = "ps_3_0\ndef c0, 1, 2, 3, 4\nmov oC0, c0\n";
    EXPECT_EQ(runText(text).out[0], 1.0f);
    EXPECT_EQ(runText(text, nullptr, {{0, {9, 9, 9, 9}}}).out[0], 9.0f);
}

// Three levels are needed: two give 255 * 255 = 65025 inner passes of two instructions each, about
// 130000 and well within the budget. Rep and endrep count as instructions too.
TEST(ShaderInstructions, TheBudgetStopsARunawayProgram) {
    // 255^3 iterations: far past the budget, stopped after it.
    const std::string text = "ps_3_0\ndefi i0, 255, 0, 0, 0\ndef c1, 1, 1, 1, 1\n"
                             "rep i0\nrep i0\nrep i0\nadd r0, r0, c1\nendrep\nendrep\nendrep\n"
                             "mov oC0, r0\n";
    const PixelRun run = runText(text);
    EXPECT_EQ(run.result, PixelResult::OverBudget);
    // The count is raised before it is compared, so the instruction that is refused is included.
    EXPECT_EQ(run.executed, kInstructionBudget + 1);
}

TEST(ShaderAssembler, ErrorLines) {
    // The excess sits in a comment, which shows that the length limit applies to the raw line.
    const std::string longLine = "ps_3_0\nmov oC0, c0 //" + std::string(1100, 'x') + "\n";
    std::string many = "ps_3_0\n";
    for (int i = 0; i < 4097; ++i)
        many += "mov r0, r1\n";
    // Built in steps because a string made from a literal would end at the NUL.
    std::string nul = "ps_3_0\nmov oC0,";
    nul += '\0';
    nul += "c0\n";
    const struct {
        // A std::string rather than a char pointer, so that the text with the NUL inside keeps its
        // full length.
        std::string text;
        const char* error;
    } cases[] = {
        {"ps_3_0\nfoo r0, r1\n", "(2): error: unknown instruction 'foo'\n"},
        {"ps_3_0\nmov r32, c0\n", "(2): error: register 'r32' out of range\n"},
        {"ps_3_0\nmov oC0, c224\n", "(2): error: register 'c224' out of range\n"},
        {"ps_3_0\nmov oC0, v10\n", "(2): error: register 'v10' out of range\n"},
        {"ps_3_0\nmov oC1, c0\n", "(2): error: register 'oC1' out of range\n"},
        {"ps_3_0\nmov r0, x0\n", "(2): error: unknown register 'x0'\n"},
        {"ps_3_0\ndefi i0, 1, 0, 0, 0\n\nrep i0\nmov r0, c0\n", "(4): error: rep without endrep\n"},
        {"ps_3_0\nendif\n", "(2): error: endif without if\n"},
        {"ps_3_0\nendrep\n", "(2): error: endrep without rep\n"},
        {"ps_3_0\nelse\n", "(2): error: else without if\n"},
        {"ps_3_0\nbreak\n", "(2): error: break outside a loop\n"},
        {"ps_3_0\ndefi i0, 300, 0, 0, 0\n", "(2): error: loop count above 255\n"},
        {"ps_3_0\nrep i0\nrep i0\nrep i0\nrep i0\nrep i0\nendrep\nendrep\nendrep\nendrep\nendrep\n",
         "(6): error: loops nested deeper than 4\n"},
        {"ps_3_0\nmov oC0, v0\n", "(2): error: v0 is not declared\n"},
        {"ps_3_0\ntexld r0, c0, s0\n", "(2): error: s0 is not declared\n"},
        {"ps_3_0\nrcp r0, c0\n", "(2): error: scalar instruction needs a replicate swizzle\n"},
        {"ps_3_0\nmov c0, r0\n", "(2): error: 'c0' cannot be written\n"},
        {"ps_3_0\nmov oC0, c[aL]\n", "(2): error: aL outside a loop\n"},
        {"ps_3_0\nmov r0\n", "(2): error: 'mov' takes 2 operands\n"},
        {"ps_3_0\nmov r0.yx, c0\n", "(2): error: bad write mask in 'r0.yx'\n"},
        {"ps_3_0\ndef c0, 1, x, 0, 0\n", "(2): error: bad number 'x'\n"},
        {"mov oC0, c0\n", "(1): error: expected ps_3_0 before the first instruction\n"},
        {"", "(1): error: expected ps_3_0 before the first instruction\n"},
        {longLine, "(2): error: line longer than 1024 characters\n"},
        {nul, "(2): error: NUL byte in the text\n"},
        {many, "(4098): error: more than 4096 instructions\n"},
    };
    for (const auto& c : cases) {
        std::string errors;
        EXPECT_TRUE(d3d9Test::assemble(c.text, &errors).empty()) << c.error;
        EXPECT_EQ(errors, c.error);
    }
}

TEST(ShaderAssembler, AnswersInvalidDataAndBuffers) {
    ID3DXBuffer* code = nullptr;
    ID3DXBuffer* errors = nullptr;
    const char bad[] = "ps_3_0\nfoo\n";
    // The length leaves out the literal's terminator, as a NUL within the text is an error of its
    // own.
    EXPECT_EQ(D3DXAssembleShader(bad, sizeof bad - 1, nullptr, nullptr, 0, &code, &errors),
              D3DXERR_INVALIDDATA);
    EXPECT_EQ(code, nullptr);
    ASSERT_NE(errors, nullptr);
    // The buffer's size includes the terminating NUL, so callers can use the contents as a C
    // string.
    EXPECT_EQ(errors->GetBufferSize(),
              std::strlen(static_cast<char*>(errors->GetBufferPointer())) + 1);
    // A count of 0 shows that the caller held the only reference.
    EXPECT_EQ(errors->Release(), 0u);
    // A macro list is refused even when it holds only its terminator. The same text assembles just
    // below with a null list, so the refusal comes from the argument and not from the text.
    const D3DXMACRO defines[] = {{nullptr, nullptr}};
    const char good[] = "ps_3_0\nmov oC0, c0\n";
    EXPECT_EQ(D3DXAssembleShader(good, sizeof good - 1, defines, nullptr, 0, &code, &errors),
              D3DERR_INVALIDCALL);
    // The error buffer is optional: a null out pointer is accepted here.
    EXPECT_EQ(D3DXAssembleShader(good, sizeof good - 1, nullptr, nullptr, 0, &code, nullptr),
              D3D_OK);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->Release(), 0u);
}

TEST(ShaderAssembler, TheDeviceRefusesAWrongOrDamagedStream) {
    d3d9Test::DeviceHolder h(4, 4);
    std::vector<uint32_t> code =
        d3d9Test::assemble("ps_3_0\ndcl_texcoord0 v0\ndef c0, 1, 0, 0, 1\nmul oC0, v0, c0\n");
    ASSERT_FALSE(code.empty());
    IDirect3DPixelShader9* shader = nullptr;
    ASSERT_EQ(h.device->CreatePixelShader(code.data(), &shader), D3D_OK);
    UINT size = 0;
    // A null destination asks for the size alone, which is in bytes, four to a token.
    EXPECT_EQ(shader->GetFunction(nullptr, &size), D3D_OK);
    EXPECT_EQ(size, code.size() * 4);
    EXPECT_EQ(shader->Release(), 0u);
    // The stream carries no length: room past it for a damaged count's reads.
    const size_t room = code.size() + size_t(kMaxInstructions + 512) * 19 + 8;
    // One bit is flipped in one word per pass, on a fresh copy, so each word of the stream is
    // shown to be checked. A record count of 3, for example, would become 67 and lead the reader
    // into the zero padding.
    for (size_t i = 0; i < code.size(); ++i) {
        std::vector<uint32_t> damaged = code;
        damaged.resize(room, 0);
        damaged[i] ^= 0x40u;
        EXPECT_EQ(h.device->CreatePixelShader(damaged.data(), &shader), D3DERR_INVALIDCALL)
            << "word " << i;
        // The pointer still holds the released shader's address before the first pass, so null
        // here means the failing call cleared it.
        EXPECT_EQ(shader, nullptr);
    }
    // This copy gets no padding, so the count has to be refused before records are read by it.
    std::vector<uint32_t> huge = code;
    huge[1] = 0x7FFFFFFF; // a record count past the limit is not read
    EXPECT_EQ(h.device->CreatePixelShader(huge.data(), &shader), D3DERR_INVALIDCALL);
    EXPECT_EQ(h.device->CreatePixelShader(nullptr, &shader), D3DERR_INVALIDCALL);
}

// The two texld and the mul make 3 instructions; dcl, def and defi lines are not among them. def
// and defi give 2 constants, and the two declared samplers 2 textures. The text also uses both
// comment signs, ; and //.
TEST(ShaderAssembler, CountsOfTheReadmeExample) {
    std::vector<Instr> all;
    std::vector<AsmError> errors;
    Program program;
    const std::string text = "ps_3_0\n"
                             "dcl_texcoord0 v0.xyz\n"
                             "dcl_volume s0\n"
                             "dcl_2d s1\n"
                             "def c0, 0.5, 0, 0, 1\n"
                             "defi i0, 4, 0, 0, 0\n"
                             "texld r0, v0, s0\n"
                             "texld r1, r0.x, s1 ; a table look-up\n"
                             "mul oC0, r1, c0.x // done\n";
    ASSERT_TRUE(assembleText(text.data(), text.size(), all, errors));
    ASSERT_TRUE(finishProgram(all, program, errors));
    EXPECT_EQ(program.instructionCount, 3);
    EXPECT_EQ(program.constantCount, 2);
    EXPECT_EQ(program.textureCount, 2);
    EXPECT_EQ(program.texcoordOf[0], 0);
}

} // namespace
} // namespace KovaOS::d3d9

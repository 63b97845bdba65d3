/*
 * Feeds small listings through the assembler and the verifier and compares the verdicts. The table
 * pairs each accepted form with refused ones and matches refusals by a fragment of the message, so
 * a listing must fail for the intended reason; a second test expects two ordinary listings to
 * pass.
 */
#include "shader/glsl/glvm/verify.h"

#include "shader/glsl/glvm/testing/vm_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace glvm_detail {
namespace {

struct Case {
    const char* what;
    const char* listing;
    const char* error; // a part of the message; empty: accepted
};

TEST(Verifier, RefusesWhatBreaksTheMachinesGuarantees) {
    // Order matters in some rows. In "two depths at a merge" JZ leaves depth 1 and sends it to
    // out; the fall-through instruction is queued last and so handled first, and its PUSHZ arrives
    // at out with 2. The mismatch is therefore reported before the RET at out could complain about
    // a leftover operand.
    const Case cases[] = {
        {"balanced code", "global g int\nfunction main\n PUSHI 1\n POPG g\n RET\n", ""},
        {"a loop with one depth", "function main\ntop: PUSHZ\n JZ top\n RET\n", ""},
        {"a call with its result slot",
         "function main\n PUSHE\n PUSHZ\n CALL f\n DROP\n DROP\n RET\n"
         "function f params 1\n local float\n PUSHL 0\n RETV\nentry main\n",
         ""},
        {"unreached code is not checked", "function main\n RET\n DROP\n", ""},
        {"an instruction that stops the run ends the path", "function main\n BFUNC 279\n", ""},
        {"a built-in variable pushes one slot", "function main\n BVAR 258\n DROP\n RET\n", ""},
        {"a built-in function reads its slots", "function main\n PUSHZ\n BFUNC 297\n RET\n", ""},
        {"a built-in function without its slots", "function main\n PUSHZ\n BFUNC 267\n RET\n",
         "needs 4"},
        {"falling off the end", "function main\n PUSHZ\n DROP\n", "reaches past the code"},
        {"a jump past the end", "function main\n JMP 100\n", "reaches past the code"},
        {"a jump into an instruction", "function main\n JMP 1\n PUSHI 5\n DROP\n RET\n",
         "into an instruction"},
        {"a pop below the locals", "function main\n DROP\n RET\n", "needs 1 operand slots"},
        {"DROPN past the stack", "function main\n PUSHZ\n DROPN 2\n RET\n", "needs 2"},
        {"two depths at a merge", "function main\n PUSHZ\n PUSHZ\n JZ out\n PUSHZ\nout: RET\n",
         "stack depths"},
        {"a loop that grows the stack", "function main\ntop: PUSHZ\n JMP top\n", "stack depths"},
        {"too many lanes", "function main\n PUSHZ\n PUSHZ\n FADD 17\n DROP\n RET\n",
         "lane count 17"},
        {"a matrix past order 4", "function main\n PUSHZ\n DET 5\n DROP\n RET\n", "lane count 5"},
        {"a local that does not exist", "function main\n PUSHL 0\n DROP\n RET\n", "no local 0"},
        {"a global that does not exist", "function main\n PUSHG 3\n DROP\n RET\n", "no global 3"},
        {"a call without its arguments",
         "function main\n CALL f\n RET\nfunction f params 2\n local float\n local float\n RET\n"
         "entry main\n",
         "needs 2"},
        {"a call to a function with a value and no result slot",
         "function main\n PUSHZ\n CALL f\n DROP\n RET\n"
         "function f params 1\n local float\n PUSHL 0\n RETV\nentry main\n",
         "needs 2"},
        {"a return that leaves operands", "function main\n PUSHZ\n RET\n", "leaves 1"},
        {"FRESNEL with six slots",
         "function main\n PUSHZ\n PUSHZ\n PUSHZ\n PUSHZ\n PUSHZ\n"
         " PUSHZ\n FRESNEL\n DROPN 6\n RET\n",
         "needs 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = testing::assemble(c.listing);
        // Without an image there is nothing to verify, and this ends the whole test, not only the
        // current case.
        ASSERT_NE(image, nullptr);
        const std::string e = verifyImage(image->image());
        // An accepted case needs its own comparison: searching for an empty fragment would succeed
        // in any message.
        if (*c.error == 0) {
            EXPECT_EQ(e, "");
        } else {
            EXPECT_NE(e.find(c.error), std::string::npos) << e;
        }
    }
    EXPECT_EQ(verifyImage(nullptr), "no image");
}

TEST(Verifier, TheExamplesAndTheTestListingsPass) {
    // Both listings return with an empty operand stack. In the second, three pushes become one
    // slot at MIX, the next PUSHL makes two, DOT leaves one and POPL removes it.
    for (const char* listing : {
             "global a vec3 init 1.0,2.0,3.0\nglobal b vec3\nglobal s vec3\nfunction main\n"
             " PUSHG a\n PUSHG b\n FADD 3\n POPG s\n RET\n",
             "function main\n local vec4\n local vec4\n local vec4\n PUSHL 0\n PUSHL 1\n"
             " PUSHL 2\n MIX 4\n NORMALIZE 4\n PUSHL 1\n DOT 4\n POPL 0\n RET\n",
         }) {
        // The depths balance only if the assembler resolves names and locals as the machine
        // expects, so these listings exercise both together.
        auto image = testing::assemble(listing);
        EXPECT_EQ(verifyImage(image->image()), "");
    }
}

} // namespace
} // namespace glvm_detail

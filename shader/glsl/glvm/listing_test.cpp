/*
 * Runs the listing assembler on short texts and on one example file, and compares the outcome with
 * exact bytes, header fields and error strings. Successful runs are read back through the image
 * accessors, with codeOf copying out a function's code; failing runs must leave a null image and
 * an error that starts with the line number. A change to an encoding or to an error's wording
 * therefore has to be made here too. The tests share no state and can run in any order.
 */
#include "shader/glsl/glvm/listing.h"

#include "shader/glsl/glvm/opcodes.h"
#include "shader/glsl/glvm/values.h"

#include "kova_source_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace glvm_detail {
namespace {

// The bytes are copied, so the result outlives the image. The record's offset counts from the
// image's code base, not from the image's start, and the index must name a function the listing
// defined.
std::vector<unsigned char> codeOf(const AssembledImage& a, uint32_t function) {
    const FunctionRecord* f = imageFunction(a.image(), function);
    const unsigned char* c = imageCodeBase(a.image()) + functionCodeOffset(f);
    return {c, c + functionCodeSize(f)};
}

// Each case becomes the body of function f, whose whole code must equal the listed bytes. Operands
// wider than a byte are stored low byte first, so PUSHL 0x1234 gives 34 12. Jump distances count
// from the end of the jump: the five-byte JMP to its own label stores -5 (FB FF FF FF), and JZ
// over one NOP stores 1.
TEST(ListingAssembler, EncodesEveryFormLittleEndian) {
    // Type operands are signed 16-bit codes: float is 9E FF, or -98, while struct T is its index
    // 0. PUSHI -1 and PUSHI 4294967295 give the same four bytes, and PUSHF takes a hex word as raw
    // bits, which keeps the NaN payload of 0x7FC00001.
    const struct {
        const char* line;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"NOP", {0x00}},
        {"PUSHL 0", {0x01, 0x00, 0x00}},
        {"PUSHL 0x1234", {0x01, 0x34, 0x12}},
        {"PUSHG g", {0x02, 0x01, 0x00}},
        {"POPG 513", {0x07, 0x01, 0x02}},
        {"BVAR 497", {0x03, 0xF1, 0x01}},
        {"FADD 3", {0x4C, 0x03}},
        {"DROPN 2", {0x0D, 0x02}},
        {"PUSHB 255", {0x10, 0xFF}},
        {"PUSHI -1", {0x11, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"PUSHI 4294967295", {0x11, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"PUSHI -2147483648", {0x11, 0x00, 0x00, 0x00, 0x80}},
        {"PUSHF 1.0", {0x12, 0x00, 0x00, 0x80, 0x3F}},
        {"PUSHF -0.0", {0x12, 0x00, 0x00, 0x00, 0x80}},
        {"PUSHF 0x7FC00001", {0x12, 0x01, 0x00, 0xC0, 0x7F}},
        {"PUSHF inf", {0x12, 0x00, 0x00, 0x80, 0x7F}},
        {"DFDX", {0xBA, 0x00}},
        {"DFDX 7", {0xBA, 0x07}},
        {"UNIMP10", {0x0A, 0x00, 0x00}},
        {"UNIMP10 0xBEEF", {0x0A, 0xEF, 0xBE}},
        {"STPL 1 2", {0x05, 0x01, 0x00, 0x02, 0x00}},
        {"STPGI g 2 -1 3", {0x09, 0x01, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0x03, 0x00}},
        {"STPLI 0 0", {0x06, 0x00, 0x00, 0x00, 0x00}},
        {"VEC3 3 1 1 1", {0x35, 0x03, 0x00, 0x01, 0x01, 0x01}},
        {"MAT2 1 4", {0x3D, 0x01, 0x00, 0x04}},
        {"ARRAY float 4", {0x41, 0x9E, 0xFF, 0x04, 0x00}},
        {"ARRAY T 2", {0x41, 0x00, 0x00, 0x02, 0x00}},
        {"ELEM vec3", {0x74, 0xA0, 0xFF}},
        {"STRUCT T", {0x40, 0x00, 0x00}},
        {"FSWZ 4 0x1B", {0x6E, 0x00, 0x04, 0x1B}},
        {"ISWZ 9 2 0x01", {0x6C, 0x09, 0x02, 0x01}},
        {"MEMBER T 2", {0x6F, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {"PUSHLC 4 2 1", {0x75, 0x04, 0x02, 0x01, 0x00}},
        {"CALL f", {0x24, 0x00, 0x00}},
        {"CALL 7", {0x24, 0x07, 0x00}},
        {"JMP 0xFFFFFFF0", {0x27, 0xF0, 0xFF, 0xFF, 0xFF}},
        {"top: JMP top", {0x27, 0xFB, 0xFF, 0xFF, 0xFF}},
        {"JZ next\nnext:", {0x26, 0x00, 0x00, 0x00, 0x00}},
        {"JZ next\nNOP\nnext: NOP", {0x26, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"TEX 0x12", {0xC1, 0x12}},
        {"FRESNEL", {0xE0, 0x00}},
        {"LIT", {0xDF}},
    };
    for (const auto& c : cases) {
        // Global h comes first so that g has index 1, and PUSHG g must store 01 00; an operand
        // left at zero would show.
        const std::string text = std::string("type T size 8\nmember float at 0\nglobal h int\n"
                                             "global g float\nfunction f\n") +
                                 c.line + "\n";
        const ListingResult r = assembleListing(text);
        ASSERT_NE(r.image, nullptr) << c.line << ": " << r.error;
        const auto code = codeOf(*r.image, 0);
        EXPECT_EQ(code, c.bytes) << c.line;
        // The decoder steps over the same bytes.
        uint32_t at = 0;
        // A length of 0 has to end the test, since the offset would never advance. For the case
        // with JZ and two NOPs the steps are 5, 1 and 1, which land exactly on the size of 7.
        while (at < code.size()) {
            const uint32_t n = instructionLength(code.data() + at, uint32_t(code.size() - at));
            ASSERT_NE(n, 0u) << c.line;
            at += n;
        }
        EXPECT_EQ(at, code.size()) << c.line;
    }
}

TEST(ListingAssembler, ErrorsNameTheirLine) {
    // Several cases sit just past a limit, such as 256 for a byte or 4294967296 for a 32-bit
    // immediate. The mat4 array needs 64 * 100000000 bytes, about 6.4 billion, which 32 bits
    // cannot hold.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"FOO 1", "line 1: unknown statement or mnemonic 'FOO'"},
        {"function f\nFADD 256", "line 2: lane count '256' is out of range 0..255"},
        {"function f\nPUSHB -1", "line 2: byte '-1' is out of range 0..255"},
        {"function f\nPUSHL x", "line 2: operand 'x' is not a number"},
        {"function f\nPUSHI 4294967296", "line 2: immediate '4294967296' is out of range"},
        {"function f\nPUSHI 99999999999999999999999", "line 2: immediate"},
        {"function f\nPUSHF 1e99", "line 2: value '1e99' is not a float"},
        {"function f\nFADD", "line 2: FADD takes a lane count"},
        {"function f\nNOP 1", "line 2: NOP takes no operand"},
        {"function f\n\nJMP nowhere", "line 3: undefined label 'nowhere'"},
        {"function f\nx: NOP\nfunction g\nJMP x", "line 4: undefined label 'x'"},
        {"function f\nPUSHG g", "line 2: undefined global 'g'"},
        {"function f\nCALL g", "line 2: undefined function 'g'"},
        {"PUSHL 0", "line 1: an instruction outside a function"},
        {"local float", "line 1: 'local' outside a function"},
        {"global g vec3 init 1,2", "line 1: an initial value needs 3 values, not 2"},
        {"global g vec2 init 1,2,3", "line 1: more than 2 values"},
        {"global g vec2 init 1,x", "line 1: value 'x' is not a float"},
        {"global g int init 1.5", "line 1: value '1.5' is not a number"},
        {"global g float\nglobal g int", "line 2: global 'g' is defined already or a number"},
        {"global g nosuch", "line 1: unknown type 'nosuch'"},
        {"global g 3", "line 1: no struct type '3'"},
        {"global g float array", "line 1: 'array' needs a value"},
        {"global g float at 4", "line 1: unexpected 'at'"},
        {"global g mat4 array 100000000", "line 1: the variable's size does not fit 32 bits"},
        {"type T size 6", "line 1: a struct size is a multiple of 4"},
        {"type T size 8\nmember vec3 at 0", "line 2: the member reaches past the struct's size"},
        {"type T size 8\nmember float", "line 2: a member needs 'at OFFSET'"},
        {"member float at 0", "line 1: 'member' outside a type"},
        {"type T size 8\nPUSHL 0", "line 2: an instruction outside a function"},
        {"type float size 8", "line 1: type 'float' is defined already or a number"},
        {"function f params 2\nlocal float",
         "line 1: function 'f' has fewer locals than parameters"},
        {"special color g", "line 1: unknown special field 'color'"},
        {"special fragcolor g", "line 1: undefined global 'g'"},
        {"function f\nSTPLI 0 2 1", "line 2: STPLI takes 2 steps"},
        {"function f\nSTPLI 0 1 40000", "line 2: step '40000' is out of range -32768..32767"},
        {"function f\nVEC3 3 1 1", "line 2: VEC3 takes 3 lane counts"},
        {"function f\nSTRUCT float", "line 2: STRUCT takes a struct type"},
        {"function f\nFSWZ 1", "line 2: FSWZ takes [ignored byte] lane count mask"},
        {"entry main", "line 1: undefined function 'main'"},
        {"function f\nnative 1 result float\nNOP", "line 3: a native function has no instructions"},
        {"function f\nnative 65535 result void", "line 2: native index '65535' is out of range"},
        {"function f\nx:\nx:", "line 3: label 'x' is defined already"},
        {"version 70000", "line 1: version '70000' is out of range 0..65535"},
        {"function f\nlater: BOGUS", "line 2: unknown mnemonic 'BOGUS'"},
    };
    for (const auto& c : cases) {
        const ListingResult r = assembleListing(c.text);
        EXPECT_EQ(r.image, nullptr) << c.text;
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.text << "\n  gave: " << r.error;
    }
}

// Globals are numbered in order, a 0, b 1 and sum 2, so the code pushes 0 and 1, adds three lanes
// (4C 03) and pops into 2. Editing the example's code, names or values means updating the numbers
// here.
TEST(ListingAssembler, TheAdd3ExampleIsTheInstructionSetsElevenBytes) {
    std::ifstream in(std::string(KOVA_SOURCE_DIR) + "/examples/glsl/add3.glvm");
    std::stringstream text;
    text << in.rdbuf();
    const ListingResult r = assembleListing(text.str());
    ASSERT_NE(r.image, nullptr) << r.error;
    const auto code = codeOf(*r.image, 0);
    const std::vector<unsigned char> expected = {0x02, 0x00, 0x00, 0x02, 0x01, 0x00,
                                                 0x4C, 0x03, 0x07, 0x02, 0x00, 0x28};
    EXPECT_EQ(code, expected);
    EXPECT_EQ(imageVersion(r.image->image()), 4);
    EXPECT_EQ(imageGlobalCount(r.image->image()), 3);
    EXPECT_EQ(r.image->globalNames, (std::vector<std::string>{"a", "b", "sum"}));
    EXPECT_EQ(r.image->functionNames, std::vector<std::string>{"main"});
    const VariableDesc* b = &imageGlobals(r.image->image())[1];
    float lanes[3];
    // Copying with memcpy asks no float alignment of the image. The last of b's three floats is
    // the one checked, so a value list cut short would show.
    std::memcpy(lanes, variableInitial(b), 12);
    EXPECT_EQ(lanes[2], -4.0f);
    EXPECT_EQ(variableInitial(&imageGlobals(r.image->image())[2]), nullptr);
}

// Checks what is stored when a listing leaves things out: without an entry statement the entry is
// function 0, without struct types there is no type table, and a special field that is not named
// reads -1.
TEST(ListingAssembler, DefaultsAndCountsOfTheHeader) {
    const ListingResult r = assembleListing("global u vec4 flags 0x9 uniform 1,2,3,4\n"
                                            "global r float flags 0x8\n"
                                            "global keep float flags 0x48\n"
                                            "global arr float array 3 flags 0x8 output 4\n"
                                            "global s sampler2DRectShadow\n"
                                            "function main\n  RET\n");
    ASSERT_NE(r.image, nullptr) << r.error;
    const ProgramImage* im = r.image->image();
    EXPECT_EQ(imageEntry(im), 0);
    EXPECT_FALSE(imageHasTypeTable(im));
    EXPECT_EQ(imageField(im, layout::kFragColor), -1);
    // Only arr names an output, and its index 4 makes the count 5, one past the index; its three
    // elements add nothing.
    EXPECT_EQ(imageField(im, layout::kWrittenOutputCount), 5);
    EXPECT_EQ(imageField(im, layout::kResetCapacity), 1); // r only: not uniforms, bit 6, buffers
    EXPECT_EQ(variableType(&imageGlobals(im)[4]), kTypeLastSampler);
    EXPECT_EQ(variableByteSize(&imageGlobals(im)[3]), 12u);
    float u[4];
    std::memcpy(u, variableUniformValue(&imageGlobals(im)[0]), 16);
    EXPECT_EQ(u[3], 4.0f);
    EXPECT_EQ(builtinTypeCode("sampler2D"), -84);
    // Wrapping the name in a string compares the characters and not the pointers.
    EXPECT_EQ(std::string(builtinTypeName(-85)), "sampler1D");
    EXPECT_EQ(builtinTypeName(-77), nullptr);
}

// No clock is read here: work that grew with the square of the input would show as a run that
// takes far too long. The inputs are large in different ways, with many lines, a long value list,
// a long token and many names.
TEST(ListingAssembler, LongTextsTakeLinearTime) {
    // A million lines of instructions.
    std::string many = "function f\n";
    for (int i = 0; i < 1000000; ++i) {
        many += "NOP\n";
    }
    const ListingResult r = assembleListing(many);
    ASSERT_NE(r.image, nullptr) << r.error;
    EXPECT_EQ(functionCodeSize(imageFunction(r.image->image(), 0)), 1000000u);

    // A line of a megabyte: a value list, and one token.
    std::string line = "global g float init ";
    for (int i = 0; i < 500000; ++i) {
        line += "1,";
    }
    EXPECT_EQ(assembleListing(line).error, "line 1: more than 1 values");
    // The quoted token is cut short and ends in dots, so a huge token does not come back whole in
    // the message.
    EXPECT_EQ(
        assembleListing("FOO" + std::string(1 << 20, 'x')).error,
        "line 1: unknown statement or mnemonic 'FOOxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...'");

    // More globals than the image can count.
    std::string globals;
    for (int i = 0; i < 70000; ++i) {
        globals += "global g" + std::to_string(i) + " float\n";
    }
    EXPECT_EQ(assembleListing(globals).error, "line 65536: more than 65535 globals");
}

} // namespace
} // namespace glvm_detail

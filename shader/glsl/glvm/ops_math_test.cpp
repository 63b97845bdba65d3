// The lane instructions, one table per family with their edge cases: each case pushes its
// operands (16 lanes each, from globals), runs the instruction and reads the slots it left.
#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/result_codes.h"
#include "shader/glsl/glvm/run.h"
#include "shader/glsl/glvm/testing/vm_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace glvm_detail {
namespace {

using testing::bits;
using testing::fromBits;
using testing::Vm;

using Lanes = std::vector<uint32_t>;

// Lanes are raw 32-bit words, so the float constants are written as bit patterns. kNegZero and
// kIntMin share the same bits, and the instruction decides which one a lane means: the comparison
// table expects FEQ to find 0 and kNegZero equal and IEQ to find them different.
constexpr uint32_t kNaN = 0x7FC00000u;
constexpr uint32_t kNegZero = 0x80000000u;
constexpr uint32_t kIntMin = 0x80000000u;

Lanes F(std::initializer_list<float> v) {
    Lanes l;
    for (float f : v) {
        l.push_back(bits(f));
    }
    return l;
}
// The elements are int64_t so that one list can mix negative integers with unsigned patterns such
// as kNaN without a narrowing error. The cast wraps modulo 2^32: -1 becomes 0xFFFFFFFF and
// 0x80000001 stays as it is.
Lanes I(std::initializer_list<int64_t> v) {
    Lanes l;
    for (int64_t i : v) {
        l.push_back(uint32_t(i));
    }
    return l;
}

// One row of a table. The last two members have defaults, so a row names a slot or a result code
// just when it differs from slot 0 and code 0.
struct Case {
    const char* op; // the instruction with its operand
    // Pushed in this order, so the last one is on top of the stack when the instruction runs.
    std::vector<Lanes> operands;
    // May be shorter than 16 lanes; runTable leaves the lanes past its end unchecked.
    Lanes expect;    // the first lanes of the slot `slot` once the instruction ran
    size_t slot = 0; // from the deepest operand's slot
    uint32_t code = 0;
};

// The slots from the deepest operand's upward, after the instruction and a RET.
std::vector<Lanes> execute(const char* op, const std::vector<Lanes>& operands, uint32_t* code) {
    std::string listing;
    for (size_t i = 0; i < operands.size(); ++i) {
        Lanes l = operands[i];
        // A mat4 has 16 components, so short operands are padded with zero lanes.
        l.resize(16, 0);
        listing += "global o" + std::to_string(i) + " mat4 init ";
        for (size_t k = 0; k < 16; ++k) {
            listing += (k ? "," : "") + std::to_string(l[k]);
        }
        listing += "\n";
    }
    // The mat4 init takes floats; give the bits instead.
    std::string fixed;
    // Each round copies text up to and including " init ", which is 6 characters, then rewrites
    // the values up to the newline. The newline itself stays for the next round, and after the
    // last global it is the tail that the npos branch appends. Without operands the listing is
    // empty and the loop does not run.
    for (size_t at = 0; at < listing.size();) {
        const size_t init = listing.find(" init ", at);
        if (init == std::string::npos) {
            fixed += listing.substr(at);
            break;
        }
        fixed += listing.substr(at, init + 6 - at);
        size_t end = listing.find('\n', init);
        std::string values = listing.substr(init + 6, end - init - 6);
        std::string hex;
        size_t p = 0;
        // Splits at commas, with the end of the string closing the last value. For "1,2" p goes 0,
        // 2, 4, and 4 is past the size of 3, which ends the loop.
        while (p <= values.size()) {
            size_t c = values.find(',', p);
            if (c == std::string::npos) {
                c = values.size();
            }
            char buf[16];
            // The hexadecimal form carries the lane's bits unchanged: 2143289344 becomes
            // 0x7FC00000, the pattern of kNaN. The longest text is 10 characters and a terminator,
            // which fits buf.
            std::snprintf(buf, sizeof buf, "0x%X", unsigned(std::stoul(values.substr(p, c - p))));
            hex += (p ? "," : "") + std::string(buf);
            p = c + 1;
        }
        fixed += hex;
        at = end;
    }
    fixed += "function main\n";
    for (size_t i = 0; i < operands.size(); ++i) {
        fixed += " PUSHG o" + std::to_string(i) + "\n";
    }
    // The instruction's results are never popped: they stay in the window, where they are read
    // after the RET.
    fixed += std::string(" ") + op + "\n RET\n";
    Vm vm(fixed);
    *code = vm.run();
    std::vector<Lanes> slots;
    // main declares no locals, so window slot 0 is where the first PUSHG put the deepest operand.
    // Eight slots cover the longest case, FRESNEL with seven operands. The lanes are copied out
    // because vm is destroyed on return.
    for (size_t i = 0; i < 8; ++i) {
        const Slot& s = vm.entryLocal(uint32_t(i));
        slots.emplace_back(s.lanes, s.lanes + 16);
    }
    EXPECT_EQ(vm.poolLeaks(), "");
    return slots;
}

void runTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Puts the instruction's text in each failure message, since the rows share the same
        // assertions.
        SCOPED_TRACE(c.op);
        uint32_t code = 0;
        const auto slots = execute(c.op, c.operands, &code);
        EXPECT_EQ(code, c.code);
        const Lanes& got = slots[c.slot];
        for (size_t i = 0; i < c.expect.size(); ++i) {
            // A NaN's sign and payload can differ between ways of computing it, so these lanes are
            // tested by class. The remaining lanes are compared as bits, which tells 0.0 from
            // -0.0.
            if (std::isnan(fromBits(c.expect[i]))) {
                EXPECT_TRUE(std::isnan(fromBits(got[i]))) << "lane " << i; // any NaN
                continue;
            }
            EXPECT_EQ(got[i], c.expect[i])
                << "lane " << i << ": " << fromBits(got[i]) << " against " << fromBits(c.expect[i]);
        }
    }
}

// The edges are values that the target type cannot hold. F2I gives kIntMin for NaN and for 3e9,
// and I2F turns 16777217 into 16777216 because a float has 24 significant bits. Logical operands
// count as true when nonzero, so XOR of 2 and 1 is 0. Rotation counts are taken modulo 32: a count
// of 33 turns 0x80000001 into 3, just as a count of 1 does.
TEST(ConversionInstructions, Table) {
    runTable({
        {"F2B 4", {I({kNaN, 0, kNegZero, 1})}, I({0, 0, 0, 1})},
        {"F2I 4", {F({2.9f, -2.9f, 3e9f, 0.0f})}, I({2, -2, kIntMin, 0})},
        {"F2I 2", {I({kNaN, bits(-3e9f)})}, I({kIntMin, kIntMin})},
        {"I2F 1", {I({(1 << 24) + 1})}, F({16777216.0f})},
        {"I2B 2", {I({5, 0})}, I({1, 0})},
        {"B2I 1", {I({5})}, I({1})},
        {"B2F 2", {I({7, 0})}, F({1.0f, 0.0f})},
        {"XOR", {I({2}), I({1})}, I({0})},
        {"AND", {I({2}), I({0})}, I({0})},
        {"OR", {I({0}), I({3})}, I({1})},
        {"NOT", {I({3})}, I({0})},
        {"ROTL 2", {I({0x80000001, 0x80000001}), I({1, 33})}, I({3, 3})},
        {"ROTR 2", {I({1, 5}), I({1, 0})}, I({0x80000000, 5})},
        {"BITNOT 1", {I({0})}, I({-1})},
        {"BITAND 1", {I({6}), I({3})}, I({2})},
        {"BITOR 1", {I({6}), I({3})}, I({7})},
        {"BITXOR 1", {I({6}), I({3})}, I({5})},
        {"BITCASTI 1", {I({0x7FC00123})}, I({0x7FC00123})},
    });
}

// Integer overflow wraps, and kIntMin divided by -1 stays kIntMin. In the names ending in SV the
// scalar is the deeper operand, in those ending in VS the top one. The IDIV row with a zero
// divisor shows a run stopped midway: lane 0 is already 6 / 3 = 2, while lanes 1 and 2 still hold
// the dividend 6.
TEST(ArithmeticInstructions, Table) {
    // An asymmetric matrix, so that swapping rows and columns changes the results. The first
    // column of m times m is 1 * (1, 2) + 2 * (3, 4) = (7, 10). MVMUL with (1, 1) adds the columns
    // to (4, 6), while VMMUL takes a dot product with each column and gives (3, 7).
    const Lanes m = F({1, 2, 3, 4}); // columns (1, 2), (3, 4)
    const Lanes id = F({1, 0, 0, 1});
    runTable({
        {"IADD 1", {I({2147483647}), I({1})}, I({kIntMin})},
        {"ISUB 1", {I({kIntMin}), I({1})}, I({2147483647})},
        {"IMUL 1", {I({65536}), I({65536})}, I({0})},
        {"IDIV 2", {I({-7, 7}), I({2, -2})}, I({-3, -3})},
        {"IDIV 1", {I({kIntMin}), I({-1})}, I({kIntMin})},
        {"IDIV 3", {I({6, 6, 6}), I({3, 0, 3})}, I({2, 6, 6}), 0, kResultDivisionByZero},
        {"FADDSV 3", {F({1}), F({1, 2, 3})}, F({2, 3, 4})},
        {"FADDVS 2", {F({1, 2}), F({10})}, F({11, 12})},
        {"FSUBVS 2", {F({1, 2}), F({10})}, F({-9, -8})},
        {"FSUBSV 2", {F({10}), F({1, 2})}, F({9, 8})},
        {"FDIVVS 2", {F({1, 0}), F({0})}, I({0x7F800000, kNaN})},
        {"FDIVSV 2", {F({6}), F({2, 3})}, F({3, 2})},
        {"FDIV 1", {F({1}), F({4})}, F({0.25f})},
        {"FMUL 2", {F({2, 3}), F({4, 5})}, F({8, 15})},
        {"MMUL 2", {m, id}, m},
        {"MMUL 2", {id, m}, m},
        {"MMUL 2", {m, m}, F({7, 10, 15, 22})},
        {"MVMUL 2", {m, F({1, 1})}, F({4, 6})},
        {"VMMUL 2", {F({1, 1}), m}, F({3, 7})},
        {"INEG 2", {I({kIntMin, 5})}, I({kIntMin, -5})},
        {"FNEG 2", {F({0.0f, 2.0f})}, I({kNegZero, bits(-2.0f)})},
        {"IINC 1", {I({2147483647})}, I({kIntMin})},
        {"IDEC 1", {I({kIntMin})}, I({2147483647})},
        {"FINC 1", {F({1.5f})}, F({2.5f})},
        {"FDEC 1", {F({1.5f})}, F({0.5f})},
    });
}

// FEQ, FNE, IEQ and INE reduce their lanes to one result, while the forms ending in V leave one
// result per lane. A NaN lane counts as equal, so FEQ gives 1 and FNE 0 for it, and both FLT and
// FGE hold for a NaN against 1. With zero lanes IEQ and ALL give 1, INE and ANY give 0.
TEST(ComparisonInstructions, Table) {
    runTable({
        {"FEQ 2", {I({bits(1), kNaN}), F({1, 5})}, I({1})},
        {"FNE 2", {I({bits(1), kNaN}), F({1, 5})}, I({0})},
        {"FEQ 1", {I({0}), I({kNegZero})}, I({1})},
        {"IEQ 1", {I({0}), I({kNegZero})}, I({0})},
        {"IEQ 0", {I({1}), I({2})}, I({1})},
        {"INE 0", {I({1}), I({2})}, I({0})},
        {"INE 2", {I({1, 2}), I({1, 3})}, I({1})},
        {"FLT", {I({kNaN}), F({1})}, I({1})},
        {"FGE", {I({kNaN}), F({1})}, I({1})},
        {"FGT", {F({2}), F({1})}, I({1})},
        {"FLE", {F({2}), F({1})}, I({0})},
        {"ILT", {I({-1}), I({0})}, I({1})},
        {"IGE", {I({-1}), I({0})}, I({0})},
        {"ALL 0", {I({0})}, I({1})},
        {"ANY 0", {I({5})}, I({0})},
        {"ANY 3", {I({0, 0, 2})}, I({1})},
        {"ALL 3", {I({1, 0, 2})}, I({0})},
        {"NOTV 2", {I({0, 3})}, I({1, 0})},
        {"FEQV 1", {I({kNaN}), F({2})}, I({1})},
        {"FNEV 1", {I({kNaN}), F({2})}, I({0})},
        {"FLTV 2", {F({1, 2}), F({2, 1})}, I({1, 0})},
        {"ILEV 2", {I({1, 2}), I({1, 1})}, I({1, 0})},
        {"IGEV 2", {I({-1, 2}), I({1, 1})}, I({0, 1})},
        {"INEV 2", {I({1, 2}), I({1, 1})}, I({0, 1})},
        {"IEQV 2", {I({1, 2}), I({1, 1})}, I({1, 0})},
    });
}

// Pushing a global that lives in a buffer adds a reference to that buffer, which the comparison
// must give back for both operands. Equality goes by bytes, so -0.0 and 0.0 differ here although
// FEQ finds them equal, and two empty references do not compare equal.
TEST(ComparisonInstructions, AggregatesCompareBytesAndReleaseBoth) {
    struct Agg {
        const char* what;
        const char* globals;
        const char* code;
        uint32_t expect;
    };
    const Agg cases[] = {
        {"equal bytes",
         "global a float array 2 init 1.0,2.0\nglobal b float array 2 init 1.0,2.0\n",
         " PUSHG a\n PUSHG b\n AEQ\n POPG r\n", 1},
        {"the same buffer", "global a float array 2\n", " PUSHG a\n PUSHG a\n AEQ\n POPG r\n", 1},
        {"ANE of different bytes",
         "global a float array 2 init 1.0,2.0\nglobal b float array 2 init 1.0,3.0\n",
         " PUSHG a\n PUSHG b\n ANE\n POPG r\n", 1},
        {"different lengths", "global a float array 2\nglobal b float array 3\n",
         " PUSHG a\n PUSHG b\n AEQ\n POPG r\n", 0},
        {"empty references", "", " PUSHE\n PUSHE\n AEQ\n POPG r\n", 0},
        {"-0.0 against 0.0 in a struct",
         "type s size 4\nmember float at 0\nglobal a s init 0x80000000\nglobal b s init 0.0\n",
         " PUSHG a\n PUSHG b\n AEQ\n POPG r\n", 0},
    };
    for (const Agg& c : cases) {
        SCOPED_TRACE(c.what);
        // r is declared for each row because the row's code ends by popping the comparison result
        // into it.
        Vm vm(std::string(c.globals) + "global r int\nfunction main\n" + c.code + " RET\n");
        EXPECT_EQ(vm.run(), 0u);
        EXPECT_EQ(vm.globalInt("r"), int32_t(c.expect));
        EXPECT_EQ(vm.poolLeaks(), "");
        for (const char* g : {"a", "b"}) {
            const auto& names = vm.assembled->globalNames;
            // Not every row declares both names: the row with empty references has neither a nor
            // b, and the one with the same buffer has just a.
            if (std::find(names.begin(), names.end(), g) != names.end()) {
                // One reference is the global's own. A higher count would mean that AEQ or ANE
                // kept a pushed view.
                EXPECT_EQ(bufferRefCount(&vm.global(g)), 1u) << g;
            }
        }
    }
}

TEST(CommonMathInstructions, Table) {
    // The largest float under 0.5. Adding 0.5 to it in float arithmetic rounds up to 1.0, so ROUND
    // is expected to give 1, as floor(x + 0.5) does; the same formula takes -2.5 to -2 and 2.5 to
    // 3.
    const float belowHalf = std::nextafter(0.5f, 0.0f);
    // MOD follows the divisor's sign: 7 - (-2) * floor(-3.5) = -1. MIN and MAX return the other
    // operand when the first is NaN. CLAMP applies the upper bound last, so 3 with bounds 2 and 1
    // gives 1. FREXP splits 8 into 0.5 * 2^4, and its second row reads the exponent, stored as the
    // float 4, from slot 1.
    runTable({
        {"SIGN 4", {I({kNegZero, kNaN, bits(3.0f), bits(-2.0f)})}, F({0, -1, 1, -1})},
        {"ROUND 4", {F({-0.5f, belowHalf, -2.5f, 2.5f})}, F({0, 1, -2, 3})},
        {"TRUNC 2", {I({bits(-2.7f), kNaN})}, I({bits(-2.0f), kNaN})},
        {"FRACT 1", {F({-0.25f})}, F({0.75f})},
        {"FLOOR 3",
         {I({bits(-1.5f), 0x7F800000, bits(3e9f)})},
         I({bits(-2.0f), 0x7F800000, bits(3e9f)})},
        {"CEIL 1", {F({-1.5f})}, I({bits(-1.0f)})},
        {"MOD 1", {F({7}), F({-2})}, F({-1})},
        {"MODVS 1", {F({-1}), F({3})}, F({2})},
        {"ISINF 1", {F({-INFINITY})}, I({1})},
        {"ISNAN 2", {I({0xFFC00000, 0x7F800000})}, I({1, 0})},
        {"ISFINITE 2", {I({bits(FLT_MAX), 0x7F800000})}, I({1, 0})},
        {"EXP2 1", {F({3})}, F({8})},
        {"ABS 2", {I({kNegZero, bits(-3.0f)})}, F({0, 3})},
        {"RADIANS 1", {F({180})}, F({180 * fromBits(0x3C8EFA35u)})},
        {"DEGREES 1", {F({1})}, F({57.29578f})},
        {"MIN 2", {I({kNaN, bits(1.0f)}), F({2, 0})}, F({2, 0})},
        {"MAX 2", {I({kNaN, bits(1.0f)}), F({2, 0})}, F({2, 1})},
        {"MINVS 2", {I({kNaN, bits(1.0f)}), F({0.5f})}, F({0.5f, 0.5f})},
        {"MAXVS 2", {F({0.25f, 1.0f}), F({0.5f})}, F({0.5f, 1.0f})},
        {"STEP 2", {F({1, 1}), F({1, 0.5f})}, F({1, 0})},
        {"STEPSV 2", {F({1}), F({1, 0.5f})}, F({1, 0})},
        {"CLAMPVS 2", {F({-1, 5}), F({0}), F({2})}, F({0, 2})},
        {"CLAMP 1", {F({3}), F({2}), F({1})}, F({1})},
        {"MIX 1", {F({0}), F({10}), F({0.25f})}, F({2.5f})},
        {"MIXVS 2", {F({0, 2}), F({10, 4}), F({0.5f})}, F({5, 3})},
        {"SSTEPSV 3", {F({0}), F({1}), F({0, 1, 0.5f})}, F({0, 1, 0.5f})},
        {"SSTEP 1", {F({0}), F({2}), F({1})}, F({0.5f})},
        {"LIT", {F({0.5f}), F({0.5f}), F({2})}, F({1, 0.5f, 0.25f, 1})},
        {"LIT", {F({-1}), F({0.5f}), F({2})}, F({1, 0, 0, 1})},
        {"LIT", {I({kNaN}), F({0.5f}), F({2})}, F({1, 0, 0, 1})},
        {"FREXP 2", {F({8, 0}), F({0, 0})}, F({0.5f, 0})},
        {"FREXP 2", {F({8, 0}), F({0, 0})}, F({4, 0}), 1},
        {"ATAN2 1", {F({1}), F({0})}, F({std::atan2(1.0f, 0.0f)})},
        {"POW 1", {F({2}), F({10})}, F({1024})},
        {"SQRT 1", {F({-1})}, I({bits(std::sqrt(-1.0f))})},
    });
}

// FACEFWD keeps its first operand when the dot product of the other two is negative or NaN, and
// negates it when that is positive, zeros included. REFRACT with eta 2 at a right angle to the
// normal has 1 - 4 * (1 - 0) = -3 under the root and yields the zero vector. Normalizing a zero
// vector divides 0 by 0 and gives NaN.
TEST(GeometricInstructions, Table) {
    runTable({
        {"LENGTH 2", {F({3, 4})}, F({5})},
        {"DISTANCE 2", {F({4, 6}), F({1, 2})}, F({5})},
        {"DOT 3", {F({1, 2, 3}), F({4, 5, 6})}, F({32})},
        {"CROSS", {F({1, 0, 0}), F({0, 1, 0})}, F({0, 0, 1})},
        {"NORMALIZE 3", {F({0, 0, 0})}, I({kNaN, kNaN, kNaN})},
        {"NORMALIZE 2", {F({3, 4})}, F({0.6f, 0.8f})},
        {"FACEFWD 3", {F({0, 0, 1}), F({0, 0, -1}), F({0, 0, 1})}, F({0, 0, 1})},
        {"FACEFWD 3",
         {F({0, 0, 1}), F({0, 0, 1}), F({0, 0, 1})},
         I({kNegZero, kNegZero, bits(-1.0f)})},
        {"FACEFWD 1", {F({1}), I({kNaN}), F({1})}, F({1})},
        {"REFLECT 3", {F({1, -1, 0}), F({0, 1, 0})}, F({1, 1, 0})},
        {"REFRACT 3", {F({0, -1, 0}), F({0, 1, 0}), F({1})}, F({0, -1, 0})},
        {"REFRACT 3", {F({1, 0, 0}), F({0, 1, 0}), F({2})}, F({0, 0, 0})},
        {"TRANSPOSE 2", {F({1, 2, 3, 4})}, F({1, 3, 2, 4})},
        {"DET 2", {F({1, 2, 3, 4})}, F({-2})},
        {"INVERSE 2", {F({2, 0, 0, 4})}, I({bits(0.5f), kNegZero, kNegZero, bits(0.25f)})},
    });
}

TEST(GeometricInstructions, Fresnel) {
    struct FresnelCase {
        Lanes in, normal;
        float eta;
        float kr, kt;
        Lanes r, tr;
    };
    // The expected reflectance for light along the normal with eta 1.5, where 2.25 is eta squared.
    // g is 2/3, a is (2/3 - 1) / (2/3 + 1) = -0.2 and b is 1, so kr is 0.5 * 0.04 * 2 = 0.04.
    const float c = 1.0f, g = std::sqrt(1.0f / 2.25f + c * c - 1.0f);
    const float a = (g - c) / (g + c), b = (c * (g + c) - 1.0f) / (c * (g - c) + 1.0f);
    const float kr = 0.5f * (a * a) * (1.0f + b * b);
    const FresnelCase cases[] = {
        {F({0, 0, -1}), F({0, 0, 1}), 1.5f, kr, (1.0f - kr) * 1.5f * 1.5f, F({0, 0, 1}),
         F({0, 0, -1})},
        {F({0, 0, -1}), F({0, 0, 1}), 1.0f, 0.0f, 1.0f, F({0, 0, 1}), F({0, 0, -1})},
        // |I . N| = 0.1 with eta 2: g2 = 0.25 + 0.01 - 1 = -0.74.
        {F({0.99498744f, 0, -0.1f}), F({0, 0, 1}), 2.0f, 1.0f, 0.0f, F({0.99498744f, 0, 0.1f}),
         F({0, 0, 0})},
    };
    for (const FresnelCase& fc : cases) {
        SCOPED_TRACE(fc.eta);
        uint32_t code = 0;
        // The four operands of 9 reserve the slots for the results: FRESNEL overwrites slots 3 to
        // 6 with kr, kt, the reflected and the refracted vector. A result left unwritten would
        // still read 9 and fail.
        const auto slots = execute(
            "FRESNEL", {fc.in, fc.normal, F({fc.eta}), F({9}), F({9}), F({9}), F({9})}, &code);
        EXPECT_EQ(code, 0u);
        // A tolerance is used because the expected values come from a separate float computation
        // that may round differently.
        EXPECT_NEAR(fromBits(slots[3][0]), fc.kr, 1e-6f);
        EXPECT_NEAR(fromBits(slots[4][0]), fc.kt, 1e-6f);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(fromBits(slots[5][i]), fromBits(fc.r[i]), 1e-6f) << i;
            EXPECT_NEAR(fromBits(slots[6][i]), fromBits(fc.tr[i]), 1e-6f) << i;
        }
        // The slot holds 16 lanes, so the input is padded the same way as in execute before the
        // whole slot is compared.
        EXPECT_EQ(slots[0], [&] {
            Lanes l = fc.in;
            l.resize(16, 0);
            return l;
        }()); // nothing dropped, the inputs kept
    }
    // Ties the formula above to its worked value, so that a slip in computing kr does not go
    // unnoticed.
    EXPECT_NEAR(kr, 0.04f, 1e-6f);
}

TEST(ArithmeticInstructions, ACountedLoopEndsWithinTheBudget) {
    // Ten iterations make nine backward jumps: the run finishes when they are the last nine
    // of the budget, and times out with one more.
    constexpr const char* kLoop = R"(
        global i int init 10
        function main
        top: PUSHG i
            IDEC 1
            POPG i
            PUSHG i
            JZ done
            JMP top
        done: RET
    )";
    // JZ leaves the loop when i reaches 0, so JMP runs for i from 9 down to 1. Starting at the
    // budget minus 9, the ninth jump brings the counter exactly to the budget, which is still
    // allowed; starting one higher, it goes past and the run stops.
    for (uint32_t used : {kBackwardJumpBudget - 9, kBackwardJumpBudget - 8}) {
        Vm vm(kLoop);
        // Setup and execution are called separately so that the counter can be preset between
        // them.
        ASSERT_EQ(setupRun(vm.m, vm.image(), &vm.startup), 0u);
        vm.m->backwardJumps = used;
        EXPECT_EQ(runLoop(vm.m), used == kBackwardJumpBudget - 9 ? 0u : uint32_t(kResultTimedOut));
        // In the run that times out, the ninth decrement has already been stored when the jump is
        // refused, so i is left at 1.
        EXPECT_EQ(vm.globalInt("i"), used == kBackwardJumpBudget - 9 ? 0 : 1);
    }
}

} // namespace
} // namespace glvm_detail

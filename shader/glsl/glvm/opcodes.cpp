/*
 * Holds the name and operand form of each opcode and answers three questions from that one table:
 * what an opcode is, which opcode a name stands for, and how many bytes an instruction takes. The
 * row's position is the opcode number, so the table has no number column. Names are found through
 * a sorted list of row numbers built on first use, while lengths follow from the form and, for two
 * forms, from a count stored in the code. Everything here is read-only after that first use.
 */
#include "shader/glsl/glvm/opcodes.h"

#include <algorithm>
#include <array>

namespace glvm_detail {

namespace {

// The order is the bytecode's numbering: NOP45 must sit at index 45 and UNIMP196 at index 196.
// Inserting or removing a row in the middle renumbers everything behind it and changes the meaning
// of existing programs. Each row needs a name that is not null and not used twice, because
// findOpcode sorts and compares all of them. The form must agree with the bytes the opcode's
// handler reads, or walking the code by length loses its place.
constexpr OpcodeInfo kOpcodes[kOpcodeCount] = {
    {"NOP", Form::None},          {"PUSHL", Form::Word},        {"PUSHG", Form::Word},
    {"BVAR", Form::Word},         {"POPL", Form::Word},         {"STPL", Form::Path},
    {"STPLI", Form::PathSteps},   {"POPG", Form::Word},         {"STPG", Form::Path},
    {"STPGI", Form::PathSteps},   {"UNIMP10", Form::Word},      {"STL", Form::Word},
    {"DROP", Form::None},         {"DROPN", Form::Byte},        {"FREE", Form::None},
    {"PUSHE", Form::None},        {"PUSHB", Form::Byte},        {"PUSHI", Form::Dword},
    {"PUSHF", Form::Dword},       {"PUSHZ4", Form::None},       {"PUSHONE4", Form::None},
    {"PUSHI0", Form::None},       {"PUSHI1", Form::None},       {"PUSHI2", Form::None},
    {"PUSHI3", Form::None},       {"PUSHI4", Form::None},       {"PUSHI5", Form::None},
    {"PUSHI6", Form::None},       {"PUSHI7", Form::None},       {"PUSHI8", Form::None},
    {"PUSHI9", Form::None},       {"PUSHZ", Form::None},        {"PUSHONE", Form::None},
    {"DUP", Form::None},          {"SWAP", Form::None},         {"UNIQUE", Form::None},
    {"CALL", Form::Word},         {"BFUNC", Form::Word},        {"JZ", Form::Dword},
    {"JMP", Form::Dword},         {"RET", Form::None},          {"RETV", Form::None},
    {"RETV2", Form::None},        {"DISCARD", Form::None},      {"HALT", Form::None},
    {"NOP45", Form::None},        {"NOP46", Form::None},        {"IXPUSH", Form::None},
    {"IXPUSHB", Form::Byte},      {"NOP49", Form::None},        {"NOP50", Form::None},
    {"NOP51", Form::None},        {"VEC2", Form::Constructor},  {"VEC3", Form::Constructor},
    {"VEC4", Form::Constructor},  {"IVEC2", Form::Constructor}, {"IVEC3", Form::Constructor},
    {"IVEC4", Form::Constructor}, {"BVEC2", Form::Constructor}, {"BVEC3", Form::Constructor},
    {"BVEC4", Form::Constructor}, {"MAT2", Form::Constructor},  {"MAT3", Form::Constructor},
    {"MAT4", Form::Constructor},  {"STRUCT", Form::Word},       {"ARRAY", Form::Array},
    {"I2B", Form::Lanes},         {"F2B", Form::Lanes},         {"B2F", Form::Lanes},
    {"I2F", Form::Lanes},         {"F2I", Form::Lanes},         {"B2I", Form::Lanes},
    {"AND", Form::None},          {"OR", Form::None},           {"XOR", Form::None},
    {"IADD", Form::Lanes},        {"FADD", Form::Lanes},        {"FADDVS", Form::Lanes},
    {"FADDSV", Form::Lanes},      {"ISUB", Form::Lanes},        {"FSUB", Form::Lanes},
    {"FSUBVS", Form::Lanes},      {"FSUBSV", Form::Lanes},      {"IDIV", Form::Lanes},
    {"FDIV", Form::Lanes},        {"FDIVVS", Form::Lanes},      {"FDIVSV", Form::Lanes},
    {"IMUL", Form::Lanes},        {"FMUL", Form::Lanes},        {"MMUL", Form::Lanes},
    {"VMMUL", Form::Lanes},       {"MVMUL", Form::Lanes},       {"IEQ", Form::Lanes},
    {"BEQ", Form::Lanes},         {"FEQ", Form::Lanes},         {"AEQ", Form::None},
    {"INE", Form::Lanes},         {"BNE", Form::Lanes},         {"FNE", Form::Lanes},
    {"ANE", Form::None},          {"ILT", Form::None},          {"FLT", Form::None},
    {"IGT", Form::None},          {"FGT", Form::None},          {"ILE", Form::None},
    {"FLE", Form::None},          {"IGE", Form::None},          {"FGE", Form::None},
    {"ISWZ", Form::Swizzle},      {"BSWZ", Form::Swizzle},      {"FSWZ", Form::Swizzle},
    {"MEMBER", Form::Member},     {"IEXT", Form::Lanes},        {"BEXT", Form::Lanes},
    {"FEXT", Form::Lanes},        {"COLEXT", Form::Lanes},      {"ELEM", Form::Word},
    {"PUSHLC", Form::LocalLane},  {"NOT", Form::None},          {"INEG", Form::Lanes},
    {"FNEG", Form::Lanes},        {"IINC", Form::Lanes},        {"FINC", Form::Lanes},
    {"IDEC", Form::Lanes},        {"FDEC", Form::Lanes},        {"RADIANS", Form::Lanes},
    {"DEGREES", Form::Lanes},     {"SIN", Form::Lanes},         {"COS", Form::Lanes},
    {"TAN", Form::Lanes},         {"ASIN", Form::Lanes},        {"ACOS", Form::Lanes},
    {"ATAN", Form::Lanes},        {"ATAN2", Form::Lanes},       {"POW", Form::Lanes},
    {"EXP", Form::Lanes},         {"LOG", Form::Lanes},         {"EXP2", Form::Lanes},
    {"LOG2", Form::Lanes},        {"SQRT", Form::Lanes},        {"INVSQRT", Form::Lanes},
    {"ABS", Form::Lanes},         {"SIGN", Form::Lanes},        {"FLOOR", Form::Lanes},
    {"CEIL", Form::Lanes},        {"FRACT", Form::Lanes},       {"MODVS", Form::Lanes},
    {"MOD", Form::Lanes},         {"MINVS", Form::Lanes},       {"MIN", Form::Lanes},
    {"MAXVS", Form::Lanes},       {"MAX", Form::Lanes},         {"CLAMPVS", Form::Lanes},
    {"CLAMP", Form::Lanes},       {"MIXVS", Form::Lanes},       {"MIX", Form::Lanes},
    {"STEPSV", Form::Lanes},      {"STEP", Form::Lanes},        {"SSTEPSV", Form::Lanes},
    {"SSTEP", Form::Lanes},       {"LENGTH", Form::Lanes},      {"DISTANCE", Form::Lanes},
    {"DOT", Form::Lanes},         {"CROSS", Form::None},        {"NORMALIZE", Form::Lanes},
    {"FACEFWD", Form::Lanes},     {"REFLECT", Form::Lanes},     {"REFRACT", Form::Lanes},
    {"MCOMPMUL", Form::Lanes},    {"ILTV", Form::Lanes},        {"FLTV", Form::Lanes},
    {"ILEV", Form::Lanes},        {"FLEV", Form::Lanes},        {"IGTV", Form::Lanes},
    {"FGTV", Form::Lanes},        {"IGEV", Form::Lanes},        {"FGEV", Form::Lanes},
    {"IEQV", Form::Lanes},        {"BEQV", Form::Lanes},        {"FEQV", Form::Lanes},
    {"INEV", Form::Lanes},        {"BNEV", Form::Lanes},        {"FNEV", Form::Lanes},
    {"ANY", Form::Lanes},         {"ALL", Form::Lanes},         {"NOTV", Form::Lanes},
    {"DFDX", Form::Skip},         {"DFDY", Form::Skip},         {"FWIDTH", Form::Skip},
    {"NOISE1", Form::Lanes},      {"NOISE2", Form::Lanes},      {"NOISE3", Form::Lanes},
    {"NOISE4", Form::Lanes},      {"TEX", Form::Byte},          {"TEXPROJ", Form::Byte},
    {"TEXCUBE", Form::Byte},      {"UNIMP196", Form::None},     {"UNIMP197", Form::Skip},
    {"UNIMP198", Form::Skip},     {"UNIMP199", Form::Skip},     {"UNIMP200", Form::None},
    {"UNIMP201", Form::None},     {"BITOR", Form::Lanes},       {"BITXOR", Form::Lanes},
    {"BITAND", Form::Lanes},      {"BITNOT", Form::Lanes},      {"ROUND", Form::Lanes},
    {"TRUNC", Form::Lanes},       {"ISINF", Form::Lanes},       {"ISNAN", Form::Lanes},
    {"ISFINITE", Form::Lanes},    {"ROTL", Form::Lanes},        {"ROTR", Form::Lanes},
    {"BITCASTI", Form::Lanes},    {"BITCASTF", Form::Lanes},    {"TEXAUX", Form::Byte},
    {"DET", Form::Lanes},         {"INVERSE", Form::Lanes},     {"TRANSPOSE", Form::Lanes},
    {"SINH", Form::Lanes},        {"COSH", Form::Lanes},        {"TANH", Form::Lanes},
    {"FREXP", Form::Lanes},       {"LIT", Form::None},          {"FRESNEL", Form::Skip},
};

// What an unknown opcode yields: callers recognise it by the null name.
const OpcodeInfo kNoOpcode{nullptr, Form::None};

// Reads a little-endian 16-bit operand byte by byte, so p needs no alignment: 0x34 0x12 gives
// 0x1234.
uint32_t u16At(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

} // namespace

// The result is always a valid reference, also for a number past the table, so test the name
// before printing it.
const OpcodeInfo& opcodeInfo(unsigned op) {
    return op < kOpcodeCount ? kOpcodes[op] : kNoOpcode;
}

// Exact, case-sensitive match; -1 when no opcode has the name.
int findOpcode(std::string_view name) {
    // A sorted index, built once: the assembler looks up every instruction line.
    static const auto sorted = [] {
        // Row numbers are sorted instead of the rows, because a row's position is its opcode. One
        // byte is enough for them, as the last row is number 224.
        std::array<uint8_t, kOpcodeCount> s{};
        for (int i = 0; i < kOpcodeCount; ++i) {
            s[i] = uint8_t(i);
        }
        std::sort(s.begin(), s.end(), [](uint8_t a, uint8_t b) {
            return std::string_view(kOpcodes[a].name) < std::string_view(kOpcodes[b].name);
        });
        return s;
    }();
    // The search must compare names just as the sort above does, or it may miss names that exist.
    const auto it =
        std::lower_bound(sorted.begin(), sorted.end(), name, [](uint8_t a, std::string_view n) {
            return std::string_view(kOpcodes[a].name) < n;
        });
    // lower_bound gives the first name not below the wanted one, which need not be equal: FADDX
    // would land on FDEC. The comparison turns such a near miss into -1.
    return it != sorted.end() && kOpcodes[*it].name == name ? int(*it) : -1;
}

// The length counts the opcode byte itself. 0 means that no whole, known instruction starts here,
// so a caller that steps through code must stop on it instead of adding it and staying in place.
uint32_t instructionLength(const unsigned char* at, uint32_t available) {
    // The test for available comes first, so the opcode byte is not read at the end of the code.
    if (available == 0 || at[0] >= kOpcodeCount) {
        return 0;
    }
    uint32_t length = 1;
    switch (kOpcodes[at[0]].form) {
    case Form::None:
        break;
    case Form::Lanes:
    case Form::Byte:
    case Form::Skip:
        // The opcode and one operand byte.
        length = 2;
        break;
    case Form::Word:
        // The opcode and one 16-bit operand.
        length = 3;
        break;
    case Form::Dword:
    case Form::Path:
    case Form::Array:
    case Form::Swizzle:
    case Form::LocalLane:
        // A swizzle has three single bytes: an ignored one, the lane count and the mask. The
        // others here carry four operand bytes; a path, for example, has a 16-bit variable number
        // and a 16-bit step count.
        length = kOpcodes[at[0]].form == Form::Swizzle ? 4 : 5;
        break;
    case Form::Member:
        // A 16-bit type and a 32-bit member number behind the opcode.
        length = 7;
        break;
    case Form::PathSteps:
        // The step count occupies bytes 3 and 4, so five bytes must be there before it can be
        // read.
        if (available < 5) {
            return 0;
        }
        // Each step is a 16-bit number: 3 steps make 5 + 6 = 11 bytes. The largest count gives
        // 131075, far from overflowing.
        length = 5 + 2 * u16At(at + 3);
        break;
    case Form::Constructor:
        if (available < 3) {
            return 0;
        }
        // One lane-count byte follows for each argument: VEC4 built from two values takes 3 + 2 =
        // 5 bytes.
        length = 3 + u16At(at + 1);
        break;
    }
    // An instruction cut off by the end of the code counts as none.
    return length <= available ? length : 0;
}

} // namespace glvm_detail

// The interpreter's program image as this core writes it: the opcode numbers, names and operand
// forms, the byte offsets of the header, function records and variable descriptors, the
// verifier every image passes before a compile answers success, and the disassembler of
// `kova glsl dump`. These declarations are the core's own; the interpreter reads by its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KUtils {

class GlslProgram;

namespace glsl_image {

// Operand forms after the opcode byte.
enum class Form : std::uint8_t {
    None,
    Lanes,       // n (1)
    Byte,        // k, b or f (1)
    Skip,        // x (1)
    Word,        // v, id or t (2)
    Dword,       // imm32 or d (4)
    Path,        // v (2), p (2)
    PathSteps,   // v (2), p (2), p x step (2)
    Constructor, // count (2), count x lane count (1)
    Array,       // t (2), cnt (2)
    Swizzle,     // x (1), n (1), mask (1)
    Member,      // t (2), m (4)
    LocalLane,   // n (1), c (1), v (2)
};

struct OpInfo {
    const char* name;
    Form form;
};

constexpr int kOpcodeCount = 225;
// Opcode 0..224; null name for 225..255.
const OpInfo& opInfo(unsigned op);
// The opcode of a name, or -1.
int opcodeOf(const char* name);

// The opcodes the lowering emits by name.
enum Op : std::uint8_t {
    PUSHL = 1,
    PUSHG = 2,
    BVAR = 3,
    POPL = 4,
    STPL = 5,
    STPLI = 6,
    POPG = 7,
    STPG = 8,
    STPGI = 9,
    STL = 11,
    DROP = 12,
    DROPN = 13,
    PUSHE = 15,
    PUSHI = 17,
    PUSHF = 18,
    PUSHZ4 = 19,
    PUSHONE4 = 20,
    PUSHI0 = 21,
    PUSHZ = 31,
    PUSHONE = 32,
    DUP = 33,
    CALL = 36,
    BFUNC = 37,
    JZ = 38,
    JMP = 39,
    RET = 40,
    RETV = 41,
    RETV2 = 42,
    DISCARD = 43,
    HALT = 44,
    IXPUSH = 47,
    IXPUSHB = 48,
    VEC2 = 52,
    IVEC2 = 55,
    BVEC2 = 58,
    MAT2 = 61,
    I2B = 66,
    F2B = 67,
    B2F = 68,
    I2F = 69,
    F2I = 70,
    B2I = 71,
    AND = 72,
    OR = 73,
    XOR = 74,
    IADD = 75,
    FADD = 76,
    FADDVS = 77,
    FADDSV = 78,
    ISUB = 79,
    FSUB = 80,
    FSUBVS = 81,
    FSUBSV = 82,
    IDIV = 83,
    FDIV = 84,
    FDIVVS = 85,
    FDIVSV = 86,
    IMUL = 87,
    FMUL = 88,
    MMUL = 89,
    VMMUL = 90,
    MVMUL = 91,
    IEQ = 92,
    BEQ = 93,
    FEQ = 94,
    INE = 96,
    BNE = 97,
    FNE = 98,
    ILT = 100,
    FLT = 101,
    IGT = 102,
    FGT = 103,
    ILE = 104,
    FLE = 105,
    IGE = 106,
    FGE = 107,
    ISWZ = 108,
    BSWZ = 109,
    FSWZ = 110,
    IEXT = 112,
    BEXT = 113,
    FEXT = 114,
    COLEXT = 115,
    ELEM = 116,
    NOT = 118,
    INEG = 119,
    FNEG = 120,
    IINC = 121,
    FINC = 122,
    IDEC = 123,
    FDEC = 124,
    RADIANS = 125,
    ATAN2 = 133,
    POW = 134,
    MODVS = 146,
    MOD = 147,
    MINVS = 148,
    MIN = 149,
    MAXVS = 150,
    MAX = 151,
    CLAMPVS = 152,
    CLAMP = 153,
    MIXVS = 154,
    MIX = 155,
    STEPSV = 156,
    STEP = 157,
    SSTEPSV = 158,
    SSTEP = 159,
    LENGTH = 160,
    DISTANCE = 161,
    DOT = 162,
    CROSS = 163,
    NORMALIZE = 164,
    FACEFWD = 165,
    REFLECT = 166,
    REFRACT = 167,
    MCOMPMUL = 168,
    ILTV = 169,
    FLTV = 170,
    ILEV = 171,
    FLEV = 172,
    IGTV = 173,
    FGTV = 174,
    IGEV = 175,
    FGEV = 176,
    IEQV = 177,
    BEQV = 178,
    FEQV = 179,
    INEV = 180,
    BNEV = 181,
    FNEV = 182,
    ANY = 183,
    ALL = 184,
    NOTV = 185,
    DFDX = 186,
    DFDY = 187,
    FWIDTH = 188,
    NOISE1 = 189,
    TEX = 193,
    TEXPROJ = 194,
    TEXCUBE = 195,
    UNIMP196 = 196,
};

// Byte offsets of the image (little-endian; pointers 8 bytes).
namespace at {
constexpr std::uint32_t kVersion = 0x00, kEntry = 0x02, kFunctionCount = 0x04, kFunctions = 0x08,
                        kImageSize = 0x10, kTypes = 0x18, kTypeCount = 0x20, kCodeBase = 0x28,
                        kGlobalCount = 0x30, kGlobals = 0x38, kMarker = 0x40, kSpecialFirst = 0x48,
                        kTexCoord = 0x60, kFragColor = 0x64, kFragDepth = 0x68,
                        kWrittenOutputs = 0x7C, kResetCapacity = 0x80, kVertexData = 0x84,
                        kHeaderSize = 0x88;
constexpr std::uint32_t kFnParams = 0x02, kFnLocals = 0x04, kFnLocalDescs = 0x08,
                        kFnCodeOffset = 0x18, kFnCodeSize = 0x1C, kFnNative = 0x24,
                        kFnResultType = 0x26, kFnRecordSize = 0x28;
constexpr std::uint32_t kVarType = 0x00, kVarFlags = 0x04, kVarArray = 0x08, kVarSize = 0x0C,
                        kVarOffset = 0x10, kVarInitial = 0x20, kVarOutput = 0x28,
                        kVarUniform = 0x2C, kVarUniformBytes = 68, kVarSizeOf = 112;
} // namespace at

constexpr std::uint16_t kImageVersion = 4;
constexpr char kMarker[4] = {'K', 'V', 'I', '1'};
// The machine's operand slots, of which the globals and every frame take their share.
constexpr int kSlotCapacity = 2000;
constexpr int kIndexStackCapacity = 256;

// Empty when the image keeps every guarantee the interpreter takes from the compiler, else
// "FUNCTION+OFFSET: WHY" (the function's index and the instruction's offset in hexadecimal).
std::string verifyImage(const void* image);

// One function's code as lines "  OFFSET: MNEMONIC OPERANDS"; empty for a function index out of
// range.
std::vector<std::string> disassemble(const void* image, unsigned function);

// `kova glsl dump`'s text of a program: the header line, the globals and each function's code.
// Empty for a program without an image.
std::string dumpProgram(const GlslProgram& program);

} // namespace glsl_image
} // namespace KUtils

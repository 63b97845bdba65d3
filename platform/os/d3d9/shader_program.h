// The pixel program between the assembler and the device: decoded instructions with their
// registers resolved, the declarations and local constants, and the token stream that carries
// it through ID3DXBuffer and CreatePixelShader. Private to the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KovaOS::d3d9 {

enum class Op : uint8_t {
    Mov,
    Add,
    Sub,
    Mul,
    Mad,
    Dp3,
    Dp4,
    Rcp,
    Rsq,
    Exp,
    Log,
    Pow,
    Min,
    Max,
    Abs,
    Frc,
    Cmp,
    Lrp,
    Nrm,
    Sge,
    Slt,
    Crs,
    M4x4,
    M4x3,
    M3x3,
    M3x4,
    Rep,
    EndRep,
    Loop,
    EndLoop,
    If,
    IfC,
    Else,
    EndIf,
    Break,
    BreakC,
    Texld,
    Texldl,
    Texkill,
    Def,
    DefI,
    DefB,
    DclTexcoord,
    Dcl2d,
    DclVolume,
    DclPos,
    DclFace,
    Count
};

// Comparisons of if_cc and break_cc.
enum class Cmp : uint8_t { None, Gt, Lt, Ge, Le, Eq, Ne };

enum class Reg : uint8_t { Temp, Const, Input, Color, Pos, Face, Int, Bool, Sampler, Loop, Count };

constexpr int kTemps = 32;
constexpr int kConsts = 224;
constexpr int kInts = 16;
constexpr int kBools = 16;
constexpr int kSamplers = 16;
constexpr int kInputs = 10;
constexpr int kMaxInstructions = 4096;
constexpr int kMaxLoopCount = 255;
constexpr int kMaxLoopDepth = 4;
constexpr int kMaxIfDepth = 24;
constexpr uint64_t kInstructionBudget = 1000000;

// The float registers as one bank: where each kind starts.
constexpr int kBankTemp = 0;
constexpr int kBankConst = kBankTemp + kTemps;
constexpr int kBankInput = kBankConst + kConsts;
constexpr int kBankColor = kBankInput + kInputs;
constexpr int kBankPos = kBankColor + 1;
constexpr int kBankFace = kBankPos + 1;
constexpr int kBankSize = kBankFace + 1;

struct Src {
    Reg reg = Reg::Temp;
    uint16_t index = 0;
    bool relative = false; // index + aL
    bool negate = false;
    bool absolute = false;
    uint8_t swizzle[4] = {0, 1, 2, 3};
};

struct Dst {
    Reg reg = Reg::Temp;
    uint16_t index = 0;
    uint8_t mask = 0xF; // bit 0: x
    bool saturate = false;
};

struct Instr {
    Op op = Op::Mov;
    Cmp cmp = Cmp::None;
    bool notBool = false; // if !bN
    uint8_t sources = 0;
    Dst dst;
    Src src[3];
    float imm[4] = {0, 0, 0, 0}; // def; defi and defb as integers in immInt
    int32_t immInt[4] = {0, 0, 0, 0};
    uint32_t line = 0;
    int32_t jump = -1; // the instruction after the matching else/endif/endrep/endloop
};

struct Program {
    std::vector<Instr> code; // what runs: declarations and defs taken out
    float defF[kConsts][4] = {};
    bool hasDefF[kConsts] = {};
    int32_t defI[kInts][4] = {};
    bool hasDefI[kInts] = {};
    bool defB[kBools] = {};
    bool hasDefB[kBools] = {};
    int8_t texcoordOf[kInputs];          // the texture-coordinate set of each v register, -1: none
    uint8_t samplerKind[kSamplers] = {}; // 0 none, 2 two-dimensional, 3 volume
    bool usesPos = false;
    bool usesFace = false;
    int instructionCount = 0; // arithmetic, flow and texture instructions
    int constantCount = 0;    // def, defi, defb
    int textureCount = 0;     // declared samplers

    Program() {
        for (auto& t : texcoordOf)
            t = -1;
    }
};

// One error of a text: its line and message.
struct AsmError {
    uint32_t line;
    std::string text;
};

// Checks the instructions (registers by instruction, flow nesting, limits), links the flow
// jumps and moves declarations into the program's tables. Answers false with errors appended.
bool finishProgram(std::vector<Instr> all, Program& out, std::vector<AsmError>& errors);

// The token stream: the version token, the record count, a checksum, the records, the end token.
std::vector<uint32_t> encodeProgram(const std::vector<Instr>& all);
// Reads a stream written by encodeProgram (at most the instruction limit's records are read);
// false for anything else or damaged.
bool decodeProgram(const uint32_t* tokens, Program& out, std::vector<uint32_t>* copy);

// Assembles a text into instructions (declarations included); errors appended.
bool assembleText(const char* text, size_t length, std::vector<Instr>& out,
                  std::vector<AsmError>& errors);

// The live-object count of the test hooks: every object the library hands out.
void countObject(int delta);

} // namespace KovaOS::d3d9

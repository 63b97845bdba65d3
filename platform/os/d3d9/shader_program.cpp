// Checking, linking and the token stream of pixel programs.
#include "platform/os/d3d9/shader_program.h"
#include "platform/os/d3d9/shader_info.h"

#include <algorithm>
#include <cstring>

namespace KovaOS::d3d9 {

namespace {

// A register's name, appended rather than "v" + text: GCC 12 takes the prepend, once inlined,
// for an overlapping copy (-Wrestrict) in release builds.
std::string regName(char kind, unsigned long long index) {
    std::string name(1, kind);
    name += std::to_string(index);
    return name;
}

constexpr uint32_t kVersionToken = 0xFFFF0300u; // ps_3_0
constexpr uint32_t kEndToken = 0x0000FFFFu;
// Five words of opcode, flags, line, destination and mask, then two for each of three sources,
// four floats and four integers: 5 + 6 + 4 + 4 = 19. encodeProgram writes this layout and
// decodeProgram reads it by fixed offsets, so the three change together.
constexpr uint32_t kRecordWords = 19;
constexpr uint32_t kRecordTag = 0x5EC00000u;
// Instructions plus room for declarations and constants, the same sum that parseLine enforces.
constexpr uint32_t kMaxRecords = kMaxInstructions + 512;

// Kinds that exist once fall to the default, so only index 0 is valid for them.
int registerCount(Reg reg) {
    switch (reg) {
    case Reg::Temp:
        return kTemps;
    case Reg::Const:
        return kConsts;
    case Reg::Input:
        return kInputs;
    case Reg::Int:
        return kInts;
    case Reg::Bool:
        return kBools;
    case Reg::Sampler:
        return kSamplers;
    default:
        return 1;
    }
}

// Output colours are left out, so a program cannot read back what it wrote to one. Integer,
// boolean, sampler and loop registers have their own places in the flow and texture instructions.
bool isFloatSource(Reg reg) {
    return reg == Reg::Temp || reg == Reg::Const || reg == Reg::Input || reg == Reg::Pos ||
           reg == Reg::Face;
}

bool isScalar(Op op) {
    return op == Op::Rcp || op == Op::Rsq || op == Op::Exp || op == Op::Log || op == Op::Pow;
}

// The number of consecutive registers taken from the second source. Zero marks an operation that
// is not a matrix product.
int matrixRows(Op op) {
    switch (op) {
    case Op::M4x4:
    case Op::M3x4:
        return 4;
    case Op::M4x3:
    case Op::M3x3:
        return 3;
    default:
        return 0;
    }
}

// 32-bit FNV-1a over the bytes of each word, lowest byte first. Shifting instead of reading memory
// makes the result independent of the host's byte order; the multiplication is meant to wrap.
uint32_t fnv(const uint32_t* words, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) {
            h ^= (words[i] >> (8 * b)) & 0xFF;
            h *= 16777619u;
        }
    return h;
}

// Kind in bits 0 to 7, index in 8 to 23, then one bit each for relative, negate and absolute.
// Index 5 with negate adds 0x02000500 to the kind.
uint32_t packSrc(const Src& s) {
    return uint32_t(s.reg) | uint32_t(s.index) << 8 | uint32_t(s.relative) << 24 |
           uint32_t(s.negate) << 25 | uint32_t(s.absolute) << 26;
}
// One byte per component, the first lowest: x, y, y, y packs to 0x01010100.
uint32_t packSwizzle(const Src& s) {
    return uint32_t(s.swizzle[0]) | uint32_t(s.swizzle[1]) << 8 | uint32_t(s.swizzle[2]) << 16 |
           uint32_t(s.swizzle[3]) << 24;
}

// Ranges are tested before the values are used, because finishProgram indexes its arrays with the
// register index directly. Bits 27 and up must be zero. On false, s may be partly filled.
bool unpackSrc(uint32_t w, uint32_t swz, Src& s) {
    if ((w & 0xFF) >= uint32_t(Reg::Count) || (w >> 27) != 0)
        return false;
    s.reg = Reg(w & 0xFF);
    s.index = uint16_t((w >> 8) & 0xFFFF);
    s.relative = (w >> 24) & 1;
    s.negate = (w >> 25) & 1;
    s.absolute = (w >> 26) & 1;
    if (s.index >= registerCount(s.reg))
        return false;
    for (int i = 0; i < 4; ++i) {
        const uint32_t c = (swz >> (8 * i)) & 0xFF;
        if (c > 3)
            return false;
        s.swizzle[i] = uint8_t(c);
    }
    return true;
}

} // namespace

// Works in three passes: declarations and constants into the tables of out, then instructions into
// out.code with checks and block links, then the targets of breaks. It serves both freshly
// assembled lists and decoded streams, so it repeats limits the parser already applied. out is
// reset first and may be half filled when the result is false.
bool finishProgram(std::vector<Instr> all, Program& out, std::vector<AsmError>& errors) {
    const size_t before = errors.size();
    auto fail = [&](const Instr& in, const std::string& text) {
        // The cap counts only errors added by this call; entries the caller brought along take no
        // room.
        if (errors.size() - before < 100)
            errors.push_back({in.line, text});
    };
    out = Program{};
    bool declaredInput[kInputs] = {};
    // Declarations and local constants first: they may stand anywhere in the text.
    for (const Instr& in : all) {
        const int idx = in.dst.index;
        switch (in.op) {
        case Op::DclTexcoord:
            if (in.dst.reg != Reg::Input || idx >= kInputs || in.immInt[0] < 0 || in.immInt[0] > 9)
                fail(in, "bad texture-coordinate declaration");
            else if (declaredInput[idx])
                fail(in, regName('v', idx) + " declared twice");
            else {
                declaredInput[idx] = true;
                out.texcoordOf[idx] = int8_t(in.immInt[0]);
            }
            break;
        case Op::Dcl2d:
        case Op::DclVolume:
            // The kind and range tests come before the table is read, so the index is valid there.
            // A samplerKind of 0 means undeclared, which is why the kinds stored are 2 and 3.
            if (in.dst.reg != Reg::Sampler || idx >= kSamplers)
                fail(in, "bad sampler declaration");
            else if (out.samplerKind[idx] != 0)
                fail(in, regName('s', idx) + " declared twice");
            else {
                out.samplerKind[idx] = in.op == Op::Dcl2d ? 2 : 3;
                ++out.textureCount;
            }
            break;
        case Op::DclPos:
            out.usesPos = true;
            break;
        case Op::DclFace:
            out.usesFace = true;
            break;
        case Op::Def:
            // The order of the three tests matters: hasDefF is read only once the register is
            // known to be a constant within range.
            if (in.dst.reg != Reg::Const || idx >= kConsts || out.hasDefF[idx])
                fail(in, regName('c', idx) + " defined twice");
            else {
                out.hasDefF[idx] = true;
                std::memcpy(out.defF[idx], in.imm, sizeof in.imm);
                ++out.constantCount;
            }
            break;
        case Op::DefI:
            if (in.dst.reg != Reg::Int || idx >= kInts || out.hasDefI[idx])
                fail(in, regName('i', idx) + " defined twice");
            else if (in.immInt[0] > kMaxLoopCount)
                fail(in, "loop count above 255");
            else {
                out.hasDefI[idx] = true;
                std::memcpy(out.defI[idx], in.immInt, sizeof in.immInt);
                ++out.constantCount;
            }
            break;
        case Op::DefB:
            if (in.dst.reg != Reg::Bool || idx >= kBools || out.hasDefB[idx])
                fail(in, regName('b', idx) + " defined twice");
            else {
                out.hasDefB[idx] = true;
                out.defB[idx] = in.immInt[0] != 0;
                ++out.constantCount;
            }
            break;
        default:
            break;
        }
    }

    // A block still waiting for its end. at is the index in out.code of the instruction whose jump
    // is not yet known; for an if it moves to the else once there is one.
    struct Open {
        Op op;
        size_t at;
        bool sawElse;
    };
    std::vector<Open> open;
    int loopDepth = 0;
    // A copy, since endrep and endloop set their own jump before being stored.
    for (Instr in : all) {
        if (in.op >= Op::Def)
            continue;
        // The place this instruction will take. It holds because the cases that report an error
        // still reach the push_back below.
        const size_t at = out.code.size();
        auto checkSrc = [&](const Src& s) {
            if (!isFloatSource(s.reg)) {
                fail(in, "wrong register kind for a source");
                return;
            }
            if (s.reg == Reg::Input && !declaredInput[s.index])
                fail(in, regName('v', s.index) + " is not declared");
            if (s.reg == Reg::Pos && !out.usesPos)
                fail(in, "vPos is not declared");
            if (s.reg == Reg::Face && !out.usesFace)
                fail(in, "vFace is not declared");
            // loopDepth also counts rep, which has no aL, so some open block must be a loop. It
            // need not be the innermost: a rep inside a loop may use aL, a rep alone may not.
            if (s.relative && (s.reg != Reg::Const || loopDepth == 0 ||
                               std::none_of(open.begin(), open.end(),
                                            [](const Open& o) { return o.op == Op::Loop; })))
                fail(in, "aL outside a loop");
        };
        switch (in.op) {
        case Op::Rep:
        case Op::Loop:
            if (in.src[in.op == Op::Loop ? 1 : 0].reg != Reg::Int)
                fail(in, "loop count needs an integer register");
            // The depth rises and the block is opened even after an error, so the matching end
            // still finds its partner and does not cause a second report.
            if (++loopDepth > kMaxLoopDepth)
                fail(in, "loops nested deeper than 4");
            open.push_back({in.op, at, false});
            break;
        case Op::EndRep:
        case Op::EndLoop: {
            const Op want = in.op == Op::EndRep ? Op::Rep : Op::Loop;
            if (open.empty() || open.back().op != want) {
                fail(in, in.op == Op::EndRep ? "endrep without rep" : "endloop without loop");
                break;
            }
            in.jump = int32_t(open.back().at); // back to the loop's head
            // The head learns the place after its end: a rep at 3 closed by an endrep at 7 gets
            // jump 8, while the endrep gets 3.
            out.code[open.back().at].jump = int32_t(at + 1);
            open.pop_back();
            --loopDepth;
            break;
        }
        case Op::If:
            if (in.src[0].reg != Reg::Bool)
                fail(in, "if needs a boolean register");
            open.push_back({in.op, at, false});
            break;
        case Op::IfC:
            checkSrc(in.src[0]);
            checkSrc(in.src[1]);
            open.push_back({in.op, at, false});
            break;
        case Op::Else:
            if (open.empty() || (open.back().op != Op::If && open.back().op != Op::IfC) ||
                open.back().sawElse) {
                fail(in, "else without if");
                break;
            }
            // A failed if must land behind the else, not on it. With if at 2, else at 5 and endif
            // at 8, the if jumps to 6; the else then takes over as the open end and gets 9, which
            // skips its branch when the first one ran.
            out.code[open.back().at].jump = int32_t(at + 1);
            open.back().sawElse = true;
            open.back().at = at;
            break;
        case Op::EndIf:
            if (open.empty() || (open.back().op != Op::If && open.back().op != Op::IfC)) {
                fail(in, "endif without if");
                break;
            }
            out.code[open.back().at].jump = int32_t(at + 1);
            open.pop_back();
            break;
        case Op::Break:
        case Op::BreakC:
            // Tests the depth rather than the innermost block, since a break often stands inside
            // an if.
            if (loopDepth == 0)
                fail(in, "break outside a loop");
            if (in.op == Op::BreakC) {
                checkSrc(in.src[0]);
                checkSrc(in.src[1]);
            }
            break;
        case Op::Texkill:
            if (in.src[0].reg != Reg::Temp && in.src[0].reg != Reg::Input)
                fail(in, "texkill needs a temporary or an input");
            else if (in.src[0].reg == Reg::Input && !declaredInput[in.src[0].index])
                fail(in, regName('v', in.src[0].index) + " is not declared");
            break;
        case Op::Texld:
        case Op::Texldl:
            if (in.dst.reg != Reg::Temp && in.dst.reg != Reg::Color)
                fail(in, "wrong destination register");
            checkSrc(in.src[0]);
            // The second operand is a sampler, which checkSrc would refuse, so it is checked by
            // hand. samplerKind is read only after the kind is confirmed.
            if (in.src[1].reg != Reg::Sampler || in.src[1].negate || in.src[1].absolute)
                fail(in, "texture instruction needs a sampler");
            else if (out.samplerKind[in.src[1].index] == 0)
                fail(in, regName('s', in.src[1].index) + " is not declared");
            break;
        default:
            if (in.dst.reg != Reg::Temp && in.dst.reg != Reg::Color)
                fail(in, "wrong destination register");
            if (in.sources > 3)
                fail(in, "too many sources");
            for (int i = 0; i < in.sources && i < 3; ++i)
                checkSrc(in.src[i]);
            if (isScalar(in.op))
                for (int i = 0; i < in.sources && i < 3; ++i) {
                    const uint8_t* w = in.src[i].swizzle;
                    // All four components must be the same: ".x" expands to x, x, x, x and passes,
                    // ".xy" expands to x, y, y, y and fails.
                    if (w[0] != w[1] || w[1] != w[2] || w[2] != w[3])
                        fail(in, "scalar instruction needs a replicate swizzle");
                }
            if (const int rows = matrixRows(in.op); rows > 0) {
                const Src& m = in.src[1];
                // Only the first row is named, so the last one is checked here: m4x4 with c10
                // needs c10 to c13.
                if (m.index + rows > registerCount(m.reg))
                    fail(in, "matrix rows out of range");
            }
            break;
        }
        out.code.push_back(in);
        // Leaves the instruction loop, not only the switch. Blocks still open at this point are
        // then reported as well.
        if (out.code.size() > size_t(kMaxInstructions)) {
            fail(in, "more than 4096 instructions");
            break;
        }
    }
    for (const Open& o : open) {
        const Instr& in = out.code[o.at];
        // For an if that had an else, at points to the else, so the error carries that line.
        fail(in, o.op == Op::Rep    ? "rep without endrep"
                 : o.op == Op::Loop ? "loop without endloop"
                                    : "if without endif");
    }
    // Breaks jump past the innermost loop, found now that every loop is linked.
    for (size_t i = 0; i < out.code.size(); ++i) {
        Instr& in = out.code[i];
        if (in.op != Op::Break && in.op != Op::BreakC)
            continue;
        int depth = 0;
        for (size_t j = i + 1; j < out.code.size(); ++j) {
            const Op op = out.code[j].op;
            if (op == Op::Rep || op == Op::Loop)
                ++depth;
            else if ((op == Op::EndRep || op == Op::EndLoop) && depth-- == 0) {
                in.jump = int32_t(j + 1);
                break;
            }
        }
    }
    out.instructionCount = int(out.code.size());
    return errors.size() == before;
}

// Takes the full list with declarations, not the linked code. Jumps are not written; decodeProgram
// works them out again through finishProgram.
std::vector<uint32_t> encodeProgram(const std::vector<Instr>& all) {
    std::vector<uint32_t> t;
    t.reserve(4 + all.size() * kRecordWords);
    t.push_back(kVersionToken);
    t.push_back(uint32_t(all.size()));
    // Holds the place of the checksum, which is known only when the records are in. It covers the
    // records alone, not the version or the count.
    t.push_back(0);
    for (const Instr& in : all) {
        t.push_back(kRecordTag | uint32_t(in.op) | uint32_t(in.cmp) << 8);
        t.push_back(uint32_t(in.notBool) | uint32_t(in.sources) << 8);
        t.push_back(in.line);
        t.push_back(uint32_t(in.dst.reg) | uint32_t(in.dst.index) << 8 |
                    uint32_t(in.dst.saturate) << 24);
        t.push_back(in.dst.mask);
        for (const Src& s : in.src) {
            t.push_back(packSrc(s));
            t.push_back(packSwizzle(s));
        }
        for (float f : in.imm) {
            uint32_t w;
            // Copies the bits, so negative zero and NaN survive the round trip unchanged.
            std::memcpy(&w, &f, 4);
            t.push_back(w);
        }
        for (int32_t v : in.immInt)
            t.push_back(uint32_t(v));
    }
    t[2] = fnv(t.data() + 3, t.size() - 3);
    t.push_back(kEndToken);
    return t;
}

// The stream's length is not passed in, so tokens must point to as many words as its own count
// implies. out is written only once every record has passed, and copy only on success.
bool decodeProgram(const uint32_t* tokens, Program& out, std::vector<uint32_t>* copy) {
    if (!tokens || tokens[0] != kVersionToken)
        return false;
    const uint32_t count = tokens[1];
    // Must come before the checksum, as the count decides how many words that reads.
    if (count > kMaxRecords)
        return false;
    const uint32_t* r = tokens + 3;
    if (fnv(r, size_t(count) * kRecordWords) != tokens[2] ||
        r[size_t(count) * kRecordWords] != kEndToken)
        return false;
    std::vector<Instr> all;
    all.reserve(count);
    for (uint32_t n = 0; n < count; ++n, r += kRecordWords) {
        Instr in;
        // Values are checked against the enum ends before they are cast, and bits without a
        // meaning must be zero.
        if ((r[0] & 0xFFFF0000u) != kRecordTag || (r[0] & 0xFF) >= uint32_t(Op::Count) ||
            ((r[0] >> 8) & 0xFF) > uint32_t(Cmp::Ne) || (r[1] >> 16) != 0 ||
            ((r[1] >> 8) & 0xFF) > 3 || (r[1] & 0xFF) > 1 || r[4] > 0xF)
            return false;
        in.op = Op(r[0] & 0xFF);
        in.cmp = Cmp((r[0] >> 8) & 0xFF);
        in.notBool = r[1] & 1;
        in.sources = uint8_t((r[1] >> 8) & 0xFF);
        in.line = r[2];
        if ((r[3] & 0xFF) >= uint32_t(Reg::Count) || (r[3] >> 25) != 0)
            return false;
        in.dst.reg = Reg(r[3] & 0xFF);
        in.dst.index = uint16_t((r[3] >> 8) & 0xFFFF);
        in.dst.saturate = (r[3] >> 24) & 1;
        in.dst.mask = uint8_t(r[4]);
        // Needed as finishProgram uses this index on its tables; the limit depends on the kind
        // read just above.
        if (in.dst.index >= registerCount(in.dst.reg))
            return false;
        for (int i = 0; i < 3; ++i)
            if (!unpackSrc(r[5 + 2 * i], r[6 + 2 * i], in.src[i]))
                return false;
        for (int i = 0; i < 4; ++i) {
            std::memcpy(&in.imm[i], &r[11 + i], 4);
            in.immInt[i] = int32_t(r[15 + i]);
        }
        all.push_back(in);
    }
    // Messages are dropped: the caller learns only that the program is not valid.
    std::vector<AsmError> errors;
    if (!finishProgram(std::move(all), out, errors))
        return false;
    if (copy)
        copy->assign(tokens, tokens + 3 + size_t(count) * kRecordWords + 1);
    return true;
}

} // namespace KovaOS::d3d9

namespace KovaOS::d3d9 {

// Decodes the whole stream, so the counts come from a program that passed all checks. summary is
// left untouched on false, and a null tokens pointer is refused by decodeProgram.
bool describeShader(const DWORD* tokens, ShaderSummary* summary) {
    Program program;
    if (!summary || !decodeProgram(tokens, program, nullptr))
        return false;
    summary->instructions = program.instructionCount;
    summary->constants = program.constantCount;
    summary->textures = program.textureCount;
    return true;
}

} // namespace KovaOS::d3d9

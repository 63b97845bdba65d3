/*
 * Checks bytecode without running it, by following each path through a function and tracking how
 * many operand slots are in use. A first pass decodes the code from start to end and marks where
 * instructions begin; a second starts at byte 0 with depth 0 and spreads the depth to successors
 * through a work list. effectOf supplies what an instruction needs and changes, while CALL and
 * STRUCT are worked out from the image's records. The first breach ends the check with a message;
 * an empty string means acceptance.
 */
#include "shader/glsl/glvm/verify.h"

#include "shader/glsl/glvm/builtins.h"
#include "shader/glsl/glvm/opcodes.h"
#include "shader/glsl/glvm/values.h"

#include <vector>

namespace glvm_detail {

namespace {

constexpr int kUnknown = -1;

// Operands are read byte by byte, low byte first, because they can start at odd offsets such as
// byte 1. The bytes 2, 1 give 258.
uint32_t u16At(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t u32At(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The operand slots an instruction needs, and by how many it changes the depth.
struct Effect {
    // Kept apart from net because an instruction may read slots without consuming them: SWAP needs
    // 2 and changes the depth by 0.
    int need;
    int net;
    bool ends;  // no successor after it
    bool stops; // a family whose instructions the machine does not run yet: the run stops
};

Effect effectOf(Op op, const unsigned char* at) {
    const auto code = uint8_t(op);
    switch (op) {
    case Op::PUSHL:
    case Op::PUSHG:
    case Op::PUSHE:
    case Op::PUSHB:
    case Op::PUSHI:
    case Op::PUSHF:
    case Op::PUSHZ4:
    case Op::PUSHONE4:
    case Op::PUSHZ:
    case Op::PUSHONE:
    case Op::PUSHLC:
        return {0, 1, false, false};
    case Op::DUP:
        return {1, 1, false, false};
    case Op::POPL:
    case Op::POPG:
    case Op::DROP:
    case Op::FREE:
    case Op::IXPUSH:
    case Op::JZ:
        return {1, -1, false, false};
    case Op::STL:
    case Op::UNIQUE:
    case Op::NOT:
        return {1, 0, false, false};
    case Op::SWAP:
        return {2, 0, false, false};
    case Op::DROPN:
        return {int(at[1]), -int(at[1]), false, false};
    case Op::RETV:
    case Op::RETV2:
        return {1, 0, true, false};
    case Op::RET:
    case Op::DISCARD:
    case Op::HALT:
    case Op::JMP:
        return {0, 0, true, false};
    case Op::AND:
    case Op::OR:
    case Op::XOR:
    case Op::AEQ:
    case Op::ANE:
    case Op::CROSS:
        return {2, -1, false, false};
    case Op::LIT:
        return {3, -2, false, false};
    case Op::FRESNEL:
        return {7, 0, false, false};
    case Op::FREXP:
        return {2, 0, false, false};
    case Op::BVAR:
        return {0, 1, false, false};
    case Op::BFUNC:
        // The function's number is looked up in the builtin table, whose row carries both figures;
        // a number without a row ends the path.
        if (const FunctionRow* row = findFunctionRow(u16At(at + 1))) {
            return {row->need, row->net, false, false};
        }
        return {0, 0, true, true}; // 17
    case Op::TEX:
    case Op::TEXPROJ:
    case Op::TEXCUBE:
    case Op::TEXAUX: {
        // Bits 5 and 6 of the operand byte select the form. 0x40 turns two slots into one and 0x60
        // turns three into one, but TEXAUX has no 0x60 form here, so that combination falls to the
        // last return and leaves the depth alone.
        const uint32_t shape = at[1] & 0x60;
        if (shape == 0x40) {
            return {2, -1, false, false};
        }
        if (shape == 0x60 && op != Op::TEXAUX) {
            return {3, -2, false, false};
        }
        return {0, 0, false, false};
    }
    case Op::STPLI:
    case Op::STPGI:
        return {1, -1, false, false};
    case Op::STPL:
    case Op::STPG:
        // The count at byte 3 comes on top of one further operand, and all of them are consumed: a
        // count of 2 needs 3 slots and lowers the depth by 3.
        return {int(u16At(at + 3)) + 1, -int(u16At(at + 3)) - 1, false, false};
    case Op::ARRAY:
        // The elements collapse into one result slot, so 4 elements need 4 slots and change the
        // depth by -3.
        return {int(u16At(at + 3)), 1 - int(u16At(at + 3)), false, false};
    default:
        break;
    }
    // The range tests here and below depend on the numeric order of Op. They run only for opcodes
    // that no earlier switch returned for, so an opcode added inside a range silently takes that
    // range's effect unless it gets a case of its own.
    if (code >= uint8_t(Op::VEC2) && code <= uint8_t(Op::MAT4)) {
        return {int(u16At(at + 1)), 1 - int(u16At(at + 1)), false, false};
    }
    if (code >= uint8_t(Op::PUSHI0) && code <= uint8_t(Op::PUSHI9)) {
        return {0, 1, false, false};
    }
    if (code >= uint8_t(Op::ILT) && code <= uint8_t(Op::FGE)) {
        return {2, -1, false, false};
    }
    switch (op) {
    case Op::NOP:
    case Op::NOP45:
    case Op::NOP46:
    case Op::NOP49:
    case Op::NOP50:
    case Op::NOP51:
    case Op::IXPUSHB:
    case Op::CALL: // checked on its own
        return {0, 0, false, false};
    case Op::UNIMP10:
    case Op::UNIMP196:
    case Op::UNIMP197:
    case Op::UNIMP198:
    case Op::UNIMP199:
    case Op::UNIMP200:
    case Op::UNIMP201:
        return {0, 0, true, false};
    // Three operands into the deepest.
    case Op::CLAMPVS:
    case Op::CLAMP:
    case Op::MIXVS:
    case Op::MIX:
    case Op::SSTEPSV:
    case Op::SSTEP:
    case Op::FACEFWD:
    case Op::REFRACT:
        return {3, -2, false, false};
    // T in place.
    case Op::I2B:
    case Op::F2B:
    case Op::B2F:
    case Op::I2F:
    case Op::F2I:
    case Op::B2I:
    case Op::BITNOT:
    case Op::BITCASTI:
    case Op::BITCASTF:
    case Op::INEG:
    case Op::FNEG:
    case Op::IINC:
    case Op::FINC:
    case Op::IDEC:
    case Op::FDEC:
    case Op::ANY:
    case Op::ALL:
    case Op::NOTV:
    case Op::LENGTH:
    case Op::NORMALIZE:
    case Op::DET:
    case Op::INVERSE:
    case Op::TRANSPOSE:
    case Op::ROUND:
    case Op::TRUNC:
    case Op::ISINF:
    case Op::ISNAN:
    case Op::ISFINITE:
    case Op::SINH:
    case Op::COSH:
    case Op::TANH:
    case Op::ELEM:
    case Op::ISWZ:
    case Op::BSWZ:
    case Op::FSWZ:
    case Op::MEMBER:
    case Op::IEXT:
    case Op::BEXT:
    case Op::FEXT:
    case Op::COLEXT:
    case Op::NOISE1:
    case Op::NOISE2:
    case Op::NOISE3:
    case Op::NOISE4:
    case Op::DFDX:
    case Op::DFDY:
    case Op::FWIDTH:
        return {1, 0, false, false};
    // S op T into S.
    case Op::BITOR:
    case Op::BITXOR:
    case Op::BITAND:
    case Op::ROTL:
    case Op::ROTR:
    case Op::MCOMPMUL:
    case Op::ATAN2:
    case Op::POW:
    case Op::MODVS:
    case Op::MOD:
    case Op::MINVS:
    case Op::MIN:
    case Op::MAXVS:
    case Op::MAX:
    case Op::STEPSV:
    case Op::STEP:
    case Op::DISTANCE:
    case Op::DOT:
    case Op::REFLECT:
        return {2, -1, false, false};
    default:
        break;
    }
    if (code >= uint8_t(Op::IADD) && code <= uint8_t(Op::FNE)) {
        return {2, -1, false, false}; // arithmetic and the whole-value comparisons
    }
    if (code >= uint8_t(Op::ILTV) && code <= uint8_t(Op::FNEV)) {
        return {2, -1, false, false};
    }
    if ((code >= uint8_t(Op::RADIANS) && code <= uint8_t(Op::ATAN)) ||
        (code >= uint8_t(Op::EXP) && code <= uint8_t(Op::FRACT))) {
        return {1, 0, false, false};
    }
    // An opcode without a known effect ends its path, so what follows it is checked only if
    // another path leads there.
    return {0, 0, true, true};
}

// For these the lane operand is a matrix order and not a number of lanes, so its limit is 4: order
// 4 already fills the 16 lanes.
bool isMatrixOp(Op op) {
    return op == Op::MMUL || op == Op::VMMUL || op == Op::MVMUL || op == Op::DET ||
           op == Op::INVERSE || op == Op::TRANSPOSE || op == Op::COLEXT;
}

// Whether a function's code holds a return with a value: its callers need a result slot.
bool returnsValue(const ProgramImage* im, const FunctionRecord* fn) {
    // A native function has no code to scan, so its declared result type decides, with -1 for
    // none.
    if (functionNativeIndex(fn) != kBytecodeFunction) {
        return functionResultType(fn) != -1;
    }
    const unsigned char* code = imageCodeBase(im) + functionCodeOffset(fn);
    const uint32_t size = functionCodeSize(fn);
    // The scan is linear, so a return with a value counts even where no path reaches it. Code that
    // does not decode gives false here; the image is still refused, since verifyFunction decodes
    // the same bytes when it comes to that function.
    for (uint32_t at = 0; at < size;) {
        const uint32_t n = instructionLength(code + at, size - at);
        if (n == 0) {
            return false;
        }
        if (code[at] == uint8_t(Op::RETV) || code[at] == uint8_t(Op::RETV2)) {
            return true;
        }
        at += n;
    }
    return false;
}

// Checks one function's record, then its code. Calls are judged by the callee's record and returns
// alone, without descending into it, so recursion needs no special care.
std::string verifyFunction(const ProgramImage* im, uint32_t index) {
    const FunctionRecord* fn = imageFunction(im, index);
    const std::string where = "function " + std::to_string(index);
    if (!fn) {
        return where + ": no record";
    }
    const uint32_t params = functionParamCount(fn);
    const uint32_t locals = functionLocalCount(fn);
    if (params > locals) {
        return where + ": more parameters than locals";
    }
    if (locals && !functionLocals(fn)) {
        return where + ": no local descriptors";
    }
    // Native functions have no bytecode; the record checks above are all that applies to them.
    if (functionNativeIndex(fn) != kBytecodeFunction) {
        return {};
    }
    const unsigned char* code = imageCodeBase(im) + functionCodeOffset(fn);
    const uint32_t size = functionCodeSize(fn);
    // Instruction starts, then the depth at each (kUnknown until reached).
    std::vector<uint8_t> start(size, 0);
    // The whole code must decode, unreached parts included. The marks let jumps be checked later,
    // and they guarantee that each instruction taken from the work list has a non-zero length.
    for (uint32_t at = 0; at < size;) {
        const uint32_t n = instructionLength(code + at, size - at);
        if (n == 0) {
            return where + " at " + std::to_string(at) + ": an instruction does not decode";
        }
        start[at] = 1;
        at += n;
    }
    std::vector<int> depth(size, kUnknown);
    std::vector<uint32_t> work;
    // Records the depth with which control arrives at an instruction. The first arrival stores it
    // and queues the instruction; later ones must bring the same depth and queue nothing, so each
    // instruction is processed at most once and loops terminate. A target equal to the code size
    // is refused too, which is how running off the end is caught.
    auto reach = [&](uint32_t from, uint32_t to, int d) -> std::string {
        if (to >= size || !start[to]) {
            return where + " at " + std::to_string(from) +
                   ": control reaches past the code or into an instruction";
        }
        if (depth[to] == kUnknown) {
            depth[to] = d;
            work.push_back(to);
        } else if (depth[to] != d) {
            return where + " at " + std::to_string(to) + ": reached with stack depths " +
                   std::to_string(depth[to]) + " and " + std::to_string(d);
        }
        return {};
    };
    // Empty code is accepted here; the entry check below would refuse it, as byte 0 is then
    // already past the end.
    if (size == 0) {
        return {};
    }
    if (auto e = reach(0, 0, 0); !e.empty()) {
        return e;
    }
    const uint32_t globals = imageGlobalCount(im);
    while (!work.empty()) {
        const uint32_t at = work.back();
        work.pop_back();
        const unsigned char* p = code + at;
        const auto op = Op(p[0]);
        const uint32_t length = instructionLength(p, size - at);
        const Form form = opcodeInfo(p[0]).form;
        const std::string here = where + " at " + std::to_string(at) + ": ";
        int d = depth[at];
        if (form == Form::Lanes) {
            const uint32_t n = p[1];
            if (isMatrixOp(op) ? n > 4 : n > uint32_t(kSlotLanes)) {
                return here + "lane count " + std::to_string(n) + " does not fit a slot";
            }
        }
        if (form == Form::Swizzle && p[2] > kSlotLanes) {
            return here + "lane count " + std::to_string(p[2]) + " does not fit a slot";
        }
        if (form == Form::Constructor) {
            // With a count of 0 the effect would be a need of 0 and a net of +1, a result made
            // from no operands. ARRAY and STRUCT are refused below for the same reason.
            if (u16At(p + 1) == 0) {
                return here + "a constructor without arguments";
            }
            for (uint32_t a = 0; a < u16At(p + 1); ++a) {
                if (p[3 + a] > kSlotLanes) {
                    return here + "an argument's lane count does not fit a slot";
                }
            }
        }
        if ((op == Op::ARRAY && u16At(p + 3) == 0)) {
            return here + "an array without elements";
        }
        int structMembers = -1;
        if (op == Op::STRUCT) {
            // The code is read as signed: a negative one names a built-in type and has no record.
            // The count then stays -1, which makes the instruction end its path further down.
            const auto t = int16_t(u16At(p + 1));
            const TypeRecord* rec =
                t >= 0 && imageHasTypeTable(im) ? imageType(im, uint32_t(t)) : nullptr;
            if (rec && typeMemberCount(rec) == 0) {
                return here + "a struct without members";
            }
            structMembers = rec ? int(typeMemberCount(rec)) : -1;
        }
        if (op == Op::STPL || op == Op::STPLI) {
            if (u16At(p + 1) >= locals) {
                return here + "no local " + std::to_string(u16At(p + 1));
            }
        } else if (op == Op::STPG || op == Op::STPGI) {
            if (u16At(p + 1) >= globals) {
                return here + "no global " + std::to_string(u16At(p + 1));
            }
        }
        if (op == Op::PUSHL || op == Op::POPL || op == Op::STL) {
            if (u16At(p + 1) >= locals) {
                return here + "no local " + std::to_string(u16At(p + 1));
            }
        } else if (op == Op::PUSHG || op == Op::POPG) {
            if (u16At(p + 1) >= globals) {
                return here + "no global " + std::to_string(u16At(p + 1));
            }
        } else if (op == Op::PUSHLC) {
            if (p[1] > kSlotLanes || u16At(p + 3) >= locals) {
                return here + "lane count or local out of range";
            }
        } else if (op == Op::CALL) {
            const FunctionRecord* callee = imageFunction(im, u16At(p + 1));
            if (callee) {
                // The arguments, and a result slot if the callee returns a value, must be on the
                // stack before the call. A callee with one parameter and a RETV needs 2. The
                // call's own effect is 0, so the caller continues at the same depth and removes
                // these slots itself.
                const int need =
                    int(functionParamCount(callee)) + (returnsValue(im, callee) ? 1 : 0);
                if (d < need) {
                    return here + "the call needs " + std::to_string(need) + " operand slots";
                }
            }
        }
        Effect e = effectOf(op, p);
        if (op == Op::STRUCT) {
            // Without its record the run stops with 2 or 22.
            e = structMembers < 0 ? Effect{0, 0, true, false}
                                  : Effect{structMembers, 1 - structMembers, false, false};
        }
        // Tested before the net change is applied, so an instruction cannot borrow slots from
        // below the operand stack.
        if (d < e.need) {
            return here + opcodeInfo(p[0]).name + " needs " + std::to_string(e.need) +
                   " operand slots, the stack holds " + std::to_string(d);
        }
        // A return leaves no operand behind, so the slots above the caller's top stay empty.
        if ((op == Op::RET && d != 0) || ((op == Op::RETV || op == Op::RETV2) && d != 1)) {
            return here + "the return leaves " + std::to_string(op == Op::RET ? d : d - 1) +
                   " operand slots behind";
        }
        // Both ways out of a JZ get the depth after its condition has been popped.
        d += e.net;
        if (op == Op::JZ || op == Op::JMP) {
            // The offset counts from the end of the 5-byte jump, and unsigned wrap-around makes
            // backward jumps work: at byte 10, an offset of 4294967281 (2^32 - 15) leads to byte
            // 0. Whatever the sum, reach refuses a target outside the code.
            const uint32_t target = at + 5 + u32At(p + 1); // modulo 2^32
            if (auto err = reach(at, target, d); !err.empty()) {
                return err;
            }
        }
        // JZ continues here as well as at its target; JMP, returns and the other ending
        // instructions do not.
        if (!e.ends) {
            if (auto err = reach(at, at + length, d); !err.empty()) {
                return err;
            }
        }
    }
    return {};
}

} // namespace

std::string verifyImage(const ProgramImage* im) {
    if (!im) {
        return "no image";
    }
    const uint32_t count = imageFunctionCount(im);
    // Goes by index and not by calls, so functions that nothing calls are checked too, and the
    // lowest-numbered faulty one is reported.
    for (uint32_t i = 0; i < count; ++i) {
        if (std::string e = verifyFunction(im, i); !e.empty()) {
            return e;
        }
    }
    return {};
}

} // namespace glvm_detail

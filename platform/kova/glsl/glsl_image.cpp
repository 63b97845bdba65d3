// The opcode table, the verifier and the disassembler of the core's program images.
#include "platform/kova/glsl/glsl_image.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace KUtils::glsl_image {

namespace {

// Checks a compiled program image and prints its code, both driven by one table that gives an
// opcode its name and operand form. The form yields an instruction's length through operandBytes,
// which lets the verifier and the disassembler walk the byte stream. The verifier checks header
// and tables first, then decodes each function linearly, and only then follows its control flow
// with the stack effects from effectOf; each stage reads only what the earlier ones have bounded.
// An entry's position in the table is its opcode, so inserting or reordering a row renumbers those
// behind it and breaks agreement with the Op enum.
const OpInfo kOps[kOpcodeCount] = {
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

// Stands in for opcodes past the table. The null name is the mark callers test, because Form::None
// alone would look like a valid instruction without operands.
const OpInfo kNoOp = {nullptr, Form::None};

// Copies through memcpy because operands follow a one-byte opcode and so may sit at odd addresses,
// where dereferencing a cast pointer would be undefined. Bytes are taken in the host's order,
// which has to match the image's little-endian layout. T must be trivially copyable.
template <class T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Operand bytes of an instruction at p with `left` bytes after the opcode; -1 when it does not
// fit.
long operandBytes(const unsigned char* p, std::uint32_t left) {
    // An opcode past the table gets Form::None here and would count as zero operand bytes, so both
    // callers reject such opcodes themselves.
    const OpInfo& info = opInfo(p[0]);
    switch (info.form) {
    case Form::None:
        return 0;
    // Fixed sizes are returned without looking at `left`; the caller compares the result with the
    // end of the code. Only the two variable forms need `left`, as they must read a count before
    // the size is known.
    case Form::Lanes:
    case Form::Byte:
    case Form::Skip:
        return 1;
    case Form::Word:
        return 2;
    case Form::Dword:
        return 4;
    case Form::Path:
        return 4;
    case Form::PathSteps:
        // The step count lies in p[3] and p[4], so four operand bytes must exist before it is
        // read.
        if (left < 4)
            return -1;
        // The four fixed bytes plus two per step: a count of 3 gives 4 + 2 * 3 = 10 operand bytes,
        // 11 with the opcode.
        return 4 + 2L * load<std::uint16_t>(p + 3);
    case Form::Constructor:
        if (left < 2)
            return -1;
        // The two count bytes plus one lane count per argument: three arguments give 5 operand
        // bytes.
        return 2 + long(load<std::uint16_t>(p + 1));
    case Form::Array:
        return 4;
    case Form::Swizzle:
        return 3;
    case Form::Member:
        return 6;
    case Form::LocalLane:
        return 4;
    }
    return -1;
}

// What one instruction does to the operand stack, as the verifier's flow pass applies it. Pops are
// both a requirement and a removal: the depth must be at least `pops`, and afterwards it is depth
// - pops + pushes.
struct Effect {
    int pops = 0;   // slots the instruction needs and removes
    int pushes = 0; // slots it leaves in their place
    // Set when control leaves the function here, so the verifier looks for no following
    // instruction.
    bool ends = false;
};

// The operand-stack effect of every opcode the core emits; `known` false for the others.
Effect effectOf(const unsigned char* p, bool& known) {
    // Assumed true, and cleared only at the very end when no case or range has matched. The
    // operand bytes read below must already be known to lie inside the code.
    known = true;
    const unsigned op = p[0];
    switch (op) {
    case PUSHL:
    case PUSHG:
    case BVAR:
    case PUSHE:
    case 16:
    case PUSHI:
    case PUSHF:
    case PUSHZ4:
    case PUSHONE4:
    case DUP:
    case 117:
        return {0, 1};
    case POPL:
    case POPG:
    case DROP:
    case 14:
    case JZ:
    // The popped operand moves to the separate index stack, whose depth the verifier counts on its
    // own. IXPUSHB takes its index from the instruction byte instead and so pops nothing.
    case IXPUSH:
    // The indexed path forms carry their steps inside the instruction, so only the stored value
    // comes off the stack, whatever the path length.
    case STPLI:
    case STPGI:
        return {1, 0};
    case STL:
    case JMP:
    case IXPUSHB:
    case 35:
    case 0:
        return {0, 0};
    case STPL:
    case STPG:
        // The value plus one slot for each path step, as these forms take the steps from the
        // stack: a step count of 2 pops 3.
        return {1 + load<std::uint16_t>(p + 3), 0};
    case DROPN:
        return {p[1], 0};
    case 34:
        // Two out and two in leaves the depth alone but still demands that two operands exist.
        return {2, 2}; // SWAP
    case RET:
        return {0, 0, true};
    case RETV:
    case RETV2:
        return {1, 0, true};
    case DISCARD:
    case HALT:
        return {0, 0, true};
    // The depth is unchanged across a call, so the arguments and the result slot still count in
    // the caller afterwards. What the callee needs depends on its record, which the verifier
    // checks separately.
    case CALL:
        return {0, 0};
    case UNIMP196:
        return {0, 0};
    case TEX:
    case TEXPROJ:
    case TEXCUBE: {
        // Bits 5 and 6 of the form byte decide how many operands are taken: 0x40 takes two, 0x60
        // takes three. The zero effect for other values is not reached from the verifier, which
        // refuses those forms beforehand.
        const unsigned shape = p[1] & 0x60;
        return shape == 0x40 ? Effect{2, 1} : shape == 0x60 ? Effect{3, 1} : Effect{0, 0};
    }
    default:
        break;
    }
    // PUSHI0 through PUSHONE, the one-byte constants.
    if (op >= 21 && op <= 32)
        return {0, 1};
    // VEC2 through MAT4. The arguments collapse into one slot, so a count of 3 lowers the depth by
    // two. The verifier has refused a count of zero before asking.
    if (op >= VEC2 && op <= 63) {
        const int count = load<std::uint16_t>(p + 1);
        return {count, count > 0 ? 1 : 0};
    }
    // Binary: the result in the deeper slot.
    if ((op >= AND && op <= 107) || op == ATAN2 || op == POW || (op >= MODVS && op <= MAX) ||
        op == STEPSV || op == STEP || op == DISTANCE || op == DOT || op == CROSS || op == REFLECT ||
        op == MCOMPMUL || (op >= ILTV && op <= FNEV))
        return {2, 1};
    // The order of these range tests matters. ATAN2 (133) and POW (134) also fall within the NOT
    // to 145 range of the one-slot group below, and get their two operands only because the binary
    // test above returns first.
    if ((op >= CLAMPVS && op <= MIX) || op == SSTEPSV || op == SSTEP || op == FACEFWD ||
        op == REFRACT)
        return {3, 1};
    // In place on the top slot.
    if ((op >= I2B && op <= B2I) || (op >= ISWZ && op <= ELEM && op != 111) ||
        (op >= NOT && op <= 145) || op == LENGTH || op == NORMALIZE || (op >= ANY && op <= 192))
        return {1, 1};
    // Opcodes such as BFUNC, STRUCT, ARRAY and MEMBER end here: they have names and can be
    // disassembled, but an image that reaches one fails verification. Making the lowering emit a
    // new opcode therefore also means giving it an effect here.
    known = false;
    return {};
}

// Lowercase digits without a prefix; callers add 0x where they want it. A 32-bit value needs at
// most eight digits, so the buffer suffices.
std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

} // namespace

// Total over all opcode values, and the returned reference stays valid for the life of the program
// because both tables are static. Test `name` for null before printing it.
const OpInfo& opInfo(unsigned op) {
    return op < kOpcodeCount ? kOps[op] : kNoOp;
}

// A linear, case-sensitive search over the table; `name` must not be null.
int opcodeOf(const char* name) {
    for (int i = 0; i < kOpcodeCount; ++i)
        if (std::strcmp(kOps[i].name, name) == 0)
            return i;
    return -1;
}

constexpr std::uint64_t kTypeRecordBytes = 0x18; // through the member pointer at 0x10

// Stops at the first broken rule and returns its text. The checks run from the header outward,
// since each one bounds memory that a later one reads: tables before records, records before code,
// instruction boundaries before control flow. Problems outside a function's code are reported at
// 0+0 or at the function's offset 0.
std::string verifyImage(const void* image) {
    const auto* im = static_cast<const unsigned char*>(image);
    if (im == nullptr)
        return "0+0: no image";
    // Marker and version come before the other fields, because the offsets used from here on only
    // have meaning for this layout.
    if (std::memcmp(im + at::kMarker, kMarker, 4) != 0 ||
        load<std::uint16_t>(im + at::kVersion) != kImageVersion)
        return "0+0: not an image of this core";
    const std::uint64_t size = load<std::uint64_t>(im + at::kImageSize);
    const unsigned functions = load<std::uint16_t>(im + at::kFunctionCount);
    const unsigned globals = load<std::uint16_t>(im + at::kGlobalCount);
    // Read as signed so that a negative entry is seen as such. With no functions at all, every
    // entry index fails the range test, so an accepted image has at least one.
    const int entry = load<std::int16_t>(im + at::kEntry);
    if (entry < 0 || unsigned(entry) >= functions)
        return "0+0: entry function " + std::to_string(entry) + " out of range";
    const auto* table = load<const unsigned char* const*>(im + at::kFunctions);
    const auto* codeBase = load<const unsigned char*>(im + at::kCodeBase);
    // The image holds absolute pointers, so a pointer is tested by its distance from the image's
    // start against the size the header gives. A zero byte count accepts the address just past the
    // end, as used for the code base, whose extent is tested per function.
    auto inside = [&](const void* p, std::uint64_t bytes) {
        const auto* q = static_cast<const unsigned char*>(p);
        return q >= im && std::uint64_t(q - im) + bytes <= size;
    };
    if (!inside(table, 8ull * functions) || !inside(codeBase, 0))
        return "0+0: tables outside the image";
    // The interpreter takes a struct code's record from the type table unchecked: every struct
    // code of a global, and of a member of a record, must have one.
    const std::uint32_t typeCount = load<std::uint32_t>(im + at::kTypeCount);
    const auto* types = load<const unsigned char* const*>(im + at::kTypes);
    const auto* globalDescs = load<const unsigned char*>(im + at::kGlobals);
    if (!inside(types, 8ull * typeCount) ||
        !inside(globalDescs, std::uint64_t(at::kVarSizeOf) * globals))
        return "0+0: tables outside the image";
    // Type codes have two ranges: negative ones need no record, while zero and up index the type
    // table. With a type count of 2, codes 0 and 1 pass and 2 fails.
    auto typeKnown = [&](const unsigned char* desc) {
        const std::int16_t code = load<std::int16_t>(desc + at::kVarType);
        return code < 0 || std::uint32_t(code) < typeCount;
    };
    for (unsigned g = 0; g < globals; ++g)
        if (!typeKnown(globalDescs + std::size_t(g) * at::kVarSizeOf))
            return "0+0: global " + std::to_string(g) + " has a struct type without a record";
    // The record itself must be inside before its member count and member pointer are read, and
    // the member array must be inside before its descriptors are. Nested struct codes need no
    // recursion, as the records they name are visited by this same loop.
    for (std::uint32_t t = 0; t < typeCount; ++t) {
        const auto* rec =
            load<const unsigned char*>(reinterpret_cast<const unsigned char*>(types + t));
        if (!inside(rec, kTypeRecordBytes))
            return "0+0: type record " + std::to_string(t) + " outside the image";
        const std::uint32_t members = load<std::uint32_t>(rec + 0x0C);
        const auto* descs = load<const unsigned char*>(rec + 0x10);
        if (!inside(descs, std::uint64_t(at::kVarSizeOf) * members))
            return "0+0: members of type record " + std::to_string(t) + " outside the image";
        for (std::uint32_t m = 0; m < members; ++m)
            if (!typeKnown(descs + std::size_t(m) * at::kVarSizeOf))
                return "0+0: member " + std::to_string(m) + " of type record " + std::to_string(t) +
                       " has a struct type without a record";
    }
    for (std::int32_t field = at::kSpecialFirst; field <= std::int32_t(at::kVertexData);
         field += 4) {
        // These three words are not compared with the global count. The remaining ones from
        // kSpecialFirst through kVertexData each hold a global's index, or -1 for none.
        if (field == std::int32_t(at::kWrittenOutputs) ||
            field == std::int32_t(at::kResetCapacity) || field == 0x78)
            continue;
        const std::int32_t g = load<std::int32_t>(im + field);
        if (g < -1 || g >= std::int32_t(globals))
            return "0+0: special global at 0x" + hex(std::uint32_t(field)) + " out of range";
    }
    for (unsigned fn = 0; fn < functions; ++fn) {
        const unsigned char* rec =
            load<const unsigned char*>(reinterpret_cast<const unsigned char*>(table + fn));
        // Start of the message position: the function index in decimal, to which the instruction
        // offset is added in hexadecimal, as in "3+1a: ".
        const std::string place = std::to_string(fn) + "+";
        if (!inside(rec, at::kFnRecordSize))
            return place + "0: function record outside the image";
        const unsigned params = load<std::uint16_t>(rec + at::kFnParams);
        const unsigned locals = load<std::uint16_t>(rec + at::kFnLocals);
        const std::uint32_t offset = load<std::uint32_t>(rec + at::kFnCodeOffset);
        const std::uint32_t length = load<std::uint32_t>(rec + at::kFnCodeSize);
        // Parameters occupy part of the frame's locals, so the local count includes them. The call
        // check further down relies on this when it adds a callee's locals and subtracts its
        // parameters.
        if (params > locals)
            return place + "0: more parameters than locals";
        if (length == 0 || length > 65535 || !inside(codeBase + offset, length))
            return place + "0: code outside the image";
        const unsigned char* code = codeBase + offset;
        // Instruction starts, and each instruction's operands inside the code.
        std::vector<char> start(length, 0);
        // A straight decode from offset 0, covering unreachable code too. It proves that every
        // instruction's operands lie inside the code, which lets the flow pass below read them
        // without bounds checks, and it records the only offsets a jump may target.
        for (std::uint32_t pc = 0; pc < length;) {
            const std::string here = place + hex(pc) + ": ";
            const unsigned op = code[pc];
            if (op >= kOpcodeCount)
                return here + "opcode " + std::to_string(op) + " is no instruction";
            const long operands = operandBytes(code + pc, length - pc - 1);
            // The sum is formed in 64 bits so that a large step count cannot wrap around. Ending
            // exactly at `length` is allowed.
            if (operands < 0 || pc + 1 + std::uint64_t(operands) > length)
                return here + "operands past the end of the code";
            start[pc] = 1;
            pc += 1 + std::uint32_t(operands);
        }
        // Depth of the operand stack above the locals at each instruction, along every path.
        const int room = kSlotCapacity - int(globals) - int(locals);
        // Here -1 means not reached yet; the index depth at the same offset has meaning only once
        // this is set.
        std::vector<int> depth(length, -1);
        std::vector<int> indices(length, 0); // the index stack's depth
        // Work list of a flow analysis that starts at offset 0 with both stacks empty. An
        // instruction is queued only when its depth is first set, so it is examined once and the
        // loop ends even when the code has loops.
        std::deque<std::uint32_t> work{0};
        depth[0] = 0;
        while (!work.empty()) {
            std::uint32_t pc = work.front();
            work.pop_front();
            const unsigned char* p = code + pc;
            const std::string here = place + hex(pc) + ": ";
            const unsigned op = p[0];
            const Form form = opInfo(op).form;
            if (form == Form::Lanes) {
                const unsigned n = p[1];
                // For these opcodes n is a matrix dimension, so it must be 2 to 4. Other lane
                // operations accept 1 to 16, enough for the 16 components of a 4 by 4 matrix.
                const bool matrix = op == MMUL || op == VMMUL || op == MVMUL || op == COLEXT ||
                                    op == 216 || op == 217 || op == 218;
                if (matrix ? (n < 2 || n > 4) : (n < 1 || n > 16))
                    return here + "lane count " + std::to_string(n) + " out of range";
                // A tighter limit for operations on vectors: DOT with n = 5 passes the general
                // range and is refused here.
                const bool vector = op == LENGTH || op == DISTANCE || op == DOT ||
                                    op == NORMALIZE || op == FACEFWD || op == REFLECT ||
                                    op == REFRACT || (op >= NOISE1 && op <= 192) ||
                                    (op >= ANY && op <= NOTV);
                if (vector && n > 4)
                    return here + "vector lane count " + std::to_string(n) + " out of range";
            }
            // The lane count is the second operand byte; p[1] holds x and p[3] the mask.
            if (form == Form::Swizzle && (p[2] < 1 || p[2] > 4))
                return here + "swizzle lane count " + std::to_string(p[2]) + " out of range";
            // Refusing a zero count here keeps effectOf from seeing a constructor that would push
            // nothing. The lane count bytes start at p[3], behind the opcode and the two-byte
            // count.
            if (form == Form::Constructor) {
                const unsigned count = load<std::uint16_t>(p + 1);
                if (count == 0)
                    return here + "constructor without arguments";
                for (unsigned k = 0; k < count; ++k)
                    if (p[3 + k] < 1 || p[3 + k] > 16)
                        return here + "argument lane count out of range";
            }
            // The local's index is the first operand word in all five forms, so one read serves
            // them; with 6 locals, 0 to 5 pass.
            if (op == PUSHL || op == POPL || op == STL || op == STPL || op == STPLI) {
                if (load<std::uint16_t>(p + 1) >= locals)
                    return here + "local " + std::to_string(load<std::uint16_t>(p + 1)) +
                           " past the frame's " + std::to_string(locals);
            }
            if (op == PUSHG || op == POPG || op == STPG || op == STPGI) {
                if (load<std::uint16_t>(p + 1) >= globals)
                    return here + "global " + std::to_string(load<std::uint16_t>(p + 1)) +
                           " past the " + std::to_string(globals) + " globals";
            }
            if (op == CALL && load<std::uint16_t>(p + 1) >= functions)
                return here + "call of function " + std::to_string(load<std::uint16_t>(p + 1));
            if (op == BVAR) {
                const unsigned id = load<std::uint16_t>(p + 1);
                if (id != 517 && id != 550)
                    return here + "built-in variable " + std::to_string(id) + " not emitted";
                // The special-global loop has already bounded this field to -1 or a valid index,
                // so a sign test is enough to tell whether the global exists.
                if (id == 550 && load<std::int32_t>(im + at::kTexCoord) < 0)
                    return here + "built-in variable 550 without its global";
            }
            if (op == TEX || op == TEXPROJ || op == TEXCUBE) {
                // The form byte packs a component count in bits 2 to 4 and the operand shape in
                // bits 5 and 6; the other bits must be zero. For TEX, 0x48 has count 2 and shape
                // 0x40, so it passes and takes two operands. The same byte fails for TEXPROJ,
                // which wants a count of 3 or 4.
                const unsigned f = p[1];
                const unsigned count = (f >> 2) & 7;
                const bool shape = (f & 0x60) == 0x40 || (f & 0x60) == 0x60;
                const bool fits = op == TEX       ? (count == 1 || count == 2 || count == 3)
                                  : op == TEXPROJ ? (count == 3 || count == 4)
                                                  : count == 3;
                if (!shape || !fits || (f & 0x83) != 0)
                    return here + "texture form 0x" + hex(f) + " not in the table";
            }
            if (op == ELEM) {
                // Read as signed, since the accepted codes are negative: -100 to -78 inclusive.
                const int t = load<std::int16_t>(p + 1);
                if (t >= 0 || t < -100 || t > -78)
                    return here + "element type " + std::to_string(t) + " not a value type";
            }
            // Asked only after the operand checks above, because effectOf has placeholder effects
            // for forms those checks refuse.
            bool known = false;
            const Effect e = effectOf(p, known);
            if (!known)
                return here + std::string(opInfo(op).name) + " is not emitted by this core";
            const int d = depth[pc];
            // Guards against reaching below the operand stack into the frame's locals.
            if (d < e.pops)
                return here + std::string(opInfo(op).name) + " needs " + std::to_string(e.pops) +
                       " operands, the stack holds " + std::to_string(d);
            // A return must find exactly its own operands: none for RET, one for the
            // value-returning forms. The general test above has already caught a missing value, so
            // the second case can only be a surplus.
            if (op == RET && d != 0)
                return here + "the return leaves " + std::to_string(d) + " operands";
            if ((op == RETV || op == RETV2) && d != 1)
                return here + "the return leaves " + std::to_string(d - 1) + " operands";
            if (op == CALL) {
                const unsigned char* callee = load<const unsigned char*>(
                    reinterpret_cast<const unsigned char*>(table + load<std::uint16_t>(p + 1)));
                // The callee may have a higher index than the function being walked, so its own
                // record check may not have run yet.
                if (!inside(callee, at::kFnRecordSize))
                    return here + "callee outside the image";
                const int params = load<std::uint16_t>(callee + at::kFnParams);
                // A result type other than -1 requires one more slot besides the arguments, which
                // the caller must have pushed before the call. Two parameters and a result need 3
                // operands.
                const int need =
                    params + (load<std::int16_t>(callee + at::kFnResultType) != -1 ? 1 : 0);
                if (d < need)
                    return here + "the call needs " + std::to_string(need) + " operands";
                // The arguments already on the caller's stack become the callee's first locals, so
                // they are subtracted to avoid counting them twice. With depth 5, 2 parameters and
                // 6 locals, the peak is 5 - 2 + 6 = 9 slots above the caller's locals.
                if (d - params + load<std::uint16_t>(callee + at::kFnLocals) > room)
                    return here + "the callee's frame passes the slot array";
            }
            // Filling the room exactly is allowed; one slot more is not.
            const int after = d - e.pops + e.pushes;
            if (after > room)
                return here + "the operand stack passes the slot array";
            // The index stack is tracked beside the operand stack: the two push forms add an
            // entry, the extract and element forms consume one. BVAR 550 needs an entry to be
            // present but leaves the count as it is.
            int indexAfter = indices[pc];
            if (op == IXPUSH || op == IXPUSHB)
                ++indexAfter;
            else if (op == IEXT || op == BEXT || op == FEXT || op == COLEXT || op == ELEM)
                --indexAfter;
            if (indexAfter < 0 ||
                (op == BVAR && load<std::uint16_t>(p + 1) == 550 && indices[pc] == 0))
                return here + "the index stack holds no index";
            // Reaching 256 already fails, so at most 255 entries may be held at once.
            if (indexAfter >= kIndexStackCapacity)
                return here + "the index stack passes its 256 entries";
            // Placed after the depth checks, so that returns and other endings are checked too,
            // but before the next offset is required to exist: the last instruction of a function
            // may end it.
            if (e.ends)
                continue;
            const std::uint32_t next = pc + 1 + std::uint32_t(operandBytes(p, length - pc - 1));
            std::vector<std::uint32_t> targets;
            if (op == JZ || op == JMP) {
                // The displacement counts from the following instruction. Unsigned wraparound
                // makes backward jumps work: from 0x20, an operand of 0xFFFFFFF0 gives 0x10. A
                // displacement leading outside the code gives a target at or past `length` and is
                // refused.
                const std::uint32_t target = next + load<std::uint32_t>(p + 1);
                if (target >= length || !start[target])
                    return here + "jump to 0x" + hex(target) + ", not an instruction start";
                targets.push_back(target);
            }
            // JZ has both successors, JMP only its target, and the rest only the next instruction.
            // The latter is known to be an instruction start, because the linear decode stepped
            // over this one in the same way.
            if (op != JMP) {
                if (next >= length)
                    return here + "the code runs past its end";
                targets.push_back(next);
            }
            for (std::uint32_t t : targets) {
                // The first path to arrive fixes both depths for this offset; later paths must
                // bring the same ones. If one arm of a branch leaves a slot that the other does
                // not, verification fails where they meet, since no single depth would describe
                // the code after it.
                if (depth[t] < 0) {
                    depth[t] = after;
                    indices[t] = indexAfter;
                    work.push_back(t);
                } else if (indices[t] != indexAfter) {
                    return place + hex(t) + ": index stack of " + std::to_string(indices[t]) +
                           " and " + std::to_string(indexAfter) + " entries at a join";
                } else if (depth[t] != after) {
                    return place + hex(t) + ": operand stack of " + std::to_string(depth[t]) +
                           " and " + std::to_string(after) + " slots at a join";
                }
            }
        }
    }
    // The empty string is the success answer.
    return {};
}

// Appends the pieces in order: GCC 12 takes "literal" + std::string, once inlined, for an
// overlapping copy (-Wrestrict) in release builds.
template <class... Pieces>
void put(std::string& line, const Pieces&... pieces) {
    (line.append(pieces), ...);
}

// Decodes linearly with the same operandBytes as the verifier, without calling it. Beyond the null
// and index tests it follows the header's pointers as they stand, so the image's tables must be in
// place.
std::vector<std::string> disassemble(const void* image, unsigned function) {
    const auto* im = static_cast<const unsigned char*>(image);
    std::vector<std::string> lines;
    if (im == nullptr || function >= load<std::uint16_t>(im + at::kFunctionCount))
        return lines;
    const auto* table = load<const unsigned char* const*>(im + at::kFunctions);
    const unsigned char* rec =
        load<const unsigned char*>(reinterpret_cast<const unsigned char*>(table + function));
    const unsigned char* code = load<const unsigned char*>(im + at::kCodeBase) +
                                load<std::uint32_t>(rec + at::kFnCodeOffset);
    const std::uint32_t length = load<std::uint32_t>(rec + at::kFnCodeSize);
    for (std::uint32_t pc = 0; pc < length;) {
        const unsigned char* p = code + pc;
        const OpInfo& info = opInfo(p[0]);
        // Opcodes without a name take the same path as truncated operands.
        const long operands = info.name ? operandBytes(p, length - pc - 1) : -1;
        std::string line;
        put(line, "  ", hex(pc), ": ");
        if (operands < 0 || pc + 1 + std::uint64_t(operands) > length) {
            put(line, "?? ", std::to_string(p[0]));
            lines.push_back(line);
            break;
        }
        line += info.name;
        // The offset is taken from the opcode byte, so 1 is the first operand word and 3 the
        // second.
        auto u16 = [&](int k) { return std::to_string(load<std::uint16_t>(p + k)); };
        switch (info.form) {
        case Form::None:
            break;
        case Form::Lanes:
            put(line, " ", std::to_string(p[1]));
            break;
        case Form::Byte:
            // DROPN's byte is a count and reads best in decimal; the other byte operands are shown
            // in hexadecimal, so TEX's form appears as 0x48.
            put(line, p[0] == DROPN ? " " : " 0x",
                p[0] == DROPN ? std::to_string(p[1]) : hex(p[1]));
            break;
        case Form::Skip:
            put(line, " ", std::to_string(p[1]));
            break;
        case Form::Word:
            // ELEM and STRUCT carry a signed type code: -78 would otherwise print as 65458. The
            // other word operands are indices or ids and print unsigned.
            put(line, " ",
                p[0] == ELEM || p[0] == 64 ? std::to_string(load<std::int16_t>(p + 1)) : u16(1));
            break;
        case Form::Dword:
            if (p[0] == JZ || p[0] == JMP) {
                // Prints the absolute target, in the same style as the offsets at the line starts,
                // so a jump can be matched to its line. The 5 is the opcode plus its four operand
                // bytes: at 0x10 a displacement of 6 gives 0x1b.
                const std::uint32_t target = pc + 5 + load<std::uint32_t>(p + 1);
                put(line, " ", hex(target));
            } else if (p[0] == PUSHF) {
                char text[32];
                // Nine significant digits are enough to tell any two distinct floats apart, so the
                // printed constant identifies the stored one.
                std::snprintf(text, sizeof text, " %.9g", double(load<float>(p + 1)));
                line += text;
            } else {
                put(line, " ", std::to_string(load<std::int32_t>(p + 1)));
            }
            break;
        case Form::Path:
            put(line, " ", u16(1), " ", u16(3));
            break;
        case Form::PathSteps: {
            put(line, " ", u16(1), " ", u16(3));
            for (unsigned k = 0; k < load<std::uint16_t>(p + 3); ++k) {
                // Negative steps print as a signed hexadecimal magnitude, so -16 becomes -0x10,
                // while others print in decimal. Widening to int first keeps the negation from
                // overflowing at -32768.
                const int step = load<std::int16_t>(p + 5 + 2 * k);
                put(line, step < 0 ? " -0x" : " ",
                    step < 0 ? hex(std::uint32_t(-step)) : std::to_string(step));
            }
            break;
        }
        case Form::Constructor:
            put(line, " ", u16(1));
            for (unsigned k = 0; k < load<std::uint16_t>(p + 1); ++k)
                put(line, " ", std::to_string(p[3 + k]));
            break;
        case Form::Array:
            put(line, " ", std::to_string(load<std::int16_t>(p + 1)), " ", u16(3));
            break;
        case Form::Swizzle:
            // Shows the lane count and the mask; the x byte at p[1] is left out of the listing.
            put(line, " ", std::to_string(p[2]), " 0x", hex(p[3]));
            break;
        case Form::Member:
            put(line, " ", u16(1), " ", std::to_string(load<std::uint32_t>(p + 3)));
            break;
        case Form::LocalLane:
            put(line, " ", std::to_string(p[1]), " ", std::to_string(p[2]), " ", u16(3));
            break;
        }
        lines.push_back(line);
        // The bounds test above guarantees that this step lands at most on `length`, which ends
        // the loop.
        pc += 1 + std::uint32_t(operands);
    }
    return lines;
}

} // namespace KUtils::glsl_image

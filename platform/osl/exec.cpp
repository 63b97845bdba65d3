// The execution of a shader group: each layer's storage set from its image and its incoming
// connections, the globals read in, its %initexpr parameters' init code and its main code run
// by an interpreter of the OSO subset, Ci written back.
#include "platform/osl/shading.h"

#include "kovaosl/inspect.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kovaosl {

namespace {

using OIIO::TypeDesc;
using OIIO::ustring;
using OSL::Matrix44;
using OSL::ShaderGlobals;
using OSL::Vec3;

// The kinds of storage a global can have. Closure stands apart from the other two because runLayer
// does not copy such a global in from ShaderGlobals before a layer; it copies Ci back out
// afterwards.
enum class GlobalKind { Float, Triple, Closure };

// Ties the name of a global to the byte offset of its member in ShaderGlobals, so that runLayer
// can fetch it with one memcpy and no code per name. That copy takes its size from the symbol's
// own storage and not from the member, which is why prepareProgram first checks the symbol's type
// against kind.
struct GlobalField {
    const char* name;
    GlobalKind kind;
    size_t offset;
};

// The globals a shader may declare; prepareProgram refuses a shader with a global that has no row
// here. Whoever adds a row must pick the kind that matches the member's memory: Float reads one
// float, Triple reads three in a row. The Closure row is the one that sets Program::ci.
const GlobalField kGlobals[] = {
    {"P", GlobalKind::Triple, offsetof(ShaderGlobals, P)},
    {"I", GlobalKind::Triple, offsetof(ShaderGlobals, I)},
    {"N", GlobalKind::Triple, offsetof(ShaderGlobals, N)},
    {"Ng", GlobalKind::Triple, offsetof(ShaderGlobals, Ng)},
    {"dPdu", GlobalKind::Triple, offsetof(ShaderGlobals, dPdu)},
    {"dPdv", GlobalKind::Triple, offsetof(ShaderGlobals, dPdv)},
    {"Ps", GlobalKind::Triple, offsetof(ShaderGlobals, Ps)},
    {"dPdtime", GlobalKind::Triple, offsetof(ShaderGlobals, dPdtime)},
    {"u", GlobalKind::Float, offsetof(ShaderGlobals, u)},
    {"v", GlobalKind::Float, offsetof(ShaderGlobals, v)},
    {"time", GlobalKind::Float, offsetof(ShaderGlobals, time)},
    {"dtime", GlobalKind::Float, offsetof(ShaderGlobals, dtime)},
    {"surfacearea", GlobalKind::Float, offsetof(ShaderGlobals, surfacearea)},
    {"Ci", GlobalKind::Closure, offsetof(ShaderGlobals, Ci)},
};

// Tells whether a symbol's storage has the size and layout of the global's member. Arrays are
// refused outright, since the copy in runLayer would then read past the member.
bool fits(GlobalKind kind, const OsoType& type) {
    if (type.isArray()) {
        return false;
    }
    switch (kind) {
    case GlobalKind::Float:
        return type.base == OsoType::Float;
    case GlobalKind::Triple:
        // Depends on the order of OsoType::Base: the triple types have to stay together between
        // Color and Normal. isTriple makes the same assumption, so the two must change together.
        return type.base >= OsoType::Color && type.base <= OsoType::Normal;
    case GlobalKind::Closure:
        return type.base == OsoType::Closure;
    }
    return false;
}

// The opcodes of the subset, with their argument counts and jump counts.
#define KOVAOSL_OPS(X)                                                                             \
    X(Assign, "assign", 2, 2, 0)                                                                   \
    X(Add, "add", 3, 3, 0)                                                                         \
    X(Sub, "sub", 3, 3, 0)                                                                         \
    X(Mul, "mul", 3, 3, 0)                                                                         \
    X(Div, "div", 3, 3, 0)                                                                         \
    X(Mod, "mod", 3, 3, 0)                                                                         \
    X(Neg, "neg", 2, 2, 0)                                                                         \
    X(Eq, "eq", 3, 3, 0)                                                                           \
    X(Neq, "neq", 3, 3, 0)                                                                         \
    X(Lt, "lt", 3, 3, 0)                                                                           \
    X(Le, "le", 3, 3, 0)                                                                           \
    X(Gt, "gt", 3, 3, 0)                                                                           \
    X(Ge, "ge", 3, 3, 0)                                                                           \
    X(And, "and", 3, 3, 0)                                                                         \
    X(Or, "or", 3, 3, 0)                                                                           \
    X(Not, "not", 2, 2, 0)                                                                         \
    X(BitAnd, "bitand", 3, 3, 0)                                                                   \
    X(BitOr, "bitor", 3, 3, 0)                                                                     \
    X(Xor, "xor", 3, 3, 0)                                                                         \
    X(Compl, "compl", 2, 2, 0)                                                                     \
    X(Shl, "shl", 3, 3, 0)                                                                         \
    X(Shr, "shr", 3, 3, 0)                                                                         \
    X(If, "if", 1, 1, 2)                                                                           \
    X(For, "for", 1, 1, 4)                                                                         \
    X(While, "while", 1, 1, 4)                                                                     \
    X(DoWhile, "dowhile", 1, 1, 4)                                                                 \
    X(Break, "break", 0, 0, 0)                                                                     \
    X(Continue, "continue", 0, 0, 0)                                                               \
    X(FunctionCall, "functioncall", 1, 1, 1)                                                       \
    X(Return, "return", 0, 0, 0)                                                                   \
    X(Exit, "exit", 0, 0, 0)                                                                       \
    X(Compref, "compref", 3, 3, 0)                                                                 \
    X(Compassign, "compassign", 3, 3, 0)                                                           \
    X(Aref, "aref", 3, 3, 0)                                                                       \
    X(Aassign, "aassign", 3, 3, 0)                                                                 \
    X(ArrayLength, "arraylength", 2, 2, 0)                                                         \
    X(Mxcompref, "mxcompref", 4, 4, 0)                                                             \
    X(Mxcompassign, "mxcompassign", 4, 4, 0)                                                       \
    X(Color, "color", 2, 5, 0)                                                                     \
    X(Point, "point", 2, 5, 0)                                                                     \
    X(Vector, "vector", 2, 5, 0)                                                                   \
    X(Normal, "normal", 2, 5, 0)                                                                   \
    X(Matrix, "matrix", 2, 18, 0)                                                                  \
    X(Sin, "sin", 2, 2, 0)                                                                         \
    X(Cos, "cos", 2, 2, 0)                                                                         \
    X(Tan, "tan", 2, 2, 0)                                                                         \
    X(Asin, "asin", 2, 2, 0)                                                                       \
    X(Acos, "acos", 2, 2, 0)                                                                       \
    X(Atan, "atan", 2, 2, 0)                                                                       \
    X(Atan2, "atan2", 3, 3, 0)                                                                     \
    X(Pow, "pow", 3, 3, 0)                                                                         \
    X(Exp, "exp", 2, 2, 0)                                                                         \
    X(Log, "log", 2, 2, 0)                                                                         \
    X(Sqrt, "sqrt", 2, 2, 0)                                                                       \
    X(InverseSqrt, "inversesqrt", 2, 2, 0)                                                         \
    X(Abs, "abs", 2, 2, 0)                                                                         \
    X(Fabs, "fabs", 2, 2, 0)                                                                       \
    X(Sign, "sign", 2, 2, 0)                                                                       \
    X(Floor, "floor", 2, 2, 0)                                                                     \
    X(Ceil, "ceil", 2, 2, 0)                                                                       \
    X(Round, "round", 2, 2, 0)                                                                     \
    X(Trunc, "trunc", 2, 2, 0)                                                                     \
    X(Fmod, "fmod", 3, 3, 0)                                                                       \
    X(Min, "min", 3, 3, 0)                                                                         \
    X(Max, "max", 3, 3, 0)                                                                         \
    X(Clamp, "clamp", 4, 4, 0)                                                                     \
    X(Mix, "mix", 4, 4, 0)                                                                         \
    X(Step, "step", 3, 3, 0)                                                                       \
    X(Smoothstep, "smoothstep", 4, 4, 0)                                                           \
    X(Dot, "dot", 3, 3, 0)                                                                         \
    X(Cross, "cross", 3, 3, 0)                                                                     \
    X(Length, "length", 2, 2, 0)                                                                   \
    X(Normalize, "normalize", 2, 2, 0)                                                             \
    X(Distance, "distance", 3, 3, 0)                                                               \
    X(Faceforward, "faceforward", 3, 4, 0)                                                         \
    X(Reflect, "reflect", 3, 3, 0)                                                                 \
    X(Refract, "refract", 4, 4, 0)                                                                 \
    X(Luminance, "luminance", 2, 2, 0)                                                             \
    X(Transform, "transform", 3, 4, 0)                                                             \
    X(Transformv, "transformv", 3, 4, 0)                                                           \
    X(Transformn, "transformn", 3, 4, 0)                                                           \
    X(GetAttribute, "getattribute", 3, 4, 0)                                                       \
    X(Texture, "texture", 4, 64, 0)                                                                \
    X(Environment, "environment", 3, 64, 0)                                                        \
    X(GetTextureInfo, "gettextureinfo", 4, 4, 0)                                                   \
    X(Trace, "trace", 3, 64, 0)                                                                    \
    X(Printf, "printf", 1, 64, 0)                                                                  \
    X(Warning, "warning", 1, 64, 0)                                                                \
    X(Error, "error", 1, 64, 0)                                                                    \
    X(Format, "format", 2, 64, 0)                                                                  \
    X(Raytype, "raytype", 2, 2, 0)                                                                 \
    X(Backfacing, "backfacing", 1, 1, 0)                                                           \
    X(IsConnected, "isconnected", 2, 2, 0)                                                         \
    X(Dx, "Dx", 2, 2, 0)                                                                           \
    X(Dy, "Dy", 2, 2, 0)                                                                           \
    X(Dz, "Dz", 2, 2, 0)                                                                           \
    X(FilterWidth, "filterwidth", 2, 2, 0)                                                         \
    X(Closure, "closure", 2, 64, 0)

// Expanded from the same list as kOps, so an opcode cannot have an enumerator without a table row
// or the reverse. The underlying type is a byte, which keeps Inst small and limits the list to 256
// entries.
enum class Op : uint8_t {
#define KOVAOSL_ENUM(e, name, lo, hi, jumps) e,
    KOVAOSL_OPS(KOVAOSL_ENUM)
#undef KOVAOSL_ENUM
};

// What the loader must know of an opcode. The argument counts include the result: "color" takes 2
// to 5, from a result and one value up to a result, a space name and three values. "matrix"
// reaches 18 the same way, with 16 values.
struct OpInfo {
    Op op;
    const char* name;
    int minArgs;
    int maxArgs;
    int jumps;
};

// The jump counts in this table fix how Inst::jump is read: two targets for "if", four for the
// loops, one for "functioncall" and none for the rest.
const OpInfo kOps[] = {
#define KOVAOSL_INFO(e, name, lo, hi, jumps) {Op::e, name, lo, hi, jumps},
    KOVAOSL_OPS(KOVAOSL_INFO)
#undef KOVAOSL_INFO
};

// Looks an opcode up by a linear scan. That is cheap enough because prepareProgram does it once
// per instruction while loading; at run time the interpreter switches on Inst::op. Returns null
// for an unknown name, which the loader turns into an error.
const OpInfo* findOp(std::string_view name) {
    for (const OpInfo& info : kOps) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

// Interpreter::run calls itself for each nested block, so this limit also bounds the native stack
// a shader can use. The message in checkNesting spells the number out and has to be changed along
// with it.
constexpr int kMaxNesting = 256;

bool isTriple(OsoType::Base b) {
    return b >= OsoType::Color && b <= OsoType::Normal;
}

// Accepts what Val and matrixOf can read as floats. Arrays are excluded even when their elements
// are numbers, because a Val describes a single value.
bool isNumeric(const OsoType& t) {
    return !t.isArray() && (t.base == OsoType::Int || t.isFloatBased());
}

} // namespace

// Bytes before each component in the arena: its registry entry.
constexpr size_t kComponentHeader = 16;

// An instruction in the form the interpreter runs: the opcode resolved to an Op, the arguments
// moved to the shared Program::args, and the position data kept for error messages.
struct Inst {
    Op op;
    // One byte is enough because prepareProgram has checked the count against the table, whose
    // largest limit is 64.
    uint8_t nargs;
    // Index of the first argument in Program::args; the nargs entries from there on are symbol
    // indices, with the result usually first.
    uint32_t firstArg;
    // Targets as instruction indices within the same section. Entries beyond the opcode's jump
    // count are zero and are not read.
    int jump[4];
    int osoLine;
    // The line of the shader source in force, or -1 when no %line came before this instruction;
    // where() then falls back to osoLine.
    int sourceLine;
    const std::string* file; // the %filename in force; null for none
    uint32_t slot;           // closure: its entry cache in Program::closureCache
};

// The instructions of one code section. Numbering starts at 0 in each section, and jump targets
// refer to that numbering, so instructions cannot be moved between sections without rewriting
// their jumps.
struct Section {
    std::vector<Inst> code;
};

// The decoded form of a master's code, built once by prepareProgram and then read by each run. The
// interpreter holds it as const; what still changes while running is the content of closureCache,
// which is atomic for that reason.
struct Program {
    // A global this shader declares, with its row in kGlobals. Keeping the list lets runLayer copy
    // just the globals the layer declares, without searching by name.
    struct GlobalUse {
        int symbol;
        const GlobalField* field;
    };
    std::vector<GlobalUse> globals;
    // Stays -1 when the shader does not declare Ci; runLayer then leaves ShaderGlobals::Ci as the
    // earlier layers set it.
    int ci = -1; // the symbol of Ci
    // The arguments of the instructions of all sections, one after the other. For example, an
    // "add" followed by a "neg" occupies entries 0 to 2 and 3 to 4, with firstArg 0 and 3.
    std::vector<int> args;
    std::vector<Section> sections;
    // Index in sections of the main code, or -1 when there is none; such a layer still gets its
    // values and its init code.
    int main = -1;
    std::vector<int> initSection; // per symbol: the section of its init code, or -1
    // Inst::file points at elements of this vector, so it must not grow or be reordered once the
    // instructions are decoded.
    std::vector<std::string> files;
    // Per instruction of the closure opcode, the registry entry found at its first run.
    std::vector<std::unique_ptr<std::atomic<const ClosureEntry*>>> closureCache;
};

// Constructor and destructor change the same count by one up and one down, which keeps it equal to
// the number of masters alive that were made here.
Master::Master() {
    countMasters(1);
}

Master::~Master() {
    countMasters(-1);
}

namespace {

// Thrown by the load checks from whatever depth they have reached and caught in prepareProgram,
// which hands the message on as why. It does not leave that function.
struct LoadError {
    std::string message;
};

// Checks that every control structure of [begin, end) lies inside it, to at most 256 levels.
void checkNesting(const Section& s, int begin, int end, int depth) {
    // The whole section is checked at depth 0, so 256 levels of blocks inside it pass and the next
    // one is refused.
    if (depth > kMaxNesting) {
        throw LoadError{"line " + std::to_string(s.code[static_cast<size_t>(begin)].osoLine) +
                        ": control structures nested deeper than 256"};
    }
    // Walks one block at its own level. A control structure is checked by recursion into its parts
    // and then jumped over, so its inner instructions are not visited twice.
    for (int pc = begin; pc < end; ++pc) {
        const Inst& in = s.code[static_cast<size_t>(pc)];
        const auto bad = [&] {
            throw LoadError{"line " + std::to_string(in.osoLine) +
                            ": a jump target outside its enclosing block"};
        };
        const int* j = in.jump;
        switch (in.op) {
        case Op::If:
            // An "if" at index 4 with jumps 7 and 9 has its true block at 5 to 6 and its else
            // block at 7 to 8, and goes on at 9. Equal jumps mean an empty else block. The order
            // demanded here also makes each jump go forward, so this walk and run() both make
            // progress.
            if (!(pc + 1 <= j[0] && j[0] <= j[1] && j[1] <= end)) {
                bad();
            }
            checkNesting(s, pc + 1, j[0], depth + 1);
            checkNesting(s, j[0], j[1], depth + 1);
            // One less than the continuation, since the loop's ++pc adds it back. The loop and
            // function-call cases do the same.
            pc = j[1] - 1;
            break;
        case Op::For:
        case Op::While:
        case Op::DoWhile:
            // The four targets split a loop into init, condition, body and step blocks, and the
            // last one is where execution goes on. With a "for" at 2 and jumps 3 5 8 9, init is
            // 3's predecessor block and empty, the condition is 3 to 4, the body 5 to 7 and the
            // step 8.
            if (!(pc + 1 <= j[0] && j[0] <= j[1] && j[1] <= j[2] && j[2] <= j[3] && j[3] <= end)) {
                bad();
            }
            checkNesting(s, pc + 1, j[0], depth + 1);
            checkNesting(s, j[0], j[1], depth + 1);
            checkNesting(s, j[1], j[2], depth + 1);
            checkNesting(s, j[2], j[3], depth + 1);
            pc = j[3] - 1;
            break;
        case Op::FunctionCall:
            // The inlined body runs from the next instruction up to the single target, which is
            // also where a "return" inside it lands.
            if (!(pc + 1 <= j[0] && j[0] <= end)) {
                bad();
            }
            checkNesting(s, pc + 1, j[0], depth + 1);
            pc = j[0] - 1;
            break;
        default:
            break;
        }
    }
}

// The argument rules the interpreter relies on; anything else is refused when loading.
void checkArgs(const OsoShader& oso, const OsoInstruction& raw, const OpInfo& info) {
    // The entries of raw.args are used directly as indices into the symbol table, so they must
    // already be resolved to valid symbols when this is called.
    const auto type = [&](size_t i) -> const OsoType& {
        return oso.symbols[static_cast<size_t>(raw.args[i])].type;
    };
    // Throws, so the checks below need no return after calling it. The argument number in the
    // message counts from 1 and includes the result.
    const auto fail = [&](size_t i, const char* what) {
        throw LoadError{"line " + std::to_string(raw.line) + ": argument " + std::to_string(i + 1) +
                        " of '" + info.name + "' (" +
                        oso.symbols[static_cast<size_t>(raw.args[i])].name + ", " +
                        type(i).spelling() + ") " + what};
    };
    const size_t n = raw.args.size();
    // For these opcodes argument 0 is a condition, a name or a format string and is read; for the
    // others it is the result. Constants may therefore stand first in a "printf" but not in an
    // "add".
    const bool writes = info.op != Op::If && info.op != Op::For && info.op != Op::While &&
                        info.op != Op::DoWhile && info.op != Op::FunctionCall &&
                        info.op != Op::Printf && info.op != Op::Warning && info.op != Op::Error;
    if (writes && n > 0 &&
        oso.symbols[static_cast<size_t>(raw.args[0])].kind == OsoSymbolKind::Const) {
        fail(0, "is a constant and cannot be written");
    }
    // Structs and void have no value of their own in the heap, so no opcode can take them,
    // whatever its other rules.
    for (size_t i = 0; i < n; ++i) {
        const OsoType& t = type(i);
        if (t.base == OsoType::Struct || t.base == OsoType::Void) {
            fail(i, "has no storage");
        }
    }
    // Checks the arguments from a given position to the end, so that leading ones with a different
    // rule can be passed over.
    const auto numeric = [&](size_t from) {
        for (size_t i = from; i < n; ++i) {
            if (!isNumeric(type(i))) {
                fail(i, "is not a number, triple or matrix");
            }
        }
    };
    const auto stringAt = [&](size_t i) {
        if (type(i).base != OsoType::String || type(i).isArray()) {
            fail(i, "is not a string");
        }
    };
    switch (info.op) {
    case Op::Assign:
        break;
    case Op::Add:
    case Op::Mul:
        // With a closure as the result the operands are left to closureArith, which checks them at
        // run time and stops the layer when they do not fit.
        if (type(0).base == OsoType::Closure) {
            break;
        }
        numeric(0);
        break;
    case Op::Eq:
    case Op::Neq:
        // Two strings are the one non-numeric pair that can be compared. A string against a number
        // falls through to the numeric rule and is refused.
        if (type(1).base == OsoType::String && type(2).base == OsoType::String) {
            break;
        }
        numeric(0);
        break;
    case Op::Sub:
    case Op::Div:
    case Op::Mod:
    case Op::Neg:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge:
    case Op::And:
    case Op::Or:
    case Op::Not:
    case Op::BitAnd:
    case Op::BitOr:
    case Op::Xor:
    case Op::Compl:
    case Op::Shl:
    case Op::Shr:
    case Op::If:
    case Op::For:
    case Op::While:
    case Op::DoWhile:
    case Op::Sin:
    case Op::Cos:
    case Op::Tan:
    case Op::Asin:
    case Op::Acos:
    case Op::Atan:
    case Op::Atan2:
    case Op::Pow:
    case Op::Exp:
    case Op::Log:
    case Op::Sqrt:
    case Op::InverseSqrt:
    case Op::Abs:
    case Op::Fabs:
    case Op::Sign:
    case Op::Floor:
    case Op::Ceil:
    case Op::Round:
    case Op::Trunc:
    case Op::Fmod:
    case Op::Min:
    case Op::Max:
    case Op::Clamp:
    case Op::Mix:
    case Op::Step:
    case Op::Smoothstep:
    case Op::Dot:
    case Op::Cross:
    case Op::Length:
    case Op::Normalize:
    case Op::Distance:
    case Op::Faceforward:
    case Op::Reflect:
    case Op::Refract:
    case Op::Luminance:
    case Op::Backfacing:
    case Op::Dx:
    case Op::Dy:
    case Op::Dz:
    case Op::FilterWidth:
        numeric(0);
        break;
    case Op::Compref:
    case Op::Compassign:
        // The triple and its index sit at different places: "compref" has result, triple, index,
        // while "compassign" has triple, index, value. The index must be an int because step()
        // reads it as one without converting it.
        if (!isTriple(type(info.op == Op::Compref ? 1 : 0).base) ||
            type(info.op == Op::Compref ? 1 : 0).isArray()) {
            fail(info.op == Op::Compref ? 1 : 0, "is not a triple");
        }
        if (type(info.op == Op::Compref ? 2 : 1).base != OsoType::Int) {
            fail(info.op == Op::Compref ? 2 : 1, "is not an int index");
        }
        break;
    case Op::Aref:
    case Op::Aassign:
        // The same shift as for the component opcodes: the array is argument 1 when read and
        // argument 0 when written, with the index right after it.
        if (!type(info.op == Op::Aref ? 1 : 0).isArray()) {
            fail(info.op == Op::Aref ? 1 : 0, "is not an array");
        }
        if (type(info.op == Op::Aref ? 2 : 1).base != OsoType::Int) {
            fail(info.op == Op::Aref ? 2 : 1, "is not an int index");
        }
        break;
    case Op::ArrayLength:
        if (!type(1).isArray()) {
            fail(1, "is not an array");
        }
        break;
    case Op::Mxcompref:
    case Op::Mxcompassign:
        // For matrices the row and column may be any number, not just an int, since step() passes
        // them through toInt.
        if (type(info.op == Op::Mxcompref ? 1 : 0).base != OsoType::Matrix) {
            fail(info.op == Op::Mxcompref ? 1 : 0, "is not a matrix");
        }
        numeric(info.op == Op::Mxcompref ? 2 : 1);
        break;
    case Op::Color:
    case Op::Point:
    case Op::Vector:
    case Op::Normal:
    case Op::Matrix:
    case Op::Transform:
    case Op::Transformv:
    case Op::Transformn:
        // Starts at 1 to leave out the result. Strings are let through at each position, because
        // one or two space names can precede the values.
        for (size_t i = 1; i < n; ++i) {
            if (type(i).base != OsoType::String && !isNumeric(type(i))) {
                fail(i, "is neither a space name nor a number");
            }
        }
        break;
    case Op::GetAttribute:
        // Three arguments are result, attribute name and destination; four add an object name
        // before the attribute name. Both names must be strings because step() reads them as
        // string pointers.
        stringAt(1);
        if (n == 4) {
            stringAt(2);
        }
        break;
    case Op::Texture:
    case Op::Environment:
    case Op::GetTextureInfo:
        stringAt(1);
        break;
    case Op::Printf:
    case Op::Warning:
    case Op::Error:
        stringAt(0);
        break;
    case Op::Format:
    case Op::Raytype:
        stringAt(1);
        break;
    case Op::Closure:
        if (type(0).base != OsoType::Closure) {
            fail(0, "is not a closure");
        }
        // The name is argument 1, or argument 2 when a weight stands before it.
        // Interpreter::closure tells the two forms apart by the type of argument 1, so one of the
        // two must be a string.
        if (type(1).base != OsoType::String && (n < 3 || type(2).base != OsoType::String)) {
            fail(1, "is not a closure name");
        }
        break;
    default:
        break;
    }
}

} // namespace

// Checks a master's parsed code and decodes it into a Program. On failure it returns false with a
// reason in why and leaves master.program as it was, because the new program is moved in as the
// last step. The interpreter depends on the checks made here and does not repeat them.
bool prepareProgram(Master& master, std::string& why) {
    auto program = std::make_unique<Program>();
    const std::vector<OsoSymbol>& symbols = master.oso.symbols;
    for (size_t i = 0; i < symbols.size(); ++i) {
        const OsoSymbol& sym = symbols[i];
        if (sym.kind != OsoSymbolKind::Global) {
            continue;
        }
        const GlobalField* field = nullptr;
        for (const GlobalField& g : kGlobals) {
            if (sym.name == g.name) {
                field = &g;
            }
        }
        if (field == nullptr) {
            why = "line " + std::to_string(sym.line) + ": unknown global '" + sym.name + "'";
            return false;
        }
        // Without this check the memcpy in runLayer could read beyond the member or fill the
        // symbol with data of another type.
        if (!fits(field->kind, sym.type)) {
            why = "line " + std::to_string(sym.line) + ": global '" + sym.name + "' cannot be " +
                  sym.type.spelling();
            return false;
        }
        program->globals.push_back({static_cast<int>(i), field});
        if (field->kind == GlobalKind::Closure) {
            program->ci = static_cast<int>(i);
        }
    }
    program->initSection.assign(symbols.size(), -1);
    try {
        // Files named by %filename, kept once each; an instruction points at the one in force.
        size_t fileCount = 0;
        // This first pass counts the names so that the vector below can take its final size before
        // pointers into it are handed out.
        for (const OsoCodeSection& section : master.oso.code) {
            for (const OsoInstruction& raw : section.instructions) {
                fileCount += raw.filename.empty() ? 0 : 1;
            }
        }
        // The reservation must cover each push_back to files below. Inst::file points into the
        // vector, and a reallocation would leave those pointers dangling.
        program->files.reserve(fileCount);
        for (const OsoCodeSection& section : master.oso.code) {
            Section decoded;
            const std::string* file = nullptr;
            int sourceLine = -1; // %filename and %line stay in force until the next ones
            for (const OsoInstruction& raw : section.instructions) {
                const OpInfo* info = findOp(raw.opcode);
                if (info == nullptr) {
                    throw LoadError{"line " + std::to_string(raw.line) + ": unknown opcode '" +
                                    raw.opcode + "'"};
                }
                const int n = static_cast<int>(raw.args.size());
                // This has to come before checkArgs, which reads arguments by fixed position and
                // trusts the count to be within the opcode's limits.
                if (n < info->minArgs || n > info->maxArgs) {
                    throw LoadError{"line " + std::to_string(raw.line) + ": '" + raw.opcode +
                                    "' takes " + std::to_string(info->minArgs) +
                                    (info->maxArgs != info->minArgs
                                         ? " to " + std::to_string(info->maxArgs)
                                         : std::string()) +
                                    " arguments, not " + std::to_string(n)};
                }
                // The exact count matters because the interpreter and checkNesting read as many
                // targets as the opcode has, without looking at a count.
                if (static_cast<int>(raw.jumps.size()) != info->jumps) {
                    throw LoadError{"line " + std::to_string(raw.line) + ": '" + raw.opcode +
                                    "' takes " + std::to_string(info->jumps) + " jump targets"};
                }
                checkArgs(master.oso, raw, *info);
                if (!raw.filename.empty()) {
                    program->files.push_back(raw.filename);
                    file = &program->files.back();
                }
                Inst in{};
                in.op = info->op;
                in.nargs = static_cast<uint8_t>(n);
                in.firstArg = static_cast<uint32_t>(program->args.size());
                for (int i = 0; i < 4; ++i) {
                    // Unused targets become 0 so that the instruction is fully defined; the opcode
                    // decides how many of them are read.
                    in.jump[i] = i < info->jumps ? raw.jumps[static_cast<size_t>(i)] : 0;
                }
                in.osoLine = raw.line;
                sourceLine = raw.sourceLine >= 0 ? raw.sourceLine : sourceLine;
                in.sourceLine = sourceLine;
                in.file = file;
                // Must follow the line that stores firstArg, which is the size of the vector
                // before these arguments are added.
                program->args.insert(program->args.end(), raw.args.begin(), raw.args.end());
                decoded.code.push_back(in);
            }
            if (!decoded.code.empty()) {
                // Runs once the section is complete, since targets may point ahead to instructions
                // that are decoded later, up to one past the last.
                checkNesting(decoded, 0, static_cast<int>(decoded.code.size()), 0);
            }
            const int index = static_cast<int>(program->sections.size());
            if (section.name == "___main___") {
                program->main = index;
            } else {
                // Any other section is the init code of a parameter with the same name. The kind
                // is compared too, so that a section cannot attach itself to a global, a local or
                // a constant.
                int target = -1;
                for (size_t i = 0; i < symbols.size(); ++i) {
                    if (symbols[i].name == section.name &&
                        (symbols[i].kind == OsoSymbolKind::Param ||
                         symbols[i].kind == OsoSymbolKind::OutputParam)) {
                        target = static_cast<int>(i);
                        break;
                    }
                }
                if (target < 0) {
                    throw LoadError{"code section '" + section.name + "' names no parameter"};
                }
                // The position of the section is stored under the symbol, so the init code later
                // runs in the order of the symbol table and not in the order of the sections. A
                // second section for the same parameter would replace the first one here.
                program->initSection[static_cast<size_t>(target)] = index;
            }
            program->sections.push_back(std::move(decoded));
        }
    } catch (const LoadError& e) {
        why = e.message;
        return false;
    }
    // Closure instructions are numbered through all sections of the program, so each gets a cache
    // slot of its own: with two in an init section and three in the main code the slots are 0 to
    // 4.
    size_t closures = 0;
    for (Section& s : program->sections) {
        for (Inst& in : s.code) {
            if (in.op == Op::Closure) {
                in.slot = static_cast<uint32_t>(closures++);
            }
        }
    }
    // An atomic can be neither copied nor moved, which a vector needs of its elements when it is
    // resized; the unique_ptr around each one gets past that.
    program->closureCache.resize(closures);
    for (auto& slot : program->closureCache) {
        slot = std::make_unique<std::atomic<const ClosureEntry*>>(nullptr);
    }
    master.program = std::move(program);
    return true;
}

namespace {

// How a block ended, passed up through the nested calls of run() until something handles it. Loops
// take Break and Continue, a function call takes Return, and the section takes those left over.
// Stop means an error and is the one value that reaches runLayer as a failure.
enum class Flow { Next, Break, Continue, Return, Exit, Stop };

// Components of a symbol's value read as floats, with a float or an int broadcast.
struct Val {
    // Points into the layer's storage and is not a copy, so a Val sees later writes to its symbol.
    // Code that writes a result has to finish reading its operands first, as writeFloats does.
    const std::byte* p;
    OsoType::Base base;
    // Int and float values ignore the index, which lets 2 * (1, 2, 3) be computed component by
    // component as 2*1, 2*2, 2*3. For the other types the caller must keep i below comps().
    float at(int i) const {
        if (base == OsoType::Int) {
            int v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(v);
        }
        float v;
        std::memcpy(&v, p + (base == OsoType::Float ? 0 : 4 * i), 4);
        return v;
    }
    // Meant for numeric symbols: whatever is neither a number nor a matrix counts as a triple.
    int comps() const {
        return base == OsoType::Int || base == OsoType::Float ? 1
               : base == OsoType::Matrix                      ? 16
                                                              : 3;
    }
};

// A float as an int, truncated; NaN gives 0 and values outside the int range its ends.
int toInt(float f) {
    // A NaN is the value that differs from itself. It has to be sorted out first, as it would fail
    // both range tests below and reach the cast, where its conversion is undefined.
    if (!(f == f)) {
        return 0;
    }
    // 2147483520 is the largest float below 2^31. INT32_MAX itself cannot be written as a float,
    // so the test is made against this value, and it and anything above give INT32_MAX.
    if (f >= 2147483520.0f) {
        return INT32_MAX;
    }
    if (f <= -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int>(f);
}

// Division by zero gives 0 instead of an infinity or a NaN, so 5 / 0 is 0. Float, triple and
// matrix division all go through here.
float safeDiv(float a, float b) {
    return b == 0.0f ? 0.0f : a / b;
}

// The result has the sign of the first operand, as std::fmod gives it: the remainder of -7 by 3 is
// -1. A zero divisor gives 0.
float safeFmod(float a, float b) {
    return b == 0.0f ? 0.0f : std::fmod(a, b);
}

// Runs the layers of one group for one execute. runLayer points it at a layer, after which the
// accessors turn symbol indices into addresses in the context's heap; run() handles control flow
// and step() handles the other opcodes. A false from step() becomes Flow::Stop and ends the layer,
// while errors that leave a usable result are reported and execution goes on. It belongs to one
// execute and is not meant to be shared between threads.
class Interpreter {
public:
    // The heap's address is taken once here, so the heap must be large enough for the group
    // already and must not be reallocated while the interpreter exists. With no renderer set, the
    // default services answer the callbacks.
    Interpreter(ShadingSystemImpl& ss, OSL::ShadingContext& ctx, const OSL::ShaderGroup& group,
                ShaderGlobals& sg)
        : m_ss(ss), m_ctx(ctx), m_group(group), m_sg(sg), m_heap(ctx.heap.get()),
          m_services(ss.renderer ? ss.renderer : &defaultServices()) {
        m_rangeChecking = ss.rangeChecking.load(std::memory_order_relaxed) != 0;
    }

    // A layer was stopped by an error.
    bool stopped() const { return m_stopped; }

    // Sets the layer's values and runs its code.
    void runLayer(const Layer& layer, bool run) {
        m_layer = &layer;
        m_master = layer.master.get();
        m_program = m_master->program.get();
        // The image resets the layer's whole storage, so nothing of an earlier execute remains. It
        // must come first: the connections and globals below overwrite parts of it.
        std::memcpy(m_heap + layer.base, layer.image.data(), layer.bytes);
        // The source values lie in the same heap and belong to other layers, so those must have
        // run by now. executeGroup goes through the layers in the group's order, which has to put
        // a source before its users.
        for (const Connection& c : layer.inputs) {
            std::memcpy(m_heap + c.dstOffset, m_heap + c.srcOffset, c.bytes);
        }
        const auto* sg = reinterpret_cast<const std::byte*>(&m_sg);
        // Ci is skipped, so a layer starts with the closure from its own image and not with the
        // one an earlier layer produced.
        for (const Program::GlobalUse& g : m_program->globals) {
            if (g.field->kind != GlobalKind::Closure) {
                std::memcpy(addr(g.symbol), sg + g.field->offset, place(g.symbol).bytes);
            }
        }
        // Without run the layer gets its values from the image, the connections and the globals,
        // but no shader code is executed.
        if (run) {
            bool stopped = false;
            for (size_t s = 0; s < m_program->initSection.size() && !stopped; ++s) {
                const int section = m_program->initSection[s];
                // Init code computes a default, so it is skipped for a parameter that was given a
                // value or is fed by a connection; running it would overwrite that value.
                if (section >= 0 && !layer.given[s] && !layer.connected[s]) {
                    stopped = runSection(section) == Flow::Stop;
                }
            }
            if (!stopped && m_program->main >= 0) {
                stopped = runSection(m_program->main) == Flow::Stop;
            }
            // Remembers the failure for the result of the whole execute. Later layers still run,
            // and one that succeeds does not clear the mark.
            m_stopped = m_stopped || stopped;
        }
        // Done even when the layer stopped or run is false; the closure is then what the symbol
        // holds at that point. When several layers declare Ci, the last one decides the final
        // value.
        if (m_program->ci >= 0) {
            std::memcpy(&m_sg.Ci, addr(m_program->ci), sizeof(m_sg.Ci));
        }
    }

private:
    // One instance for the process, made at first use and shared by the interpreters that have no
    // renderer.
    static OSL::RendererServices& defaultServices() {
        static OSL::RendererServices services;
        return services;
    }

    // Placement belongs to the layer while names and types belong to the master, so two layers of
    // the same master share symbols but have different addresses.
    const SymbolPlace& place(int s) const { return m_layer->places[static_cast<size_t>(s)]; }
    std::byte* addr(int s) const { return m_heap + place(s).offset; }
    const OsoSymbol& sym(int s) const { return m_master->oso.symbols[static_cast<size_t>(s)]; }
    OsoType::Base base(int s) const { return sym(s).type.base; }
    float* F(int s) const { return reinterpret_cast<float*>(addr(s)); }
    int* I(int s) const { return reinterpret_cast<int*>(addr(s)); }
    Val val(int s) const { return {addr(s), base(s)}; }
    // A string symbol holds the character pointer of a ustring. from_unique takes it back without
    // a table lookup, which requires that the pointer came from a ustring; setStr keeps to that.
    ustring str(int s) const {
        const char* chars;
        std::memcpy(&chars, addr(s), sizeof(chars));
        return ustring::from_unique(chars);
    }
    void setStr(int s, ustring u) const {
        const char* chars = u.c_str();
        std::memcpy(addr(s), &chars, sizeof(chars));
    }
    // A closure symbol holds a pointer to a node, and null stands for the empty closure. Assigning
    // a closure therefore copies a pointer and not the tree.
    OSL::ClosureColor* clo(int s) const {
        OSL::ClosureColor* c;
        std::memcpy(&c, addr(s), sizeof(c));
        return c;
    }
    void setClo(int s, const OSL::ClosureColor* c) const { std::memcpy(addr(s), &c, sizeof(c)); }
    // The master's type of an unsized array lacks a length, as it can differ between layers; the
    // layer's placement supplies it, so that the renderer is told the real size.
    TypeDesc typeOf(int s) const {
        TypeDesc t = m_master->types[static_cast<size_t>(s)];
        if (sym(s).type.isVarLen()) {
            t.arraylen = place(s).length;
        }
        return t;
    }

    // Gives "file:line" in terms of the shader source where it is known, and otherwise the
    // master's name with the line in the OSO text.
    std::string where(const Inst& in) const {
        const std::string file = in.file ? *in.file : m_master->name;
        const int line = in.sourceLine >= 0 ? in.sourceLine : in.osoLine;
        return file + ":" + std::to_string(line);
    }
    void error(const Inst& in, const std::string& text) const {
        m_ss.error(where(in) + ": " + text);
    }
    // A warning given once per execute for key.
    void warnOnce(uint64_t key, const std::string& text) {
        // A linear search is enough, as the list holds one entry per distinct warning of the
        // current execute; executeGroup empties it.
        if (std::find(m_ctx.warned.begin(), m_ctx.warned.end(), key) != m_ctx.warned.end()) {
            return;
        }
        m_ctx.warned.push_back(key);
        m_ss.warning(text);
    }

    // Writes components (from a float function of the component index) into result s.
    template <class Fn>
    void writeFloats(int s, Fn&& fn) {
        // Calls fn once per component of the result's type, not of the operands'. A float result
        // from triple operands thus takes component 0, and a triple result from a float operand
        // gets that value three times.
        const OsoType::Base b = base(s);
        if (b == OsoType::Int) {
            *I(s) = toInt(fn(0));
            return;
        }
        const int n = b == OsoType::Float ? 1 : b == OsoType::Matrix ? 16 : 3;
        // The results are collected before anything is stored, so fn may read from the symbol
        // being written, as in "mul a a b".
        float tmp[16];
        for (int i = 0; i < n; ++i) {
            tmp[i] = fn(i);
        }
        std::memcpy(F(s), tmp, sizeof(float) * static_cast<size_t>(n));
    }

    // A number becomes a matrix with that number on its diagonal, so 1 is the identity and 2 a
    // matrix that doubles. This is how numbers mix with matrices in assignments and arithmetic.
    Matrix44 matrixOf(int s) const {
        if (base(s) == OsoType::Matrix) {
            const float* f = F(s);
            return Matrix44(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10],
                            f[11], f[12], f[13], f[14], f[15]);
        }
        const float f = val(s).at(0);
        return Matrix44(f, 0, 0, 0, 0, f, 0, 0, 0, 0, f, 0, 0, 0, 0, f);
    }
    void setMatrix(int s, const Matrix44& m) const { std::memcpy(F(s), m.getValue(), 64); }
    // Broadcasts as Val does: a float 0.5 becomes (0.5, 0.5, 0.5).
    Vec3 vec(int s) const {
        const Val v = val(s);
        return Vec3(v.at(0), v.at(1), v.at(2));
    }
    // A float or int result receives the first component, which keeps the copy of 12 bytes below
    // away from symbols with 4 bytes of storage.
    void setVec(int s, const Vec3& v) const {
        if (base(s) == OsoType::Float || base(s) == OsoType::Int) {
            writeFloatsConst(s, v.x);
            return;
        }
        std::memcpy(F(s), &v, sizeof(v));
    }
    // Writes one scalar, converting it for an int result. Comparisons and other opcodes with a
    // single number as their answer use it, so their result may be an int or a float.
    void writeFloatsConst(int s, float f) const {
        if (base(s) == OsoType::Int) {
            *I(s) = toInt(f);
        } else {
            *F(s) = f;
        }
    }
    // The test behind "if", the loops and the logical opcodes. A triple or matrix is true when at
    // least one component is not zero, so (0, 0, 1) is true; a string is true when not empty, a
    // closure when not null.
    bool truthy(int s) const {
        if (base(s) == OsoType::Int) {
            return *I(s) != 0;
        }
        if (base(s) == OsoType::String) {
            return !str(s).empty();
        }
        if (base(s) == OsoType::Closure) {
            return clo(s) != nullptr;
        }
        const Val v = val(s);
        for (int i = 0; i < v.comps(); ++i) {
            if (v.at(i) != 0.0f) {
                return true;
            }
        }
        return false;
    }

    // The matrix of a named space to "common"; false (identity left) when the services do not
    // know it, with one warning per execute and space.
    bool spaceMatrix(ustring space, Matrix44& m, bool inverse) {
        // Made once per process, so that later comparisons are comparisons of unique string
        // pointers.
        static const ustring common("common"), world("world"), object("object"), shader("shader");
        // Identity first, so that the early return for "common" and "world", which are treated as
        // the same space, already has its answer.
        m = Matrix44();
        if (space == common || space == world) {
            return true;
        }
        bool ok;
        // These two spaces depend on the shading point, so they are looked up by the
        // transformation stored in the globals; other names go to the services as they are.
        if (space == object || space == shader) {
            const OSL::TransformationPtr x =
                space == object ? m_sg.object2common : m_sg.shader2common;
            ok = inverse ? m_services->get_inverse_matrix(&m_sg, m, x)
                         : m_services->get_matrix(&m_sg, m, x);
        } else {
            ok = inverse ? m_services->get_inverse_matrix(&m_sg, m, space)
                         : m_services->get_matrix(&m_sg, m, space);
        }
        if (!ok) {
            // Resets what a failing call may have written, so the caller can multiply by m without
            // looking at the result.
            m = Matrix44();
            // The string's address serves as the key, as equal ustrings share one address. The xor
            // with 1 gives the inverse direction a key of its own.
            warnOnce(reinterpret_cast<uintptr_t>(space.c_str()) ^ (inverse ? 1 : 0),
                     "unknown transformation \"" + space.string() + "\": values left as they are");
        }
        return ok;
    }
    // from → to as one matrix (row vectors: p' = p·M).
    Matrix44 fromTo(ustring from, ustring to) {
        // Goes through "common": the first matrix leads from the source space into it and the
        // inverse one from there to the target. An unknown space adds the identity, so the other
        // half of the conversion still applies.
        Matrix44 a, b;
        spaceMatrix(from, a, false);
        spaceMatrix(to, b, true);
        return a * b;
    }
    // Points take the translation part of the matrix and are divided by the resulting w.
    static Vec3 transformPoint(const Matrix44& m, const Vec3& p) {
        Vec3 out;
        m.multVecMatrix(p, out);
        return out;
    }
    // Directions use just the upper 3x3 part, so a translation leaves them unchanged.
    static Vec3 transformVector(const Matrix44& m, const Vec3& v) {
        Vec3 out;
        m.multDirMatrix(v, out);
        return out;
    }
    // Normals need the transposed inverse to stay perpendicular to the surface under uneven
    // scaling. For a scale of 2 in x, a normal's x component is multiplied by 1/2, where a
    // direction's would be doubled.
    static Vec3 transformNormal(const Matrix44& m, const Vec3& n) {
        Vec3 out;
        m.inverse().transposed().multDirMatrix(n, out);
        return out;
    }

    // One instruction of the budget; false (with one error an execute) when it is spent.
    bool spend(const Inst& in) {
        // The counter lives in the context and is shared by all layers of an execute. Once it is
        // zero, each later layer stops at its first instruction, and budgetReported keeps that
        // from repeating the error.
        if (m_ctx.instructionsLeft == 0) {
            if (!m_ctx.budgetReported) {
                m_ctx.budgetReported = true;
                error(in, "the instruction budget of this execute is spent; the layer stops");
            }
            return false;
        }
        --m_ctx.instructionsLeft;
        return true;
    }

    // Reduces the outcome to whether the layer may go on. A "return" or "exit" that reaches this
    // level ends its section normally, so an "exit" in init code does not keep the main code from
    // running.
    Flow runSection(int section) {
        const Section& s = m_program->sections[static_cast<size_t>(section)];
        const Flow f = run(s, 0, static_cast<int>(s.code.size()));
        return f == Flow::Stop ? Flow::Stop : Flow::Next;
    }

    // Executes the instructions of [begin, end) and recurses for the blocks of control structures.
    // Next means that the end was reached; anything else ends this block early and goes to the
    // caller. checkNesting has made sure that the targets stay inside the block and that the
    // recursion has a limit.
    Flow run(const Section& s, int begin, int end) {
        int pc = begin;
        while (pc < end) {
            const Inst& in = s.code[static_cast<size_t>(pc)];
            if (!spend(in)) {
                return Flow::Stop;
            }
            const int* a = m_program->args.data() + in.firstArg;
            const int* j = in.jump;
            switch (in.op) {
            case Op::If: {
                // The true block ends at j[0], where the else block starts, so neither runs into
                // the other. Outcomes other than Next go up, which is how a "break" inside an "if"
                // reaches its loop.
                const Flow f = truthy(a[0]) ? run(s, pc + 1, j[0]) : run(s, j[0], j[1]);
                if (f != Flow::Next) {
                    return f;
                }
                pc = j[1];
                continue;
            }
            case Op::For:
            case Op::While:
            case Op::DoWhile: {
                // The init block runs once, before the first test, and is not part of the loop: a
                // Break or Continue from it passes to the enclosing structure.
                Flow f = run(s, pc + 1, j[0]);
                if (f != Flow::Next) {
                    return f;
                }
                // A "dowhile" runs its body before the first test; after that the three kinds of
                // loop are handled alike.
                bool first = in.op == Op::DoWhile;
                while (true) {
                    // Each round counts, so that a loop of empty blocks ends too.
                    if (!spend(in)) {
                        return Flow::Stop;
                    }
                    if (!first) {
                        // The condition is a block of code that computes the symbol a[0], so it
                        // has to run again in each round before that symbol is tested.
                        f = run(s, j[0], j[1]);
                        if (f != Flow::Next) {
                            return f;
                        }
                        if (!truthy(a[0])) {
                            break;
                        }
                    }
                    first = false;
                    // Continue ends the body and goes on to the step block, Break skips the step
                    // and leaves the loop. Return, Exit and Stop end the loop and the block around
                    // it as well.
                    f = run(s, j[1], j[2]);
                    if (f == Flow::Break) {
                        break;
                    }
                    if (f != Flow::Next && f != Flow::Continue) {
                        return f;
                    }
                    f = run(s, j[2], j[3]);
                    if (f != Flow::Next) {
                        return f;
                    }
                }
                pc = j[3];
                continue;
            }
            case Op::FunctionCall: {
                // A "return" ends just the inlined body, and execution goes on after it. An "exit"
                // is not caught here and ends the section.
                const Flow f = run(s, pc + 1, j[0]);
                if (f != Flow::Next && f != Flow::Return) {
                    return f;
                }
                pc = j[0];
                continue;
            }
            case Op::Break:
                return Flow::Break;
            case Op::Continue:
                return Flow::Continue;
            case Op::Return:
                return Flow::Return;
            case Op::Exit:
                return Flow::Exit;
            default:
                if (!step(in, a)) {
                    return Flow::Stop;
                }
                ++pc;
            }
        }
        return Flow::Next;
    }

    // Brings an index into the valid range, so that a bad one reads or writes the nearest element:
    // with size 3, -1 becomes 0 and 7 becomes 2. The error depends on the range-checking setting,
    // the clamping does not, and the layer goes on in either case.
    int index(const Inst& in, int value, int size) {
        if (value >= 0 && value < size) {
            return value;
        }
        if (m_rangeChecking) {
            error(in, "index " + std::to_string(value) + " out of range [0, " +
                          std::to_string(size) + ")");
        }
        return value < 0 ? 0 : std::max(0, size - 1);
    }

    // Copies between like types and converts between numeric ones. Pairs with no conversion, such
    // as a number to a string, leave the result as it was.
    void assign(int r, int x) {
        const OsoType& rt = sym(r).type;
        const OsoType& xt = sym(x).type;
        if (rt.isArray() || xt.isArray() || rt.base == OsoType::String ||
            rt.base == OsoType::Closure) {
            if (rt.base == xt.base || (isTriple(rt.base) && isTriple(xt.base))) {
                // memmove because source and result may be the same storage. The smaller size
                // limits the copy when two arrays differ in length; the rest of a longer result
                // keeps its values.
                std::memmove(addr(r), addr(x), std::min(place(r).bytes, place(x).bytes));
            } else if (rt.base == OsoType::Closure && xt.base != OsoType::String) {
                setClo(r, nullptr); // "Ci = 0"
            }
            return;
        }
        if (xt.base == OsoType::String || xt.base == OsoType::Closure) {
            return;
        }
        if (rt.base == OsoType::Matrix) {
            // Handled before the general case so that a number fills the diagonal; writeFloats
            // would put it into all 16 components.
            setMatrix(r, matrixOf(x));
            return;
        }
        if (rt.base == OsoType::Int) {
            *I(r) = xt.base == OsoType::Int ? *I(x) : toInt(val(x).at(0));
            return;
        }
        // Reached by float and triple results. Broadcasting happens here: a float assigned to a
        // colour sets its three components.
        const Val v = val(x);
        writeFloats(r, [&](int i) { return v.at(i); });
    }

    // The type of the result chooses the kind of arithmetic, and the operands are converted to it.
    // A false result stops the layer.
    bool arith(const Inst& in, const int* a) {
        const int r = a[0];
        const OsoType::Base rb = base(r);
        if (rb == OsoType::Closure) {
            return closureArith(in, a);
        }
        const Op op = in.op;
        if (rb == OsoType::Int) {
            // Two ints are read without going through a float, which could not hold values above
            // 2^24 exactly. Float operands are cut to ints before the operation, so 1.9 + 1.9 into
            // an int gives 2.
            const int x = base(a[1]) == OsoType::Int ? *I(a[1]) : toInt(val(a[1]).at(0));
            const int y = base(a[2]) == OsoType::Int ? *I(a[2]) : toInt(val(a[2]).at(0));
            int out = 0;
            switch (op) {
            case Op::Add:
                // Computed as unsigned, where overflow wraps around; in signed arithmetic it would
                // be undefined. INT32_MAX + 1 gives INT32_MIN. Subtraction and multiplication do
                // the same.
                out = static_cast<int>(static_cast<unsigned>(x) + static_cast<unsigned>(y));
                break;
            case Op::Sub:
                out = static_cast<int>(static_cast<unsigned>(x) - static_cast<unsigned>(y));
                break;
            case Op::Mul:
                out = static_cast<int>(static_cast<unsigned>(x) * static_cast<unsigned>(y));
                break;
            case Op::Div:
                // Two cases have no int result: a zero divisor, and INT32_MIN / -1, whose quotient
                // 2^31 does not fit. Both give 0, here and for the remainder.
                out = y == 0 || (y == -1 && x == INT32_MIN) ? 0 : x / y;
                break;
            default:
                out = y == 0 || (y == -1 && x == INT32_MIN) ? 0 : x % y;
                break;
            }
            *I(r) = out;
            return true;
        }
        if (rb == OsoType::Matrix) {
            const bool mx = base(a[1]) == OsoType::Matrix;
            const bool my = base(a[2]) == OsoType::Matrix;
            // Both operands are made into matrices, which is what addition and subtraction use: a
            // matrix plus 2 adds 2 on the diagonal. Multiplication and division look at the
            // original types to take a shorter way with a number.
            const Matrix44 x = matrixOf(a[1]);
            const Matrix44 y = matrixOf(a[2]);
            Matrix44 out;
            switch (op) {
            case Op::Add:
                out = x + y;
                break;
            case Op::Sub:
                out = x - y;
                break;
            case Op::Mul:
                // With one number among the operands the matrix is scaled by it, and the order
                // does not matter. For two matrices it does: with row vectors, x * y applies x
                // first.
                out = mx && my ? x * y : mx ? x * val(a[2]).at(0) : y * val(a[1]).at(0);
                break;
            case Op::Div:
                // Division by a matrix multiplies by its inverse from the right. Division by the
                // number 0 goes through safeDiv and gives a matrix of zeros.
                out = my ? x * y.inverse() : x * safeDiv(1.0f, val(a[2]).at(0));
                break;
            default:
                error(in, "a matrix has no remainder");
                return false;
            }
            setMatrix(r, out);
            return true;
        }
        const Val x = val(a[1]);
        const Val y = val(a[2]);
        switch (op) {
        case Op::Add:
            writeFloats(r, [&](int i) { return x.at(i) + y.at(i); });
            break;
        case Op::Sub:
            writeFloats(r, [&](int i) { return x.at(i) - y.at(i); });
            break;
        case Op::Mul:
            writeFloats(r, [&](int i) { return x.at(i) * y.at(i); });
            break;
        case Op::Div:
            writeFloats(r, [&](int i) { return safeDiv(x.at(i), y.at(i)); });
            break;
        default:
            writeFloats(r, [&](int i) { return safeFmod(x.at(i), y.at(i)); });
            break;
        }
        return true;
    }

    // The memory comes from the context's arena and is not freed piece by piece; it lasts until
    // executeGroup resets the arena. On null the error is already reported, and the callers return
    // false, which stops the layer.
    void* arena(size_t bytes, size_t align, const Inst& in) {
        void* p = m_ctx.arena.allocate(bytes, align);
        if (p == nullptr) {
            error(in, "the closure arena passes 16 MiB");
        }
        return p;
    }

    // Builds the closure tree from new nodes that point at existing ones. Nodes are not changed
    // once stored, so several results may share the same child. checkArgs lets just "add" and
    // "mul" through with a closure result, so what is not an addition is a weighting.
    bool closureArith(const Inst& in, const int* a) {
        const int r = a[0];
        if (in.op == Op::Add) {
            if (base(a[1]) != OsoType::Closure || base(a[2]) != OsoType::Closure) {
                error(in, "a closure adds only to a closure");
                return false;
            }
            const OSL::ClosureColor* x = clo(a[1]);
            const OSL::ClosureColor* y = clo(a[2]);
            // The empty closure is the neutral element: the sum is then the other operand itself,
            // and no node is spent. This also makes null + null null.
            if (x == nullptr || y == nullptr) {
                setClo(r, x ? x : y);
                return true;
            }
            auto* add = static_cast<OSL::ClosureAdd*>(arena(sizeof(OSL::ClosureAdd), 16, in));
            if (add == nullptr) {
                return false;
            }
            add->id = OSL::ClosureColor::ADD;
            add->closureA = x;
            add->closureB = y;
            setClo(r, add);
            return true;
        }
        // The closure may stand on either side of the product. If neither or both operands are
        // closures, the check below refuses them.
        const int c = base(a[1]) == OsoType::Closure ? a[1] : a[2];
        const int w = c == a[1] ? a[2] : a[1];
        if (base(w) == OsoType::Closure || base(c) != OsoType::Closure || !isNumeric(sym(w).type) ||
            base(w) == OsoType::Matrix) {
            error(in, "a closure is weighted by a colour or a float");
            return false;
        }
        // A weighted empty closure stays empty, so the tree has no weight nodes without a child.
        const OSL::ClosureColor* child = clo(c);
        if (child == nullptr) {
            setClo(r, nullptr);
            return true;
        }
        auto* mul = static_cast<OSL::ClosureMul*>(arena(sizeof(OSL::ClosureMul), 16, in));
        if (mul == nullptr) {
            return false;
        }
        // A float weight is broadcast to the three channels by Val.
        const Val v = val(w);
        mul->id = OSL::ClosureColor::MUL;
        mul->weight = OSL::Color3(v.at(0), v.at(1), v.at(2));
        mul->closure = child;
        setClo(r, mul);
        return true;
    }

    // Finds the registry entry for a closure name, first in the instruction's cache and then in
    // the registry under the system's lock. The cached pointer is used without the lock, so an
    // entry must stay in place for as long as programs can run.
    const ClosureEntry* closureEntry(const Inst& in, ustring name) {
        auto& cache = *m_program->closureCache[in.slot];
        const ClosureEntry* entry = cache.load(std::memory_order_acquire);
        // The name is compared because it comes from a string symbol whose value can differ from
        // run to run. A mismatch leads to a new lookup, and its result replaces the cached entry.
        if (entry != nullptr && entry->name == name.string()) {
            return entry;
        }
        std::lock_guard<std::mutex> guard(m_ss.lock);
        const auto it = m_ss.closuresByName.find(name.string());
        entry = it == m_ss.closuresByName.end() ? nullptr : it->second;
        if (entry != nullptr) {
            // Release here and acquire at the load let another thread that sees the pointer also
            // see the entry behind it. Two threads may store at once; for the same name they store
            // the same entry. Unknown names are not cached and are looked up again each time.
            cache.store(entry, std::memory_order_release);
        }
        return entry;
    }

    // Stores the value of symbol x into a closure field of type t; false when it does not fit.
    bool storeField(std::byte* field, TypeDesc t, int x) {
        const OsoType& xt = sym(x).type;
        // Array fields need an array of exactly the same length, and single fields a single value.
        // A length below 1 counts as one element for the copies below.
        const int len = std::max(1, t.arraylen);
        if ((t.arraylen > 0) != xt.isArray() || (t.arraylen > 0 && place(x).length != len)) {
            return false;
        }
        const size_t elems = static_cast<size_t>(len);
        if (t.basetype == TypeDesc::STRING) {
            if (xt.base != OsoType::String) {
                return false;
            }
            // Copies the character pointers of the strings, 8 bytes each, and not their text.
            std::memcpy(field, addr(x), 8 * elems);
        } else if (t.basetype == TypeDesc::INT) {
            if (xt.base != OsoType::Int) {
                return false;
            }
            std::memcpy(field, addr(x), 4 * elems);
        } else if (t.aggregate == TypeDesc::VEC3) {
            // A float is not broadcast to a triple field, and the kind of triple does not matter:
            // a vector fits a colour field.
            if (!isTriple(xt.base)) {
                return false;
            }
            std::memcpy(field, addr(x), 12 * elems);
        } else {
            if (xt.base == OsoType::Float) {
                std::memcpy(field, addr(x), 4 * elems);
            } else if (xt.base == OsoType::Int) {
                // The one conversion done for a field is int to float, element by element; a
                // shader may pass 1 where 1.0 is meant.
                for (size_t i = 0; i < elems; ++i) {
                    const float f = static_cast<float>(I(x)[i]);
                    std::memcpy(field + 4 * i, &f, 4);
                }
            } else {
                return false;
            }
        }
        return true;
    }

    // Builds a component from result, optional weight, name, positional values and keyword pairs.
    // The parameter block is filled in a fixed order: prepare or zeros, positional values, setup,
    // keywords. Mistakes in the call are reported and leave the empty closure while the layer goes
    // on; a full arena stops it.
    bool closure(const Inst& in, const int* a) {
        const int r = a[0];
        // Cleared first so that the early returns below leave the empty closure. The finished
        // component is stored at the very end, so a half-filled one is not seen by the shader.
        setClo(r, nullptr);
        int at = 1;
        OSL::Color3 weight(1.0f, 1.0f, 1.0f);
        // A first argument that is not a string is the weight; the name is then one place further
        // on. Without it the weight is 1 in each channel.
        if (base(a[1]) != OsoType::String) {
            const Val w = val(a[1]);
            weight = OSL::Color3(w.at(0), w.at(1), w.at(2));
            at = 2;
        }
        const ustring name = str(a[at]);
        ++at;
        const ClosureEntry* entry = closureEntry(in, name);
        if (entry == nullptr) {
            error(in, "unknown closure \"" + name.string() + "\"");
            return true;
        }
        const int given = in.nargs - at;
        // Fewer values than positional parameters would make the loop below read beyond this
        // instruction's arguments.
        if (given < entry->positionalCount) {
            error(in, "closure \"" + name.string() + "\" takes " +
                          std::to_string(entry->positionalCount) + " arguments, not " +
                          std::to_string(given));
            return true;
        }
        // What follows the positional values must come in pairs. With 2 positional parameters, 6
        // values leave two pairs, while 5 leave a keyword without its value.
        if ((given - entry->positionalCount) % 2 != 0) {
            error(in, "closure \"" + name.string() + "\": a keyword without its value");
            return true;
        }
        // One allocation holds the entry pointer with its padding, the component and the parameter
        // block. The header is 16 bytes although the pointer needs fewer, so that the component
        // after it keeps the 16-byte alignment.
        const size_t bytes = kComponentHeader + sizeof(OSL::ClosureComponent) +
                             static_cast<size_t>(entry->blockSize);
        auto* block = static_cast<std::byte*>(arena(bytes, 16, in));
        if (block == nullptr) {
            return false;
        }
        // Lets componentEntry get back from a component to its parameter list without a registry
        // lookup.
        std::memcpy(block, &entry, sizeof(entry));
        auto* comp = reinterpret_cast<OSL::ClosureComponent*>(block + kComponentHeader);
        comp->id = entry->id;
        comp->w = Vec3(weight.x, weight.y, weight.z);
        auto* data = static_cast<std::byte*>(comp->data());
        // Arena memory is not cleared, so the block has to be given a defined content here, by the
        // closure's own function or with zeros, before fields are stored.
        if (entry->prepare) {
            entry->prepare(m_services, entry->id, data);
        } else {
            std::memset(data, 0, static_cast<size_t>(entry->blockSize));
        }
        int arg = at;
        // Goes through the parameters in the order of registration and takes one value for each
        // without a key. When one does not fit, the component is given up and its memory stays
        // unused until the arena is reset.
        for (const OSL::ClosureParam& p : entry->params) {
            if (p.key != nullptr) {
                continue;
            }
            if (!storeField(data + p.offset, p.type, a[arg])) {
                error(in, "closure \"" + name.string() + "\": argument " +
                              std::to_string(arg - at + 1) + " (" + sym(a[arg]).type.spelling() +
                              ") does not fit " + std::string(p.type.c_str()));
                return true;
            }
            ++arg;
        }
        // Runs between the positional and the keyword values, so it can see the former, and what
        // it writes can still be overridden by the latter.
        if (entry->setup) {
            entry->setup(m_services, entry->id, data);
        }
        for (; arg + 1 < in.nargs; arg += 2) {
            const ustring key = base(a[arg]) == OsoType::String ? str(a[arg]) : ustring();
            const OSL::ClosureParam* field = nullptr;
            for (const OSL::ClosureParam& p : entry->params) {
                if (p.key != nullptr && key == p.key) {
                    field = &p;
                }
            }
            // A bad keyword costs a warning and is skipped, unlike a bad positional value, because
            // the field still holds what was set up before.
            if (field == nullptr || !storeField(data + field->offset, field->type, a[arg + 1])) {
                m_ss.warning(where(in) + ": closure \"" + name.string() + "\": keyword \"" +
                             key.string() + "\" " +
                             (field ? "does not fit its value" : "is not known") + "; skipped");
            }
        }
        setClo(r, comp);
        return true;
    }

    // OSL's printf conversions; false when there are more conversions than arguments.
    bool format(const Inst& in, const int* a, int fmtArg, std::string& out) {
        // Conversions are checked and expanded one at a time, so the shader's string does not
        // reach snprintf as a whole. Arguments left over at the end are ignored.
        const std::string fmt = str(a[fmtArg]).string();
        int next = fmtArg + 1;
        out.clear();
        for (size_t i = 0; i < fmt.size(); ++i) {
            if (fmt[i] != '%') {
                out += fmt[i];
                continue;
            }
            if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            size_t k = i + 1;
            // Gathers flags, width and precision: in "%-8.3f" this stops at the "f". Length
            // modifiers such as "l" are not in the list and lead to the error below.
            while (k < fmt.size() && std::strchr("-+ #0123456789.", fmt[k]) != nullptr) {
                ++k;
            }
            // The length limit counts the percent sign too, so at most 15 characters of flags,
            // width and precision are accepted.
            if (k >= fmt.size() || std::strchr("difgesxc", fmt[k]) == nullptr || k - i > 16) {
                error(in, "format \"" + fmt + "\": unknown conversion");
                return false;
            }
            if (next >= in.nargs) {
                error(in, "format \"" + fmt + "\": more conversions than arguments");
                return false;
            }
            const char conv = fmt[k];
            const std::string spec = fmt.substr(i, k - i);
            // One conversion takes one argument, however many components that has.
            const int x = a[next++];
            const OsoType& t = sym(x).type;
            // Counts the values to print: "%g" with a triple prints 3 numbers separated by spaces,
            // and with an array of 2 triples it prints 6. The same width and precision apply to
            // each.
            const int count = (t.base == OsoType::Int || t.base == OsoType::Float ||
                                       t.base == OsoType::String || t.base == OsoType::Closure
                                   ? 1
                               : t.base == OsoType::Matrix ? 16
                                                           : 3) *
                              (t.isArray() ? place(x).length : 1);
            for (int c = 0; c < count; ++c) {
                char buf[128];
                const std::byte* p = addr(x);
                if (c > 0) {
                    out += ' ';
                }
                if (t.base == OsoType::String) {
                    const char* chars;
                    std::memcpy(&chars, p + 8 * c, 8);
                    if (conv == 's') {
                        std::snprintf(buf, sizeof buf, (spec + "s").c_str(), chars ? chars : "");
                        out += buf;
                    } else {
                        out += chars ? chars : "";
                    }
                    continue;
                }
                if (t.base == OsoType::Closure) {
                    OSL::ClosureColor* cc;
                    std::memcpy(&cc, p, sizeof(cc));
                    out += closureText(cc);
                    continue;
                }
                double f;
                long long v;
                if (t.base == OsoType::Int) {
                    int iv;
                    std::memcpy(&iv, p + 4 * c, 4);
                    f = iv;
                    v = iv;
                } else {
                    float fv;
                    std::memcpy(&fv, p + 4 * c, 4);
                    f = fv;
                    // The limit lies just below 2^63, about 9.22e18. Casting a larger value, an
                    // infinity or a NaN to long long is undefined, so these print as 0 under an
                    // integer conversion.
                    v = std::isfinite(fv) && std::fabs(fv) < 9e18f ? static_cast<long long>(fv) : 0;
                }
                switch (conv) {
                case 'd':
                case 'i':
                    // The value is a long long, so the length modifier is added here to match; the
                    // spec itself holds just the part before the conversion letter.
                    std::snprintf(buf, sizeof buf, (spec + "lld").c_str(), v);
                    break;
                case 'x':
                    std::snprintf(buf, sizeof buf, (spec + "llx").c_str(), v);
                    break;
                case 'c':
                    std::snprintf(buf, sizeof buf, (spec + "c").c_str(), static_cast<int>(v));
                    break;
                case 's':
                    std::snprintf(buf, sizeof buf, (spec + "s").c_str(),
                                  (t.base == OsoType::Int ? std::to_string(v)
                                                          : osoFloat(static_cast<float>(f)))
                                      .c_str());
                    break;
                default:
                    // Reached by "f", "g" and "e". An int argument was converted to double above,
                    // so "%f" with 3 prints 3.000000.
                    std::snprintf(buf, sizeof buf, (spec + conv).c_str(), f);
                    break;
                }
                out += buf;
            }
            // Continues after the conversion letter, since the loop's own ++i steps over it.
            i = k;
        }
        return true;
    }

    // The "name", value pairs of the texture, environment and trace calls, from argument k.
    bool options(const Inst& in, const int* a, int k, OSL::TextureOpt* topt, OSL::TraceOpt* ropt,
                 int* alpha) {
        // The option and wrap names, made once (one guard instead of one per name).
        struct Names {
            ustring swrap{"swrap"}, twrap{"twrap"}, wrap{"wrap"}, swidth{"swidth"},
                twidth{"twidth"}, width{"width"}, fill{"fill"}, alpha{"alpha"}, blur{"blur"},
                sblur{"sblur"}, tblur{"tblur"}, mindist{"mindist"}, maxdist{"maxdist"},
                shade{"shade"}, traceset{"traceset"}, black{"black"}, clamp{"clamp"},
                periodic{"periodic"}, mirror{"mirror"}, fallback{"default"};
        };
        // A single static needs one initialisation check per call; separate ones for the names
        // would need one each. Names are then compared by pointer.
        static const Names names;
        const ustring &swrap = names.swrap, &twrap = names.twrap, &wrap = names.wrap,
                      &swidth = names.swidth, &twidth = names.twidth, &width = names.width,
                      &fill = names.fill, &alphaName = names.alpha, &blur = names.blur,
                      &sblur = names.sblur, &tblur = names.tblur, &mindist = names.mindist,
                      &maxdist = names.maxdist, &shade = names.shade, &traceset = names.traceset;
        for (; k < in.nargs; k += 2) {
            // This check covers both a value where a name should be and a name at the end without
            // its value. It is what keeps a[k + 1] inside the instruction's arguments.
            if (base(a[k]) != OsoType::String || k + 1 >= in.nargs) {
                error(in, "an option is a name and its value");
                return false;
            }
            const ustring name = str(a[k]);
            const int v = a[k + 1];
            // A value that is not numeric counts as 0.
            const auto number = [&] { return isNumeric(sym(v).type) ? val(v).at(0) : 0.0f; };
            const auto wrapMode = [&]() -> OSL::TextureOpt::Wrap {
                const ustring &black = names.black, &clamp = names.clamp,
                              &periodic = names.periodic, &mirror = names.mirror,
                              &fallback = names.fallback;
                const ustring m = base(v) == OsoType::String ? str(v) : ustring();
                if (m == black) {
                    return OSL::TextureOpt::WrapBlack;
                }
                if (m == clamp) {
                    return OSL::TextureOpt::WrapClamp;
                }
                if (m == periodic) {
                    return OSL::TextureOpt::WrapPeriodic;
                }
                if (m == mirror) {
                    return OSL::TextureOpt::WrapMirror;
                }
                // Unknown modes get the default mode after a warning, while "default" itself
                // passes without one.
                if (m != fallback) {
                    m_ss.warning(where(in) + ": unknown wrap mode \"" + m.string() + "\"");
                }
                return OSL::TextureOpt::WrapDefault;
            };
            // The null pointers passed by the caller choose which options exist: a texture call
            // gives topt and alpha, a trace call gives ropt. A name that belongs to the other kind
            // of call ends in the warning at the bottom. The alpha option names a symbol to be
            // written, so it has to be a float and not a constant.
            if (topt != nullptr && name == swrap) {
                topt->swrap = wrapMode();
            } else if (topt != nullptr && name == twrap) {
                topt->twrap = wrapMode();
            } else if (topt != nullptr && name == wrap) {
                topt->swrap = topt->twrap = wrapMode();
            } else if (topt != nullptr && name == swidth) {
                topt->swidth = number();
            } else if (topt != nullptr && name == twidth) {
                topt->twidth = number();
            } else if (topt != nullptr && name == width) {
                topt->swidth = topt->twidth = number();
            } else if (topt != nullptr && name == blur) {
                topt->sblur = topt->tblur = number();
            } else if (topt != nullptr && name == sblur) {
                topt->sblur = number();
            } else if (topt != nullptr && name == tblur) {
                topt->tblur = number();
            } else if (topt != nullptr && name == fill) {
                topt->fill = number();
            } else if (alpha != nullptr && name == alphaName && base(v) == OsoType::Float &&
                       sym(v).kind != OsoSymbolKind::Const) {
                *alpha = v;
            } else if (ropt != nullptr && name == mindist) {
                ropt->mindist = number();
            } else if (ropt != nullptr && name == maxdist) {
                ropt->maxdist = number();
            } else if (ropt != nullptr && name == shade) {
                ropt->shade = number() != 0.0f;
            } else if (ropt != nullptr && name == traceset && base(v) == OsoType::String) {
                ropt->traceset = str(v);
            } else {
                m_ss.warning(where(in) + ": unknown option \"" + name.string() + "\"; skipped");
            }
        }
        return true;
    }

    // Serves both lookups. It takes the positional arguments, then derivatives when given, then
    // options, and asks for the result's channels plus one for alpha if that was requested.
    void texture(const Inst& in, const int* a, bool environment) {
        const int r = a[0];
        const ustring name = str(a[1]);
        // The options may start after result, name and direction for an environment call, and
        // after result, name and two coordinates for a texture call.
        int k = environment ? 3 : 4;
        float derivs[4] = {0, 0, 0, 0};
        Vec3 dR[2];
        // The type of the next argument tells derivatives from options, as an option starts with a
        // string. Derivatives that are not given stay zero.
        if (!environment && k + 3 < in.nargs && base(a[k]) != OsoType::String) {
            for (int i = 0; i < 4; ++i) {
                derivs[i] = val(a[k + i]).at(0);
            }
            k += 4;
        } else if (environment && k + 1 < in.nargs && base(a[k]) != OsoType::String) {
            dR[0] = vec(a[k]);
            dR[1] = vec(a[k + 1]);
            k += 2;
        }
        OSL::TextureOpt opt;
        int alpha = -1;
        if (!options(in, a, k, &opt, nullptr, &alpha)) {
            return;
        }
        // A colour with alpha needs 4 channels and a float with alpha needs 2, so the four-element
        // result array below is large enough.
        const int channels = (isTriple(base(r)) ? 3 : 1) + (alpha >= 0 ? 1 : 0);
        // Starts at zero, so a lookup that writes nothing gives black instead of leftover memory.
        float result[4] = {0, 0, 0, 0};
        OSL::RendererServices::TextureHandle* handle = m_services->get_texture_handle(name);
        if (environment) {
            m_services->environment(name, handle, nullptr, opt, &m_sg, vec(a[2]), dR[0], dR[1],
                                    channels, result, nullptr, nullptr);
        } else {
            m_services->texture(name, handle, nullptr, opt, &m_sg, val(a[2]).at(0), val(a[3]).at(0),
                                derivs[0], derivs[1], derivs[2], derivs[3], channels, result,
                                nullptr, nullptr);
        }
        const int own = isTriple(base(r)) ? 3 : 1;
        // Limited to the result's own channels, so that the alpha value is not taken for a colour
        // component.
        writeFloats(r, [&](int i) { return result[std::min(i, own - 1)]; });
        // Alpha is the channel right after the result's own: result[3] for a colour, result[1] for
        // a float.
        if (alpha >= 0) {
            *F(alpha) = result[own];
        }
    }

    // A destination's bytes through a scratch buffer: written only when the call answers true.
    template <class Call>
    bool throughScratch(int dest, Call&& call) {
        // The buffer belongs to the context and just grows, so repeated queries of similar size do
        // not allocate again.
        const size_t bytes = place(dest).bytes;
        if (m_ctx.scratch.size() < bytes) {
            m_ctx.scratch.resize(bytes);
        }
        // A failed query may have written part of the buffer. The early return keeps that from the
        // shader's variable, which then holds its old value as OSL expects.
        if (!call(m_ctx.scratch.data())) {
            return false;
        }
        std::memcpy(addr(dest), m_ctx.scratch.data(), bytes);
        return true;
    }

    // Handles the triple and matrix constructors, with or without a leading space name. Wrong
    // counts are reported and leave the result as it was, and the layer goes on.
    void constructor(const Inst& in, const int* a) {
        const int r = a[0];
        int k = 1;
        ustring space;
        bool hasSpace = false;
        if (base(a[1]) == OsoType::String) {
            space = str(a[1]);
            hasSpace = true;
            k = 2;
        }
        const int values = in.nargs - k;
        if (in.op == Op::Matrix) {
            Matrix44 m;
            // A second string makes this the conversion between two named spaces, which takes no
            // further values.
            if (hasSpace && values >= 1 && base(a[k]) == OsoType::String) {
                m = fromTo(space, str(a[k])); // matrix("from", "to")
                setMatrix(r, m);
                return;
            }
            if (values == 16) {
                for (int i = 0; i < 16; ++i) {
                    // The values come row by row: number 6 goes to row 1, column 2.
                    m[i / 4][i % 4] = val(a[k + i]).at(0);
                }
            } else if (values == 1) {
                m = matrixOf(a[k]);
            } else if (values != 0 || !hasSpace) {
                error(in, "matrix takes 1 or 16 values");
                return;
            }
            if (hasSpace) {
                Matrix44 s;
                spaceMatrix(space, s, false);
                // The values are relative to the named space, so its matrix to "common" is applied
                // after them, which for row vectors means on the right.
                m = values == 0 ? s : m * s;
            }
            setMatrix(r, m);
            return;
        }
        Vec3 v;
        if (values == 1) {
            v = vec(a[k]);
        } else if (values == 3) {
            v = Vec3(val(a[k]).at(0), val(a[k + 1]).at(0), val(a[k + 2]).at(0));
        } else {
            error(in, "a triple takes 1 or 3 values");
            return;
        }
        if (hasSpace) {
            if (in.op == Op::Color) {
                // Colours are not converted: other names than these two give a warning, once per
                // execute and name, and the components are kept.
                if (space != ustring("rgb") && space != ustring("RGB")) {
                    warnOnce(reinterpret_cast<uintptr_t>(space.c_str()),
                             where(in) + ": colour space \"" + space.string() +
                                 "\" is not known; the values are kept as rgb");
                }
            } else {
                Matrix44 m;
                // The values are given in the named space and stored in "common". Points, vectors
                // and normals each need their own rule; when the space is unknown they stay as
                // written.
                if (spaceMatrix(space, m, false)) {
                    v = in.op == Op::Point    ? transformPoint(m, v)
                        : in.op == Op::Vector ? transformVector(m, v)
                                              : transformNormal(m, v);
                }
            }
        }
        setVec(r, v);
    }

    void transform(const Inst& in, const int* a) {
        const int r = a[0];
        // The value to transform is the last argument in both forms, after either one or two space
        // arguments.
        const int p = a[in.nargs - 1];
        Matrix44 m;
        if (in.nargs == 3) {
            // A matrix is used as it stands, whereas a single name is the target of a conversion
            // that starts in "common".
            if (base(a[1]) == OsoType::Matrix) {
                m = matrixOf(a[1]);
            } else {
                spaceMatrix(str(a[1]), m, true); // common → to
            }
        } else {
            m = fromTo(str(a[1]), str(a[2]));
        }
        // Read before the result is written, so both may be the same symbol.
        const Vec3 v = vec(p);
        setVec(r, in.op == Op::Transform    ? transformPoint(m, v)
                  : in.op == Op::Transformv ? transformVector(m, v)
                                            : transformNormal(m, v));
    }

    // Runs one instruction without control flow. True lets the section go on, even when an error
    // was reported and the result left unset; false stops the layer.
    bool step(const Inst& in, const int* a) {
        switch (in.op) {
        case Op::Assign:
            assign(a[0], a[1]);
            return true;
        case Op::Add:
        case Op::Sub:
        case Op::Mul:
        case Op::Div:
        case Op::Mod:
            return arith(in, a);
        case Op::Neg: {
            if (base(a[0]) == OsoType::Int) {
                *I(a[0]) = static_cast<int>(0u - static_cast<unsigned>(*I(a[1])));
                return true;
            }
            const Val x = val(a[1]);
            writeFloats(a[0], [&](int i) { return -x.at(i); });
            return true;
        }
        case Op::Eq:
        case Op::Neq: {
            bool same;
            if (base(a[1]) == OsoType::String) {
                // Equal ustrings share their characters, so this compares pointers and not text.
                same = str(a[1]) == str(a[2]);
            } else {
                const Val x = val(a[1]);
                const Val y = val(a[2]);
                // The wider operand sets the number of comparisons and the other is broadcast:
                // (0.5, 0.5, 0.5) equals 0.5. A NaN component makes the values different, even
                // from themselves.
                const int n = std::max(x.comps(), y.comps());
                same = true;
                for (int i = 0; i < n; ++i) {
                    same = same && x.at(i) == y.at(i);
                }
            }
            // Equal and not-equal share the loop; the outer comparison turns the answer round for
            // the latter.
            writeFloatsConst(a[0], (in.op == Op::Eq) == same ? 1.0f : 0.0f);
            return true;
        }
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge: {
            const float x = val(a[1]).at(0);
            const float y = val(a[2]).at(0);
            const bool out = in.op == Op::Lt   ? x < y
                             : in.op == Op::Le ? x <= y
                             : in.op == Op::Gt ? x > y
                                               : x >= y;
            writeFloatsConst(a[0], out ? 1.0f : 0.0f);
            return true;
        }
        case Op::And:
            writeFloatsConst(a[0], truthy(a[1]) && truthy(a[2]) ? 1.0f : 0.0f);
            return true;
        case Op::Or:
            writeFloatsConst(a[0], truthy(a[1]) || truthy(a[2]) ? 1.0f : 0.0f);
            return true;
        case Op::Not:
            writeFloatsConst(a[0], truthy(a[1]) ? 0.0f : 1.0f);
            return true;
        case Op::BitAnd:
        case Op::BitOr:
        case Op::Xor:
        case Op::Shl:
        case Op::Shr:
        case Op::Compl: {
            const auto intOf = [&](int s) {
                return base(s) == OsoType::Int ? *I(s) : toInt(val(s).at(0));
            };
            const unsigned x = static_cast<unsigned>(intOf(a[1]));
            const unsigned y = in.op == Op::Compl ? 0u : static_cast<unsigned>(intOf(a[2]));
            unsigned out = 0;
            switch (in.op) {
            case Op::BitAnd:
                out = x & y;
                break;
            case Op::BitOr:
                out = x | y;
                break;
            case Op::Xor:
                out = x ^ y;
                break;
            case Op::Shl:
                // Shifting a 32-bit value by 32 or more is undefined in C++. A negative count
                // becomes a large unsigned one and is caught by the same test.
                out = y < 32 ? x << y : 0;
                break;
            case Op::Shr:
                // Shifts as a signed value, so the sign is kept: -8 >> 1 is -4. Counts of 32 or
                // more give what repeated shifting would end in, -1 for negative values and 0 for
                // the others.
                out = y < 32 ? static_cast<unsigned>(static_cast<int>(x) >> y)
                             : (static_cast<int>(x) < 0 ? ~0u : 0u);
                break;
            default:
                out = ~x;
                break;
            }
            writeFloatsConst(a[0], 0.0f);
            // An int result takes the bits as they are; through a float, values above 2^24 would
            // lose their low bits.
            if (base(a[0]) == OsoType::Int) {
                *I(a[0]) = static_cast<int>(out);
            } else {
                writeFloatsConst(a[0], static_cast<float>(static_cast<int>(out)));
            }
            return true;
        }
        case Op::Compref: {
            const int i = index(in, *I(a[2]), 3);
            writeFloatsConst(a[0], F(a[1])[i]);
            return true;
        }
        case Op::Compassign: {
            const int i = index(in, *I(a[1]), 3);
            F(a[0])[i] = val(a[2]).at(0);
            return true;
        }
        case Op::Aref:
        case Op::Aassign: {
            const int arr = in.op == Op::Aref ? a[1] : a[0];
            const int one = in.op == Op::Aref ? a[0] : a[2];
            const int length = place(arr).length;
            // Comes before index(), which answers 0 for size 0, an element that an empty array
            // does not have.
            if (length == 0) {
                error(in, "index into an empty array");
                return true;
            }
            const int i = index(in, *I(in.op == Op::Aref ? a[2] : a[1]), length);
            const uint32_t elem = elementBytes(sym(arr).type);
            std::byte* element = addr(arr) + static_cast<size_t>(i) * elem;
            const OsoType& ot = sym(one).type;
            const OsoType::Base eb = sym(arr).type.base;
            // Kinds of triple count as the same type because they have the same layout, so an
            // array of points can take a vector by a plain copy.
            const bool same = ot.base == eb || (isTriple(ot.base) && isTriple(eb));
            if (same && !ot.isArray()) {
                if (in.op == Op::Aref) {
                    std::memcpy(addr(one), element, elem);
                } else {
                    std::memcpy(element, addr(one), elem);
                }
            } else if (in.op == Op::Aassign && isNumeric(ot) && eb != OsoType::String &&
                       eb != OsoType::Closure) {
                const Val v = val(one);
                if (eb == OsoType::Int) {
                    // Float values are truncated for an int array, and a float stored into a
                    // triple element fills its three components in the branch below.
                    const int iv = toInt(v.at(0));
                    std::memcpy(element, &iv, 4);
                } else {
                    const int n = static_cast<int>(elem / 4);
                    for (int c = 0; c < n; ++c) {
                        const float f = v.at(c);
                        std::memcpy(element + 4 * c, &f, 4);
                    }
                }
            } else if (in.op == Op::Aref && isNumeric(ot) && eb != OsoType::String &&
                       eb != OsoType::Closure) {
                // A Val on the array element itself lets writeFloats do the conversion to the type
                // of the result, such as int to float.
                const Val v{element, eb};
                writeFloats(one, [&](int c) { return v.at(c); });
            } else {
                error(in, "the element and the value differ in type");
            }
            return true;
        }
        case Op::ArrayLength:
            writeFloatsConst(a[0], static_cast<float>(place(a[1]).length));
            // Replaces the value that came through a float with the exact int, which matters for
            // lengths above 2^24.
            if (base(a[0]) == OsoType::Int) {
                *I(a[0]) = place(a[1]).length;
            }
            return true;
        case Op::Mxcompref:
        case Op::Mxcompassign: {
            const bool ref = in.op == Op::Mxcompref;
            const int m = ref ? a[1] : a[0];
            // Row and column are truncated to int and then limited to 0 to 3 one at a time. Row 1,
            // column 2 is float 1 * 4 + 2 = 6 of the matrix.
            const int row = index(in, toInt(val(ref ? a[2] : a[1]).at(0)), 4);
            const int col = index(in, toInt(val(ref ? a[3] : a[2]).at(0)), 4);
            if (ref) {
                writeFloatsConst(a[0], F(m)[row * 4 + col]);
            } else {
                F(m)[row * 4 + col] = val(a[3]).at(0);
            }
            return true;
        }
        case Op::Color:
        case Op::Point:
        case Op::Vector:
        case Op::Normal:
        case Op::Matrix:
            constructor(in, a);
            return true;
        case Op::Sin:
        case Op::Cos:
        case Op::Tan:
        case Op::Asin:
        case Op::Acos:
        case Op::Atan:
        case Op::Exp:
        case Op::Log:
        case Op::Sqrt:
        case Op::InverseSqrt:
        case Op::Abs:
        case Op::Fabs:
        case Op::Sign:
        case Op::Floor:
        case Op::Ceil:
        case Op::Round:
        case Op::Trunc: {
            if (in.op == Op::Abs && base(a[0]) == OsoType::Int && base(a[1]) == OsoType::Int) {
                const int x = *I(a[1]);
                *I(a[0]) = x == INT32_MIN ? x : std::abs(x);
                return true;
            }
            const Val x = val(a[1]);
            const Op op = in.op;
            // Applied per component, so the sine of a triple is a triple of sines. The guards
            // inside keep arguments outside a function's domain from producing a NaN.
            writeFloats(a[0], [&](int i) {
                const float v = x.at(i);
                switch (op) {
                case Op::Sin:
                    return std::sin(v);
                case Op::Cos:
                    return std::cos(v);
                case Op::Tan:
                    return std::tan(v);
                case Op::Asin:
                    // Rounding can push the cosine or sine of an angle slightly over 1; the clamp
                    // turns 1.0000001 into 1 and not into a NaN.
                    return std::asin(std::clamp(v, -1.0f, 1.0f));
                case Op::Acos:
                    return std::acos(std::clamp(v, -1.0f, 1.0f));
                case Op::Atan:
                    return std::atan(v);
                case Op::Exp:
                    return std::exp(v);
                case Op::Log:
                    // The smallest normal float stands in for zero and negative arguments, so
                    // their logarithm is about -87.3 and not minus infinity or NaN.
                    return std::log(std::max(v, 1.17549435e-38f));
                case Op::Sqrt:
                    // Written as "greater than zero", so negative numbers, zero and NaN take the 0
                    // branch. The inverse root below does the same and so avoids dividing by zero.
                    return v > 0.0f ? std::sqrt(v) : 0.0f;
                case Op::InverseSqrt:
                    return v > 0.0f ? 1.0f / std::sqrt(v) : 0.0f;
                case Op::Abs:
                case Op::Fabs:
                    return std::fabs(v);
                case Op::Sign:
                    // Zero and NaN fail both comparisons and give 0.
                    return v > 0.0f ? 1.0f : v < 0.0f ? -1.0f : 0.0f;
                case Op::Floor:
                    return std::floor(v);
                case Op::Ceil:
                    return std::ceil(v);
                case Op::Round:
                    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
                    return std::round(v);
                default:
                    return std::trunc(v);
                }
            });
            return true;
        }
        case Op::Atan2:
        case Op::Pow:
        case Op::Fmod:
        case Op::Min:
        case Op::Max:
        case Op::Step: {
            // With ints throughout the comparison is made on ints, so that large values are not
            // rounded by the way through float.
            if ((in.op == Op::Min || in.op == Op::Max) && base(a[0]) == OsoType::Int &&
                base(a[1]) == OsoType::Int && base(a[2]) == OsoType::Int) {
                *I(a[0]) =
                    in.op == Op::Min ? std::min(*I(a[1]), *I(a[2])) : std::max(*I(a[1]), *I(a[2]));
                return true;
            }
            const Val x = val(a[1]);
            const Val y = val(a[2]);
            const Op op = in.op;
            writeFloats(a[0], [&](int i) {
                const float p = x.at(i);
                const float q = y.at(i);
                switch (op) {
                case Op::Atan2:
                    return std::atan2(p, q);
                case Op::Pow: {
                    // A negative base with a fractional exponent has no real result and gives 0;
                    // (-2) to the power 3 is let through and gives -8.
                    if (p < 0.0f && q != std::trunc(q)) {
                        return 0.0f;
                    }
                    const float out = std::pow(p, q);
                    // Turns infinities into 0 as well, such as 0 to the power -1 or an overflow.
                    return std::isfinite(out) ? out : 0.0f;
                }
                case Op::Fmod:
                    return safeFmod(p, q);
                case Op::Min:
                    return std::min(p, q);
                case Op::Max:
                    return std::max(p, q);
                default:
                    // A value exactly on the edge counts as past it and gives 1.
                    return q < p ? 0.0f : 1.0f; // step(edge, x)
                }
            });
            return true;
        }
        case Op::Clamp:
        case Op::Mix:
        case Op::Smoothstep: {
            // The third operand differs in meaning: the upper limit for clamp, the blend factor
            // for mix, and the value looked at for smoothstep, whose two edges come first.
            const Val x = val(a[1]);
            const Val y = val(a[2]);
            const Val z = val(a[3]);
            const Op op = in.op;
            writeFloats(a[0], [&](int i) {
                const float p = x.at(i);
                const float q = y.at(i);
                const float t = z.at(i);
                switch (op) {
                case Op::Clamp:
                    // The upper limit is applied last and therefore wins when the limits are in
                    // the wrong order: clamp(5, 8, 2) is 2.
                    return std::min(std::max(p, q), t);
                case Op::Mix:
                    return p * (1.0f - t) + q * t;
                default: {
                    // These two tests also cover equal edges, so the division below is not reached
                    // with a zero width for an ordinary number. With edges 0 and 2 and value 0.5,
                    // u is 0.25 and the result 0.0625 * 2.5 = 0.15625.
                    if (t < p) {
                        return 0.0f;
                    }
                    if (t >= q) {
                        return 1.0f;
                    }
                    const float u = (t - p) / (q - p);
                    return u * u * (3.0f - 2.0f * u);
                }
                }
            });
            return true;
        }
        case Op::Dot:
            writeFloatsConst(a[0], vec(a[1]).dot(vec(a[2])));
            return true;
        case Op::Cross:
            setVec(a[0], vec(a[1]).cross(vec(a[2])));
            return true;
        case Op::Length:
            writeFloatsConst(a[0], vec(a[1]).length());
            return true;
        case Op::Normalize: {
            const Vec3 v = vec(a[1]);
            const float l = v.length();
            // A zero vector has no direction and stays zero, which avoids the division by its
            // length.
            setVec(a[0], l > 0.0f ? v / l : Vec3(0.0f));
            return true;
        }
        case Op::Distance:
            writeFloatsConst(a[0], (vec(a[1]) - vec(a[2])).length());
            return true;
        case Op::Faceforward: {
            const Vec3 n = vec(a[1]);
            const Vec3 i = vec(a[2]);
            // Without a reference normal the geometric normal of the shading point decides the
            // side.
            const Vec3 ref = in.nargs == 4 ? vec(a[3]) : m_sg.Ng;
            setVec(a[0], i.dot(ref) > 0.0f ? -n : n);
            return true;
        }
        case Op::Reflect: {
            const Vec3 i = vec(a[1]);
            const Vec3 n = vec(a[2]);
            // Needs n of unit length. For i = (1, -1, 0) and n = (0, 1, 0) the dot product is -1
            // and the result (1, 1, 0).
            setVec(a[0], i - 2.0f * n.dot(i) * n);
            return true;
        }
        case Op::Refract: {
            const Vec3 i = vec(a[1]);
            const Vec3 n = vec(a[2]);
            const float eta = val(a[3]).at(0);
            const float idotn = i.dot(n);
            // The squared cosine of the refracted direction; i and n must have unit length. A
            // negative value means total internal reflection, for which the zero vector is
            // returned. At normal incidence k is 1 and the result is i itself, whatever eta is.
            const float k = 1.0f - eta * eta * (1.0f - idotn * idotn);
            setVec(a[0], k < 0.0f ? Vec3(0.0f) : eta * i - (eta * idotn + std::sqrt(k)) * n);
            return true;
        }
        case Op::Luminance: {
            const Vec3 c = vec(a[1]);
            // The three weights add up to 1, so a grey (x, x, x) has luminance x.
            writeFloatsConst(a[0], 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z);
            return true;
        }
        case Op::Transform:
        case Op::Transformv:
        case Op::Transformn:
            transform(in, a);
            return true;
        case Op::GetAttribute: {
            const bool object = in.nargs == 4;
            const int dest = a[in.nargs - 1];
            const ustring objectName = object ? str(a[1]) : ustring();
            const ustring name = str(a[object ? 2 : 1]);
            const TypeDesc t = typeOf(dest);
            // The renderer gets the destination's type with its real array length, and the
            // variable changes just when it answers true. The result a[0] tells the shader which
            // of the two happened.
            const bool ok = throughScratch(dest, [&](std::byte* out) {
                return m_services->get_attribute(&m_sg, false, objectName, t, name, out);
            });
            writeFloatsConst(a[0], ok ? 1.0f : 0.0f);
            return true;
        }
        case Op::Texture:
            texture(in, a, false);
            return true;
        case Op::Environment:
            texture(in, a, true);
            return true;
        case Op::GetTextureInfo: {
            const int dest = a[3];
            // Checked here because checkArgs looks at the texture name but not at this argument,
            // and str() must not be used on a symbol of another type.
            if (base(a[2]) != OsoType::String) {
                error(in, "gettextureinfo takes a data name");
                return true;
            }
            const ustring name = str(a[1]);
            const ustring data = str(a[2]);
            const TypeDesc t = typeOf(dest);
            const bool ok = throughScratch(dest, [&](std::byte* out) {
                return m_services->get_texture_info(&m_sg, name, nullptr, 0, data, t, out);
            });
            writeFloatsConst(a[0], ok ? 1.0f : 0.0f);
            return true;
        }
        case Op::Trace: {
            OSL::TraceOpt opt;
            // A malformed option list ends the layer here, whereas unknown option names cost a
            // warning.
            if (!options(in, a, 3, nullptr, &opt, nullptr)) {
                return false;
            }
            const Vec3 zero(0.0f);
            const bool hit =
                m_services->trace(opt, &m_sg, vec(a[1]), zero, zero, vec(a[2]), zero, zero);
            writeFloatsConst(a[0], hit ? 1.0f : 0.0f);
            return true;
        }
        case Op::Printf:
        case Op::Warning:
        case Op::Error: {
            std::string text;
            // A format error has been reported by format() itself. No partial text is sent, and
            // the layer stops.
            if (!format(in, a, 0, text)) {
                return false;
            }
            if (in.op == Op::Printf) {
                m_ss.message(text);
            } else if (in.op == Op::Warning) {
                m_ss.warning(text);
            } else {
                m_ss.error(text);
            }
            return true;
        }
        case Op::Format: {
            std::string text;
            if (!format(in, a, 1, text)) {
                return false;
            }
            if (base(a[0]) == OsoType::String) {
                setStr(a[0], ustring(text));
            }
            return true;
        }
        case Op::Raytype:
            writeFloatsConst(a[0], 0.0f);
            return true;
        case Op::Backfacing:
            writeFloatsConst(a[0], m_sg.backfacing ? 1.0f : 0.0f);
            return true;
        case Op::IsConnected:
            // Answers from the layer, since the same master can have a parameter connected in one
            // layer and not in another.
            writeFloatsConst(a[0], m_layer->connected[static_cast<size_t>(a[1])] ? 1.0f : 0.0f);
            return true;
        case Op::Dx:
        case Op::Dy:
        case Op::Dz:
        case Op::FilterWidth:
            writeFloats(a[0], [](int) { return 0.0f; });
            return true;
        case Op::Closure:
            return closure(in, a);
        default:
            // Control-flow opcodes are handled in run() and do not come here; this catches an
            // opcode added to the list without a case of its own.
            error(in, "the opcode cannot run here");
            return false;
        }
    }

    ShadingSystemImpl& m_ss;
    OSL::ShadingContext& m_ctx;
    const OSL::ShaderGroup& m_group;
    ShaderGlobals& m_sg;
    // Not owned: it belongs to the context, and the layers' offsets count from it.
    std::byte* m_heap;
    OSL::RendererServices* m_services;
    bool m_rangeChecking = true;
    // Collected over all layers of the execute and not reset between them.
    bool m_stopped = false;
    // This and the two pointers below are set by runLayer. The accessors use them without a check,
    // so they may be called just while a layer is being run.
    const Layer* m_layer = nullptr;
    const Master* m_master = nullptr;
    const Program* m_program = nullptr;
};

} // namespace

// Executes a group on a context whose heap has been prepared for it. Returns false when a layer
// was stopped; the layers after it have run nonetheless and globals.Ci has been written. The
// context's state is changed throughout, so one context must not be used by two executes at once.
bool executeGroup(ShadingSystemImpl& ss, OSL::ShadingContext& ctx, const OSL::ShaderGroup& group,
                  OSL::ShaderGlobals& globals, bool run) {
    // Frees the closures of the previous execute on this context, so its Ci must no longer be in
    // use by now.
    ctx.arena.reset();
    ctx.warned.clear();
    ctx.executedSerial = group.serial;
    const int budget = ss.maxInstructions.load(std::memory_order_relaxed);
    // A setting of zero or less leaves no instructions at all, so layers with code to run stop at
    // the first one.
    ctx.instructionsLeft = budget > 0 ? static_cast<uint64_t>(budget) : 0;
    ctx.budgetReported = false;
    Interpreter interpreter(ss, ctx, group, globals);
    // The order matters for connections, which read what earlier layers left in the heap, and for
    // Ci, where the last writer wins.
    for (const auto& layer : group.layers) {
        interpreter.runLayer(*layer, run);
    }
    return !interpreter.stopped();
}

// A component's registry entry sits in the 16 bytes before it (see Interpreter::closure).
const ClosureEntry* componentEntry(const OSL::ClosureComponent* c) {
    const ClosureEntry* entry;
    // Valid for components made by Interpreter::closure, which put the pointer there; one built
    // elsewhere has no such header. The memcpy copies the pointer without assuming an object type
    // at that address.
    std::memcpy(&entry, reinterpret_cast<const std::byte*>(c) - kComponentHeader, sizeof(entry));
    return entry;
}

// Writes a closure tree as text by recursion, for the format conversions among others. A node
// shared by two parents is printed under each of them.
std::string closureText(const OSL::ClosureColor* closure) {
    if (closure == nullptr) {
        return "null";
    }
    if (closure->id == OSL::ClosureColor::ADD) {
        const auto* add = static_cast<const OSL::ClosureAdd*>(closure);
        return "add(" + closureText(add->closureA) + ", " + closureText(add->closureB) + ")";
    }
    if (closure->id == OSL::ClosureColor::MUL) {
        const auto* mul = static_cast<const OSL::ClosureMul*>(closure);
        return "mul(" + formatValue(OIIO::TypeColor, &mul->weight) + ", " +
               closureText(mul->closure) + ")";
    }
    // An id that is neither ADD nor MUL is taken for a component, so the header in front of it has
    // to exist.
    const auto* c = static_cast<const OSL::ClosureComponent*>(closure);
    const ClosureEntry* entry = componentEntry(c);
    std::string positional;
    std::string keywords;
    // Reads each value back from the component's block by the registered offset and type.
    // Parameters without a key go into one list and those with a key into the other, so the order
    // within each list is that of registration.
    for (const OSL::ClosureParam& p : entry->params) {
        const std::string value =
            formatValue(p.type, static_cast<const std::byte*>(c->data()) + p.offset);
        if (p.key == nullptr) {
            if (!positional.empty()) {
                positional += ' ';
            }
            positional += value;
        } else {
            if (!keywords.empty()) {
                keywords += ' ';
            }
            keywords.append(p.key).append(" ").append(value);
        }
    }
    // Gives name, id, weight and the two lists separated by semicolons. The separators stay when a
    // list is empty, which keeps the shape of the text the same for all closures.
    return entry->name + "#" + std::to_string(c->id) + "(w " + formatValue(OIIO::TypeColor, &c->w) +
           "; " + positional + "; " + keywords + ")";
}

} // namespace kovaosl

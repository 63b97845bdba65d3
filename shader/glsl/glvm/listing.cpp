/*
 * Assembles a text listing into one block of memory holding a program image: header, pointer
 * tables, records, variable descriptors, initial values and code. The text is read line by line,
 * and each label, instruction or statement adds to the state of one Assembler, mostly to the last
 * type or function opened. Uses of globals, functions and labels by name are recorded and patched
 * once the text has been read, so they may come before the definition; a struct type must be
 * defined before it is used. An error is thrown from wherever it is found, caught in one place and
 * returned as a message with its line number.
 */
#include "shader/glsl/glvm/listing.h"

#include "shader/glsl/glvm/opcodes.h"
#include "shader/glsl/glvm/values.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace glvm_detail {

namespace {

// The position is the type's code less kTypeBool, so the order must follow the type codes.
constexpr const char* kTypeNames[] = {
    "bool",
    "int",
    "float",
    "vec2",
    "vec3",
    "vec4",
    "ivec2",
    "ivec3",
    "ivec4",
    "bvec2",
    "bvec3",
    "bvec4",
    "mat2",
    "mat3",
    "mat4",
    "sampler1D",
    "sampler2D",
    "sampler3D",
    "samplerCube",
    "sampler1DShadow",
    "sampler2DShadow",
    "sampler2DRect",
    "sampler2DRectShadow",
};
// builtinTypeCode() loops to the same 23, so a changed table has to be matched there.
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) == 23);

// A listing's structs may nest, but struct codes are signed 16-bit.
constexpr size_t kMaxTypes = 32767;
// Function, global and local counts are stored in 16-bit fields; 65536 would be written as 0.
constexpr size_t kMaxCount16 = 65535;

// Carries the message only; Assembler::run() puts the line number in front of it from line_.
struct Error {
    std::string message;
};

// Serves globals, locals and struct members alike. Options a statement does not accept or give
// keep these defaults, which build() then writes out.
struct Var {
    int16_t type = 0;
    uint32_t flags = 0;
    // 0 when no array option was given. The size is then that of one element, but build() still
    // tells 0 from an array of 1.
    uint32_t array = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
    bool hasInit = false;
    std::vector<uint32_t> init;
    // Lanes not given stay 0. build() copies layout::kUniformValueSize bytes from here, so the
    // array must hold at least that many.
    uint32_t uniform[17] = {};
    int16_t output = -1;
};

struct Type {
    std::string name;
    uint32_t size = 0;
    std::vector<Var> members;
};

struct LabelUse {
    uint32_t at; // the displacement's position in the function's code
    std::string name;
    size_t line;
};

// Locates two placeholder bytes to patch by function index and code position. An index stays valid
// while functions_ grows, where a pointer would not. Uses outside code, by 'special' and 'entry',
// leave both at 0.
struct NameUse {
    size_t function;
    uint32_t at;
    std::string name;
    size_t line;
};

// Labels belong to one function, so the same label name may appear in several. The line is kept
// for the parameter check, which runs after all the text is read.
struct Function {
    std::string name;
    uint16_t params = 0;
    std::vector<Var> locals;
    std::vector<unsigned char> code;
    bool native = false;
    uint16_t nativeIndex = kBytecodeFunction;
    int16_t result = -1;
    std::unordered_map<std::string, uint32_t> labels;
    std::vector<LabelUse> labelUses;
    size_t line = 0;
};

// Maps the names a 'special' statement accepts to header offsets. Each field is a 32-bit global
// index, hence the steps of 4 between the texture matrices.
constexpr ListingSpecial kSpecials[] = {
    {"depthrange", layout::kDepthRange},
    {"clipplane", layout::kClipPlane},
    {"texmatrix0", layout::kTexMatrix0},
    {"texmatrix1", layout::kTexMatrix0 + 4},
    {"texmatrix2", layout::kTexMatrix0 + 8},
    {"texmatrix3", layout::kTexMatrix0 + 12},
    {"texcoord", layout::kTexCoord},
    {"fragcolor", layout::kFragColor},
    {"fragdepth", layout::kFragDepth},
    {"framedata", layout::kFrameData},
    {"texdu", layout::kTexDu},
    {"texdv", layout::kTexDv},
    {"vertexdata", layout::kVertexData},
};

// Cuts the text after 40 characters so that an overlong token cannot swamp an error message.
std::string quoted(std::string_view s) {
    constexpr size_t kShown = 40;
    std::string r = "'";
    r.append(s.substr(0, kShown));
    if (s.size() > kShown) {
        r += "...";
    }
    return r + "'";
}

// Reads an optional minus and decimal or 0x digits, and answers nothing unless the whole token is
// a number. Callers also use it to tell an index from a name. "-0x10" gives -16, while "0x" and
// "--5" are not numbers.
std::optional<int64_t> parseInteger(std::string_view t) {
    bool negative = false;
    if (!t.empty() && t[0] == '-') {
        negative = true;
        t.remove_prefix(1);
    }
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    if (t.empty()) {
        return std::nullopt;
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    // All the characters were digits but the value exceeds 64 bits. Returning a huge number lets
    // the caller report it as out of range instead of as not a number.
    if (ec == std::errc::result_out_of_range && end == t.data() + t.size()) {
        v = uint64_t(1) << 40; // past every operand's range
    } else if (ec != std::errc() || end != t.data() + t.size()) {
        return std::nullopt;
    }
    // The cap keeps the conversion to a signed value and the negation below from overflowing.
    v = std::min<uint64_t>(v, uint64_t(1) << 40);
    return negative ? -int64_t(v) : int64_t(v);
}

// The whole token must be consumed, so "1.5x" is refused. from_chars ignores the locale and reads
// inf and nan too.
std::optional<float> parseFloat(std::string_view t) {
    if (t.empty()) {
        return std::nullopt;
    }
    float v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Out of range: from_chars keeps v; a literal too large for a float is refused.
    if (ec != std::errc() || end != t.data() + t.size()) {
        return std::nullopt;
    }
    return v;
}

// Hexadecimal is ruled out first because E is also a hex digit: 0x1E is an integer, 1e3 a float.
bool looksFloat(std::string_view t) {
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        return false;
    }
    return t.find_first_of(".eEnN") != std::string_view::npos; // 1.5, 1e3, inf, nan
}

class Assembler {
public:
    ListingResult run(std::string_view text);

private:
    // Being noreturn, it lets callers go on after a check as if the condition held.
    [[noreturn]] void fail(const std::string& message) { throw Error{message}; }

    // Both bounds are inclusive. They must stay below 2^40 in magnitude, where parseInteger() caps
    // its result, or a capped value could pass as real.
    int64_t integer(std::string_view t, int64_t lo, int64_t hi, const char* what) {
        const auto v = parseInteger(t);
        if (!v) {
            fail(std::string(what) + " " + quoted(t) + " is not a number");
        }
        if (*v < lo || *v > hi) {
            fail(std::string(what) + " " + quoted(t) + " is out of range " + std::to_string(lo) +
                 ".." + std::to_string(hi));
        }
        return *v;
    }

    // One 32-bit lane of a value list: a float for float lane types, else an integer.
    uint32_t lane(std::string_view t, bool asFloat) {
        if (asFloat) {
            if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
                return uint32_t(integer(t, 0, 0xFFFFFFFFll, "value"));
            }
            const auto f = parseFloat(t);
            if (!f) {
                fail("value " + quoted(t) + " is not a float");
            }
            uint32_t bits;
            std::memcpy(&bits, &*f, 4);
            return bits;
        }
        return uint32_t(integer(t, INT32_MIN, UINT32_MAX, "value"));
    }

    // Splits a comma list into lanes. The list is a single token, so it holds no blanks, and an
    // empty item, as in "1,,2" or after a last comma, fails as not a number. More than 'most'
    // items fail; too few are left for the caller to judge.
    std::vector<uint32_t> values(std::string_view list, int16_t type, size_t most) {
        const int element = typeElementCode(type);
        // The lanes of a struct are not looked up in its members; the spelling of each item
        // decides, so 1.0 is stored as a float and 1 as an integer.
        const bool structLanes = type >= 0;
        const bool floats =
            element == kTypeFloat || type == kTypeFloat || (type >= kTypeMat2 && type <= kTypeMat4);
        std::vector<uint32_t> out;
        size_t start = 0;
        while (true) {
            const size_t comma = list.find(',', start);
            const std::string_view item = list.substr(
                start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            if (out.size() == most) {
                fail("more than " + std::to_string(most) + " values");
            }
            out.push_back(lane(item, structLanes ? looksFloat(item) : floats));
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
        }
        return out;
    }

    // Tries built-in names, then struct names, then a number. A struct's code is its index in
    // types_, so a number of 0 or more must name a struct defined so far; 0 from builtinTypeCode()
    // means no match.
    int16_t typeCode(std::string_view t) {
        if (const int code = builtinTypeCode(t)) {
            return int16_t(code);
        }
        const auto it = typeIndex_.find(std::string(t));
        if (it != typeIndex_.end()) {
            return int16_t(it->second);
        }
        const auto v = parseInteger(t);
        if (!v) {
            fail("unknown type " + quoted(t));
        }
        if (*v < INT16_MIN || *v > INT16_MAX) {
            fail("type code " + quoted(t) + " is out of range -32768..32767");
        }
        if (*v >= 0 && size_t(*v) >= types_.size()) {
            fail("no struct type " + quoted(t));
        }
        return int16_t(*v);
    }

    // The code must come from typeCode(), which has checked that a struct index exists.
    uint32_t sizeOf(int16_t type) {
        return type >= 0 ? types_[size_t(type)].size : typeValueSize(type);
    }

    // TYPE [array N] followed by the keyword options this statement accepts.
    Var variable(const std::vector<std::string_view>& tok, size_t first, bool global, bool member);

    void statement(const std::vector<std::string_view>& tok);
    void instruction(const std::vector<std::string_view>& tok, size_t first);
    // A 'type' statement closes the last function until a 'global' or 'function' statement clears
    // inType_. The reference holds only until the next function is added.
    Function& currentFunction(const char* what) {
        if (functions_.empty() || inType_) {
            fail(std::string(what) + " outside a function");
        }
        return functions_.back();
    }
    void emit8(Function& f, int64_t v) { f.code.push_back(uint8_t(v)); }
    // Low byte first. Shifting as unsigned keeps the two's complement bits of a negative operand:
    // -2 becomes FE FF.
    void emit16(Function& f, int64_t v) {
        f.code.push_back(uint8_t(v));
        f.code.push_back(uint8_t(uint64_t(v) >> 8));
    }
    void emit32(Function& f, int64_t v) {
        for (int i = 0; i < 4; ++i) {
            f.code.push_back(uint8_t(uint64_t(v) >> (8 * i)));
        }
    }
    // A number is written as it stands. A name is recorded with the position of its two bytes,
    // taken before the zeros are emitted, for build() to fill in. The two cannot be confused,
    // since globals and functions may not be named by a number.
    void nameOperand(Function& f, std::string_view t, std::vector<NameUse>& uses) {
        if (parseInteger(t)) {
            emit16(f, integer(t, 0, 65535, "index"));
            return;
        }
        uses.push_back({functions_.size() - 1, uint32_t(f.code.size()), std::string(t), line_});
        emit16(f, 0);
    }

    std::unique_ptr<AssembledImage> build();

    // The line fail() is reported against. build() runs after the last line, so it sets this back
    // to the line of a bad use before failing.
    size_t line_ = 0;
    uint16_t version_ = kCurrentBytecodeVersion;
    std::string entry_;
    size_t entryLine_ = 0;
    bool inType_ = false;
    std::vector<Type> types_;
    std::unordered_map<std::string, size_t> typeIndex_;
    std::vector<Var> globals_;
    std::vector<std::string> globalNames_;
    std::unordered_map<std::string, size_t> globalIndex_;
    std::vector<Function> functions_;
    std::unordered_map<std::string, size_t> functionIndex_;
    std::vector<NameUse> globalUses_, functionUses_;
    // Header offset and global name, resolved in build() because the global may be defined later.
    std::vector<std::pair<uint32_t, NameUse>> specials_;
};

// Reads a type and then pairs of keyword and value. The two flags choose which keywords are
// accepted, and when a keyword is repeated the last value counts.
Var Assembler::variable(const std::vector<std::string_view>& tok, size_t first, bool global,
                        bool member) {
    if (first >= tok.size()) {
        fail("a type is missing");
    }
    Var v;
    v.type = typeCode(tok[first]);
    bool haveOffset = false;
    std::string_view init, uniform;
    for (size_t i = first + 1; i < tok.size(); ++i) {
        const std::string_view key = tok[i];
        if (i + 1 >= tok.size()) {
            fail(quoted(key) + " needs a value");
        }
        const std::string_view value = tok[++i];
        if (key == "array") {
            v.array = uint32_t(integer(value, 0, UINT32_MAX, "array length"));
        } else if (key == "init" && !member) {
            // Only kept for now: how many values are needed depends on the size, and an array
            // option may still follow.
            init = value;
            v.hasInit = true;
        } else if (key == "at" && member) {
            v.offset = uint32_t(integer(value, 0, UINT32_MAX, "offset"));
            haveOffset = true;
        } else if (key == "flags" && global) {
            v.flags = uint32_t(integer(value, 0, UINT32_MAX, "flags"));
        } else if (key == "uniform" && global) {
            uniform = value;
        } else if (key == "output" && global) {
            v.output = int16_t(integer(value, 0, INT16_MAX, "output index"));
        } else {
            fail("unexpected " + quoted(key));
        }
    }
    if (member && !haveOffset) {
        fail("a member needs 'at OFFSET'");
    }
    // Computed in 64 bits: a 16-byte struct with array 268435456 takes 2^32 bytes, which 32 bits
    // would turn into 0.
    const uint64_t size = uint64_t(sizeOf(v.type)) * (v.array ? v.array : 1);
    if (size > UINT32_MAX) {
        fail("the variable's size does not fit 32 bits");
    }
    v.size = uint32_t(size);
    if (v.hasInit) {
        v.init = values(init, v.type, v.size / 4);
        // values() has refused a surplus, so this catches a shortage. A 12-byte struct with array
        // 2 takes 24 bytes and needs exactly 6 values.
        if (v.init.size() != v.size / 4) {
            fail("an initial value needs " + std::to_string(v.size / 4) + " values, not " +
                 std::to_string(v.init.size()));
        }
    }
    if (!uniform.empty()) {
        // Unlike an initial value, a uniform value may be shorter than its room; the remaining
        // lanes stay 0.
        const auto u = values(uniform, v.type, 17);
        std::copy(u.begin(), u.end(), v.uniform);
    }
    return v;
}

// Handles the lines that do not start with a mnemonic, since run() looks for those first. Each
// branch checks its token count before reading the tokens.
void Assembler::statement(const std::vector<std::string_view>& tok) {
    const std::string_view key = tok[0];
    if (key == "version") {
        if (tok.size() != 2) {
            fail("'version N'");
        }
        version_ = uint16_t(integer(tok[1], 0, 65535, "version"));
    } else if (key == "type") {
        if (tok.size() != 4 || tok[2] != "size") {
            fail("'type NAME size S'");
        }
        const std::string name(tok[1]);
        // A number is refused as a name because typeCode() and nameOperand() would read it as a
        // code or an index.
        if (builtinTypeCode(name) || typeIndex_.count(name) || parseInteger(name)) {
            fail("type " + quoted(name) + " is defined already or a number");
        }
        if (types_.size() >= kMaxTypes) {
            fail("more than 32767 types");
        }
        const uint32_t size = uint32_t(integer(tok[3], 4, 0x3FFFFFFC, "struct size"));
        if (size % 4) {
            fail("a struct size is a multiple of 4");
        }
        // The index is taken before the push, so it equals the position the type is about to get,
        // which is also its code.
        typeIndex_[name] = types_.size();
        types_.push_back({name, size, {}});
        inType_ = true;
    } else if (key == "member") {
        if (!inType_) {
            fail("'member' outside a type");
        }
        Type& t = types_.back();
        if (t.members.size() >= kMaxCount16) {
            fail("too many members");
        }
        Var m = variable(tok, 1, false, true);
        // Summed in 64 bits: an offset of 4294967292 plus 8 bytes would wrap to 4 in 32 bits and
        // pass the check.
        if (uint64_t(m.offset) + m.size > t.size) {
            fail("the member reaches past the struct's size");
        }
        t.members.push_back(std::move(m));
    } else if (key == "global") {
        if (tok.size() < 3) {
            fail("'global NAME TYPE ...'");
        }
        inType_ = false;
        const std::string name(tok[1]);
        if (globalIndex_.count(name) || parseInteger(name)) {
            fail("global " + quoted(name) + " is defined already or a number");
        }
        if (globals_.size() >= kMaxCount16) {
            fail("more than 65535 globals");
        }
        Var g = variable(tok, 2, true, false);
        globalIndex_[name] = globals_.size();
        globalNames_.push_back(name);
        globals_.push_back(std::move(g));
    } else if (key == "function") {
        if (tok.size() != 2 && !(tok.size() == 4 && tok[2] == "params")) {
            fail("'function NAME [params P]'");
        }
        inType_ = false;
        const std::string name(tok[1]);
        if (functionIndex_.count(name) || parseInteger(name)) {
            fail("function " + quoted(name) + " is defined already or a number");
        }
        if (functions_.size() >= kMaxCount16) {
            fail("more than 65535 functions");
        }
        Function f;
        f.name = name;
        f.line = line_;
        if (tok.size() == 4) {
            // Compared with the number of locals only in build(), because the 'local' lines come
            // after this one.
            f.params = uint16_t(integer(tok[3], 0, 65535, "parameter count"));
        }
        functionIndex_[name] = functions_.size();
        functions_.push_back(std::move(f));
    } else if (key == "local") {
        Function& f = currentFunction("'local'");
        if (f.locals.size() >= kMaxCount16) {
            fail("more than 65535 locals");
        }
        f.locals.push_back(variable(tok, 1, false, false));
    } else if (key == "native") {
        Function& f = currentFunction("'native'");
        if (tok.size() != 4 || tok[2] != "result") {
            fail("'native I result TYPE'");
        }
        f.native = true;
        f.nativeIndex = uint16_t(integer(tok[1], 0, 0xFFFE, "native index"));
        f.result = tok[3] == "void" ? int16_t(-1) : typeCode(tok[3]);
    } else if (key == "entry") {
        if (tok.size() != 2) {
            fail("'entry NAME'");
        }
        // A later 'entry' replaces an earlier one. The name is looked up in build(), so the
        // function may follow.
        entry_ = std::string(tok[1]);
        entryLine_ = line_;
    } else if (key == "special") {
        if (tok.size() != 3) {
            fail("'special FIELD GLOBAL'");
        }
        const ListingSpecial* found = nullptr;
        for (const ListingSpecial& s : kSpecials) {
            if (tok[1] == s.name) {
                found = &s;
            }
        }
        if (!found) {
            fail("unknown special field " + quoted(tok[1]));
        }
        specials_.push_back({found->offset, {0, 0, std::string(tok[2]), line_}});
    } else {
        fail("unknown statement or mnemonic " + quoted(key));
    }
}

// Appends one instruction to the last function: the opcode byte, then operands laid out by the
// opcode's form. The caller has already matched the mnemonic, so the opcode is valid here.
void Assembler::instruction(const std::vector<std::string_view>& tok, size_t first) {
    const int op = findOpcode(tok[first]);
    Function& f = currentFunction("an instruction");
    if (f.native) {
        fail("a native function has no instructions");
    }
    const size_t n = tok.size() - first - 1;
    auto arg = [&](size_t i) { return tok[first + 1 + i]; };
    auto want = [&](size_t count, const char* form) {
        if (n != count) {
            fail(std::string(tok[first]) + " takes " + form);
        }
    };
    const auto opcode = Op(op);
    if (f.code.size() > UINT32_MAX - 1024) {
        fail("the code does not fit 32-bit offsets");
    }
    // Written before the operands are checked. A bad operand throws and the whole listing is
    // dropped, so no half-written instruction reaches an image.
    emit8(f, op);
    switch (opcodeInfo(unsigned(op)).form) {
    case Form::None:
        want(0, "no operand");
        break;
    case Form::Lanes:
        want(1, "a lane count");
        emit8(f, integer(arg(0), 0, 255, "lane count"));
        break;
    case Form::Byte:
        want(1, "a byte");
        emit8(f, integer(arg(0), 0, 255, "byte"));
        break;
    case Form::Skip:
        if (n > 1) {
            fail(std::string(tok[first]) + " takes at most its ignored byte");
        }
        // The byte is written even when the listing omits it, so the instruction keeps its length.
        emit8(f, n ? integer(arg(0), 0, 255, "ignored byte") : 0);
        break;
    case Form::Word:
        if (opcode == Op::UNIMP10) {
            if (n > 1) {
                fail("UNIMP10 takes at most its ignored word");
            }
            emit16(f, n ? integer(arg(0), 0, 65535, "ignored word") : 0);
            break;
        }
        want(1, "one operand");
        // The form fixes only the width of the operand; what it refers to depends on the opcode.
        if (opcode == Op::PUSHG || opcode == Op::POPG) {
            nameOperand(f, arg(0), globalUses_);
        } else if (opcode == Op::CALL) {
            nameOperand(f, arg(0), functionUses_);
        } else if (opcode == Op::STRUCT) {
            const int16_t t = typeCode(arg(0));
            if (t < 0) {
                fail("STRUCT takes a struct type");
            }
            emit16(f, t);
        } else if (opcode == Op::ELEM) {
            // Takes built-in types as well as structs, so the code may be negative.
            emit16(f, typeCode(arg(0)));
        } else {
            emit16(f, integer(arg(0), 0, 65535, "operand"));
        }
        break;
    case Form::Dword:
        want(1, "one operand");
        if (opcode == Op::PUSHI) {
            emit32(f, integer(arg(0), INT32_MIN, UINT32_MAX, "immediate"));
        } else if (opcode == Op::PUSHF) {
            emit32(f, lane(arg(0), true));
        } else if (parseInteger(arg(0))) {
            // A number is stored unchanged and is not made relative to anything. A backward jump
            // has to be given modulo 2^32, -5 as 4294967291.
            emit32(f, integer(arg(0), 0, UINT32_MAX, "displacement"));
        } else {
            // Records where the displacement starts, not where the instruction does; build()
            // measures from there.
            f.labelUses.push_back({uint32_t(f.code.size()), std::string(arg(0)), line_});
            emit32(f, 0);
        }
        break;
    case Form::Path:
    case Form::PathSteps: {
        if (n < 2) {
            fail(std::string(tok[first]) + " takes a variable and a path length");
        }
        if (opcode == Op::STPG || opcode == Op::STPGI) {
            nameOperand(f, arg(0), globalUses_);
        } else {
            emit16(f, integer(arg(0), 0, 65535, "local index"));
        }
        const int64_t p = integer(arg(1), 0, 65535, "path length");
        emit16(f, p);
        // Path stops after the length. PathSteps goes on with that many signed 16-bit steps, so a
        // length of 2 needs four operands in all.
        if (opcodeInfo(unsigned(op)).form == Form::Path) {
            want(2, "a variable and a path length");
        } else {
            if (n != size_t(p) + 2) {
                fail(std::string(tok[first]) + " takes " + std::to_string(p) + " steps");
            }
            for (size_t i = 0; i < size_t(p); ++i) {
                emit16(f, integer(arg(2 + i), INT16_MIN, INT16_MAX, "step"));
            }
        }
        break;
    }
    case Form::Constructor: {
        if (n < 1) {
            fail(std::string(tok[first]) + " takes an argument count and lane counts");
        }
        const int64_t count = integer(arg(0), 0, 65535, "argument count");
        // The count itself is one operand: a count of 3 must be followed by three lane counts,
        // four operands in total.
        if (n != size_t(count) + 1) {
            fail(std::string(tok[first]) + " takes " + std::to_string(count) + " lane counts");
        }
        emit16(f, count);
        for (size_t i = 0; i < size_t(count); ++i) {
            emit8(f, integer(arg(1 + i), 0, 255, "lane count"));
        }
        break;
    }
    case Form::Array:
        want(2, "a type and an element count");
        emit16(f, typeCode(arg(0)));
        emit16(f, integer(arg(1), 0, 65535, "element count"));
        break;
    case Form::Swizzle:
        if (n != 2 && n != 3) {
            fail(std::string(tok[first]) + " takes [ignored byte] lane count mask");
        }
        emit8(f, n == 3 ? integer(arg(0), 0, 255, "ignored byte") : 0);
        // Indexing from the end finds the lane count and the mask whether or not the ignored byte
        // was given.
        emit8(f, integer(arg(n - 2), 0, 255, "lane count"));
        emit8(f, integer(arg(n - 1), 0, 255, "mask"));
        break;
    case Form::Member: {
        want(2, "a struct type and a member number");
        const int16_t t = typeCode(arg(0));
        if (t < 0) {
            fail("MEMBER takes a struct type");
        }
        // The struct code takes two bytes and the member number four.
        emit16(f, t);
        emit32(f, integer(arg(1), 0, UINT32_MAX, "member number"));
        break;
    }
    case Form::LocalLane:
        want(3, "a lane count, a lane and a local");
        emit8(f, integer(arg(0), 0, 255, "lane count"));
        emit8(f, integer(arg(1), 0, 255, "lane"));
        emit16(f, integer(arg(2), 0, 65535, "local index"));
        break;
    }
}

// Splits the text into lines and tokens, hands each line on and then builds the image. On an error
// the result has no image, only the message. Tokens are views into the text, so whatever outlives
// a line is copied into a string.
ListingResult Assembler::run(std::string_view text) {
    try {
        std::vector<std::string_view> tok;
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            ++line_;
            // Everything from the first # is a comment, even when it touches a token. Without one,
            // find() gives npos and the whole line stays.
            line = line.substr(0, line.find('#'));
            tok.clear();
            size_t i = 0;
            while (i < line.size()) {
                // Counting the carriage return as a blank lets listings with CRLF line ends
                // through.
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
                    ++i;
                }
                const size_t s = i;
                while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                    ++i;
                }
                if (i > s) {
                    tok.push_back(line.substr(s, i - s));
                }
            }
            if (tok.empty()) {
                continue;
            }
            size_t first = 0;
            // A lone colon is not a label. The label marks the current end of the code, which is
            // where an instruction on the same line will start.
            if (tok[0].size() > 1 && tok[0].back() == ':') {
                Function& f = currentFunction("a label");
                const std::string name(tok[0].substr(0, tok[0].size() - 1));
                if (!f.labels.emplace(name, uint32_t(f.code.size())).second) {
                    fail("label " + quoted(name) + " is defined already");
                }
                first = 1;
                if (tok.size() == 1) {
                    continue;
                }
            }
            if (findOpcode(tok[first]) >= 0) {
                instruction(tok, first);
            } else if (first == 0) {
                statement(tok);
            } else {
                fail("unknown mnemonic " + quoted(tok[first]));
            }
        }
        // Called inside the try block, so undefined names and size errors found while building are
        // reported in the same way.
        return {build(), {}};
    } catch (const Error& e) {
        return {nullptr, "line " + std::to_string(line_) + ": " + e.message};
    }
}

// Works in three steps: patch the recorded uses, add up the size of each section, then write the
// sections into one allocation. The sums and the writing must agree on order and counts, because
// the writers check no bounds.
std::unique_ptr<AssembledImage> Assembler::build() {
    auto resolve = [&](const std::unordered_map<std::string, size_t>& names, const NameUse& use,
                       const char* what) -> size_t {
        const auto it = names.find(use.name);
        if (it == names.end()) {
            line_ = use.line;
            fail(std::string("undefined ") + what + " " + quoted(use.name));
        }
        return it->second;
    };
    for (const NameUse& u : globalUses_) {
        const size_t g = resolve(globalIndex_, u, "global");
        // Low byte first, as emit16() writes. With at most 65535 globals an index always fits.
        functions_[u.function].code[u.at] = uint8_t(g);
        functions_[u.function].code[u.at + 1] = uint8_t(g >> 8);
    }
    for (const NameUse& u : functionUses_) {
        const size_t g = resolve(functionIndex_, u, "function");
        functions_[u.function].code[u.at] = uint8_t(g);
        functions_[u.function].code[u.at + 1] = uint8_t(g >> 8);
    }
    for (Function& f : functions_) {
        for (const LabelUse& u : f.labelUses) {
            const auto it = f.labels.find(u.name);
            if (it == f.labels.end()) {
                line_ = u.line;
                fail("undefined label " + quoted(u.name));
            }
            // Relative to the byte after the four-byte displacement. A label at 0 used by a
            // displacement at 6 gives 0 - 10, stored as 0xFFFFFFF6.
            const uint32_t d = it->second - (u.at + 4); // modulo 2^32
            std::memcpy(&f.code[u.at], &d, 4);
        }
        if (f.params > f.locals.size()) {
            line_ = f.line;
            fail("function " + quoted(f.name) + " has fewer locals than parameters");
        }
    }
    // Without an 'entry' statement the first function is the entry.
    int32_t entry = 0;
    if (!entry_.empty()) {
        entry = int32_t(resolve(functionIndex_, {0, 0, entry_, entryLine_}, "function"));
    }

    // Sizes, in the order of the bytes.
    uint64_t size = layout::kHeaderSize;
    const uint64_t functionTable = size;
    // One 8-byte pointer for each function, filled by putPtr(), which relies on pointers being 8
    // bytes wide.
    size += 8 * functions_.size();
    const uint64_t functionRecords = size;
    size += layout::kFunctionRecordSize * functions_.size();
    const uint64_t typeTable = size;
    size += 8 * types_.size();
    const uint64_t typeRecords = size;
    size += layout::kTypeRecordSize * types_.size();
    const uint64_t descriptors = size;
    // Globals, locals and struct members share one run of descriptors, so all three are counted.
    uint64_t descriptorCount = globals_.size();
    uint64_t initBytes = 0;
    auto countInit = [&](const std::vector<Var>& vars) {
        for (const Var& v : vars) {
            initBytes += v.hasInit ? v.size : 0;
        }
    };
    countInit(globals_);
    for (const Function& f : functions_) {
        descriptorCount += f.locals.size();
        countInit(f.locals);
    }
    for (const Type& t : types_) {
        descriptorCount += t.members.size();
    }
    size += layout::kVariableDescSize * descriptorCount;
    const uint64_t inits = size;
    size += initBytes;
    const uint64_t code = size;
    for (const Function& f : functions_) {
        size += f.code.size();
    }
    // Also keeps the table offsets, narrowed to 32 bits when the pointers are written, from being
    // cut short.
    if (size > (uint64_t(1) << 32)) {
        fail("the image does not fit 32-bit code offsets");
    }

    auto bytes = std::make_unique<unsigned char[]>(size);
    unsigned char* base = bytes.get();
    // Fields the writers skip read as 0; the initial-value pointer of a variable without 'init'
    // stays null this way.
    std::memset(base, 0, size);
    auto put16 = [](unsigned char* p, uint32_t off, uint32_t v) {
        const uint16_t w = uint16_t(v);
        std::memcpy(p + off, &w, 2);
    };
    auto put32 = [](unsigned char* p, uint32_t off, uint32_t v) { std::memcpy(p + off, &v, 4); };
    auto putPtr = [](unsigned char* p, uint32_t off, const void* v) {
        std::memcpy(p + off, &v, sizeof v);
    };

    uint64_t nextDesc = descriptors;
    uint64_t nextInit = inits;
    // Writes one group of descriptors at the shared cursor and returns its start, or null for an
    // empty group. Each group is contiguous, so a pointer and a count describe it. Each group must
    // be written exactly once to stay within the space counted above.
    auto writeVars = [&](const std::vector<Var>& vars) -> unsigned char* {
        if (vars.empty()) {
            return nullptr;
        }
        unsigned char* first = base + nextDesc;
        for (const Var& v : vars) {
            unsigned char* d = base + nextDesc;
            nextDesc += layout::kVariableDescSize;
            put16(d, layout::kVarType, uint16_t(v.type));
            put32(d, layout::kVarFlags, v.flags);
            put32(d, layout::kVarArrayLength, v.array);
            put32(d, layout::kVarByteSize, v.size);
            put32(d, layout::kVarOffset, v.offset);
            if (v.hasInit) {
                unsigned char* init = base + nextInit;
                // variable() has made sure the list holds size / 4 lanes, so size bytes can be
                // read from it.
                std::memcpy(init, v.init.data(), v.size);
                nextInit += v.size;
                putPtr(d, layout::kVarInitial, init);
            }
            // The default of -1 is stored as 0xFFFF.
            put16(d, layout::kVarOutputIndex, uint16_t(v.output));
            std::memcpy(d + layout::kVarUniformValue, v.uniform, layout::kUniformValueSize);
        }
        return first;
    };

    unsigned char* header = base;
    put16(header, layout::kVersion, version_);
    put16(header, layout::kEntry, uint16_t(entry));
    put16(header, layout::kFunctionCount, uint32_t(functions_.size()));
    putPtr(header, layout::kFunctions, functions_.empty() ? nullptr : base + functionTable);
    putPtr(header, layout::kTypes, types_.empty() ? nullptr : base + typeTable);
    // The image holds absolute addresses into its own block, so its bytes cannot be copied
    // elsewhere and still be used.
    putPtr(header, layout::kCodeBase, base + code);
    put16(header, layout::kGlobalCount, uint32_t(globals_.size()));
    putPtr(header, layout::kGlobals, writeVars(globals_));
    // 0xFFFFFFFF marks a field with no global; indexes end at 65534. This has to come before the
    // loop below, which it would otherwise undo.
    for (const ListingSpecial& s : kSpecials) {
        put32(header, s.offset, 0xFFFFFFFFu);
    }
    for (const auto& [offset, use] : specials_) {
        put32(header, offset, uint32_t(resolve(globalIndex_, use, "global")));
    }
    int32_t outputs = 0;
    uint32_t resets = 0;
    for (const Var& g : globals_) {
        // One past the highest index in use, not a count: outputs 0 and 3 give 4. With no outputs
        // it stays 0.
        outputs = std::max<int32_t>(outputs, g.output + 1);
        // Only globals of built-in type without an array length count; one declared with array 1
        // is left out.
        if (isResetFlags(g.flags) && g.type < 0 && g.array == 0) {
            ++resets;
        }
    }
    put32(header, layout::kWrittenOutputCount, uint32_t(outputs));
    put32(header, layout::kResetCapacity, resets);

    uint64_t codeAt = code;
    for (size_t i = 0; i < functions_.size(); ++i) {
        const Function& f = functions_[i];
        unsigned char* record = base + functionRecords + layout::kFunctionRecordSize * i;
        putPtr(base, uint32_t(functionTable + 8 * i), record);
        put16(record, layout::kFnParamCount, f.params);
        put16(record, layout::kFnLocalCount, uint32_t(f.locals.size()));
        putPtr(record, layout::kFnLocals, writeVars(f.locals));
        // Measured from the code base, not from the start of the image. A function without code
        // gets 0.
        put32(record, layout::kFnCodeOffset, f.code.empty() ? 0u : uint32_t(codeAt - code));
        put32(record, layout::kFnCodeSize, uint32_t(f.code.size()));
        put16(record, layout::kFnNativeIndex, f.nativeIndex);
        put16(record, layout::kFnResultType, uint16_t(f.result));
        if (!f.code.empty()) {
            std::memcpy(base + codeAt, f.code.data(), f.code.size());
        }
        codeAt += f.code.size();
    }
    for (size_t i = 0; i < types_.size(); ++i) {
        const Type& t = types_[i];
        unsigned char* record = base + typeRecords + layout::kTypeRecordSize * i;
        // Table position i is the struct's code, so a code found in a descriptor or an instruction
        // indexes this table directly.
        putPtr(base, uint32_t(typeTable + 8 * i), record);
        put32(record, layout::kTypeByteSize, t.size);
        put32(record, layout::kTypeMemberCount, uint32_t(t.members.size()));
        putPtr(record, layout::kTypeMembers, writeVars(t.members));
    }

    // Moving the unique_ptr leaves the block at its address, so the pointers written into it
    // remain valid.
    auto image = std::make_unique<AssembledImage>(std::move(bytes), size_t(size));
    // The name lists follow index order, so an index from the image finds its name.
    image->globalNames = globalNames_;
    for (const Function& f : functions_) {
        image->functionNames.push_back(f.name);
    }
    for (const Type& t : types_) {
        image->typeNames.push_back(t.name);
    }
    return image;
}

} // namespace

// Returns 0 for an unknown name, which works only because no built-in type has code 0.
int builtinTypeCode(std::string_view name) {
    for (int i = 0; i < 23; ++i) {
        if (name == kTypeNames[i]) {
            return kTypeBool + i;
        }
    }
    return 0;
}

// Null for any code outside the table, struct codes included.
const char* builtinTypeName(int code) {
    return code >= kTypeBool && code <= kTypeLastSampler ? kTypeNames[code - kTypeBool] : nullptr;
}

// The span refers to a constant with static lifetime, so it may be kept.
std::span<const ListingSpecial> listingSpecials() {
    return kSpecials;
}

// Each call uses a new Assembler, because its line counter and tables are not reset between runs.
ListingResult assembleListing(std::string_view text) {
    Assembler a;
    return a.run(text);
}

} // namespace glvm_detail

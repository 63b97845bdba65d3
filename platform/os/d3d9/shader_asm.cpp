// The ps_3_0 assembler: text lines to instructions. Every line is bounded and every error is one
// "(LINE): error: TEXT" entry; nothing is allocated beyond the text's own size.
#include "platform/os/d3d9/shader_program.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

namespace KovaOS::d3d9 {

namespace {

// Turns ps_3_0 text into a list of Instr records, one line at a time. assembleText cuts the text
// at newlines and feeds each piece to a single Parser, which strips the comment, splits opcode
// from operands and picks the declaration, constant, flow or arithmetic path; all of these end in
// the same register reader. The Parser remembers between lines whether the version statement came
// and how many instructions it took, so lines must arrive in order and finish must come last. A
// faulty line is reported and dropped, and reading goes on with the next. Block nesting,
// undeclared registers and jump targets are left to finishProgram.
constexpr size_t kMaxLineLength = 1024;
// Counts the entries already in the caller's vector. One closing entry may follow the hundredth,
// so a list that starts empty ends with 101 at most.
constexpr size_t kMaxErrors = 100;

// sources is the number of operands after the destination, so a line must carry sources + 1
// operands: mad has 3 and takes 4. Matrix operations list 2, because the second source names just
// the first row.
struct OpName {
    const char* name;
    Op op;
    uint8_t sources;
};
constexpr OpName kOps[] = {
    {"mov", Op::Mov, 1},       {"add", Op::Add, 2},   {"sub", Op::Sub, 2},
    {"mul", Op::Mul, 2},       {"mad", Op::Mad, 3},   {"dp3", Op::Dp3, 2},
    {"dp4", Op::Dp4, 2},       {"rcp", Op::Rcp, 1},   {"rsq", Op::Rsq, 1},
    {"exp", Op::Exp, 1},       {"log", Op::Log, 1},   {"pow", Op::Pow, 2},
    {"min", Op::Min, 2},       {"max", Op::Max, 2},   {"abs", Op::Abs, 1},
    {"frc", Op::Frc, 1},       {"cmp", Op::Cmp, 3},   {"lrp", Op::Lrp, 3},
    {"nrm", Op::Nrm, 1},       {"sge", Op::Sge, 2},   {"slt", Op::Slt, 2},
    {"crs", Op::Crs, 2},       {"m4x4", Op::M4x4, 2}, {"m4x3", Op::M4x3, 2},
    {"m3x3", Op::M3x3, 2},     {"m3x4", Op::M3x4, 2}, {"texld", Op::Texld, 2},
    {"texldl", Op::Texldl, 2},
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's characters, not a copy, so the text must outlive the result. A
// string of blanks comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Operands split at commas (none inside brackets in this syntax).
std::vector<std::string_view> splitOperands(std::string_view s) {
    // The views point into the line being parsed. A blank string gives no operands at all, while
    // an empty place between commas is kept as an empty operand: "r0,,r1" gives three. The operand
    // count then stays honest and parseRegister rejects the empty one.
    std::vector<std::string_view> out;
    s = trim(s);
    if (s.empty())
        return out;
    size_t start = 0;
    // The index runs one past the end so that the last operand, which no comma follows, is pushed
    // too. For "r0, r1" the comma at 2 pushes "r0" and the end at 6 pushes "r1".
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == ',') {
            out.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    return out;
}

// Holds the state that lives across lines. The parse methods return false after they have called
// error themselves, so a caller only passes the false on and must not report again.
class Parser {
public:
    Parser(std::vector<Instr>& out, std::vector<AsmError>& errors) : out_(out), errors_(errors) {}

    void error(const std::string& text) {
        if (errors_.size() < kMaxErrors)
            errors_.push_back({line_, text});
        else if (errors_.size() == kMaxErrors)
            errors_.push_back({line_, "too many errors"});
        // Set even when the entry was dropped at the cap, so the overall result does not depend on
        // what the list had room for.
        failed_ = true;
    }

    bool failed() const { return failed_; }

    // Length and NUL are tested on the raw line, before the comment is cut off, so both limits
    // cover comment text as well. An Instr is appended only when its whole line parsed.
    void parseLine(uint32_t number, std::string_view text) {
        line_ = number;
        if (text.size() > kMaxLineLength) {
            error("line longer than 1024 characters");
            return;
        }
        if (text.find('\0') != std::string_view::npos) {
            error("NUL byte in the text");
            return;
        }
        // The comment is cut before trimming and splitting, since commas in it would otherwise
        // count as operand separators.
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == ';' || (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
                text = text.substr(0, i);
                break;
            }
        text = trim(text);
        if (text.empty())
            return;
        size_t space = 0;
        while (space < text.size() && !std::isspace(static_cast<unsigned char>(text[space])))
            ++space;
        const std::string opcode = lower(text.substr(0, space));
        const std::vector<std::string_view> operands = splitOperands(text.substr(space));
        // The first line with content must be the bare version statement. When it is something
        // else, that line is dropped without being parsed as an instruction.
        if (!sawVersion_) {
            if (opcode != "ps_3_0" || !operands.empty()) {
                error("expected ps_3_0 before the first instruction");
                sawVersion_ = true; // one such error is enough
                return;
            }
            sawVersion_ = true;
            return;
        }
        if (opcode == "ps_3_0") {
            error("second version statement");
            return;
        }
        // Once the limit is hit, later lines still get the length, NUL and version tests but are
        // no longer parsed, so the limit is reported once.
        if (tooMany_)
            return;
        // Declarations and constants are not counted as instructions, so this second bound caps
        // them together with the instructions. It equals kMaxRecords, the largest record count
        // decodeProgram takes.
        if (out_.size() >= size_t(kMaxInstructions) + 512) {
            error("more than 4096 instructions");
            tooMany_ = true;
            return;
        }
        Instr instr;
        instr.line = number;
        if (parseInstruction(opcode, operands, instr)) {
            out_.push_back(instr);
            // The short circuit matters: a declaration leaves the counter alone. The instruction
            // that passes the limit is already in the list when the error is raised.
            if (countsAsInstruction(instr.op) && ++instructions_ > kMaxInstructions) {
                error("more than 4096 instructions");
                tooMany_ = true;
            }
        }
    }

    void finish() {
        if (!sawVersion_)
            error("expected ps_3_0 before the first instruction");
    }

    // Relies on the order of Op: values from Def on are declarations and constants, values before
    // it are instructions. finishProgram splits the list by the same test, so a new instruction
    // has to go ahead of Def.
    static bool countsAsInstruction(Op op) { return op < Op::Def; }

private:
    // Declarations and constants are taken out first, because their names contain underscores or
    // suffixes that are not modifiers. Opcode text arrives in lower case, so plain comparisons are
    // enough.
    bool parseInstruction(const std::string& opcode, const std::vector<std::string_view>& ops,
                          Instr& in) {
        if (opcode.rfind("dcl", 0) == 0)
            return parseDcl(opcode, ops, in);
        if (opcode == "def" || opcode == "defi" || opcode == "defb")
            return parseDef(opcode, ops, in);
        // The base name and its modifiers.
        std::string base = opcode;
        std::vector<std::string> mods;
        // Peels suffixes from the right and inserts each at the front, which keeps their written
        // order. "mad_sat_pp" gives base "mad" and modifiers "sat", "pp".
        for (size_t cut; (cut = base.rfind('_')) != std::string::npos;) {
            mods.insert(mods.begin(), base.substr(cut + 1));
            base.resize(cut);
        }
        // Only the first suffix can be a comparison. "if_gt" sets cmp to Gt and drops the suffix,
        // so the modifier loop below does not refuse it; a plain "if" keeps Cmp::None, which
        // parseFlow uses to tell the two forms apart.
        if ((base == "if" || base == "break") && !mods.empty() && parseCmp(mods[0], in.cmp)) {
            mods.erase(mods.begin());
        }
        // _pp is accepted and leaves no trace in the instruction.
        for (const std::string& m : mods) {
            if (m == "sat")
                in.dst.saturate = true;
            else if (m != "pp") {
                error("unknown instruction '" + opcode + "'");
                return false;
            }
        }
        if (base == "rep" || base == "loop" || base == "if" || base == "break" || base == "else" ||
            base == "endif" || base == "endrep" || base == "endloop" || base == "texkill") {
            if (in.dst.saturate) {
                error("_sat on '" + base + "'");
                return false;
            }
            return parseFlow(base, ops, in);
        }
        for (const OpName& o : kOps)
            if (base == o.name) {
                in.op = o.op;
                in.sources = o.sources;
                if (ops.size() != size_t(o.sources) + 1) {
                    error("'" + base + "' takes " + std::to_string(o.sources + 1) + " operands");
                    return false;
                }
                if (!parseDst(ops[0], in.dst))
                    return false;
                for (int i = 0; i < o.sources; ++i)
                    if (!parseSrc(ops[size_t(i) + 1], in.src[i]))
                        return false;
                return true;
            }
        error("unknown instruction '" + opcode + "'");
        return false;
    }

    // Leaves cmp untouched when the name is not a comparison, so the caller's Cmp::None survives.
    static bool parseCmp(const std::string& s, Cmp& cmp) {
        static const std::pair<const char*, Cmp> kCmps[] = {{"gt", Cmp::Gt}, {"lt", Cmp::Lt},
                                                            {"ge", Cmp::Ge}, {"le", Cmp::Le},
                                                            {"eq", Cmp::Eq}, {"ne", Cmp::Ne}};
        for (const auto& [name, value] : kCmps)
            if (s == name) {
                cmp = value;
                return true;
            }
        return false;
    }

    bool expectOperands(const std::string& name, const std::vector<std::string_view>& ops,
                        size_t n) {
        if (ops.size() == n)
            return true;
        error("'" + name + "' takes " + std::to_string(n) + " operand" + (n == 1 ? "" : "s"));
        return false;
    }

    // Sets op before the operands are checked; on failure the half-filled Instr is discarded by
    // parseLine. Operand counts are tested first in each branch, which makes the indexing of ops
    // valid.
    bool parseFlow(const std::string& base, const std::vector<std::string_view>& ops, Instr& in) {
        if (base == "rep") {
            in.op = Op::Rep;
            return expectOperands(base, ops, 1) && parseSrc(ops[0], in.src[0]) &&
                   expectReg(in.src[0], Reg::Int, "rep");
        }
        // The count sits in src[1] here but in src[0] for rep. finishProgram picks the slot by the
        // opcode, so the two places must agree.
        if (base == "loop") {
            in.op = Op::Loop;
            if (!expectOperands(base, ops, 2) || !parseSrc(ops[0], in.src[0]) ||
                !parseSrc(ops[1], in.src[1]))
                return false;
            if (in.src[0].reg != Reg::Loop) {
                error("loop needs aL as its first operand");
                return false;
            }
            return expectReg(in.src[1], Reg::Int, "loop");
        }
        if (base == "if" || base == "break") {
            if (in.cmp != Cmp::None) {
                in.op = base == "if" ? Op::IfC : Op::BreakC;
                in.sources = 2;
                return expectOperands(base, ops, 2) && parseSrc(ops[0], in.src[0]) &&
                       parseSrc(ops[1], in.src[1]);
            }
            if (base == "break") {
                in.op = Op::Break;
                return expectOperands(base, ops, 0);
            }
            in.op = Op::If;
            if (!expectOperands(base, ops, 1))
                return false;
            std::string_view b = ops[0];
            // The "!" has to go before parseSrc, which knows only "-" as a prefix. Blanks after it
            // are allowed, so "! b0" reads like "!b0".
            if (!b.empty() && b.front() == '!') {
                in.notBool = true;
                b = trim(b.substr(1));
            }
            return parseSrc(b, in.src[0]) && expectReg(in.src[0], Reg::Bool, "if");
        }
        if (base == "texkill") {
            in.op = Op::Texkill;
            if (!expectOperands(base, ops, 1))
                return false;
            // Written as a destination: a register with an optional mask.
            Dst d;
            // Inputs must be let through because texkill may test one. The flag lets every
            // register kind through; finishProgram then narrows it to temporaries and declared
            // inputs.
            if (!parseDst(ops[0], d, /*allowInputs=*/true))
                return false;
            // The register is read, so it moves to src[0], while the mask stays in dst, where the
            // rest of dst keeps its defaults.
            in.src[0].reg = d.reg;
            in.src[0].index = d.index;
            in.dst.mask = d.mask;
            in.sources = 1;
            return true;
        }
        in.op = base == "else"     ? Op::Else
                : base == "endif"  ? Op::EndIf
                : base == "endrep" ? Op::EndRep
                                   : Op::EndLoop;
        return expectOperands(base, ops, 0);
    }

    // For operands that must be a bare register: a sign, _abs or relative index fails even when
    // the kind is right. kNames is indexed by the Reg value, so its entries must follow the order
    // of that enum.
    bool expectReg(const Src& s, Reg reg, const char* what) {
        static const char* const kNames[] = {
            "a temporary", "a constant",          "an input",           "oC0",       "vPos",
            "vFace",       "an integer register", "a boolean register", "a sampler", "aL"};
        if (s.reg == reg && !s.negate && !s.absolute && !s.relative)
            return true;
        error(std::string(what) + " needs " + kNames[int(reg)]);
        return false;
    }

    bool parseDcl(const std::string& opcode, const std::vector<std::string_view>& ops, Instr& in) {
        std::string rest = opcode.substr(3);
        // _centroid is accepted on a declaration and then forgotten: "dcl_texcoord3_centroid" is
        // handled as "dcl_texcoord3".
        if (rest.size() >= 9 && rest.compare(rest.size() - 9, 9, "_centroid") == 0)
            rest.resize(rest.size() - 9);
        if (!expectOperands("dcl", ops, 1))
            return false;
        Dst d;
        if (rest.empty()) {
            if (!parseDst(ops[0], d, true))
                return false;
            if (d.reg == Reg::Pos)
                in.op = Op::DclPos;
            else if (d.reg == Reg::Face)
                in.op = Op::DclFace;
            else {
                error("dcl takes vPos or vFace");
                return false;
            }
            in.dst = d;
            return true;
        }
        if (rest == "_2d" || rest == "_volume") {
            in.op = rest == "_2d" ? Op::Dcl2d : Op::DclVolume;
            if (!parseDst(ops[0], d, true))
                return false;
            if (d.reg != Reg::Sampler) {
                error("'" + opcode + "' takes a sampler");
                return false;
            }
            in.dst = d;
            return true;
        }
        // One digit at most may follow. "dcl_texcoord" means set 0, "dcl_texcoord7" set 7, and
        // "dcl_texcoord10" is refused as unknown. The set number travels in immInt[0]; the same
        // register declared twice is found later, in finishProgram.
        if (rest.rfind("_texcoord", 0) == 0) {
            const std::string n = rest.substr(9);
            int set = 0;
            if (!n.empty()) {
                if (n.size() > 1 || !std::isdigit(static_cast<unsigned char>(n[0]))) {
                    error("unknown declaration '" + opcode + "'");
                    return false;
                }
                set = n[0] - '0';
            }
            in.op = Op::DclTexcoord;
            in.immInt[0] = set;
            if (!parseDst(ops[0], d, true))
                return false;
            if (d.reg != Reg::Input) {
                error("'" + opcode + "' takes an input register");
                return false;
            }
            in.dst = d;
            return true;
        }
        error("unknown declaration '" + opcode + "'");
        return false;
    }

    // Fills imm for def and immInt for defi and defb. The register kind must match the opcode and
    // all four components must be named, so "def c0.x, ..." fails.
    bool parseDef(const std::string& opcode, const std::vector<std::string_view>& ops, Instr& in) {
        const bool isBool = opcode == "defb";
        if (!expectOperands(opcode, ops, isBool ? 2 : 5))
            return false;
        Dst d;
        if (!parseDst(ops[0], d, true))
            return false;
        const Reg want = opcode == "def" ? Reg::Const : opcode == "defi" ? Reg::Int : Reg::Bool;
        if (d.reg != want || d.mask != 0xF) {
            error("'" + opcode + "' names the wrong register");
            return false;
        }
        in.dst = d;
        if (isBool) {
            const std::string v = lower(ops[1]);
            in.op = Op::DefB;
            if (v == "true" || v == "1")
                in.immInt[0] = 1;
            else if (v == "false" || v == "0")
                in.immInt[0] = 0;
            else {
                error("defb takes true or false");
                return false;
            }
            return true;
        }
        for (int i = 0; i < 4; ++i) {
            std::string_view s = ops[size_t(i) + 1];
            // std::from_chars does not take a leading plus, so it is removed first. Error texts
            // quote the operand as it was written.
            if (!s.empty() && s.front() == '+')
                s.remove_prefix(1);
            const char* end = s.data() + s.size();
            if (want == Reg::Const) {
                std::string_view num = s;
                // std::from_chars would stop at a trailing f, and the test that it reached the end
                // would fail, so "1.5f" is read as "1.5". That same test refuses leftovers such as
                // "1.5x", and a value outside float range comes back as an error code.
                if (!num.empty() && (num.back() == 'f' || num.back() == 'F'))
                    num.remove_suffix(1);
                float v = 0;
                auto r = std::from_chars(num.data(), num.data() + num.size(), v);
                if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size()) {
                    error("bad number '" + std::string(ops[size_t(i) + 1]) + "'");
                    return false;
                }
                in.imm[i] = v;
            } else {
                int32_t v = 0;
                auto r = std::from_chars(s.data(), end, v);
                if (s.empty() || r.ec != std::errc() || r.ptr != end) {
                    error("bad integer '" + std::string(ops[size_t(i) + 1]) + "'");
                    return false;
                }
                in.immInt[i] = v;
            }
        }
        in.op = want == Reg::Const ? Op::Def : Op::DefI;
        // Only the first component is the loop count, so the limit applies to that one: 255
        // passes, 256 fails.
        if (in.op == Op::DefI && in.immInt[0] > kMaxLoopCount) {
            error("loop count above 255");
            return false;
        }
        return true;
    }

    // A register name: kind and index. text is consumed up to the end of the name and number.
    bool parseRegister(std::string_view& text, Reg& reg, uint16_t& index) {
        // Splits the text into letters, then digits, and leaves the rest in text for the caller:
        // "r12.xy" gives "r", "12" and ".xy". Letters are compared in lower case, so "oC0" and
        // "oc0" are the same.
        size_t n = 0;
        while (n < text.size() && std::isalpha(static_cast<unsigned char>(text[n])))
            ++n;
        const std::string name = lower(text.substr(0, n));
        size_t digits = n;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
            ++digits;
        const std::string_view number = text.substr(n, digits - n);
        const std::string full(text.substr(0, digits));
        text.remove_prefix(digits);
        struct Kind {
            const char* name;
            Reg reg;
            int count; // 0: no number
        };
        static const Kind kKinds[] = {
            {"r", Reg::Temp, kTemps}, {"c", Reg::Const, kConsts},     {"i", Reg::Int, kInts},
            {"b", Reg::Bool, kBools}, {"s", Reg::Sampler, kSamplers}, {"v", Reg::Input, kInputs},
            {"oc", Reg::Color, 1},    {"al", Reg::Loop, 0},           {"vpos", Reg::Pos, 0},
            {"vface", Reg::Face, 0},
        };
        for (const Kind& k : kKinds) {
            if (name != k.name)
                continue;
            reg = k.reg;
            index = 0;
            if (k.count == 0) {
                if (!number.empty()) {
                    error("unknown register '" + full + "'");
                    return false;
                }
                return true;
            }
            if (number.empty()) {
                // A constant may omit its number only before a bracket; the index stays 0 and
                // parseSrc adds the offset. parseDst does not know brackets and refuses the same
                // text as a bad mask.
                if (k.reg == Reg::Const && !text.empty() && text.front() == '[')
                    return true; // c[aL]
                error("register '" + full + "' needs a number");
                return false;
            }
            // At most four digits reach the loop below, so v cannot exceed 9999 and cannot
            // overflow. Leading zeros count towards the four.
            if (number.size() > 4) {
                error("register '" + full + "' out of range");
                return false;
            }
            int v = 0;
            for (char c : number)
                v = v * 10 + (c - '0');
            if (v >= k.count) {
                error("register '" + full + "' out of range");
                return false;
            }
            index = uint16_t(v);
            return true;
        }
        error("unknown register '" + full + "'");
        return false;
    }

    // Both letter sets map to the same numbers and may be mixed. The -1 for other characters is
    // used by the callers to reject or to stop.
    static int component(char c) {
        switch (std::tolower(static_cast<unsigned char>(c))) {
        case 'x':
        case 'r':
            return 0;
        case 'y':
        case 'g':
            return 1;
        case 'z':
        case 'b':
            return 2;
        case 'w':
        case 'a':
            return 3;
        default:
            return -1;
        }
    }

    // Without allowInputs only temporaries and colour outputs pass. No suffix means all four
    // components, mask 0xF.
    bool parseDst(std::string_view text, Dst& d, bool allowInputs = false) {
        const std::string original(text);
        if (!parseRegister(text, d.reg, d.index))
            return false;
        if (!allowInputs && d.reg != Reg::Temp && d.reg != Reg::Color) {
            error("'" + original + "' cannot be written");
            return false;
        }
        if (text.empty()) {
            d.mask = 0xF;
            return true;
        }
        if (text.front() != '.' || text.size() < 2 || text.size() > 5) {
            error("bad write mask in '" + original + "'");
            return false;
        }
        d.mask = 0;
        int last = -1;
        for (char c : text.substr(1)) {
            const int k = component(c);
            // Components must rise strictly, which refuses repeats and wrong order in one test,
            // and also unknown letters, as -1 is never above last. ".xz" gives 0 then 2, so the
            // mask is 1 | 4 = 5; ".zx" stops at x because 0 <= 2.
            if (k <= last) {
                error("bad write mask in '" + original + "'");
                return false;
            }
            last = k;
            d.mask |= uint8_t(1 << k);
        }
        return true;
    }

    // Consumes the operand from left to right: minus, register, bracket, _abs, swizzle, _abs. Each
    // step removes what it read, so anything left at the end is an error.
    bool parseSrc(std::string_view text, Src& s) {
        const std::string original(text);
        if (!text.empty() && text.front() == '-') {
            s.negate = true;
            text = trim(text.substr(1));
        }
        if (!parseRegister(text, s.reg, s.index))
            return false;
        if (!text.empty() && text.front() == '[') {
            const size_t close = text.find(']');
            if (close == std::string_view::npos || s.reg != Reg::Const) {
                error("bad relative address in '" + original + "'");
                return false;
            }
            std::string inside;
            // Blanks and case are dropped so that "[aL + 3]" and "[al+3]" compare alike.
            for (char c : text.substr(1, close - 1))
                if (!std::isspace(static_cast<unsigned char>(c)))
                    inside += char(std::tolower(static_cast<unsigned char>(c)));
            text.remove_prefix(close + 1);
            if (inside.rfind("al", 0) != 0) {
                error("bad relative address in '" + original + "'");
                return false;
            }
            inside = inside.substr(2);
            if (inside.size() > 2 && inside.compare(0, 2, ".x") == 0)
                inside = inside.substr(2);
            int offset = 0;
            if (!inside.empty()) {
                // Reading starts after the first character, which must be a plus. Since
                // std::from_chars takes a minus, "+-1" would parse, and the offset < 0 test
                // refuses it. For "c2[aL.x+3]" the remainder is "+3", the offset is 3 and the
                // final index is 5.
                auto r = std::from_chars(inside.data() + 1, inside.data() + inside.size(), offset);
                if (inside[0] != '+' || r.ec != std::errc() ||
                    r.ptr != inside.data() + inside.size() || offset < 0 || offset >= kConsts) {
                    error("bad relative address in '" + original + "'");
                    return false;
                }
            }
            // Checks only the fixed part of the address. The value of aL is not known while
            // assembling.
            if (s.index + offset >= kConsts) {
                error("register '" + original + "' out of range");
                return false;
            }
            s.index = uint16_t(s.index + offset);
            s.relative = true;
        }
        auto takeAbs = [&] {
            if (text.size() >= 4 && lower(text.substr(0, 4)) == "_abs") {
                s.absolute = true;
                text.remove_prefix(4);
            }
        };
        takeAbs();
        if (!text.empty() && text.front() == '.') {
            size_t n = 1;
            while (n < text.size() && n <= 5 && component(text[n]) >= 0)
                ++n;
            if (n == 1 || n > 5) {
                error("bad swizzle in '" + original + "'");
                return false;
            }
            // A short swizzle repeats its last letter: for ".xy" n is 3, so positions 1, 2, 2, 2
            // are read and the result is x, y, y, y. A single letter fills all four, which is what
            // the scalar instructions require.
            for (size_t i = 0; i < 4; ++i)
                s.swizzle[i] = uint8_t(component(text[std::min(i + 1, n - 1)]));
            text.remove_prefix(n);
        }
        // _abs may stand before or after the swizzle but counts once; a second one stays in text
        // and becomes a bad operand.
        if (!s.absolute)
            takeAbs();
        if (!text.empty()) {
            error("bad operand '" + original + "'");
            return false;
        }
        return true;
    }

    // References to the caller's vectors, which must outlive the Parser.
    std::vector<Instr>& out_;
    std::vector<AsmError>& errors_;
    uint32_t line_ = 0;
    bool sawVersion_ = false;
    bool failed_ = false;
    bool tooMany_ = false;
    int instructions_ = 0;
};

} // namespace

bool assembleText(const char* text, size_t length, std::vector<Instr>& out,
                  std::vector<AsmError>& errors) {
    Parser parser(out, errors);
    // A null text is read as empty whatever the length says, and then fails for lack of a version
    // statement.
    const std::string_view all(text ? text : "", text ? length : 0);
    uint32_t line = 1;
    size_t start = 0;
    // The <= lets an empty text, or the empty piece after a final newline, still count as a line.
    // The last pass sets start to size + 1 and ends the loop.
    while (start <= all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view piece = all.substr(start, end - start);
        // Removed before parseLine so that a CR LF ending does not count towards the line length.
        if (!piece.empty() && piece.back() == '\r')
            piece.remove_suffix(1);
        parser.parseLine(line, piece);
        ++line;
        start = end + 1;
    }
    parser.finish();
    // On false, out may still hold the lines that did parse.
    return !parser.failed();
}

} // namespace KovaOS::d3d9

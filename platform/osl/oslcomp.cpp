/*
 * Compiles OSL source text to OSO text. Preprocessed tokens go to a declaration parser, which
 * keeps the declarations before the shader and its body as tokens and reads the shader's name,
 * metadata and parameters. Defaults and metadata are folded to constants; a default that does not
 * fold keeps its tokens, which go with the preamble and the body to the body compiler. The
 * parameters and the compiled symbols and code are then written as one text. All stages share one
 * diagnostics object, and a CompileFault from them ends in the entry point, which returns false
 * with an empty result.
 */
#include "OSL/oslcomp.h"

#include "platform/osl/compiler.h"
#include "platform/osl/oso.h"
#include "platform/osl/preprocessor.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string_view>

namespace OSL {

namespace {

using kovaosl::CompileFault;
using kovaosl::Diagnostics;
using kovaosl::NumberLiteral;
using kovaosl::OsoMetadata;
using kovaosl::OsoType;
using kovaosl::OsoValues;
using kovaosl::parseNumber;
using kovaosl::PpToken;
using kovaosl::Preprocessor;
using kovaosl::unquoteString;

// Bounds both the folder's recursion and the brackets of a collected expression, so deep input
// ends in a diagnostic and not in an exhausted stack. The messages spell out 256 and must change
// with it.
constexpr int kMaxNesting = 256;

// A folded constant, or NonConst for an expression that does not fold.
struct Value {
    // kind tells which member holds the value: i for Int, f for Float, Triple and Matrix, s for
    // String, list for List. A fresh Value is NonConst, so returning Value{} anywhere in the
    // folder means that the expression is left to run time.
    enum Kind { NonConst, Int, Float, String, Triple, Matrix, List };
    Kind kind = NonConst;
    int i = 0;
    std::vector<float> f; // Float: 1, Triple: 3, Matrix: 16
    std::string s;
    std::vector<Value> list;

    static Value ofInt(int v) {
        Value r;
        r.kind = Int;
        r.i = v;
        return r;
    }
    // One infinite or NaN element makes the whole result NonConst. Thus 1.0 / 0.0 is not written
    // as a constant but left to run time.
    static Value ofFloats(Kind kind, std::vector<float> values) {
        for (float x : values) {
            if (!std::isfinite(x)) {
                return Value{};
            }
        }
        Value r;
        r.kind = kind;
        r.f = std::move(values);
        return r;
    }
    bool numeric() const { return kind == Int || kind == Float; }
    // Requires numeric(): f is empty for an Int, a String or a List. An int beyond 2^24 may be
    // rounded here.
    float scalar() const { return kind == Int ? static_cast<float>(i) : f[0]; }
};

const char* kindName(Value::Kind kind) {
    switch (kind) {
    case Value::Int:
        return "an int";
    case Value::Float:
        return "a float";
    case Value::String:
        return "a string";
    case Value::Triple:
        return "a triple";
    case Value::Matrix:
        return "a matrix";
    case Value::List:
        return "a list";
    case Value::NonConst:
        break;
    }
    return "an expression";
}

// Row-major 4x4, so the diagonal is at row * 4 + row. This serves both matrix(x) and a plain
// number given as the default of a matrix.
std::vector<float> diagonal(float x) {
    std::vector<float> m(16, 0.0f);
    m[0] = m[5] = m[10] = m[15] = x;
    return m;
}

// Constant folding of one initializer or metadata value, given as its tokens.
class Folder {
public:
    // Holds references, so the tokens and the diagnostics must outlive the folder. m_pos is not
    // reset, so a folder serves a single run().
    Folder(const std::vector<PpToken>& tokens, Diagnostics& diag) : m_t(tokens), m_diag(diag) {}

    // The test for an empty list comes first because unexpected() reads the last token. Tokens
    // left over after a complete expression are an error, so "1 2" is refused and not read as 1.
    Value run() {
        if (m_t.empty()) {
            return Value{};
        }
        Value v = ternary();
        if (m_pos != m_t.size()) {
            unexpected();
        }
        return v;
    }

private:
    // Counts the levels for as long as it is in scope. A method makes one wherever input can make
    // it recurse without limit: prefix operators, casts, brackets, calls and the branches of ?:. A
    // new recursive rule needs one too.
    struct Nest {
        explicit Nest(Folder& f) : folder(f) {
            if (++folder.m_depth > kMaxNesting) {
                // An opening token at the very end leaves m_pos one past the last token, so the
                // index is clamped before it is used for the position.
                const PpToken& t = folder.m_t[std::min(folder.m_pos, folder.m_t.size() - 1)];
                folder.m_diag.fatal(t.file, t.line,
                                    "expression nested too deeply (more than 256 levels)");
            }
        }
        ~Nest() { --folder.m_depth; }
        Folder& folder;
    };

    // Null at the end of the tokens. The pointer goes into m_t, which the folder does not change,
    // so it stays valid after m_pos moves on; primary() relies on that.
    const PpToken* peek() const { return m_pos < m_t.size() ? &m_t[m_pos] : nullptr; }
    bool accept(const char* p) {
        if (m_pos < m_t.size() && m_t[m_pos].is(p)) {
            ++m_pos;
            return true;
        }
        return false;
    }
    [[noreturn]] void unexpected() {
        if (m_pos < m_t.size()) {
            const PpToken& t = m_t[m_pos];
            m_diag.fatal(t.file, t.line, "syntax error: unexpected '" + t.text + "'");
        }
        const PpToken& last = m_t.back();
        m_diag.fatal(last.file, last.line, "syntax error: incomplete expression");
    }
    void expect(const char* p) {
        if (!accept(p)) {
            unexpected();
        }
    }

    // OSL's expression grammar, so that a malformed default is a syntax error; only the
    // operators + - * / fold, the others (comparisons, logic, ?:) are computed at run time.
    Value ternary() {
        Value c = binary(0);
        // Both branches are parsed for their syntax errors, but the result is dropped even when
        // the condition is constant: 1 ? 2 : 3 is NonConst.
        if (accept("?")) {
            Nest nest(*this);
            ternary();
            expect(":");
            ternary();
            return Value{};
        }
        return c;
    }

    static int precedence(const PpToken& t) { return binaryPrecedence(t); }

    // Precedence climbing: the loop takes operators that bind tighter than minPrec, and the right
    // operand is read with the operator's own precedence as its limit. Equal operators therefore
    // group to the left: in 8 - 4 - 2 the right side of the first '-' stops at the second, giving
    // 4, and the loop then computes 4 - 2 = 2. Precedence 0 marks a token that is no binary
    // operator and ends the expression.
    Value binary(int minPrec) {
        Value lhs = unary();
        while (const PpToken* t = peek()) {
            const int p = precedence(*t);
            if (p == 0 || p <= minPrec) {
                break;
            }
            const std::string op = t->text;
            ++m_pos;
            const Value rhs = binary(p); // at most one frame per precedence level
            // The right operand has been parsed in either case, so a comparison such as 1 < 2 is
            // checked for syntax although its value is NonConst.
            lhs = op.size() == 1 && std::string_view("+-*/").find(op[0]) != std::string_view::npos
                      ? arith(op[0], lhs, rhs)
                      : Value{};
        }
        return lhs;
    }

    Value unary() {
        if (accept("+")) {
            Nest nest(*this);
            Value v = unary();
            // A sign does not apply to strings and lists, so +"a" must not pass for the constant
            // "a".
            return v.kind == Value::String || v.kind == Value::List ? Value{} : v;
        }
        if (accept("-")) {
            Nest nest(*this);
            Value v = unary();
            if (v.kind == Value::Int) {
                // Negated as unsigned because -INT_MIN overflows an int; here INT_MIN wraps to
                // itself.
                return Value::ofInt(static_cast<int>(0u - static_cast<unsigned>(v.i)));
            }
            if (v.kind == Value::Float || v.kind == Value::Triple || v.kind == Value::Matrix) {
                for (float& x : v.f) {
                    x = -x;
                }
                return v;
            }
            return Value{};
        }
        if (accept("!") || accept("~")) {
            Nest nest(*this);
            unary();
            return Value{};
        }
        // A C-style cast, "(float) x", is the constructor of that type.
        if (m_pos + 2 < m_t.size() && m_t[m_pos].is("(") &&
            m_t[m_pos + 1].kind == PpToken::Identifier && isTypeName(m_t[m_pos + 1].text) &&
            m_t[m_pos + 2].is(")")) {
            // The operand is one unary expression, so the cast binds tighter than the binary
            // operators: (float) 1 / 2 is float(1) / 2, which folds to 0.5 and not to 0.
            const std::string type = m_t[m_pos + 1].text;
            m_pos += 3;
            Nest nest(*this);
            const Value v = unary();
            return call(type, {v});
        }
        return postfix(primary());
    }

    static bool isTypeName(const std::string& name) {
        return name == "int" || name == "float" || name == "color" || name == "point" ||
               name == "vector" || name == "normal" || name == "matrix" || name == "string";
    }

    // Indexing, member access and the increments are parsed for syntax only; one of them is enough
    // to make the value NonConst, whatever it is applied to. The loop allows chains such as
    // a[0].x.
    Value postfix(Value v) {
        while (true) {
            if (accept("[")) {
                Nest nest(*this);
                ternary();
                expect("]");
                v = Value{};
            } else if (accept(".")) {
                const PpToken* t = peek();
                if (t == nullptr || t->kind != PpToken::Identifier) {
                    unexpected();
                }
                ++m_pos;
                v = Value{};
            } else if (accept("++") || accept("--")) {
                v = Value{};
            } else {
                return v;
            }
        }
    }

    Value primary() {
        const PpToken* t = peek();
        if (t == nullptr) {
            unexpected();
        }
        if (t->kind == PpToken::Number) {
            ++m_pos;
            return number(*t);
        }
        if (t->kind == PpToken::String) {
            Value v;
            v.kind = Value::String;
            // Neighbouring strings join into one, each unquoted before it is appended: "ab" "cd"
            // gives abcd. The first pass takes the token that t points to.
            while (peek() != nullptr && peek()->kind == PpToken::String) {
                v.s += unquoteString(m_t[m_pos++].text);
            }
            return v;
        }
        if (accept("(")) {
            Nest nest(*this);
            Value v = ternary();
            expect(")");
            return v;
        }
        if (accept("{")) {
            Nest nest(*this);
            Value v;
            v.kind = Value::List;
            if (accept("}")) {
                return v;
            }
            // The elements after one that does not fold are still parsed, for their syntax errors,
            // and only then is the whole list dropped: {1, u} is NonConst. An empty "{}" is a
            // constant list, while "{1,}" fails because an expression must follow the comma.
            bool folds = true;
            while (true) {
                Value e = ternary();
                folds = folds && e.kind != Value::NonConst;
                v.list.push_back(std::move(e));
                if (accept(",")) {
                    continue;
                }
                expect("}");
                break;
            }
            return folds ? v : Value{};
        }
        if (t->kind == PpToken::Identifier) {
            const std::string name = t->text;
            ++m_pos;
            if (!accept("(")) {
                return Value{}; // a global or a variable
            }
            Nest nest(*this);
            std::vector<Value> args;
            if (!accept(")")) {
                while (true) {
                    args.push_back(ternary());
                    if (accept(",")) {
                        continue;
                    }
                    expect(")");
                    break;
                }
            }
            return call(name, args);
        }
        unexpected();
    }

    Value number(const PpToken& t) {
        const NumberLiteral n = parseNumber(t, m_diag);
        return n.isFloat ? Value::ofFloats(Value::Float, {n.f}) : Value::ofInt(n.i);
    }

    // Folds the constructors of the numeric types by name. The loop returns first if an argument
    // is NonConst, so the code below meets constants only; the number of arguments is still open
    // and each branch checks it before indexing.
    static Value call(const std::string& name, const std::vector<Value>& args) {
        for (const Value& a : args) {
            if (a.kind == Value::NonConst) {
                return Value{};
            }
        }
        if (name == "float" || name == "int") {
            if (args.size() != 1 || !args[0].numeric()) {
                return Value{};
            }
            if (name == "float") {
                return Value::ofFloats(Value::Float, {args[0].scalar()});
            }
            if (args[0].kind == Value::Int) {
                return args[0];
            }
            const float x = args[0].f[0];
            // Casting a float outside int's range is undefined. -2147483904 is the next float
            // below -2^31, so -2147483648.0 still converts, while 2^31 itself is refused.
            if (!(x > -2147483904.0f && x < 2147483648.0f)) {
                return Value{};
            }
            return Value::ofInt(static_cast<int>(x));
        }
        if (name == "color" || name == "point" || name == "vector" || name == "normal") {
            size_t first = 0;
            if (!args.empty() && args[0].kind == Value::String) {
                if (args[0].s != "rgb" || args.size() != 4) {
                    return Value{}; // another space name is a transformation, not folded here
                }
                // The space name takes args[0], so the components start one place later:
                // color("rgb", 1, 0, 0) leaves n = 3. The forms with a single argument require
                // first == 0 and so cannot follow a space name.
                first = 1;
            }
            const size_t n = args.size() - first;
            if (n == 1 && first == 0 && args[0].kind == Value::Triple) {
                return args[0];
            }
            if (n == 1 && first == 0 && args[0].numeric()) {
                const float x = args[0].scalar();
                return Value::ofFloats(Value::Triple, {x, x, x});
            }
            if (n == 3 && args[first].numeric() && args[first + 1].numeric() &&
                args[first + 2].numeric()) {
                return Value::ofFloats(
                    Value::Triple,
                    {args[first].scalar(), args[first + 1].scalar(), args[first + 2].scalar()});
            }
            return Value{};
        }
        if (name == "matrix") {
            if (args.size() == 1 && args[0].numeric()) {
                return Value::ofFloats(Value::Matrix, diagonal(args[0].scalar()));
            }
            if (args.size() == 1 && args[0].kind == Value::Matrix) {
                return args[0];
            }
            if (args.size() == 16) {
                std::vector<float> m;
                for (const Value& a : args) {
                    if (!a.numeric()) {
                        return Value{};
                    }
                    m.push_back(a.scalar());
                }
                return Value::ofFloats(Value::Matrix, std::move(m));
            }
            return Value{};
        }
        return Value{}; // any other function is computed when the shader runs
    }

    // The default case divides, so o must be one of the four operators that binary() lets through.
    // A zero divisor gives an infinity or NaN, which ofFloats then turns into NonConst.
    static float op(char o, float a, float b) {
        switch (o) {
        case '+':
            return a + b;
        case '-':
            return a - b;
        case '*':
            return a * b;
        default:
            return a / b;
        }
    }

    // Goes by the kinds of the operands, and the order of the tests matters: two ints stay an int,
    // any other pair of numbers becomes a float, then come triples and matrices. So 7 / 2 is 3 but
    // 7 / 2.0 is 3.5. Strings, lists and NonConst operands match no test and end as NonConst.
    static Value arith(char o, const Value& a, const Value& b) {
        if (a.kind == Value::Int && b.kind == Value::Int) {
            // Unsigned arithmetic wraps where overflow of an int would be undefined: 2147483647 +
            // 1 becomes -2147483648.
            const auto ua = static_cast<unsigned>(a.i);
            const auto ub = static_cast<unsigned>(b.i);
            switch (o) {
            case '+':
                return Value::ofInt(static_cast<int>(ua + ub));
            case '-':
                return Value::ofInt(static_cast<int>(ua - ub));
            case '*':
                return Value::ofInt(static_cast<int>(ua * ub));
            default:
                // These are the two int divisions that C++ leaves undefined, so they are not
                // evaluated here.
                if (b.i == 0 || (a.i == INT_MIN && b.i == -1)) {
                    return Value{};
                }
                return Value::ofInt(a.i / b.i); // truncates toward zero
            }
        }
        if (a.numeric() && b.numeric()) {
            return Value::ofFloats(Value::Float, {op(o, a.scalar(), b.scalar())});
        }
        const bool aTriple = a.kind == Value::Triple;
        const bool bTriple = b.kind == Value::Triple;
        // Two plain numbers have returned above, so at least one side is a triple; a number on the
        // other side is used for all three components: 2 * color(1, 2, 3) is 2 4 6.
        if ((aTriple || a.numeric()) && (bTriple || b.numeric())) {
            std::vector<float> r(3);
            for (size_t k = 0; k < 3; ++k) {
                r[k] = op(o, aTriple ? a.f[k] : a.scalar(), bTriple ? b.f[k] : b.scalar());
            }
            return Value::ofFloats(Value::Triple, std::move(r));
        }
        const bool aMatrix = a.kind == Value::Matrix;
        const bool bMatrix = b.kind == Value::Matrix;
        if (aMatrix && bMatrix) {
            std::vector<float> r(16, 0.0f);
            if (o == '*') {
                for (int row = 0; row < 4; ++row) {
                    for (int col = 0; col < 4; ++col) {
                        float sum = 0.0f;
                        for (int k = 0; k < 4; ++k) {
                            // Element (row, col) sits at row * 4 + col. The sum goes along a row
                            // of a and down a column of b, so swapping the operands would change
                            // the result.
                            sum += a.f[row * 4 + k] * b.f[k * 4 + col];
                        }
                        r[row * 4 + col] = sum;
                    }
                }
                return Value::ofFloats(Value::Matrix, std::move(r));
            }
            if (o == '/') {
                return Value{}; // needs an inverse: computed when the shader runs
            }
            for (size_t k = 0; k < 16; ++k) {
                r[k] = op(o, a.f[k], b.f[k]);
            }
            return Value::ofFloats(Value::Matrix, std::move(r));
        }
        if ((aMatrix && b.numeric() && (o == '*' || o == '/')) ||
            (bMatrix && a.numeric() && o == '*')) {
            const Value& m = aMatrix ? a : b;
            // The matrix element is always the left operand of op() below. That is right for a
            // number times a matrix, where the order does not matter; a number divided by a matrix
            // is kept out by the condition above and stays NonConst.
            const float s = aMatrix ? b.scalar() : a.scalar();
            std::vector<float> r(16);
            for (size_t k = 0; k < 16; ++k) {
                r[k] = op(o, m.f[k], s);
            }
            return Value::ofFloats(Value::Matrix, std::move(r));
        }
        return Value{};
    }

    const std::vector<PpToken>& m_t;
    Diagnostics& m_diag;
    size_t m_pos = 0;
    int m_depth = 0;
};

// The types spelled as a single word. Closures take two words and structs are known by their
// declared names, so typeSpec() and structDefinition() handle both apart from this table.
const std::pair<const char*, OsoType::Base> kBases[] = {
    {"int", OsoType::Int},       {"float", OsoType::Float},   {"color", OsoType::Color},
    {"point", OsoType::Point},   {"vector", OsoType::Vector}, {"normal", OsoType::Normal},
    {"matrix", OsoType::Matrix}, {"string", OsoType::String},
};

// At most this many parameters, fields included, as the body compiler's symbol limit.
constexpr size_t kMaxParams = kovaosl::kMaxSymbols;

// One parameter, or one field of a struct parameter, as it will be written. A struct formal has no
// values of its own; its fields follow it in the list as separate formals whose myStruct names it.
// initExpr with an empty init marks a field that was given no default to compile.
struct Formal {
    bool output = false;
    OsoType type;
    std::string name;
    std::vector<std::string> structFields; // a struct: its fields' names, as declared
    std::string myStruct;                  // a field: the symbol of the struct holding it
    bool hasValues = false;
    bool initExpr = false;
    OsoValues values;
    std::vector<OsoMetadata> metadata;
    std::vector<PpToken> init; // the default's tokens, compiled when it does not fold
};

// What a shader declaration holds, read from the preprocessed tokens.
class DeclarationParser {
public:
    DeclarationParser(Preprocessor& pp, Diagnostics& diag) : m_pp(pp), m_diag(diag) {}

    // The results, complete once run() has returned. compile_buffer moves the token lists out of
    // here, while the rest must stay for writeOso.
    std::string shaderType;
    std::string shaderName;
    std::vector<OsoMetadata> shaderMetadata;
    std::vector<Formal> formals;
    std::vector<PpToken> preamble; // the declarations before the shader
    std::vector<PpToken> body;     // the shader's body, braces included

    // Reads declarations into the preamble until the first shader, then that shader, and ignores
    // what follows its body, a second shader included. Reaching the end without a shader is fatal.
    void run() {
        while (true) {
            const PpToken& t = peek();
            if (t.kind == PpToken::End) {
                m_diag.fatal(t.file, t.line, "no shader declaration found");
            }
            // A shader type word counts only with a name behind it; otherwise the tokens are read
            // as an ordinary declaration.
            if (t.kind == PpToken::Identifier && isShaderType(t.text) &&
                peek(1).kind == PpToken::Identifier) {
                shader();
                // The rest is read too: its directives must be complete (#if and #endif).
                while (take().kind != PpToken::End) {
                }
                return;
            }
            // skipDeclaration() appends to the preamble, so start is where this declaration will
            // begin and where structDefinition() reads it again. isStruct must be settled before
            // the skip, because t refers to a queued token that the skip removes.
            const size_t start = preamble.size();
            const bool isStruct = t.kind == PpToken::Identifier && t.text == "struct" &&
                                  peek(1).kind == PpToken::Identifier;
            skipDeclaration();
            if (isStruct) {
                structDefinition(start);
            }
        }
    }

private:
    static bool isShaderType(const std::string& word) {
        return word == "surface" || word == "displacement" || word == "light" || word == "volume" ||
               word == "shader";
    }

    // Returns a reference into the lookahead queue. Peeking further keeps it valid, since
    // appending to a deque does not move its elements, but take() removes the front token. Code
    // that needs a token after that copies it, as formal() does with nameAt and valueAt.
    const PpToken& peek(size_t k = 0) {
        while (m_look.size() <= k) {
            m_look.push_back(m_pp.next());
        }
        return m_look[k];
    }
    PpToken take() {
        peek();
        PpToken t = std::move(m_look.front());
        m_look.pop_front();
        return t;
    }
    static std::string found(const PpToken& t) {
        return t.kind == PpToken::End ? "end of file" : "'" + t.text + "'";
    }
    [[noreturn]] void syntax(const std::string& expected, const PpToken& t) {
        m_diag.fatal(t.file, t.line, "syntax error: expected " + expected + ", found " + found(t));
    }
    // Takes the next token into out, for the body compiler; the tokens kept are bounded so that
    // a source near the size cap cannot take gigabytes in tokens and their tree.
    void keep(std::vector<PpToken>& out) {
        // The count runs over the preamble, the body, the defaults and the metadata together and
        // is never lowered, so the limit holds for the source as a whole.
        if (++m_kept > kMaxKeptTokens) {
            const PpToken& t = peek();
            m_diag.fatal(t.file, t.line, "source too large (more than 2097152 tokens)");
        }
        out.push_back(take());
    }
    void expect(const char* punct, const std::string& where) {
        const PpToken& t = peek();
        if (!t.is(punct)) {
            syntax(std::string("'") + punct + "' " + where, t);
        }
        take();
    }
    std::string identifier(const std::string& what) {
        const PpToken& t = peek();
        if (t.kind != PpToken::Identifier) {
            syntax(what, t);
        }
        return take().text;
    }

    // A token from an opening bracket to its partner, nesting counted.
    void skipBalanced(const char* open, const char* close, const std::string& what,
                      std::vector<PpToken>& out) {
        // The next token must be the opening one, which both callers check first: depth then rises
        // to 1 at once and returns to 0 at its partner. Only the given pair is counted; other
        // brackets pass through as plain tokens.
        int depth = 0;
        while (true) {
            keep(out);
            const PpToken& t = out.back();
            if (t.kind == PpToken::End) {
                m_diag.fatal(t.file, t.line, "unexpected end of file in " + what);
            }
            if (t.is(open)) {
                ++depth;
            } else if (t.is(close) && --depth == 0) {
                return;
            }
        }
    }

    // A struct, function declaration or definition before the shader: to its ';' or to the
    // '}' that closes its body.
    void skipDeclaration() {
        // A ';' or '{' inside parentheses does not end the declaration. In "void f(float a[2] =
        // {0, 1}) { }" the first '{' is met with parens at 1 and passed over, and the second one
        // opens the body.
        int parens = 0;
        while (true) {
            const PpToken& t = peek();
            if (t.kind == PpToken::End) {
                m_diag.fatal(t.file, t.line, "unexpected end of file in a declaration");
            }
            if (t.is("(")) {
                ++parens;
            } else if (t.is(")")) {
                --parens;
            } else if (t.is(";") && parens <= 0) {
                keep(preamble);
                return;
            } else if (t.is("{") && parens <= 0) {
                skipBalanced("{", "}", "a declaration", preamble);
                // The ';' after a struct's '}' belongs to this declaration; left in place, it
                // would be read as an empty one of its own.
                if (peek().is(";")) {
                    keep(preamble);
                }
                return;
            }
            keep(preamble);
        }
    }

    bool atMetadata() { return peek().is("[") && peek(1).is("["); }

    // Reads in the order of the grammar: type, name, optional metadata, parameters, body. A comma
    // must be followed by another parameter, since formal() fails on a ')'. run() has already
    // checked that the first two tokens are identifiers.
    void shader() {
        shaderType = take().text;
        shaderName = take().text;
        if (atMetadata()) {
            metadata(shaderMetadata);
        }
        expect("(", "after the shader name");
        if (peek().is(")")) {
            take();
        } else {
            while (true) {
                formal();
                const PpToken& t = peek();
                if (t.is(",")) {
                    take();
                    continue;
                }
                if (t.is(")")) {
                    take();
                    break;
                }
                syntax("',' or ')' after a shader parameter", t);
            }
        }
        if (!peek().is("{")) {
            syntax("'{' to open the body of shader '" + shaderName + "'", peek());
        }
        skipBalanced("{", "}", "the body of shader '" + shaderName + "'", body);
    }

    // Tries the single-word types, then "closure color", then the structs registered so far, so a
    // struct must be declared before a parameter can use it. t refers to the queue and must not be
    // read after take().
    OsoType typeSpec(const std::string& what) {
        const PpToken& t = peek();
        if (t.kind != PpToken::Identifier) {
            syntax(what, t);
        }
        OsoType type;
        for (const auto& [name, base] : kBases) {
            if (t.text == name) {
                take();
                type.base = base;
                return type;
            }
        }
        if (t.text == "closure") {
            take();
            if (!peek().is("color") &&
                !(peek().kind == PpToken::Identifier && peek().text == "color")) {
                syntax("'color' after 'closure'", peek());
            }
            take();
            type.base = OsoType::Closure;
            return type;
        }
        if (m_structDefs.count(t.text) != 0) {
            type.base = OsoType::Struct;
            type.structName = take().text;
            return type;
        }
        m_diag.fatal(t.file, t.line, "unknown type '" + t.text + "'");
    }

    // "[N]" or "[]" after a name, when there.
    void arraySpec(OsoType& type) {
        // Two brackets in a row open metadata and not an array, as in "float x [[ ... ]]", and are
        // left for the caller.
        if (!peek().is("[") || peek(1).is("[")) {
            return;
        }
        take();
        if (peek().is("]")) {
            take();
            // -1 marks an open length. convert() compares counts only for a length above 0, so
            // such an array accepts a list of any size.
            type.arrayLen = -1;
            return;
        }
        type.arrayLen = arrayLength(take());
        expect("]", "after the array length");
    }

    int arrayLength(const PpToken& n) {
        char* end = nullptr;
        errno = 0;
        // The conversion has to use up the whole token, so 2.5 and 0x10 are refused along with 0.
        // errno is cleared first because strtoull sets it only on overflow, and the upper limit 1
        // << 24 keeps the cast to int exact.
        const unsigned long long v =
            n.kind == PpToken::Number ? std::strtoull(n.text.c_str(), &end, 10) : 0;
        if (n.kind != PpToken::Number || end != n.text.c_str() + n.text.size() ||
            n.text[0] == '-' || errno == ERANGE || v < 1 || v > (1u << 24)) {
            m_diag.fatal(n.file, n.line,
                         "array length " + found(n) + " must be an integer from 1 to 16777216");
        }
        return static_cast<int>(v);
    }

    // The struct declaration the preamble now ends with, "struct NAME { TYPE f [N], g; ... };"
    // or "struct NAME;": a parameter of that type is written with its fields as symbols.
    void structDefinition(size_t start) {
        // Reads the tokens that skipDeclaration() has just stored. The preamble does not change in
        // here, so references into it stay valid. The struct is registered at the very end, after
        // all its fields have been read.
        const std::vector<PpToken>& t = preamble;
        size_t i = start + 1;
        const std::string name = t[i++].text;
        // The slice ends with the '}' matching its '{' (or a ';'), so no index below passes it.
        if (t[i].is(";")) {
            // try_emplace leaves an existing entry alone, so "struct A;" after the full definition
            // of A does not erase its fields.
            m_structDefs.try_emplace(name);
            return;
        }
        const auto fail = [&](const std::string& expected) {
            syntax(expected + " in struct '" + name + "'", t[i]);
        };
        if (!t[i].is("{")) {
            fail("'{'");
        }
        const auto known = m_structDefs.find(name);
        // An entry without fields comes from a forward declaration and may still be filled in;
        // only one that has fields counts as a second definition.
        if (known != m_structDefs.end() && !known->second.fields.empty()) {
            m_diag.fatal(t[start].file, t[start].line, "struct '" + name + "' defined twice");
        }
        ++i;
        StructDef def;
        while (!t[i].is("}")) {
            const PpToken& typeAt = t[i];
            OsoType type;
            bool typed = false;
            if (typeAt.kind == PpToken::Identifier) {
                for (const auto& [spelling, base] : kBases) {
                    if (typeAt.text == spelling) {
                        type.base = base;
                        typed = true;
                    }
                }
                if (typeAt.text == "closure" && t[i + 1].kind == PpToken::Identifier &&
                    t[i + 1].text == "color") {
                    type.base = OsoType::Closure;
                    typed = true;
                    // Steps from "closure" to "color", so that the increment shared by all types
                    // lands on the field's name.
                    ++i;
                } else if (typeAt.text != name && m_structDefs.count(typeAt.text) != 0) {
                    // The comparison with name matters when a forward declaration has already
                    // registered this struct: a field of the struct's own type would have no
                    // finite list of fields to expand to.
                    type.base = OsoType::Struct;
                    type.structName = typeAt.text;
                    typed = true;
                }
            }
            if (!typed) {
                m_diag.fatal(typeAt.file, typeAt.line,
                             "unknown type " + found(typeAt) + " of a field of struct '" + name +
                                 "'");
            }
            ++i;
            while (true) {
                if (t[i].kind != PpToken::Identifier) {
                    fail("a field name");
                }
                Field field{type, t[i].text};
                for (const Field& other : def.fields) {
                    if (other.name == field.name) {
                        m_diag.fatal(t[i].file, t[i].line,
                                     "field '" + field.name + "' declared twice in struct '" +
                                         name + "'");
                    }
                }
                ++i;
                if (t[i].is("[")) {
                    ++i;
                    // Set on this field's copy of the type, so in "float a[3], b;" the field b
                    // stays a plain float.
                    field.type.arrayLen = arrayLength(t[i]);
                    ++i;
                    if (!t[i].is("]")) {
                        fail("']' after the array length");
                    }
                    ++i;
                }
                def.fields.push_back(std::move(field));
                if (t[i].is(",")) {
                    ++i;
                    continue;
                }
                if (t[i].is(";")) {
                    ++i;
                    break;
                }
                fail("',' or ';' after a field");
            }
        }
        m_structDefs[name] = std::move(def);
    }

    // A struct default written as "{a, b}" or "NAME(a, b)": the tokens of each field's value.
    // False for any other form.
    bool splitInit(const std::vector<PpToken>& tokens, const std::string& structName,
                   std::vector<std::vector<PpToken>>& parts) {
        // Strips the outer brackets and cuts at the commas of depth 0: "{1, color(1, 0, 0)}" gives
        // two parts, as the commas of color() are at depth 1. The tokens are cut and not folded,
        // so a field whose value is no constant still keeps its own code. "{}" and "NAME()"
        // succeed with no parts.
        size_t first = 0;
        if (tokens.size() >= 2 && tokens.front().is("{") && tokens.back().is("}")) {
            first = 1;
        } else if (tokens.size() >= 3 && tokens[0].kind == PpToken::Identifier &&
                   tokens[0].text == structName && tokens[1].is("(") && tokens.back().is(")")) {
            first = 2;
        } else {
            return false;
        }
        const size_t last = tokens.size() - 1;
        parts.clear();
        if (first == last) {
            return true;
        }
        parts.emplace_back();
        int depth = 0;
        for (size_t k = first; k < last; ++k) {
            const PpToken& t = tokens[k];
            if (t.is("(") || t.is("[") || t.is("{")) {
                ++depth;
            } else if (t.is(")") || t.is("]") || t.is("}")) {
                if (--depth < 0) {
                    return false; // the first bracket closes before the end: "{a} + {b}"
                }
            } else if (depth == 0 && t.is(",")) {
                if (parts.back().empty()) {
                    syntax("a field value", t);
                }
                parts.emplace_back();
                continue;
            }
            parts.back().push_back(t);
        }
        // Catches a trailing comma, as in "{1,}". With the same test at each comma, no part is
        // ever empty, which lets addFields take its first token.
        if (parts.back().empty()) {
            syntax("a field value", tokens[last]);
        }
        return true;
    }

    // The default of a formal that is no struct, from its tokens: folded values, or none and
    // %initexpr with the tokens kept for the body compiler.
    void defaultOf(Formal& f, std::vector<PpToken> tokens, const PpToken& valueAt) {
        Folder folder(tokens, m_diag);
        const Value v = folder.run();
        if (f.type.base == OsoType::Closure) {
            // A closure's only constant is the empty closure, written without values.
            f.initExpr = !(v.kind == Value::Int && v.i == 0 && !f.type.isArray());
        } else {
            // Converted into a local because convert() may fail halfway through a list; f.values
            // then stays empty instead of holding the first few elements.
            OsoValues values;
            if (convert(v, f.type, f.name, valueAt, values)) {
                f.values = std::move(values);
                f.hasValues = f.values.size() != 0;
            } else {
                f.initExpr = true;
            }
        }
        // The tokens are moved only now, since the folder refers to them while it runs.
        if (f.initExpr) {
            f.init = std::move(tokens);
        }
    }

    // The fields of the struct formal at formals[index], after it, nested structs depth first
    // ("p.a", "p.inner.x"). A single struct's default gives each field the value at its place
    // (code for the ones that do not fold); an array of structs makes every field an array,
    // its defaults folded element by element from elements, the folded list of the struct
    // values, when there is one. A field without a value is computed as zero when it runs.
    void addFields(size_t index, const std::vector<PpToken>* tokens, const Value* elements,
                   const PpToken& at) {
        // Calls itself for nested structs and appends each field behind its parent. tokens and
        // elements are two sources for the defaults: tokens for a single struct, elements for an
        // array of structs; either may be null.
        const Formal parent = formals[index]; // a copy: formals grows below
        const StructDef& def = m_structDefs.at(parent.type.structName);
        std::vector<std::vector<PpToken>> parts;
        const bool split = tokens != nullptr && splitInit(*tokens, parent.type.structName, parts);
        if (split && parts.size() > def.fields.size()) {
            m_diag.fatal(at.file, at.line,
                         "too many initializers for struct parameter '" + parent.name + "'");
        }
        for (const Field& field : def.fields) {
            // Goes through the index because the vector may move its elements as fields are added,
            // which would leave a reference dangling.
            formals[index].structFields.push_back(field.name);
        }
        for (size_t k = 0; k < def.fields.size(); ++k) {
            const Field& field = def.fields[k];
            if (formals.size() >= kMaxParams) {
                m_diag.fatal(at.file, at.line, "too many parameters and fields (more than 100000)");
            }
            Formal f;
            f.output = parent.output;
            f.type = field.type;
            f.name = parent.name + "." + field.name;
            f.myStruct = parent.name;
            if (parent.type.isArray()) {
                if (field.type.isArray()) {
                    m_diag.fatal(at.file, at.line,
                                 "array of struct '" + parent.type.structName +
                                     "' cannot hold the array field '" + field.name + "'");
                }
                // The array moves from the struct to its fields: a parameter p[4] with a float
                // field a yields p.a of type float[4]. An array field would need a second length,
                // which OsoType has no place for, hence the error above.
                f.type.arrayLen = parent.type.arrayLen;
            }
            // An array's field values: element j's value of field k, when every element has it.
            Value column;
            bool haveColumn = false;
            // Turns the list of structs into one list per field: for {{1, 2}, {3, 4}} the first
            // field gets {1, 3} and the second {2, 4}. The inner lists must have exactly one value
            // per field for this.
            if (elements != nullptr && elements->kind == Value::List) {
                column.kind = Value::List;
                haveColumn = true;
                for (const Value& e : elements->list) {
                    if (e.kind != Value::List || e.list.size() != def.fields.size()) {
                        haveColumn = false;
                        break;
                    }
                    column.list.push_back(e.list[k]);
                }
            }
            // Null when the default has fewer values than the struct has fields; the fields left
            // over then get no tokens.
            const std::vector<PpToken>* own = split && k < parts.size() ? &parts[k] : nullptr;
            if (f.type.base == OsoType::Struct) {
                // Added before the recursion so that a nested struct precedes its own fields, and
                // so that the call can find it by its index.
                formals.push_back(std::move(f));
                addFields(formals.size() - 1, own, haveColumn ? &column : nullptr, at);
                continue;
            }
            if (own != nullptr) {
                defaultOf(f, *own, own->front());
            } else if (haveColumn && f.type.base != OsoType::Closure &&
                       convert(column, f.type, f.name, at, f.values)) {
                f.hasValues = f.values.size() != 0;
            } else {
                // Drops the values that a failed convert() may have left behind.
                f.values = OsoValues{};
                f.initExpr = true;
            }
            formals.push_back(std::move(f));
        }
    }

    // The tokens of one expression, up to a ',' or closing token at depth 0 (not taken).
    std::vector<PpToken> expression(bool inMetadata, const std::string& what) {
        // Only collects the tokens; the folder checks their grammar later. The token that ends the
        // expression stays in the queue for the caller.
        std::vector<PpToken> out;
        int depth = 0;
        while (true) {
            const PpToken& t = peek();
            if (t.kind == PpToken::End) {
                m_diag.fatal(t.file, t.line, "unexpected end of file in " + what);
            }
            // The ending tokens count only outside all brackets. In metadata, the two closing
            // brackets of x[y[0]] are met at depths 2 and 1, so they are not taken for the "]]"
            // that ends the block. A default also ends at "[[", where the parameter's metadata
            // begins.
            if (depth == 0) {
                if (t.is(",")) {
                    break;
                }
                if (!inMetadata && (t.is(")") || (t.is("[") && peek(1).is("[")))) {
                    break;
                }
                if (inMetadata && t.is("]") && peek(1).is("]")) {
                    break;
                }
            }
            if (t.is("(") || t.is("[") || t.is("{")) {
                if (++depth > kMaxNesting) {
                    m_diag.fatal(t.file, t.line,
                                 "expression nested too deeply (more than 256 levels)");
                }
            } else if (t.is(")") || t.is("]") || t.is("}")) {
                if (--depth < 0) {
                    syntax("an expression", t);
                }
            }
            keep(out);
        }
        if (out.empty()) {
            syntax("an expression in " + what, peek());
        }
        return out;
    }

    // Converts a folded value to type's values; false when it does not fold.
    bool convert(const Value& v, const OsoType& type, const std::string& name, const PpToken& at,
                 OsoValues& out) {
        // False means that the value is left to run time, while a constant of the wrong kind is
        // fatal. After false, out may hold elements converted earlier, so callers must discard it.
        if (v.kind == Value::NonConst) {
            return false;
        }
        if (type.isArray()) {
            if (v.kind != Value::List) {
                m_diag.fatal(at.file, at.line,
                             "cannot initialize array '" + name + "' with " + kindName(v.kind));
            }
            if (type.arrayLen > 0 && v.list.size() > static_cast<size_t>(type.arrayLen)) {
                m_diag.fatal(at.file, at.line, "too many initializers for array '" + name + "'");
            }
            // A shorter list is completed when the shader runs: padding it here would let a
            // few bytes of source ask for 2^24 values.
            if (type.arrayLen > 0 && v.list.size() < static_cast<size_t>(type.arrayLen)) {
                return false;
            }
            // The elements go through the same rules with the length removed, and their numbers
            // are appended in order: a color[2] set to {1, color(0, 1, 0)} becomes 1 1 1 0 1 0.
            OsoType element = type;
            element.arrayLen = 0;
            for (const Value& e : v.list) {
                if (!convert(e, element, name, at, out)) {
                    return false;
                }
            }
            return true;
        }
        auto mismatch = [&]() {
            m_diag.fatal(at.file, at.line,
                         "cannot initialize " + type.spelling() + " '" + name + "' with " +
                             kindName(v.kind));
        };
        if (v.kind == Value::List) {
            return false; // a struct-like initializer: computed when the shader runs
        }
        switch (type.base) {
        case OsoType::Int:
            // An int takes an int constant only, so 1.5 is an error here, whereas a float also
            // accepts an int.
            if (v.kind != Value::Int) {
                mismatch();
            }
            out.ints.push_back(v.i);
            return true;
        case OsoType::Float:
            if (!v.numeric()) {
                mismatch();
            }
            out.floats.push_back(v.scalar());
            return true;
        case OsoType::Color:
        case OsoType::Point:
        case OsoType::Vector:
        case OsoType::Normal:
            if (v.numeric()) {
                // A single number fills all three components: a color default of 0.5 is stored as
                // 0.5 0.5 0.5.
                out.floats.insert(out.floats.end(), 3, v.scalar());
            } else if (v.kind == Value::Triple) {
                out.floats.insert(out.floats.end(), v.f.begin(), v.f.end());
            } else {
                mismatch();
            }
            return true;
        case OsoType::Matrix:
            if (v.numeric()) {
                const std::vector<float> m = diagonal(v.scalar());
                out.floats.insert(out.floats.end(), m.begin(), m.end());
            } else if (v.kind == Value::Matrix) {
                out.floats.insert(out.floats.end(), v.f.begin(), v.f.end());
            } else {
                mismatch();
            }
            return true;
        case OsoType::String:
            if (v.kind != Value::String) {
                mismatch();
            }
            out.strings.push_back(v.s);
            return true;
        // No constant form exists for these, so they report false and not a mismatch. defaultOf()
        // treats a closure's 0 before it gets here.
        case OsoType::Void:
        case OsoType::Closure:
        case OsoType::Struct:
            break;
        }
        return false;
    }

    // Starts at "[[", which callers have checked with atMetadata(), and takes the closing "]]" as
    // well. Unlike a parameter's default, a metadata value must fold, since it is written as text
    // and no code is compiled for it.
    void metadata(std::vector<OsoMetadata>& out) {
        take();
        take();
        while (true) {
            // Tested at the top of the loop, so an empty block and a comma right before the "]]"
            // are both accepted.
            if (peek().is("]") && peek(1).is("]")) {
                take();
                take();
                return;
            }
            const PpToken at = peek();
            OsoMetadata meta;
            meta.type = typeSpec("a metadata type");
            if (meta.type.base == OsoType::Closure || meta.type.base == OsoType::Struct) {
                m_diag.fatal(at.file, at.line,
                             "metadata cannot be of type " + meta.type.spelling());
            }
            meta.name = identifier("a metadata name");
            arraySpec(meta.type);
            expect("=", "after metadata '" + meta.name + "'");
            const PpToken valueAt = peek();
            const std::vector<PpToken> tokens = expression(true, "metadata '" + meta.name + "'");
            Folder folder(tokens, m_diag);
            const Value v = folder.run();
            // An open length is taken from the list: "string names[] = {"a", "b"}" becomes a
            // string[2]. With an empty list the length stays open, and the next test refuses it.
            if (meta.type.isVarLen() && v.kind == Value::List && !v.list.empty()) {
                meta.type.arrayLen = static_cast<int>(v.list.size());
            }
            if (meta.type.isVarLen() || !convert(v, meta.type, meta.name, valueAt, meta.values)) {
                m_diag.fatal(valueAt.file, valueAt.line,
                             "metadata '" + meta.name + "' is not a constant");
            }
            out.push_back(std::move(meta));
            if (peek().is(",")) {
                take();
                continue;
            }
            if (!(peek().is("]") && peek(1).is("]"))) {
                syntax("',' or ']]' in metadata", peek());
            }
        }
    }

    // Reads "[output] TYPE NAME [array] = default [[metadata]]" and adds the result to formals,
    // for a struct with its fields behind it. The default is required; one that does not fold is
    // compiled later.
    void formal() {
        Formal f;
        if (peek().kind == PpToken::Identifier && peek().text == "output") {
            take();
            f.output = true;
        }
        f.type = typeSpec("a parameter type");
        const PpToken nameAt = peek();
        f.name = identifier("a parameter name");
        arraySpec(f.type);
        // Fields are in this list too, but their names contain a '.', which an identifier cannot,
        // so they never clash with a parameter.
        for (const Formal& other : formals) {
            if (other.name == f.name) {
                m_diag.fatal(nameAt.file, nameAt.line, "parameter '" + f.name + "' declared twice");
            }
        }
        if (!peek().is("=")) {
            m_diag.fatal(nameAt.file, nameAt.line,
                         "shader parameter '" + f.name + "' needs a default");
        }
        take();
        const PpToken valueAt = peek();
        std::vector<PpToken> tokens = expression(false, "the default of '" + f.name + "'");
        const bool isStruct = f.type.base == OsoType::Struct;
        if (!isStruct) {
            // Only here are the tokens moved away; for a struct they are still needed below, once
            // its formal is in the list.
            defaultOf(f, std::move(tokens), valueAt);
        }
        if (atMetadata()) {
            metadata(f.metadata);
        }
        if (formals.size() >= kMaxParams) {
            m_diag.fatal(nameAt.file, nameAt.line,
                         "too many parameters and fields (more than 100000)");
        }
        formals.push_back(std::move(f));
        if (isStruct) {
            Value elements;
            // An array of structs is folded as a whole and passed on as elements. For a single
            // struct, elements stays NonConst, which addFields ignores, and the tokens are passed
            // instead, so each field can fold or be compiled on its own.
            if (formals.back().type.isArray()) {
                Folder folder(tokens, m_diag);
                elements = folder.run();
            }
            addFields(formals.size() - 1, formals.back().type.isArray() ? nullptr : &tokens,
                      &elements, valueAt);
        }
    }

    Preprocessor& m_pp;
    Diagnostics& m_diag;
    std::deque<PpToken> m_look;
    struct Field {
        OsoType type;
        std::string name;
    };
    struct StructDef {
        std::vector<Field> fields;
    };
    std::map<std::string, StructDef> m_structDefs;
    // 2 * 2^20 = 2097152, the number that the message in keep() spells out.
    static constexpr size_t kMaxKeptTokens = 2u << 20;
    size_t m_kept = 0;
};

// Written with appends only: GCC 12 takes "literal" + std::string, once inlined, for an
// overlapping copy (a known false positive of that release).
void writeValues(const OsoValues& values, std::string& out, char separator) {
    // The separator goes before each value, so the caller writes the name first and needs no
    // special case for an empty list. convert() fills just one of the three vectors for a given
    // type, so the order of the loops does not affect the text.
    for (int v : values.ints) {
        out += separator;
        out += std::to_string(v);
    }
    for (float v : values.floats) {
        out += separator;
        out += kovaosl::osoFloat(v);
    }
    for (const std::string& s : values.strings) {
        out += separator;
        out += kovaosl::osoQuote(s);
    }
}

// One hint per entry, with type, name and values separated by commas: an int entry "min" of 0 is
// written as %meta{int,min,0}.
void writeMetadata(const std::vector<OsoMetadata>& list, std::string& out) {
    for (const OsoMetadata& meta : list) {
        out += " %meta{";
        out += meta.type.spelling();
        out += ',';
        out += meta.name;
        writeValues(meta.values, out, ',');
        out += '}';
    }
}

// Writes the header, the shader's line with its metadata, one line per formal, then the compiled
// symbols and code, and "end". A parameter "int n = 3" becomes "param int n 3". Formals keep their
// order, so the fields of a struct come right after its own line.
std::string writeOso(const DeclarationParser& decl, const kovaosl::BodyOutput& compiled) {
    std::string out = "OpenShadingLanguage 1.00\n# Compiled by kovaosl ";
    out += std::to_string(OSL_LIBRARY_VERSION_MAJOR);
    out += '.';
    out += std::to_string(OSL_LIBRARY_VERSION_MINOR);
    out += '.';
    out += std::to_string(OSL_LIBRARY_VERSION_PATCH);
    out += '\n';
    out += decl.shaderType;
    out += ' ';
    out += decl.shaderName;
    writeMetadata(decl.shaderMetadata, out);
    out += '\n';
    for (const Formal& f : decl.formals) {
        out += f.output ? "oparam " : "param ";
        out += f.type.spelling();
        out += ' ';
        out += f.name;
        writeValues(f.values, out, ' ');
        writeMetadata(f.metadata, out);
        // Ties a struct to its fields by name: for p with the fields a and b, p's line lists a,b,
        // while the lines of p.a and p.b name p in %mystruct.
        if (f.type.base == OsoType::Struct) {
            out += " %struct{";
            out += kovaosl::osoQuote(f.type.structName);
            out += "} %structfields{";
            for (size_t k = 0; k < f.structFields.size(); ++k) {
                if (k != 0) {
                    out += ',';
                }
                out += f.structFields[k];
            }
            out += '}';
        }
        if (!f.myStruct.empty()) {
            out += " %mystruct{";
            out += f.myStruct;
            out += '}';
        }
        if (f.initExpr) {
            out += " %initexpr";
        }
        out += "\n";
    }
    out += compiled.symbols;
    out += compiled.code;
    out += "end\n";
    return out;
}

} // namespace

OSLCompiler::OSLCompiler(ErrorHandler* eh) : m_eh(eh) {}
OSLCompiler::~OSLCompiler() = default;

// Checks the options, then runs the preprocessor, the declaration parser, the body compiler and
// the writer in turn. oso is cleared first and filled only on success, so a false result comes
// with an empty text.
bool OSLCompiler::compile_buffer(string_view source, std::string& oso,
                                 const std::vector<std::string>& options, string_view stdoslpath,
                                 string_view filename) {
    oso.clear();
    kovaosl::PpOptions pp;
    bool werror = false;
    std::vector<std::string> unknown;
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string& o = options[i];
        // The value may be attached or be the next option: "-DX=1" and "-D" "X=1" mean the same.
        // In the second form i moves past the value, so that it is not read as an option itself.
        if (o.size() >= 2 && o[0] == '-' && (o[1] == 'D' || o[1] == 'U' || o[1] == 'I')) {
            std::string value = o.substr(2);
            if (value.empty()) {
                if (i + 1 >= options.size()) {
                    unknown.push_back("option '" + o + "' needs a value");
                    continue;
                }
                value = options[++i];
            }
            if (o[1] == 'I') {
                pp.includeDirs.push_back(value);
            } else {
                // -D and -U share one list with their letter, so their order on the command line
                // is kept.
                pp.defines.emplace_back(o[1], value);
            }
        } else if (o == "-O0" || o == "-O1" || o == "-O2") {
            // accepted: the declarations come out the same
        } else if (o == "-Werror") {
            werror = true;
        } else {
            unknown.push_back("unknown option '" + o + "'");
        }
    }
    Diagnostics diag(m_eh, werror);
    // Collected and reported together, so that one call names all the bad options; nothing is
    // compiled then.
    if (!unknown.empty()) {
        for (const std::string& message : unknown) {
            diag.plainError(message);
        }
        return false;
    }
    const std::string name = filename.empty() ? std::string("<buffer>") : std::string(filename);
    std::string dir;
    if (!filename.empty()) {
        const size_t slash = name.rfind('/');
        // The directory of the file: "x/y.osl" gives "x", "y.osl" gives "." and "/y.osl" gives
        // "/", which a plain cut at the slash would make empty. A buffer without a name leaves dir
        // empty.
        dir = slash == std::string::npos ? "." : name.substr(0, slash == 0 ? 1 : slash);
    }
    try {
        Preprocessor preprocessor(diag, pp);
        preprocessor.start(std::string_view(source.data(), source.size()), name, dir,
                           std::string(stdoslpath));
        DeclarationParser decl(preprocessor, diag);
        decl.run();
        // Not every error has to end the run by a fault, so the state is asked for after each
        // stage before its result is used.
        if (diag.failed()) {
            return false;
        }
        kovaosl::BodySource source;
        source.preamble = std::move(decl.preamble);
        source.body = std::move(decl.body);
        for (Formal& f : decl.formals) {
            kovaosl::BodyFormal b;
            b.output = f.output;
            b.type = f.type;
            b.name = f.name;
            b.initExpr = f.initExpr;
            // Only the tokens are moved. Type, name and flags are copied, since writeOso() reads
            // them from the same formals afterwards.
            b.init = std::move(f.init);
            source.formals.push_back(std::move(b));
        }
        const kovaosl::BodyOutput compiled = kovaosl::compileBody(source, diag);
        if (diag.failed()) {
            return false;
        }
        oso = writeOso(decl, compiled);
        return true;
    } catch (const CompileFault&) {
        oso.clear();
        return false;
    }
}

} // namespace OSL

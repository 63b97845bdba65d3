/*
 * Turns the tokens of one shader body into the text of its symbols and code sections. compileBody
 * sets the order: the preamble is parsed into functions, the formals become the first symbols, a
 * formal whose initializer needs code gets a section of its own, and the body becomes the main
 * section. Parser builds a tree of Node by recursive descent; CodeGen walks it, and an expression
 * yields the index of the symbol that holds its value. A function with a body is inlined where it
 * is called, while a prototype becomes an instruction. Symbols, constants and limits are shared by
 * the sections, but jump positions count from the start of their own section.
 */
#include "platform/osl/compiler.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

namespace kovaosl {

namespace {

// ---------------------------------------------------------------------------------------------
// The syntax tree

struct Node;
using NodeP = std::unique_ptr<Node>;

// One node for statements and expressions alike; kind decides what the fields and the places in
// kids mean. SIf holds condition, then and perhaps else; SWhile condition and body; SDo body and
// condition; SFor start, condition, step and body, where the first three may be null. The code
// generator picks kids by position, so a change of order in the parser has to be made there too.
struct Node {
    enum Kind {
        IntLit,
        FloatLit,
        StrLit,
        Ident,
        Binary,
        Unary,
        Assign,
        Ternary,
        Call,
        Index,
        Member,
        Cast,
        List,
        PreInc,
        PostInc,
        SExpr,
        SDecl,
        DeclItem,
        SIf,
        SFor,
        SWhile,
        SDo,
        SBreak,
        SContinue,
        SReturn,
        SBlock,
        SEmpty,
    };
    // Has no default; node() sets it as soon as the node is made.
    Kind kind;
    int file = 0;
    int line = 0;
    std::string text; // operator, name, string value
    int ival = 0;
    int depth = 1; // of the tree below, bounded so that walking it cannot exhaust the stack
    float fval = 0.0f;
    OsoType type; // Cast, SDecl, DeclItem
    std::vector<NodeP> kids;
};

// The name stays empty for a formal given by its type alone; inlineCall then binds nothing for it.
struct FuncParam {
    OsoType type;
    std::string name;
    bool output = false;
};

// Overloads are separate entries with the same name, kept in order of declaration. CodeGen refers
// to these objects and their trees while it inlines, so the list in compileBody has to outlive it.
struct Func {
    std::string name;
    OsoType ret;
    bool isVoid = false;
    std::vector<FuncParam> params;
    bool variadic = false;
    NodeP body; // null for a prototype: a built-in emitted as the opcode of its name
    int file = 0;
    int line = 0;
};

bool isTripleBase(OsoType::Base b) {
    return b == OsoType::Color || b == OsoType::Point || b == OsoType::Vector ||
           b == OsoType::Normal;
}
// The geometric triples. convertCost lets them pass into one another but keeps them apart from
// color.
bool isPointLike(OsoType::Base b) {
    return b == OsoType::Point || b == OsoType::Vector || b == OsoType::Normal;
}
// Arrays are excluded, so the value can be treated as one number: a float[3] is not a scalar.
bool isScalar(const OsoType& t) {
    return !t.isArray() && (t.base == OsoType::Int || t.base == OsoType::Float);
}
bool isTriple(const OsoType& t) {
    return !t.isArray() && isTripleBase(t.base);
}
bool isNumber(const OsoType& t) {
    return !t.isArray() && (t.base == OsoType::Int || t.isFloatBased());
}
// Array length and struct name count too: float[3] and float[4] are different types, and
// convertCost finds no way between them.
bool sameType(const OsoType& a, const OsoType& b) {
    return a.base == b.base && a.arrayLen == b.arrayLen && a.structName == b.structName;
}
OsoType typeOf(OsoType::Base b, int arrayLen = 0) {
    OsoType t;
    t.base = b;
    t.arrayLen = arrayLen;
    return t;
}
OsoType elementOf(OsoType t) {
    t.arrayLen = 0;
    return t;
}

// ---------------------------------------------------------------------------------------------
// The parser

class Parser {
public:
    // Keeps a reference to the tokens, so the vector must outlive the parser. m_end takes the
    // position of the last token, so an error at the end of the input points at the last place
    // read.
    Parser(const std::vector<PpToken>& tokens, Diagnostics& diag) : m_t(tokens), m_diag(diag) {
        m_end.kind = PpToken::End;
        if (!tokens.empty()) {
            m_end.file = tokens.back().file;
            m_end.line = tokens.back().line;
        }
    }

    bool atEnd() const { return m_pos >= m_t.size(); }

    // The declarations before the shader: structs are skipped, functions kept.
    void preamble(std::vector<std::unique_ptr<Func>>& out) {
        // Goes by the next token: a struct is dropped, a stray ';' passed over, and the rest has
        // to be a function, where function() reports what does not fit. Prototypes and definitions
        // go into out in source order, which later settles ties between overloads.
        while (!atEnd()) {
            if (peekIdent("struct")) {
                skipStruct();
                continue;
            }
            if (peek().is(";")) {
                take();
                continue;
            }
            out.push_back(function());
        }
    }

    // A nested block costs two levels of the nesting limit, one in statement() and one here. The
    // test for the end inside the loop reports a missing '}' as such, before statement() can
    // complain about a missing expression.
    NodeP block() {
        Nest nest(*this);
        const PpToken& at = peek();
        expect("{", "to open a block");
        NodeP b = node(Node::SBlock, at);
        while (!peek().is("}")) {
            if (atEnd()) {
                syntax("'}'", peek());
            }
            b->kids.push_back(statement());
        }
        take();
        return b;
    }

    // An initializer: an expression or a {…} list.
    NodeP initializer() {
        if (peek().is("{")) {
            return list();
        }
        return expression();
    }

    // Needed after initializer() and block(), which stop at the first token they cannot use:
    // without it the tokens left over would be dropped in silence.
    void expectEnd() {
        if (!atEnd()) {
            syntax("the end of the expression", peek());
        }
    }

private:
    // Counts one level of recursion for as long as the object lives, so thousands of '(' end in an
    // error rather than in an exhausted stack. Statements and expressions share the count. A pair
    // of parentheses costs two levels, one in primary() and one in expression().
    struct Nest {
        explicit Nest(Parser& p) : parser(p) {
            if (++parser.m_depth > kMaxExpressionNesting) {
                const PpToken& t = parser.peek();
                parser.m_diag.fatal(t.file, t.line, "nested too deeply (more than 256 levels)");
            }
        }
        ~Nest() { --parser.m_depth; }
        Parser& parser;
    };

    // Looking past the last token gives m_end, so callers can look ahead without a bounds check.
    // The reference is to the token vector or to m_end and stays valid when the position moves.
    const PpToken& peek(size_t k = 0) const {
        return m_pos + k < m_t.size() ? m_t[m_pos + k] : m_end;
    }
    // Does not move past the end but keeps returning m_end there, so a loop that just takes tokens
    // has to test atEnd() itself.
    const PpToken& take() {
        const PpToken& t = peek();
        if (m_pos < m_t.size()) {
            ++m_pos;
        }
        return t;
    }
    bool peekIdent(const char* word, size_t k = 0) const {
        return peek(k).kind == PpToken::Identifier && peek(k).text == word;
    }
    bool accept(const char* p) {
        if (peek().is(p)) {
            take();
            return true;
        }
        return false;
    }
    static std::string found(const PpToken& t) {
        return t.kind == PpToken::End ? "end of file" : "'" + t.text + "'";
    }
    [[noreturn]] void syntax(const std::string& expected, const PpToken& t) {
        m_diag.fatal(t.file, t.line, "syntax error: expected " + expected + ", found " + found(t));
    }
    void expect(const char* p, const std::string& where) {
        if (!accept(p)) {
            syntax(std::string("'") + p + "' " + where, peek());
        }
    }
    std::string identifier(const std::string& what) {
        if (peek().kind != PpToken::Identifier) {
            syntax(what, peek());
        }
        return take().text;
    }
    static constexpr int kMaxTreeDepth = 1024;

    // n with its depth, refused beyond the bound (long operator chains nest without recursion).
    NodeP deepen(NodeP n) {
        // Takes the deepest kid plus one: in a + b + c the inner sum has depth 2 and the outer 3.
        // binary() and postfix() send their nodes here because they build them in a loop, where
        // the left side grows without recursion and Nest does not count it. The kids must not be
        // null, as the missing parts of a for loop are.
        for (const NodeP& k : n->kids) {
            n->depth = std::max(n->depth, k->depth + 1);
        }
        if (n->depth > kMaxTreeDepth) {
            m_diag.fatal(n->file, n->line, "expression too deep (more than 1024 operations)");
        }
        return n;
    }
    static NodeP node(Node::Kind kind, const PpToken& at) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->file = at.file;
        n->line = at.line;
        return n;
    }

    // Counts braces. In 'struct A { float x; };' the ';' after x is met at depth 1 and ignored,
    // the '}' brings the depth to 0, and the last ';' is taken if it is there. A ';' at depth 0
    // ends a declaration without a body. The fields are not kept.
    void skipStruct() {
        take();
        int depth = 0;
        while (!atEnd()) {
            const PpToken& t = take();
            if (t.is("{")) {
                ++depth;
            } else if (t.is("}") && --depth <= 0) {
                accept(";");
                return;
            } else if (t.is(";") && depth == 0) {
                return;
            }
        }
    }

    static bool isBaseTypeWord(const std::string& w) {
        return w == "int" || w == "float" || w == "color" || w == "point" || w == "vector" ||
               w == "normal" || w == "matrix" || w == "string" || w == "void" || w == "closure";
    }

    bool atType() const {
        return peek().kind == PpToken::Identifier && isBaseTypeWord(peek().text);
    }

    // A word that is no built-in type is taken as a struct name without a lookup, since
    // skipStruct() keeps no list; the code generator refuses such types where they are used.
    // 'closure' must be followed by 'color', and the pair becomes one base type.
    OsoType typeSpec() {
        const PpToken& t = peek();
        if (t.kind != PpToken::Identifier) {
            syntax("a type", t);
        }
        static const std::pair<const char*, OsoType::Base> kBases[] = {
            {"int", OsoType::Int},       {"float", OsoType::Float},   {"color", OsoType::Color},
            {"point", OsoType::Point},   {"vector", OsoType::Vector}, {"normal", OsoType::Normal},
            {"matrix", OsoType::Matrix}, {"string", OsoType::String}, {"void", OsoType::Void},
        };
        for (const auto& [name, base] : kBases) {
            if (t.text == name) {
                take();
                return typeOf(base);
            }
        }
        if (t.text == "closure") {
            take();
            if (!peekIdent("color")) {
                syntax("'color' after 'closure'", peek());
            }
            take();
            return typeOf(OsoType::Closure);
        }
        OsoType s = typeOf(OsoType::Struct);
        s.structName = take().text;
        return s;
    }

    // "[N]" or "[]" after a name.
    void arraySpec(OsoType& type, const std::string& name) {
        if (!peek().is("[")) {
            return;
        }
        const PpToken& at = take();
        // '[]' is stored as length -1, a length left open. A formal of a function may have it,
        // while checkDeclarable refuses it for a variable.
        if (accept("]")) {
            type.arrayLen = -1;
            return;
        }
        const PpToken& n = take();
        char* end = nullptr;
        // strtoull reports overflow through errno but does not clear it, so a value left by an
        // earlier call has to be reset first.
        errno = 0;
        const unsigned long long v =
            n.kind == PpToken::Number ? std::strtoull(n.text.c_str(), &end, 10) : 0;
        // The whole text has to be a decimal integer: for '0x10' or '1.5' the scan stops early and
        // end is not at the end of the text. strtoull accepts a minus sign and wraps the value,
        // hence the test for '-'. The kind is tested first because end is null when the token is
        // no number. The upper limit also makes the cast to int fit.
        if (n.kind != PpToken::Number || end != n.text.c_str() + n.text.size() ||
            n.text[0] == '-' || errno == ERANGE || v < 1 || v > (1u << 24)) {
            m_diag.fatal(at.file, at.line,
                         "array length of '" + name + "' must be an integer from 1 to 16777216");
        }
        type.arrayLen = static_cast<int>(v);
        expect("]", "after the array length");
    }

    // Matches '[[' and ']]' as two tokens each and drops what lies between them. Does nothing when
    // no '[[' follows, so function() can call it unconditionally.
    void skipMetadata() {
        if (!(peek().is("[") && peek(1).is("["))) {
            return;
        }
        take();
        take();
        while (!(peek().is("]") && peek(1).is("]"))) {
            if (atEnd()) {
                syntax("']]'", peek());
            }
            take();
        }
        take();
        take();
    }

    std::unique_ptr<Func> function() {
        const PpToken& at = peek();
        auto f = std::make_unique<Func>();
        f->file = at.file;
        f->line = at.line;
        // Has to come before typeSpec(), which would take any identifier as a struct type. A
        // function starts with a built-in type word or with two names in a row.
        if (!atType() &&
            !(peek().kind == PpToken::Identifier && peek(1).kind == PpToken::Identifier)) {
            syntax("a function declaration", at);
        }
        f->ret = typeSpec();
        f->isVoid = f->ret.base == OsoType::Void;
        f->name = identifier("a function name");
        expect("(", "after the function name");
        if (!accept(")")) {
            while (true) {
                // '...' has to be the last entry, as the ')' is required right after it. The
                // formals read before it are the fixed ones.
                if (accept("...")) {
                    f->variadic = true;
                    expect(")", "after '...'");
                    break;
                }
                FuncParam p;
                if (peekIdent("output")) {
                    take();
                    p.output = true;
                }
                p.type = typeSpec();
                // The name may be missing, as in 'float f(float);'. The array suffix is read
                // either way, so an unnamed 'float[]' works too.
                if (peek().kind == PpToken::Identifier) {
                    p.name = take().text;
                }
                arraySpec(p.type, p.name);
                f->params.push_back(std::move(p));
                if (accept(",")) {
                    continue;
                }
                expect(")", "after a function parameter");
                break;
            }
        }
        skipMetadata();
        // A ';' leaves body null, which call() takes as the mark of a built-in.
        if (accept(";")) {
            return f;
        }
        f->body = block();
        return f;
    }

    // Picks the statement by its first token. at and w refer to the token, not to the parser's
    // position, so they stay good after take() and still give the node its place.
    NodeP statement() {
        Nest nest(*this);
        const PpToken& at = peek();
        if (at.is("{")) {
            return block();
        }
        if (accept(";")) {
            return node(Node::SEmpty, at);
        }
        if (at.kind == PpToken::Identifier) {
            const std::string& w = at.text;
            if (w == "if") {
                take();
                NodeP n = node(Node::SIf, at);
                expect("(", "after 'if'");
                n->kids.push_back(expression());
                expect(")", "after the condition");
                n->kids.push_back(statement());
                if (peekIdent("else")) {
                    take();
                    n->kids.push_back(statement());
                }
                return n;
            }
            if (w == "for") {
                take();
                NodeP n = node(Node::SFor, at);
                expect("(", "after 'for'");
                if (accept(";")) {
                    // A null kid keeps the places fixed: the body is kids[3] whether or not start,
                    // condition and step are present.
                    n->kids.push_back(nullptr);
                } else if (isDeclarationStart()) {
                    // declaration() takes its own ';', whereas the expression below needs an
                    // expect for it.
                    n->kids.push_back(declaration());
                } else {
                    NodeP e = node(Node::SExpr, peek());
                    e->kids.push_back(expression());
                    expect(";", "after the loop's start");
                    n->kids.push_back(std::move(e));
                }
                n->kids.push_back(peek().is(";") ? nullptr : expression());
                expect(";", "after the loop's condition");
                n->kids.push_back(peek().is(")") ? nullptr : expression());
                expect(")", "after the loop's step");
                n->kids.push_back(statement());
                return n;
            }
            if (w == "while") {
                take();
                NodeP n = node(Node::SWhile, at);
                expect("(", "after 'while'");
                n->kids.push_back(expression());
                expect(")", "after the condition");
                n->kids.push_back(statement());
                return n;
            }
            if (w == "do") {
                take();
                NodeP n = node(Node::SDo, at);
                n->kids.push_back(statement());
                if (!peekIdent("while")) {
                    syntax("'while' after the body of 'do'", peek());
                }
                take();
                expect("(", "after 'while'");
                n->kids.push_back(expression());
                expect(")", "after the condition");
                expect(";", "after 'do … while'");
                return n;
            }
            if (w == "break" || w == "continue") {
                take();
                expect(";", "after '" + w + "'");
                return node(w == "break" ? Node::SBreak : Node::SContinue, at);
            }
            if (w == "return") {
                take();
                NodeP n = node(Node::SReturn, at);
                if (!peek().is(";")) {
                    n->kids.push_back(expression());
                }
                expect(";", "after 'return'");
                return n;
            }
            // Has to come after the keywords: 'return x;' also has the shape NAME NAME ';' that
            // isDeclarationStart() takes for a struct variable.
            if (isDeclarationStart()) {
                return declaration();
            }
        }
        NodeP n = node(Node::SExpr, at);
        n->kids.push_back(expression());
        expect(";", "after the expression");
        return n;
    }

    // Decides by lookahead and consumes nothing. A built-in type word counts when a name follows
    // it: 'color c' begins a declaration, but 'color(1, 0, 0)' begins an expression.
    bool isDeclarationStart() const {
        if (peek().kind != PpToken::Identifier) {
            return false;
        }
        if (peek().text == "closure" || peek().text == "struct") {
            return true;
        }
        if (isBaseTypeWord(peek().text)) {
            return peek(1).kind == PpToken::Identifier;
        }
        // A struct type: NAME NAME
        return peek(1).kind == PpToken::Identifier && peek(2).kind == PpToken::Punct &&
               (peek(2).is("=") || peek(2).is(";") || peek(2).is("[") || peek(2).is(","));
    }

    // Gives one SDecl with an item per variable. In 'float a = 1, b[3];' the common type is copied
    // into the item before its array suffix is read, so b becomes float[3] and a stays float.
    NodeP declaration() {
        const PpToken& at = peek();
        NodeP n = node(Node::SDecl, at);
        if (peekIdent("struct")) {
            take();
        }
        n->type = typeSpec();
        while (true) {
            const PpToken& nameAt = peek();
            NodeP item = node(Node::DeclItem, nameAt);
            item->text = identifier("a variable name");
            item->type = n->type;
            arraySpec(item->type, item->text);
            if (accept("=")) {
                item->kids.push_back(initializer());
            }
            n->kids.push_back(std::move(item));
            if (accept(",")) {
                continue;
            }
            expect(";", "after the declaration");
            return n;
        }
    }

    // The caller has seen the '{', which take() consumes here. Elements are plain expressions, so
    // a nested '{' or a comma right before '}' ends as a syntax error in primary(). An empty list
    // is a node without kids.
    NodeP list() {
        Nest nest(*this);
        NodeP n = node(Node::List, take());
        if (accept("}")) {
            return n;
        }
        while (true) {
            n->kids.push_back(expression());
            if (accept(",")) {
                continue;
            }
            expect("}", "to close the list");
            return n;
        }
    }

public:
    // Assignment binds loosest and groups to the right: the right side is parsed by a recursive
    // call, so a = b = c reads as a = (b = c). The left side is accepted here whatever it is;
    // CodeGen::lvalue refuses what cannot be written.
    NodeP expression() {
        Nest nest(*this);
        NodeP lhs = ternary();
        static const char* const kAssign[] = {
            "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
        for (const char* op : kAssign) {
            if (peek().is(op)) {
                const PpToken& at = take();
                NodeP n = node(Node::Assign, at);
                n->text = op;
                n->kids.push_back(std::move(lhs));
                n->kids.push_back(expression());
                return n;
            }
        }
        return lhs;
    }

private:
    NodeP ternary() {
        // The middle part may hold an assignment. The last part is ternary() again, so a ? b : c ?
        // d : e reads as a ? b : (c ? d : e).
        NodeP c = binary(0);
        if (peek().is("?")) {
            Nest nest(*this);
            NodeP n = node(Node::Ternary, take());
            n->kids.push_back(std::move(c));
            n->kids.push_back(expression());
            expect(":", "in '?:'");
            n->kids.push_back(ternary());
            return n;
        }
        return c;
    }

    static int precedence(const PpToken& t) { return binaryPrecedence(t); }

    // Precedence climbing: takes operators that bind tighter than minPrec and passes their
    // precedence down for the right operand. In 1 + 2 * 3 the right side of '+' goes on to take
    // the '*'. In a - b - c it stops at the second '-', whose precedence is not higher, so the
    // result is (a - b) - c. A precedence of 0 marks a token that is no binary operator.
    NodeP binary(int minPrec) {
        NodeP lhs = unary();
        while (true) {
            const int p = precedence(peek());
            if (p == 0 || p <= minPrec) {
                return lhs;
            }
            Nest nest(*this);
            NodeP n = node(Node::Binary, peek());
            n->text = take().text;
            n->kids.push_back(std::move(lhs));
            n->kids.push_back(binary(p));
            lhs = deepen(std::move(n));
        }
    }

    NodeP unary() {
        const PpToken& at = peek();
        if (at.is("-") || at.is("+") || at.is("!") || at.is("~")) {
            Nest nest(*this);
            take();
            NodeP n = node(Node::Unary, at);
            n->text = at.text;
            n->kids.push_back(unary());
            return n;
        }
        if (at.is("++") || at.is("--")) {
            Nest nest(*this);
            take();
            NodeP n = node(Node::PreInc, at);
            n->text = at.text;
            n->kids.push_back(unary());
            return n;
        }
        // Three tokens tell a cast from a parenthesis: (float)x is a cast, while (float(x)) has
        // '(' in the third place and goes to primary(). The operand is parsed by unary(), so
        // (float)a / b converts a before the division.
        if (at.is("(") && peek(1).kind == PpToken::Identifier && isBaseTypeWord(peek(1).text) &&
            peek(1).text != "void" && peek(1).text != "closure" && peek(2).is(")")) {
            Nest nest(*this);
            take();
            NodeP n = node(Node::Cast, at);
            n->type = typeSpec();
            take();
            n->kids.push_back(unary());
            return n;
        }
        return postfix(primary());
    }

    // Wraps e in a node per suffix, from left to right. m[i][j] becomes an Index by j around an
    // Index by i around m, the shape in which lvalue() and index() recognize a matrix cell.
    NodeP postfix(NodeP e) {
        while (true) {
            const PpToken& at = peek();
            if (at.is("[")) {
                Nest nest(*this);
                take();
                NodeP n = node(Node::Index, at);
                n->kids.push_back(std::move(e));
                n->kids.push_back(expression());
                expect("]", "after the index");
                e = deepen(std::move(n));
            } else if (at.is(".")) {
                take();
                NodeP n = node(Node::Member, at);
                n->text = identifier("a component name after '.'");
                n->kids.push_back(std::move(e));
                e = deepen(std::move(n));
            } else if (at.is("++") || at.is("--")) {
                take();
                NodeP n = node(Node::PostInc, at);
                n->text = at.text;
                n->kids.push_back(std::move(e));
                e = deepen(std::move(n));
            } else {
                return e;
            }
        }
    }

    NodeP primary() {
        const PpToken& t = peek();
        if (t.kind == PpToken::Number) {
            take();
            return number(t);
        }
        if (t.kind == PpToken::String) {
            NodeP n = node(Node::StrLit, t);
            // Neighbouring string tokens are joined into one literal, as in C.
            while (peek().kind == PpToken::String) {
                n->text += unquoteString(take().text);
            }
            return n;
        }
        if (t.is("(")) {
            Nest nest(*this);
            take();
            // Parentheses leave no node behind; the grouping lives on in the shape of the tree.
            NodeP e = expression();
            expect(")", "to close the parenthesis");
            return e;
        }
        if (t.kind == PpToken::Identifier) {
            take();
            // A name followed by '(' is a call, type words included: color(1, 0, 0) becomes a Call
            // named color, which CodeGen::call turns into a constructor.
            if (peek().is("(")) {
                Nest nest(*this);
                take();
                NodeP n = node(Node::Call, t);
                n->text = t.text;
                if (!accept(")")) {
                    while (true) {
                        n->kids.push_back(expression());
                        if (accept(",")) {
                            continue;
                        }
                        expect(")", "after the arguments of '" + t.text + "'");
                        break;
                    }
                }
                return n;
            }
            NodeP n = node(Node::Ident, t);
            n->text = t.text;
            return n;
        }
        syntax("an expression", t);
    }

    NodeP number(const PpToken& t) {
        const NumberLiteral lit = parseNumber(t, m_diag);
        NodeP n = node(lit.isFloat ? Node::FloatLit : Node::IntLit, t);
        if (lit.isFloat) {
            n->fval = lit.f;
        } else {
            n->ival = lit.i;
        }
        return n;
    }

    const std::vector<PpToken>& m_t;
    Diagnostics& m_diag;
    size_t m_pos = 0;
    // Number of Nest objects alive.
    int m_depth = 0;
    PpToken m_end;
};

// ---------------------------------------------------------------------------------------------
// Code generation

struct Sym {
    OsoSymbolKind kind;
    OsoType type;
    std::string name;
    // Filled for constants; symbols of the other kinds are made with it empty.
    OsoValues values;
};

// args are symbol indices, with the result first where there is one. jumps are positions in the
// code of the same section, emitted as 0 and patched once the code they refer to has been
// compiled.
struct Ins {
    std::string op;
    std::vector<int> args;
    std::vector<int> jumps;
    int file = 0;
    int line = 0;
};

struct Global {
    const char* name;
    OsoType::Base base;
};
// Names a shader can use without declaring them. lookup() tries them after the scopes, so a local
// of the same name hides the global. The symbol is made at the first use, so a global that is not
// used does not reach the output.
const Global kGlobals[] = {
    {"P", OsoType::Point},           {"I", OsoType::Vector},       {"N", OsoType::Normal},
    {"Ng", OsoType::Normal},         {"dPdu", OsoType::Vector},    {"dPdv", OsoType::Vector},
    {"Ps", OsoType::Point},          {"dPdtime", OsoType::Vector}, {"u", OsoType::Float},
    {"v", OsoType::Float},           {"time", OsoType::Float},     {"dtime", OsoType::Float},
    {"surfacearea", OsoType::Float}, {"Ci", OsoType::Closure},
};

// Where a value is written: a whole symbol, an array element, a component or a matrix cell.
struct LValue {
    enum Kind { Whole, Element, Component, Cell, ElementComponent };
    Kind kind = Whole;
    int sym = -1;
    // The element for an Element, the component for a Component, the first index for a Cell. An
    // ElementComponent keeps the element here and the component in i2.
    int i1 = -1; // index symbols
    int i2 = -1;
    // For c.x this is float although sym is a color; assignTo converts the value to this type.
    OsoType type; // of the written value
};

// Calls come in this order: addParam for the formals, sealParams once, the sections, then output.
// A section is built in m_code and moved to m_sections when complete. References from type() point
// into m_syms and may dangle after the next newSym(), so code that goes on to add symbols has to
// copy the type first.
class CodeGen {
public:
    CodeGen(Diagnostics& diag, std::vector<std::unique_ptr<Func>>& funcs)
        : m_diag(diag), m_funcs(funcs) {}

    // Scope 0 holds the formals; the first call makes it and later ones leave it as it is. The
    // name goes into m_taken, so a local of the same name is written under another one.
    void addParam(const BodyFormal& f) {
        Sym s{f.output ? OsoSymbolKind::OutputParam : OsoSymbolKind::Param, f.type, f.name, {}};
        m_taken.insert(f.name);
        m_scopes.resize(1);
        m_scopes[0][f.name] = newSym(std::move(s), 0, 0);
    }
    size_t paramCount() const { return m_paramCount; }
    // Marks where the formals end. output() lists symbols from this index on, so this has to run
    // after the last addParam and before a section adds symbols of its own.
    void sealParams() { m_paramCount = m_syms.size(); }

    // One section: the init code of a parameter.
    void initSection(const BodyFormal& f, const Node& init) {
        // The formals are in scope 0 by now, so the initializer may name other parameters. A list
        // is stored element by element, a single value as a whole.
        m_code.clear();
        const int param = m_scopes[0].at(f.name);
        m_at = &init;
        if (init.kind == Node::List) {
            initArray(param, init);
        } else {
            const OsoType t = type(param); // a copy: symbols are added while it is compiled
            const int v = expr(init, &t);
            assignTo(LValue{LValue::Whole, param, -1, -1, t}, v, init);
        }
        // The move leaves m_code in an unspecified state, so it is cleared before the next use.
        m_sections.push_back({f.name, std::move(m_code)});
        m_code.clear();
    }

    // The body is a block and opens a scope of its own above the formals. A local Kd in it
    // therefore does not clash with a formal Kd but hides it, and is written as ___1_Kd if it is
    // the first local renamed.
    void mainSection(const Node& body) {
        m_code.clear();
        m_scopes.emplace_back();
        statement(body);
        m_scopes.pop_back();
        m_sections.push_back({"___main___", std::move(m_code)});
        m_code.clear();
    }

    // Writes tab-separated text: a line per symbol with kind, type, name and values, then for a
    // section its 'code' line followed by the instructions, with symbol names in place of indices
    // and jumps as plain numbers.
    BodyOutput output() const {
        BodyOutput out;
        for (size_t i = m_paramCount; i < m_syms.size(); ++i) {
            const Sym& s = m_syms[i];
            out.symbols += osoSymbolKindName(s.kind);
            out.symbols += '\t';
            out.symbols += s.type.spelling();
            out.symbols += '\t';
            out.symbols += s.name;
            for (int v : s.values.ints) {
                out.symbols += '\t';
                out.symbols += std::to_string(v);
            }
            for (float v : s.values.floats) {
                out.symbols += '\t';
                out.symbols += osoFloat(v);
            }
            for (const std::string& v : s.values.strings) {
                out.symbols += '\t';
                out.symbols += osoQuote(v);
            }
            out.symbols += '\n';
        }
        for (const auto& [name, code] : m_sections) {
            out.code += "code ";
            out.code += name;
            out.code += '\n';
            // The position written last, reset here so that the first instruction of a section
            // states its place again.
            int file = -1;
            int line = -1;
            for (const Ins& in : code) {
                out.code += '\t';
                out.code += in.op;
                out.code += '\t';
                for (int a : in.args) {
                    out.code += '\t';
                    out.code += m_syms[static_cast<size_t>(a)].name;
                }
                for (int j : in.jumps) {
                    out.code += '\t';
                    out.code += std::to_string(j);
                }
                // A hint is written when file or line differs from the instruction before. The
                // first one on a line is set off by a tab, a second by a space. A new file resets
                // line, so the line number follows even if it is the same number.
                char sep = '\t';
                if (in.file != file) {
                    out.code += sep;
                    sep = ' ';
                    out.code += "%filename{";
                    out.code += osoQuote(fileName(in.file));
                    out.code += '}';
                    file = in.file;
                    line = -1;
                }
                if (in.line != line) {
                    out.code += sep;
                    out.code += "%line{";
                    out.code += std::to_string(in.line);
                    out.code += '}';
                    line = in.line;
                }
                out.code += '\n';
            }
        }
        return out;
    }

private:
    // An index outside the table, negative ones included, is written as <buffer>.
    std::string fileName(int file) const {
        return file >= 0 && static_cast<size_t>(file) < m_diag.files.size()
                   ? m_diag.files[static_cast<size_t>(file)]
                   : std::string("<buffer>");
    }
    [[noreturn]] void fail(const Node& at, const std::string& message) {
        m_diag.fatal(at.file, at.line, message);
    }
    static std::string spell(const OsoType& t) { return t.spelling(); }

    // The one place that adds a symbol, so the limit covers all kinds. The returned index stays
    // valid, while a reference into m_syms may not survive the push.
    int newSym(Sym s, int file, int line) {
        if (m_syms.size() >= kMaxSymbols) {
            m_diag.fatal(file, line, "too many symbols (more than 100000)");
        }
        m_syms.push_back(std::move(s));
        return static_cast<int>(m_syms.size() - 1);
    }
    const OsoType& type(int s) const { return m_syms[static_cast<size_t>(s)].type; }
    bool isConst(int s) const {
        return m_syms[static_cast<size_t>(s)].kind == OsoSymbolKind::Const;
    }

    // Makes a new symbol at each call. Numbers are not reused, so a later expression does not
    // write over the result of an earlier one.
    int temp(const OsoType& t) {
        std::string name = "$tmp" + std::to_string(++m_tempCount);
        return newSym(Sym{OsoSymbolKind::Temp, t, std::move(name), {}}, m_at ? m_at->file : 0,
                      m_at ? m_at->line : 0);
    }
    int local(const OsoType& t, const std::string& name, const Node& at) {
        std::string unique = name;
        // The output has no scopes, so a name already given out gets a numbered prefix: the second
        // x may become ___1_x and the third ___2_x. The loop goes on if the new name is taken as
        // well. Names stay taken after their scope ends, because the symbols remain.
        while (m_taken.count(unique) != 0) {
            unique = "___" + std::to_string(++m_localCount) + "_" + name;
        }
        m_taken.insert(unique);
        return newSym(Sym{OsoSymbolKind::Local, t, std::move(unique), {}}, at.file, at.line);
    }
    int constant(const OsoType& t, OsoValues values) {
        // The key is the type and the printed values, so equal constants share one symbol, across
        // sections too, while int 1 and float 1 stay apart. The comma after a value keeps 1, 23
        // from matching 12, 3.
        std::string key = t.spelling() + "|";
        for (int v : values.ints) {
            key += std::to_string(v) + ",";
        }
        for (float v : values.floats) {
            key += osoFloat(v) + ",";
        }
        for (const std::string& v : values.strings) {
            key += osoQuote(v) + ",";
        }
        const auto it = m_consts.find(key);
        if (it != m_consts.end()) {
            return it->second;
        }
        std::string name = "$const" + std::to_string(m_consts.size() + 1);
        const int s = newSym(Sym{OsoSymbolKind::Const, t, std::move(name), std::move(values)},
                             m_at ? m_at->file : 0, m_at ? m_at->line : 0);
        m_consts.emplace(std::move(key), s);
        return s;
    }
    int constInt(int v) {
        OsoValues vals;
        vals.ints.push_back(v);
        return constant(typeOf(OsoType::Int), std::move(vals));
    }
    int constFloat(float v) {
        OsoValues vals;
        vals.floats.push_back(v);
        return constant(typeOf(OsoType::Float), std::move(vals));
    }
    int constString(const std::string& v) {
        OsoValues vals;
        vals.strings.push_back(v);
        return constant(typeOf(OsoType::String), std::move(vals));
    }
    // A scalar constant's value as a float; false for anything else.
    bool constScalar(int s, float& out) const {
        // An int comes out as a float, which rounds beyond 2^24: 16777217 becomes 16777216. Code
        // that folds ints reads values.ints instead.
        if (!isConst(s) || !isScalar(type(s))) {
            return false;
        }
        const Sym& c = m_syms[static_cast<size_t>(s)];
        out = type(s).base == OsoType::Int ? static_cast<float>(c.values.ints[0])
                                           : c.values.floats[0];
        return true;
    }

    // Appends at the source position of m_at, which must be set. Returns an index, not a
    // reference, because m_code may move as it grows; callers patch jumps through m_code[at]. The
    // limit covers the sections together, and an inlined body counts again at each call.
    size_t emit(const std::string& op, std::vector<int> args, std::vector<int> jumps = {}) {
        if (m_emitted >= kMaxInstructions) {
            fail(*m_at, "too many instructions (more than 1000000)");
        }
        Ins in;
        in.op = op;
        in.args = std::move(args);
        in.jumps = std::move(jumps);
        in.file = m_at->file;
        in.line = m_at->line;
        m_code.push_back(std::move(in));
        ++m_emitted;
        return m_code.size() - 1;
    }
    // The position the next instruction will take, used as a jump target.
    int here() const { return static_cast<int>(m_code.size()); }

    // --- names

    int lookup(const Node& at, const std::string& name) {
        // Goes from the innermost scope outwards, so an inner declaration hides an outer one.
        // m_scopeFloor ends the search at the formals of the function being inlined; without it
        // the body would see the locals of its caller.
        for (size_t i = m_scopes.size(); i-- > m_scopeFloor;) {
            const auto it = m_scopes[i].find(name);
            if (it != m_scopes[i].end()) {
                return it->second;
            }
        }
        if (m_scopeFloor > 0) {
            // inside a function: the shader's parameters are not visible, globals are
        } else {
            const auto it = m_scopes[0].find(name);
            if (it != m_scopes[0].end()) {
                return it->second;
            }
        }
        for (const Global& g : kGlobals) {
            if (name == g.name) {
                const auto it = m_globals.find(name);
                if (it != m_globals.end()) {
                    return it->second;
                }
                const int s =
                    newSym(Sym{OsoSymbolKind::Global, typeOf(g.base), name, {}}, at.file, at.line);
                m_globals[name] = s;
                return s;
            }
        }
        fail(at, "undeclared identifier '" + name + "'");
    }

    // --- conversions

    // The cost of passing from as to; -1 when it does not convert.
    static int convertCost(const OsoType& from, const OsoType& to) {
        // Lower is better, and call() adds the costs up. int to float costs 1, a scalar spread
        // over a triple or a matrix 2. point, vector and normal pass into one another for 1, but
        // not to or from color. There is no way from float to int, so 'int i = 1.5;' is refused.
        if (sameType(from, to)) {
            return 0;
        }
        if (from.isArray() || to.isArray()) {
            // An array fits an open length of the same base at no cost, as float[4] fits float[].
            if (from.isArray() && to.isVarLen() && from.base == to.base) {
                return 0;
            }
            if (from.isArray() && to.isArray() && isTripleBase(from.base) &&
                isPointLike(from.base) == isPointLike(to.base) && isTripleBase(to.base) &&
                (from.arrayLen == to.arrayLen || to.isVarLen())) {
                return 1;
            }
            return -1;
        }
        if (from.base == OsoType::Int && to.base == OsoType::Float) {
            return 1;
        }
        if (isTripleBase(from.base) && isTripleBase(to.base)) {
            return isPointLike(from.base) == isPointLike(to.base) ? 1 : -1;
        }
        if (isScalar(from) && (isTripleBase(to.base) || to.base == OsoType::Matrix)) {
            return 2;
        }
        return -1;
    }

    // v as a value of type t (the caller checked convertCost).
    int convert(int v, const OsoType& t) {
        const OsoType& from = type(v);
        // Arrays and triples pass unchanged: a vector used as a normal is the same three numbers,
        // so no instruction is needed.
        if (sameType(from, t) || from.isArray() || (isTriple(from) && isTripleBase(t.base))) {
            return v;
        }
        float x = 0.0f;
        // A constant is widened here without an instruction: 0.5 becomes the color constant 0.5
        // 0.5 0.5.
        if (constScalar(v, x)) {
            OsoValues vals;
            if (t.base == OsoType::Float) {
                vals.floats = {x};
            } else if (isTripleBase(t.base)) {
                vals.floats = {x, x, x};
            } else if (t.base == OsoType::Matrix) {
                vals.floats.assign(16, 0.0f);
                // Places 0, 5, 10 and 15 are the diagonal of a 4 by 4 matrix stored as 16 values,
                // so the scalar 2 becomes twice the identity.
                vals.floats[0] = vals.floats[5] = vals.floats[10] = vals.floats[15] = x;
            } else {
                return v;
            }
            return constant(t, std::move(vals));
        }
        // A value not known yet is widened at run time, by an assign into a temp of the wider
        // type.
        const int r = temp(t);
        emit("assign", {r, v});
        return r;
    }

    [[noreturn]] void cannotAssign(const Node& at, const OsoType& from, const OsoType& to) {
        fail(at, "cannot assign '" + spell(from) + "' to '" + spell(to) + "'");
    }

    // --- statements

    void statement(const Node& n) {
        // Instructions take their source position from m_at. Compiling a part moves it, so code
        // that emits after an expression sets it back first.
        m_at = &n;
        switch (n.kind) {
        case Node::SBlock:
            m_scopes.emplace_back();
            for (const NodeP& k : n.kids) {
                statement(*k);
            }
            m_scopes.pop_back();
            return;
        case Node::SEmpty:
            return;
        case Node::SExpr:
            expr(*n.kids[0], nullptr);
            return;
        case Node::SDecl:
            declaration(n);
            return;
        case Node::SIf: {
            const int c = condition(*n.kids[0]);
            m_at = &n;
            // Both targets are patched below. With the 'if' at 5, a then branch at 6 to 8 and an
            // else branch at 9 and 10, they become 9 and 11. Without an else both are the first
            // position after the then branch.
            const size_t at = emit("if", {c}, {0, 0});
            // A branch gets a scope even without braces, so the x of 'if (c) float x = 1;' is not
            // visible afterwards.
            m_scopes.emplace_back();
            statement(*n.kids[1]);
            m_scopes.pop_back();
            m_code[at].jumps[0] = here();
            if (n.kids.size() > 2) {
                m_scopes.emplace_back();
                statement(*n.kids[2]);
                m_scopes.pop_back();
            }
            m_code[at].jumps[1] = here();
            return;
        }
        case Node::SFor:
        case Node::SWhile:
        case Node::SDo:
            loop(n);
            return;
        case Node::SBreak:
        case Node::SContinue:
            // inlineCall sets m_loops to 0 for the function's body, so a break there cannot leave
            // a loop of the caller.
            if (m_loops == 0) {
                fail(n, std::string("'") + (n.kind == Node::SBreak ? "break" : "continue") +
                            "' outside a loop");
            }
            emit(n.kind == Node::SBreak ? "break" : "continue", {});
            return;
        case Node::SReturn:
            ret(n);
            return;
        default:
            fail(n, "syntax error: unexpected statement");
        }
    }

    // Returns the value as it is, not reduced to 0 or 1; loop() does that itself.
    int condition(const Node& e) {
        const int c = expr(e, nullptr);
        const OsoType& t = type(c);
        if (!isNumber(t)) {
            fail(e, "cannot use '" + spell(t) + "' as a condition");
        }
        return c;
    }

    // The three loops share one layout: loop instruction, start, condition, body, step. The jumps
    // say where condition, body and step begin and where the loop ends. Take 'for (int i = 0; i <
    // 3; i++) s += i;' with an int s and the 'for' at 4: the start is at 5, the condition at 6 and
    // 7, the body at 8 and 9, the step at 10 to 12, so the jumps are 6, 8, 10 and 13.
    void loop(const Node& n) {
        // Holds what the start declares, for the condition, the step and the body. The body gets
        // one more scope below, so it may declare the same name again.
        m_scopes.emplace_back();
        const bool isFor = n.kind == Node::SFor;
        const bool isDo = n.kind == Node::SDo;
        const char* op = isFor ? "for" : isDo ? "dowhile" : "while";
        const Node* init = isFor ? n.kids[0].get() : nullptr;
        // The parser stores the body of a do loop first, so its condition is kids[1]. The code is
        // still laid out condition first; the op 'dowhile' is what sets it apart.
        const Node* cond = isFor ? n.kids[1].get() : isDo ? n.kids[1].get() : n.kids[0].get();
        const Node* step = isFor ? n.kids[2].get() : nullptr;
        const Node& body = isFor ? *n.kids[3] : *n.kids[isDo ? 0 : 1];
        // The condition's symbol must be known at the loop instruction: a temp it is copied to.
        const int c = temp(typeOf(OsoType::Int));
        const size_t at = emit(op, {c}, {0, 0, 0, 0});
        if (init != nullptr) {
            statement(*init);
        }
        m_code[at].jumps[0] = here();
        if (cond != nullptr) {
            const int v = condition(*cond);
            m_at = cond;
            // Comparing with zero puts the condition into c as an int, whatever numeric type it
            // has.
            emit("neq", {c, v, zeroLike(v)});
        } else {
            m_at = &n;
            // A for loop without a condition gets a constant 1, so it ends just by being left from
            // inside.
            emit("assign", {c, constInt(1)});
        }
        m_code[at].jumps[1] = here();
        ++m_loops;
        m_scopes.emplace_back();
        statement(body);
        m_scopes.pop_back();
        --m_loops;
        m_code[at].jumps[2] = here();
        if (step != nullptr) {
            m_at = step;
            expr(*step, nullptr);
        }
        m_code[at].jumps[3] = here();
        m_scopes.pop_back();
    }

    // A constant that compares unequal to any true value of v's kind.
    int zeroLike(int v) {
        // Makes a constant and emits no instruction, so it can stand among the arguments of emit()
        // without shifting positions.
        const OsoType& t = type(v);
        if (t.base == OsoType::String) {
            return constString("");
        }
        if (t.base == OsoType::Closure) {
            return constInt(0);
        }
        return t.base == OsoType::Int ? constInt(0) : constFloat(0.0f);
    }

    void ret(const Node& n) {
        // With no function being inlined this is the shader's own return, which becomes 'exit' and
        // takes no value.
        if (m_inline.empty()) {
            if (!n.kids.empty()) {
                fail(n, "the shader cannot return a value");
            }
            emit("exit", {});
            return;
        }
        const Frame f = m_inline.back(); // a copy: calls in the value push frames
        if (f.func->isVoid) {
            if (!n.kids.empty()) {
                fail(n, "void function '" + f.func->name + "' cannot return a value");
            }
        } else {
            if (n.kids.empty()) {
                fail(n, "function '" + f.func->name + "' must return a value");
            }
            // The value goes into the result temp made by inlineCall, converted to the declared
            // type: 'return 1;' in a float function stores the float 1. The 'return' emitted after
            // it carries no operand.
            const int v = expr(*n.kids[0], &f.func->ret);
            m_at = &n;
            assignTo(LValue{LValue::Whole, f.result, -1, -1, f.func->ret}, v, n);
        }
        emit("return", {});
    }

    // A duplicate is looked for in the innermost scope alone, since hiding an outer name is
    // allowed. A variable without an initializer gets a symbol but no instruction.
    void declaration(const Node& n) {
        for (const NodeP& itemP : n.kids) {
            const Node& item = *itemP;
            m_at = &item;
            checkDeclarable(item.type, item, item.text);
            if (m_scopes.back().count(item.text) != 0) {
                fail(item, "'" + item.text + "' is already declared in this scope");
            }
            const int s = local(item.type, item.text, item);
            if (!item.kids.empty()) {
                const Node& init = *item.kids[0];
                if (init.kind == Node::List) {
                    initArray(s, init);
                } else {
                    const int v = expr(init, &item.type);
                    m_at = &item;
                    assignTo(LValue{LValue::Whole, s, -1, -1, item.type}, v, init);
                }
            }
            m_scopes.back()[item.text] = s; // visible after its own initializer
        }
    }

    void checkDeclarable(const OsoType& t, const Node& at, const std::string& name) {
        if (t.base == OsoType::Struct) {
            fail(at, "struct '" + t.structName + "' is not supported");
        }
        if (t.base == OsoType::Void) {
            fail(at, "variable '" + name + "' cannot be void");
        }
        if (t.isVarLen()) {
            fail(at, "variable-length array '" + name + "' is not supported");
        }
    }

    void initArray(int s, const Node& list) {
        // A copy, because compiling the elements adds symbols.
        const OsoType t = type(s);
        if (!t.isArray()) {
            fail(list, "cannot initialize '" + spell(t) + "' with a list");
        }
        // An open length is -1 and sets no upper bound. Fewer values than elements are accepted: {
        // 1, 2 } for a float[4] writes elements 0 and 1 and emits nothing for the other two.
        if (t.arrayLen > 0 && list.kids.size() > static_cast<size_t>(t.arrayLen)) {
            fail(list,
                 "too many initializers for array '" + m_syms[static_cast<size_t>(s)].name + "'");
        }
        const OsoType e = elementOf(t);
        for (size_t i = 0; i < list.kids.size(); ++i) {
            const int v = expr(*list.kids[i], &e);
            m_at = &list;
            const int idx = constInt(static_cast<int>(i));
            assignTo(LValue{LValue::Element, s, idx, -1, e}, v, *list.kids[i]);
        }
    }

    // --- lvalues

    LValue lvalue(const Node& n) {
        // Finds the place to write without writing to it. Index expressions are compiled here and
        // kept as symbols, so assignment() and increment() can read and write through one LValue:
        // a[i++] += 1 raises i once.
        m_at = &n;
        if (n.kind == Node::Ident) {
            const int s = lookup(n, n.text);
            const Sym& sym = m_syms[static_cast<size_t>(s)];
            // A formal of an inlined function may stand directly for a constant of the caller, as
            // x does after f(2.0) with a float x, so a write to x ends here.
            if (sym.kind == OsoSymbolKind::Const) {
                fail(n, "cannot assign to '" + n.text + "'");
            }
            // Input formals can be the caller's own symbols, not copies; without this test a write
            // inside the function would change the caller's variable.
            if (m_readOnly.count(s) != 0) {
                fail(n, "cannot write to the input parameter '" + n.text + "' of a function");
            }
            return LValue{LValue::Whole, s, -1, -1, sym.type};
        }
        if (n.kind == Node::Member) {
            LValue base = lvalue(*n.kids[0]);
            const int comp = component(n, base.type);
            const int idx = constInt(comp);
            return withComponent(n, base, idx);
        }
        if (n.kind == Node::Index) {
            const Node& inner = *n.kids[0];
            if (inner.kind == Node::Index) {
                // m[i][j] of a matrix
                LValue mat = lvalue(*inner.kids[0]);
                // Two indexes on a plain matrix name one cell, so both are kept in the LValue. A
                // single index on a matrix is refused further down.
                if (mat.kind == LValue::Whole && mat.type.base == OsoType::Matrix &&
                    !mat.type.isArray()) {
                    const int i = indexExpr(*inner.kids[1]);
                    const int j = indexExpr(*n.kids[1]);
                    return LValue{LValue::Cell, mat.sym, i, j, typeOf(OsoType::Float)};
                }
            }
            LValue base = lvalue(inner);
            const int i = indexExpr(*n.kids[1]);
            if (base.kind == LValue::Whole && base.type.isArray()) {
                return LValue{LValue::Element, base.sym, i, -1, elementOf(base.type)};
            }
            if (isTriple(base.type)) {
                return withComponent(n, base, i);
            }
            fail(n, "cannot index '" + spell(base.type) + "'");
        }
        fail(n, "cannot assign to this expression");
    }

    // Turns the place of a triple into the place of one of its numbers: c.x from the whole c,
    // a[2].x from element 2 of a. idx is a symbol, so c[i] takes this path too, with i known at
    // run time.
    LValue withComponent(const Node& n, const LValue& base, int idx) {
        if (!isTriple(base.type)) {
            fail(n, "'" + spell(base.type) + "' has no components");
        }
        if (base.kind == LValue::Whole) {
            return LValue{LValue::Component, base.sym, idx, -1, typeOf(OsoType::Float)};
        }
        if (base.kind == LValue::Element) {
            return LValue{LValue::ElementComponent, base.sym, base.i1, idx, typeOf(OsoType::Float)};
        }
        fail(n, "cannot assign to this expression");
    }

    // x, y, z and r, g, b name the same three places on each of the triple types, so p.r reads the
    // same number as p.x.
    int component(const Node& n, const OsoType& t) {
        if (!isTriple(t)) {
            fail(n, "'" + spell(t) + "' has no member '" + n.text + "'");
        }
        const std::string& c = n.text;
        if (c == "x" || c == "r") {
            return 0;
        }
        if (c == "y" || c == "g") {
            return 1;
        }
        if (c == "z" || c == "b") {
            return 2;
        }
        fail(n, "'" + spell(t) + "' has no member '" + c + "'");
    }

    // A float is refused rather than rounded. The result is a symbol, which may be a constant or a
    // variable.
    int indexExpr(const Node& e) {
        const int i = expr(e, nullptr);
        if (type(i).base != OsoType::Int || type(i).isArray()) {
            fail(e, "an index must be an int, not '" + spell(type(i)) + "'");
        }
        return i;
    }

    // For a whole symbol this emits nothing and returns the symbol itself, so a caller that needs
    // the old value after a write has to copy it first, as increment() does. The other kinds are
    // loaded into a new temp.
    int readLValue(const LValue& lv) {
        switch (lv.kind) {
        case LValue::Whole:
            return lv.sym;
        case LValue::Element: {
            const int r = temp(lv.type);
            emit("aref", {r, lv.sym, lv.i1});
            return r;
        }
        case LValue::Component: {
            const int r = temp(lv.type);
            emit("compref", {r, lv.sym, lv.i1});
            return r;
        }
        case LValue::Cell: {
            const int r = temp(lv.type);
            emit("mxcompref", {r, lv.sym, lv.i1, lv.i2});
            return r;
        }
        case LValue::ElementComponent: {
            const int e = temp(elementOf(type(lv.sym)));
            emit("aref", {e, lv.sym, lv.i1});
            const int r = temp(lv.type);
            emit("compref", {r, e, lv.i2});
            return r;
        }
        }
        return lv.sym;
    }

    void assignTo(const LValue& lv, int v, const Node& at) {
        const OsoType& from = type(v);
        if (lv.type.base == OsoType::Closure && !lv.type.isArray()) {
            // A closure takes another closure or a constant scalar zero: 'Ci = 0;' is accepted and
            // 'Ci = 1;' is refused.
            float zero = 1.0f;
            if (!(from.base == OsoType::Closure && !from.isArray()) &&
                !(constScalar(v, zero) && zero == 0.0f)) {
                cannotAssign(at, from, lv.type);
            }
        } else if (convertCost(from, lv.type) < 0) {
            cannotAssign(at, from, lv.type);
        }
        const int x = lv.type.base == OsoType::Closure ? v : convert(v, lv.type);
        switch (lv.kind) {
        case LValue::Whole:
            // convert() hands back v itself when the type fits, so 'x = x' comes down to the same
            // symbol twice and needs no instruction.
            if (x != lv.sym) {
                emit("assign", {lv.sym, x});
            }
            return;
        case LValue::Element:
            emit("aassign", {lv.sym, lv.i1, x});
            return;
        case LValue::Component:
            emit("compassign", {lv.sym, lv.i1, x});
            return;
        case LValue::Cell:
            emit("mxcompassign", {lv.sym, lv.i1, lv.i2, x});
            return;
        case LValue::ElementComponent: {
            // Done in three steps: a[2].x = 5 copies element 2 out, changes x in the copy and
            // stores the copy back. Without the last step the array would stay as it was.
            const int e = temp(elementOf(type(lv.sym)));
            emit("aref", {e, lv.sym, lv.i1});
            emit("compassign", {e, lv.i2, x});
            emit("aassign", {lv.sym, lv.i1, e});
            return;
        }
        }
    }

    // --- expressions

    int expr(const Node& n, const OsoType* expected) {
        // Returns the symbol that holds the value. For a name this is the variable itself and for
        // a literal a shared constant, so the caller must not use the result as scratch space.
        // expected may be null; it does not force a type but steers the choice among overloads in
        // call().
        m_at = &n;
        switch (n.kind) {
        case Node::IntLit:
            return constInt(n.ival);
        case Node::FloatLit:
            return constFloat(n.fval);
        case Node::StrLit:
            return constString(n.text);
        case Node::Ident:
            return lookup(n, n.text);
        case Node::Binary:
            return binary(n);
        case Node::Unary:
            return unary(n);
        case Node::Assign:
            return assignment(n);
        case Node::Ternary:
            return ternary(n, expected);
        case Node::Call:
            return call(n, expected);
        case Node::Member: {
            const int b = expr(*n.kids[0], nullptr);
            const int c = component(n, type(b));
            m_at = &n;
            const int r = temp(typeOf(OsoType::Float));
            emit("compref", {r, b, constInt(c)});
            return r;
        }
        case Node::Index:
            return index(n);
        case Node::Cast:
            // A cast is a constructor with one argument: (color)0.5 compiles like color(0.5).
            return construct(n, n.type, {n.kids[0].get()});
        case Node::PreInc:
        case Node::PostInc:
            return increment(n);
        case Node::List:
            fail(n, "a list is only an initializer");
        default:
            fail(n, "syntax error: unexpected expression");
        }
    }

    int index(const Node& n) {
        const Node& inner = *n.kids[0];
        if (inner.kind == Node::Index) {
            const int m = expr(*inner.kids[0], nullptr);
            if (type(m).base == OsoType::Matrix && !type(m).isArray()) {
                const int i = indexExpr(*inner.kids[1]);
                const int j = indexExpr(*n.kids[1]);
                m_at = &n;
                const int r = temp(typeOf(OsoType::Float));
                emit("mxcompref", {r, m, i, j});
                return r;
            }
        }
        const int b = expr(inner, nullptr);
        const int i = indexExpr(*n.kids[1]);
        m_at = &n;
        const OsoType& t = type(b);
        if (t.isArray()) {
            const int r = temp(elementOf(t));
            emit("aref", {r, b, i});
            return r;
        }
        if (isTriple(t)) {
            const int r = temp(typeOf(OsoType::Float));
            emit("compref", {r, b, i});
            return r;
        }
        fail(n, "cannot index '" + spell(t) + "'");
    }

    // For i++ with i at 5: before receives 5, add puts 6 into r, r is stored in i and before is
    // returned. The copy is needed because old can be the symbol i itself, which the store
    // changes. ++i returns r.
    int increment(const Node& n) {
        const LValue lv = lvalue(*n.kids[0]);
        if (!isScalar(lv.type)) {
            fail(n, "'" + n.text + "' needs an int or a float, not '" + spell(lv.type) + "'");
        }
        const int old = readLValue(lv);
        int before = old;
        if (n.kind == Node::PostInc) {
            before = temp(lv.type);
            emit("assign", {before, old});
        }
        const int r = temp(lv.type);
        emit(n.text == "++" ? "add" : "sub", {r, old, constInt(1)});
        assignTo(lv, r, n);
        return n.kind == Node::PostInc ? before : r;
    }

    int assignment(const Node& n) {
        const LValue lv = lvalue(*n.kids[0]);
        int v;
        if (n.text == "=") {
            // The target's type goes along as the expected one, so a call on the right can pick
            // the overload that returns it.
            v = expr(*n.kids[1], &lv.type);
        } else {
            const int old = readLValue(lv);
            const int rhs = expr(*n.kids[1], &lv.type);
            m_at = &n;
            // The operator is the text without its last '=', so '<<=' gives '<<'. The result may
            // be wider than the target: for an int i, 'i *= 1.5' yields a float, which assignTo
            // refuses.
            v = arith(n, n.text.substr(0, n.text.size() - 1), old, rhs);
        }
        m_at = &n;
        assignTo(lv, v, n);
        // The value is read back from the target and so has the target's type, whatever the right
        // side was.
        return readLValue(lv);
    }

    int ternary(const Node& n, const OsoType* expected) {
        const int c = condition(*n.kids[0]);
        m_at = &n;
        const size_t at = emit("if", {c}, {0, 0});
        // The result's type is known after the first branch; the second converts to it.
        const int a = expr(*n.kids[1], expected);
        // In c ? 2.5 : 1 the type is float and the 1 is widened to it. In c ? 1 : 2.5 the type is
        // int, to which 2.5 does not convert, and the error asks to convert the first branch.
        OsoType rt = type(a);
        const int r = temp(rt);
        m_at = &n;
        emit("assign", {r, a});
        // The second branch starts here, after the first one's assign. Both branches write r, so
        // it holds the value whichever of them ran.
        m_code[at].jumps[0] = here();
        const int b = expr(*n.kids[2], &rt);
        m_at = &n;
        if (convertCost(type(b), rt) < 0) {
            if (convertCost(rt, type(b)) >= 0) {
                fail(n, "the branches of '?:' must have the same type: '" + spell(rt) + "' and '" +
                            spell(type(b)) + "' (convert the first)");
            }
            fail(n, "the branches of '?:' differ in type: '" + spell(rt) + "' and '" +
                        spell(type(b)) + "'");
        }
        emit("assign", {r, convert(b, rt)});
        m_code[at].jumps[1] = here();
        return r;
    }

    int unary(const Node& n) {
        const int x = expr(*n.kids[0], nullptr);
        m_at = &n;
        const OsoType& t = type(x);
        const std::string& op = n.text;
        if (op == "+") {
            if (!isNumber(t)) {
                fail(n, "unary '+' cannot take '" + spell(t) + "'");
            }
            return x;
        }
        if (op == "-") {
            if (!isNumber(t)) {
                fail(n, "unary '-' cannot take '" + spell(t) + "'");
            }
            float v = 0.0f;
            // Keeps the minus of a literal constant, so that construct() can still fold color(-1,
            // 0, 0) into one constant.
            if (constScalar(x, v)) {
                if (t.base == OsoType::Int) {
                    const int iv = m_syms[static_cast<size_t>(x)].values.ints[0];
                    // Negated as unsigned, where overflow wraps by rule: plain -iv would be
                    // undefined for INT_MIN, while this gives INT_MIN again.
                    return constInt(static_cast<int>(0u - static_cast<unsigned>(iv)));
                }
                return constFloat(-v);
            }
            const int r = temp(t);
            emit("neg", {r, x});
            return r;
        }
        if (op == "!") {
            if (!isNumber(t)) {
                fail(n, "'!' cannot take '" + spell(t) + "'");
            }
            const int r = temp(typeOf(OsoType::Int));
            emit("not", {r, x});
            return r;
        }
        if (t.base != OsoType::Int || t.isArray()) {
            fail(n, "'~' needs an int, not '" + spell(t) + "'");
        }
        const int r = temp(t);
        emit("compl", {r, x});
        return r;
    }

    int binary(const Node& n) {
        // These two leave before both operands are compiled, because the right one has to sit
        // behind a jump.
        if (n.text == "&&" || n.text == "||") {
            return logic(n);
        }
        const int a = expr(*n.kids[0], nullptr);
        const int b = expr(*n.kids[1], nullptr);
        m_at = &n;
        return arith(n, n.text, a, b);
    }

    // && and || evaluate their right operand only when the left one does not decide.
    int logic(const Node& n) {
        // The right operand sits in the then part of the 'if' for && and in the else part for ||.
        // With the 'if' at 7 and the right operand's code at 8 and 9, && gets the jumps 10 and 10,
        // while || gets 8 and 10, that is, an empty then part.
        const bool isAnd = n.text == "&&";
        const int a = expr(*n.kids[0], nullptr);
        m_at = &n;
        if (!isNumber(type(a))) {
            fail(n, "operator '" + n.text + "' cannot take '" + spell(type(a)) + "'");
        }
        const int r = temp(typeOf(OsoType::Int));
        // r takes the truth of the left side first and keeps it when the right side is skipped, so
        // the result is an int from a comparison either way.
        emit("neq", {r, a, zeroLike(a)});
        const size_t at = emit("if", {r}, {0, 0});
        const auto right = [&]() {
            const int b = expr(*n.kids[1], nullptr);
            m_at = &n;
            if (!isNumber(type(b))) {
                fail(n, "operator '" + n.text + "' cannot take '" + spell(type(b)) + "'");
            }
            emit("neq", {r, b, zeroLike(b)});
        };
        if (isAnd) {
            right();
        }
        m_code[at].jumps[0] = here();
        if (!isAnd) {
            right();
        }
        m_code[at].jumps[1] = here();
        return r;
    }

    [[noreturn]] void badOperands(const Node& n, const std::string& op, int a, int b) {
        fail(n, "operator '" + op + "' cannot take '" + spell(type(a)) + "' and '" +
                    spell(type(b)) + "'");
    }

    // Checks the operand types, folds constants where it can, and otherwise emits one instruction
    // into a new temp. The order of the tests matters: closures, scalars and matrices are settled
    // before the rules for triples, whose last branch takes the operands to be one triple and one
    // scalar.
    int arith(const Node& n, const std::string& op, int a, int b) {
        // Copies, because a temp made further down may move m_syms.
        const OsoType ta = type(a);
        const OsoType tb = type(b);
        const auto result = [&](const char* opcode, const OsoType& t) {
            const int r = temp(t);
            emit(opcode, {r, a, b});
            return r;
        };
        if (op == "&&" || op == "||") {
            for (int s : {a, b}) {
                const OsoType& t = type(s);
                if (!isNumber(t)) {
                    badOperands(n, op, a, b);
                }
            }
            return result(op == "&&" ? "and" : "or", typeOf(OsoType::Int));
        }
        if (op == "==" || op == "!=") {
            const bool strings = ta.base == OsoType::String && tb.base == OsoType::String &&
                                 !ta.isArray() && !tb.isArray();
            // Two strings or two numeric values can be compared; a string against a number is
            // refused.
            if (!strings && !(isNumber(ta) && isNumber(tb))) {
                badOperands(n, op, a, b);
            }
            return result(op == "==" ? "eq" : "neq", typeOf(OsoType::Int));
        }
        if (op == "<" || op == "<=" || op == ">" || op == ">=") {
            // Ordering is for single numbers, so color < color is refused although color == color
            // is accepted.
            if (!isScalar(ta) || !isScalar(tb)) {
                badOperands(n, op, a, b);
            }
            const char* opcode = op == "<" ? "lt" : op == "<=" ? "le" : op == ">" ? "gt" : "ge";
            return result(opcode, typeOf(OsoType::Int));
        }
        if (op == "&" || op == "|" || op == "^" || op == "<<" || op == ">>") {
            if (ta.base != OsoType::Int || tb.base != OsoType::Int || ta.isArray() ||
                tb.isArray()) {
                badOperands(n, op, a, b);
            }
            const char* opcode = op == "&"    ? "bitand"
                                 : op == "|"  ? "bitor"
                                 : op == "^"  ? "xor"
                                 : op == "<<" ? "shl"
                                              : "shr";
            return result(opcode, typeOf(OsoType::Int));
        }
        const char* opcode = op == "+"   ? "add"
                             : op == "-" ? "sub"
                             : op == "*" ? "mul"
                             : op == "/" ? "div"
                                         : "mod";
        if (op != "+" && op != "-" && op != "*" && op != "/" && op != "%") {
            fail(n, "unknown operator '" + op + "'");
        }
        // Closures: closure * colour or float (either side), closure + closure.
        const bool ca = ta.base == OsoType::Closure && !ta.isArray();
        const bool cb = tb.base == OsoType::Closure && !tb.isArray();
        if (ca || cb) {
            const OsoType ct = typeOf(OsoType::Closure);
            if (op == "+" && ca && cb) {
                return result("add", ct);
            }
            if (op == "*" && ca != cb) {
                const int w = ca ? b : a;
                const OsoType& wt = type(w);
                if (isScalar(wt) || (wt.base == OsoType::Color && !wt.isArray())) {
                    // The closure goes first on whichever side it was written: 0.5 * c and c * 0.5
                    // give the same operands. A difference or a quotient with a closure, or a
                    // weight that is a vector, ends in badOperands.
                    const int r = temp(ct);
                    emit("mul", {r, ca ? a : b, w});
                    return r;
                }
            }
            badOperands(n, op, a, b);
        }
        if (!isNumber(ta) || !isNumber(tb)) {
            badOperands(n, op, a, b);
        }
        OsoType rt;
        if (ta.base == OsoType::Int && tb.base == OsoType::Int) {
            rt = typeOf(OsoType::Int);
            if (isConst(a) && isConst(b)) {
                // Unsigned arithmetic wraps where int overflow would be undefined: 2147483647 + 1
                // folds to -2147483648.
                const auto x = static_cast<unsigned>(m_syms[static_cast<size_t>(a)].values.ints[0]);
                const auto y = static_cast<unsigned>(m_syms[static_cast<size_t>(b)].values.ints[0]);
                const int xi = static_cast<int>(x);
                const int yi = static_cast<int>(y);
                if (op == "+") {
                    return constInt(static_cast<int>(x + y));
                }
                if (op == "-") {
                    return constInt(static_cast<int>(x - y));
                }
                if (op == "*") {
                    return constInt(static_cast<int>(x * y));
                }
                // Division by zero and INT_MIN / -1 are undefined in C++, so they are not folded
                // and the instruction is emitted instead. Other quotients truncate: 7 / 2 folds to
                // 3.
                if (yi != 0 && !(xi == INT_MIN && yi == -1)) {
                    return constInt(op == "/" ? xi / yi : xi % yi);
                }
            }
            return result(opcode, rt);
        }
        if (isScalar(ta) && isScalar(tb)) {
            rt = typeOf(OsoType::Float);
            float x = 0.0f;
            float y = 0.0f;
            // An int mixed with a float is folded as a float: 1 / 2.0 gives 0.5. A result that is
            // not finite, as from 1.0 / 0.0, is left to the instruction, and so is '%'.
            if (constScalar(a, x) && constScalar(b, y) && op != "%") {
                const float v = op == "+" ? x + y : op == "-" ? x - y : op == "*" ? x * y : x / y;
                if (std::isfinite(v)) {
                    return constFloat(v);
                }
            }
            return result(opcode, rt);
        }
        const bool ma = ta.base == OsoType::Matrix;
        const bool mb = tb.base == OsoType::Matrix;
        if (ma || mb) {
            // Accepted are two matrices with + - * /, a matrix times or divided by a scalar, and a
            // scalar times a matrix. A matrix plus a scalar or times a triple is refused.
            if ((ma && mb && op != "%") || (ma && isScalar(tb) && (op == "*" || op == "/")) ||
                (mb && isScalar(ta) && op == "*")) {
                return result(opcode, typeOf(OsoType::Matrix));
            }
            badOperands(n, op, a, b);
        }
        // Triples with triples or scalars.
        if (isTriple(ta) && isTriple(tb)) {
            // The left type stays unless a point is involved: vector + normal is a vector, point -
            // point is a vector too, and vector + point is a point.
            rt = ta;
            if (ta.base == OsoType::Point && tb.base == OsoType::Point && op == "-") {
                rt = typeOf(OsoType::Vector);
            } else if (ta.base != tb.base && ta.base != OsoType::Point &&
                       tb.base == OsoType::Point) {
                rt = tb;
            }
        } else {
            // The scalar takes on the type of the triple: 2 * color is a color.
            rt = isTriple(ta) ? ta : tb;
        }
        return result(opcode, rt);
    }

    // --- calls

    static bool isConstructorName(const std::string& name) {
        return name == "color" || name == "point" || name == "vector" || name == "normal" ||
               name == "matrix" || name == "float" || name == "int";
    }

    // Serves casts and constructor calls. The arguments are compiled first, from left to right,
    // then checked by count and type; if they are constants the result can be one too. It crosses
    // types that an assignment does not: int(3.7) is accepted and so is vector(c) of a color c,
    // though convertCost refuses both.
    int construct(const Node& n, const OsoType& t, const std::vector<const Node*>& argNodes) {
        std::vector<int> args;
        for (const Node* a : argNodes) {
            args.push_back(expr(*a, nullptr));
        }
        m_at = &n;
        const std::string name = t.spelling();
        const auto bad = [&]() {
            std::string sig = name + "(";
            for (size_t i = 0; i < args.size(); ++i) {
                sig += (i ? ", " : "") + spell(type(args[i]));
            }
            fail(n, "no matching function for call to '" + sig + ")'");
        };
        if (t.base == OsoType::Float || t.base == OsoType::Int) {
            if (args.size() != 1 || !isScalar(type(args[0]))) {
                bad();
            }
            float v = 0.0f;
            if (constScalar(args[0], v)) {
                if (t.base == OsoType::Float) {
                    return constFloat(v);
                }
                // Returned as it is, since the way through the float v would round a large int.
                if (type(args[0]).base == OsoType::Int) {
                    return args[0];
                }
                // The bounds are the floats next to the range of int: -2147483904 is the first
                // below -2147483648, so '>' still admits INT_MIN, and 2147483648 is the first that
                // is too large. Between them the cast truncates, 3.7 to 3. Beyond them it would be
                // undefined, so the conversion is left to the assign below.
                if (v > -2147483904.0f && v < 2147483648.0f) {
                    return constInt(static_cast<int>(v));
                }
            }
            const int r = temp(t);
            emit("assign", {r, args[0]});
            return r;
        }
        if (t.base == OsoType::String || t.base == OsoType::Void || t.base == OsoType::Closure ||
            t.base == OsoType::Struct) {
            bad();
        }
        // A leading string names a space. first is the index of the argument after it, or 0
        // without one, and count is how many arguments remain from there.
        size_t first = 0;
        bool rgb = false;
        if (!args.empty() && type(args[0]).base == OsoType::String && !type(args[0]).isArray()) {
            first = 1;
            rgb =
                isConst(args[0]) && m_syms[static_cast<size_t>(args[0])].values.strings[0] == "rgb";
        }
        const size_t count = args.size() - first;
        if (t.base == OsoType::Matrix) {
            // The forms accepted are one scalar, one matrix or 16 scalars, with or without a
            // leading string, and one or two strings alone.
            const bool fromTo = first == 1 && count == 1 && type(args[1]).base == OsoType::String &&
                                !type(args[1]).isArray();
            bool ok = fromTo || (first == 1 && count == 0);
            if (count == 1 && !fromTo) {
                ok = isScalar(type(args[first])) ||
                     (type(args[first]).base == OsoType::Matrix && !type(args[first]).isArray());
            } else if (count == 16) {
                ok = true;
                for (size_t i = first; i < args.size(); ++i) {
                    ok = ok && isScalar(type(args[i]));
                }
            }
            if (!ok) {
                bad();
            }
            if (first == 0) {
                std::vector<float> vals;
                float v = 0.0f;
                for (int a : args) {
                    if (!constScalar(a, v)) {
                        break;
                    }
                    vals.push_back(v);
                }
                // The loop stops at the first argument that is no constant scalar, so equal sizes
                // mean that the values are complete.
                if (vals.size() == args.size() && (count == 1 || count == 16)) {
                    OsoValues out;
                    if (count == 1) {
                        out.floats.assign(16, 0.0f);
                        out.floats[0] = out.floats[5] = out.floats[10] = out.floats[15] = vals[0];
                    } else {
                        out.floats = vals;
                    }
                    return constant(t, std::move(out));
                }
            }
        } else {
            bool ok = false;
            if (count == 1) {
                ok = isScalar(type(args[first])) || isTriple(type(args[first]));
            } else if (count == 3) {
                ok = isScalar(type(args[first])) && isScalar(type(args[first + 1])) &&
                     isScalar(type(args[first + 2]));
            }
            if (!ok) {
                bad();
            }
            // A space name calls for a conversion at run time, so such values are not folded. The
            // constant name "rgb" on a color is the exception and folds as if it were absent.
            if (first == 0 || (rgb && t.base == OsoType::Color)) {
                std::vector<float> vals;
                float v = 0.0f;
                for (size_t i = first; i < args.size(); ++i) {
                    if (!constScalar(args[i], v)) {
                        break;
                    }
                    vals.push_back(v);
                }
                if (vals.size() == count) {
                    OsoValues out;
                    // One number fills the three places: color(0.5) becomes 0.5 0.5 0.5.
                    out.floats = count == 1 ? std::vector<float>{vals[0], vals[0], vals[0]} : vals;
                    return constant(t, std::move(out));
                }
                // color(c) of a color c is c itself, without a copy or an instruction.
                if (first == 0 && count == 1 && sameType(type(args[0]), t)) {
                    return args[0];
                }
            }
        }
        const int r = temp(t);
        // The result comes first, then the arguments as written, with a space name still in front.
        std::vector<int> ops{r};
        ops.insert(ops.end(), args.begin(), args.end());
        emit(name == "color"    ? "color"
             : name == "point"  ? "point"
             : name == "vector" ? "vector"
             : name == "normal" ? "normal"
                                : "matrix",
             ops);
        return r;
    }

    std::string signature(const std::string& name, const std::vector<int>& args) const {
        std::string sig = name + "(";
        for (size_t i = 0; i < args.size(); ++i) {
            if (i) {
                sig += ", ";
            }
            sig += type(args[i]).spelling();
        }
        return sig + ")";
    }

    // Constructors are tried first, then the names with rules of their own, then the functions of
    // the preamble. For the last two the arguments are compiled once, before the choice, since an
    // overload is picked by the types they turn out to have.
    int call(const Node& n, const OsoType* expected) {
        const std::string& name = n.text;
        if (isConstructorName(name)) {
            std::vector<const Node*> kids;
            for (const NodeP& k : n.kids) {
                kids.push_back(k.get());
            }
            OsoType t;
            t.base = name == "color"    ? OsoType::Color
                     : name == "point"  ? OsoType::Point
                     : name == "vector" ? OsoType::Vector
                     : name == "normal" ? OsoType::Normal
                     : name == "matrix" ? OsoType::Matrix
                     : name == "float"  ? OsoType::Float
                                        : OsoType::Int;
            return construct(n, t, kids);
        }
        std::vector<int> args;
        for (const NodeP& k : n.kids) {
            args.push_back(expr(*k, nullptr));
        }
        m_at = &n;
        if (name == "getattribute" || name == "gettextureinfo") {
            return queryCall(n, args);
        }
        if (name == "isconnected" || name == "arraylength") {
            if (args.size() != 1 || (name == "arraylength" && !type(args[0]).isArray())) {
                fail(n, "no matching function for call to '" + signature(name, args) + "'");
            }
            const int r = temp(typeOf(OsoType::Int));
            emit(name == "isconnected" ? "isconnected" : "arraylength", {r, args[0]});
            return r;
        }
        // Candidates: every function of that name, best conversion cost first.
        const Func* best = nullptr;
        int bestCost = INT_MAX;
        bool any = false;
        for (const auto& fp : m_funcs) {
            const Func& f = *fp;
            if (f.name != name) {
                continue;
            }
            any = true;
            // A closure prototype takes extra arguments even without '...': they are keyword
            // pairs, which builtinCall checks.
            const bool closure = f.ret.base == OsoType::Closure && !f.body;
            const size_t fixed = f.params.size();
            if (args.size() < fixed || (args.size() > fixed && !f.variadic && !closure)) {
                continue;
            }
            int cost = 0;
            // A cost of -1 ends the loop: one argument that does not convert rules the function
            // out.
            for (size_t i = 0; i < fixed && cost >= 0; ++i) {
                const int c = convertCost(type(args[i]), f.params[i].type);
                cost = c < 0 ? -1 : cost + c;
            }
            if (cost < 0) {
                continue;
            }
            // Fewer values left to the variadic tail, then the expected return type.
            cost = cost * 4 + (args.size() > fixed ? 2 : 0);
            // A conversion step weighs 4, a used tail 2 and another return type 1, so the smaller
            // weights decide between functions that are equal otherwise. An int argument with no
            // expected type costs 4 for f(float) and 8 for f(color). Where a color is expected and
            // a point is passed, float f(point) costs 1 and color f(point) 0.
            if (expected != nullptr && !sameType(f.ret, *expected)) {
                cost += 1;
            }
            // Strictly less, so on a tie the function declared first stays.
            if (cost < bestCost) {
                best = &f;
                bestCost = cost;
            }
        }
        if (!any) {
            fail(n, "undeclared function '" + name + "'");
        }
        if (best == nullptr) {
            fail(n, "no matching function for call to '" + signature(name, args) + "'");
        }
        if (best->body) {
            return inlineCall(n, *best, args);
        }
        return builtinCall(n, *best, args);
    }

    int queryCall(const Node& n, const std::vector<int>& args) {
        const std::string& name = n.text;
        // getattribute([object,] name, dest), gettextureinfo(file, name, dest)
        const size_t strings = args.size() - 1;
        bool ok = args.size() >= 2 && args.size() <= 4;
        if (name == "gettextureinfo") {
            ok = args.size() == 3;
        } else {
            ok = args.size() == 2 || args.size() == 3;
        }
        // ok has to be tested first: without arguments, strings has wrapped around to a huge
        // number and the loop must not run. The arguments before the last have to be strings.
        for (size_t i = 0; ok && i < strings; ++i) {
            ok = type(args[i]).base == OsoType::String && !type(args[i]).isArray();
        }
        if (ok) {
            // The last argument is where the instruction puts the answer, so a constant is refused
            // here and a read-only formal below. The call's own value is a separate int.
            const OsoType& d = type(args.back());
            ok = d.base != OsoType::Closure && d.base != OsoType::Void &&
                 d.base != OsoType::Struct && !isConst(args.back());
        }
        if (!ok) {
            fail(n, "no matching function for call to '" + signature(name, args) + "'");
        }
        const int dest = args.back();
        if (m_readOnly.count(dest) != 0) {
            fail(n, "cannot write to the input parameter '" +
                        m_syms[static_cast<size_t>(dest)].name + "' of a function");
        }
        const int r = temp(typeOf(OsoType::Int));
        std::vector<int> ops{r};
        ops.insert(ops.end(), args.begin(), args.end());
        emit(name == "getattribute" ? "getattribute" : "gettextureinfo", ops);
        return r;
    }

    int builtinCall(const Node& n, const Func& f, std::vector<int> args) {
        const bool closure = f.ret.base == OsoType::Closure;
        const size_t fixed = f.params.size();
        for (size_t i = 0; i < fixed; ++i) {
            if (f.params[i].output) {
                const int a = args[i];
                // a[i] or c.x as an argument has been copied into a temp by now, and what is
                // written there would not reach the variable, so temps are refused along with
                // constants and read-only formals.
                if (isConst(a) || m_syms[static_cast<size_t>(a)].kind == OsoSymbolKind::Temp ||
                    m_readOnly.count(a) != 0) {
                    fail(n, "argument " + std::to_string(i + 1) + " of '" + f.name +
                                "' must be a variable it can write");
                }
            } else if (!isScalar(f.params[i].type) && !f.params[i].type.isArray()) {
                // A triple or matrix formal gets a value of its full size: 1.0 for a point arrives
                // as 1 1 1. An int given for a float formal is passed on as an int.
                args[i] = convert(args[i], f.params[i].type);
            }
        }
        if (closure) {
            const size_t extra = args.size() - fixed;
            // Beyond the formals, names and values take turns, so the count has to be even and the
            // first of a pair a string. Pairs are numbered from 1 in the message: with 2 formals,
            // i = 4 is pair (4 - 2) / 2 + 1 = 2.
            if (extra % 2 != 0) {
                fail(n,
                     "closure '" + f.name + "': keyword arguments come as \"name\", value pairs");
            }
            for (size_t i = fixed; i < args.size(); i += 2) {
                if (type(args[i]).base != OsoType::String || type(args[i]).isArray()) {
                    fail(n, "closure '" + f.name + "': keyword argument " +
                                std::to_string((i - fixed) / 2 + 1) + " needs a string name");
                }
            }
            const int r = temp(f.ret);
            // Closures share the op 'closure', so the name of the function goes along as a string
            // operand right after the result.
            std::vector<int> ops{r, constString(f.name)};
            ops.insert(ops.end(), args.begin(), args.end());
            emit("closure", ops);
            return r;
        }
        std::string op = f.name;
        // The overload chosen decides the op: a last formal of type vector or normal has an op of
        // its own, and other types keep the name 'transform'.
        if (op == "transform" && !args.empty()) {
            const OsoType::Base last =
                f.params.empty() ? OsoType::Point : f.params.back().type.base;
            op = last == OsoType::Vector   ? "transformv"
                 : last == OsoType::Normal ? "transformn"
                                           : op;
        }
        std::vector<int> ops;
        int r = -1;
        if (!f.isVoid) {
            r = temp(f.ret);
            ops.push_back(r);
        }
        ops.insert(ops.end(), args.begin(), args.end());
        emit(op, ops);
        // expr() has to return some symbol, so a void call yields a constant 0, which costs no
        // instruction.
        if (r < 0) {
            return constInt(0);
        }
        return r;
    }

    // A function being inlined and the temp for its value, or -1 if it is void. ret() reads the
    // innermost one.
    struct Frame {
        const Func* func;
        int result;
    };

    // Compiles the body anew at each call, behind a 'functioncall' instruction. Formals get no
    // symbols of their own: scope maps their names to the caller's symbols or to converted values.
    // Scopes, loop count and read-only set are switched for the body and put back afterwards.
    int inlineCall(const Node& n, const Func& f, const std::vector<int>& args) {
        for (const Frame& fr : m_inline) {
            // Inlining a function within itself would not end. The whole stack is searched, so f
            // calling g calling f is caught as well.
            if (fr.func == &f) {
                fail(n, "recursive call to '" + f.name + "' is not supported");
            }
        }
        if (static_cast<int>(m_inline.size()) >= kMaxInlineDepth) {
            fail(n, "functions inlined too deeply (more than 64 levels)");
        }
        std::map<std::string, int> scope;
        std::set<int> readOnly;
        for (size_t i = 0; i < f.params.size(); ++i) {
            const FuncParam& p = f.params[i];
            if (p.type.base == OsoType::Struct) {
                fail(n, "struct '" + p.type.structName + "' is not supported");
            }
            int s;
            if (p.output) {
                const int a = args[i];
                if (isConst(a) || m_syms[static_cast<size_t>(a)].kind == OsoSymbolKind::Temp ||
                    m_readOnly.count(a) != 0 || !sameType(type(a), p.type)) {
                    // The argument does not fit, and these tests find out why for the message. The
                    // type of an output has to match exactly, because the body writes to the
                    // caller's variable directly and nothing would convert the value back.
                    if (isConst(a) || m_syms[static_cast<size_t>(a)].kind == OsoSymbolKind::Temp) {
                        fail(n, "argument " + std::to_string(i + 1) + " of '" + f.name +
                                    "' is an output and must be a variable");
                    }
                    if (m_readOnly.count(a) != 0) {
                        fail(n, "cannot write to the input parameter '" +
                                    m_syms[static_cast<size_t>(a)].name + "' of a function");
                    }
                    fail(n, "argument " + std::to_string(i + 1) + " of '" + f.name +
                                "' is an output of type '" + spell(p.type) + "', not '" +
                                spell(type(a)) + "'");
                }
                s = a;
            } else if (sameType(type(args[i]), p.type) || p.type.isVarLen()) {
                s = args[i]; // read only: passed as it is
                readOnly.insert(s);
            } else {
                s = convert(args[i], p.type);
                // Guarded as well, because convert() can hand back the caller's own variable, as
                // it does when a vector is passed for a normal.
                readOnly.insert(s);
            }
            if (!p.name.empty()) {
                scope[p.name] = s;
            }
        }
        const int result = f.isVoid ? -1 : temp(f.ret);
        m_at = &n;
        const size_t at = emit("functioncall", {constString(f.name)}, {0});
        m_inline.push_back({&f, result});
        const size_t floor = m_scopeFloor;
        const int loops = m_loops;
        const std::set<int> outerReadOnly = m_readOnly;
        // Replaced rather than extended: inside the body the set covers the inputs of this call.
        m_readOnly = readOnly;
        // Output formals alias the caller's variables: they stay writable.
        for (size_t i = 0; i < f.params.size(); ++i) {
            if (f.params[i].output) {
                // Matters when one variable is passed both as an input and as an output: the input
                // has put it in the set, and the body could not write its output.
                m_readOnly.erase(args[i]);
            }
        }
        m_scopes.push_back(std::move(scope));
        // The floor is the index of the scope just pushed, so lookup() sees the formals and the
        // scopes of the body but nothing of the caller. It is above 0, as the caller has at least
        // one scope, and lookup() takes that as the sign of being inside a function.
        m_scopeFloor = m_scopes.size() - 1;
        m_loops = 0;
        statement(*f.body);
        m_loops = loops;
        // Has to run before the floor is put back: m_scopeFloor still equals the number of scopes
        // the caller had.
        m_scopes.resize(m_scopeFloor);
        m_scopeFloor = floor;
        m_readOnly = outerReadOnly;
        m_inline.pop_back();
        // The first position after the inlined body.
        m_code[at].jumps[0] = here();
        m_at = &n;
        return result < 0 ? constInt(0) : result;
    }

    Diagnostics& m_diag;
    std::vector<std::unique_ptr<Func>>& m_funcs;
    std::vector<Sym> m_syms;
    size_t m_paramCount = 0;
    // Names to symbol indices, innermost scope last. The formals, if there are any, are at index
    // 0.
    std::vector<std::map<std::string, int>> m_scopes;
    size_t m_scopeFloor = 0; // scopes below are not visible (the caller's, inside a function)
    std::map<std::string, int> m_globals;
    std::map<std::string, int> m_consts;
    // Names given out to formals and locals; they are added and not removed.
    std::set<std::string> m_taken;
    std::set<int> m_readOnly;
    std::vector<Frame> m_inline;
    std::vector<Ins> m_code;
    std::vector<std::pair<std::string, std::vector<Ins>>> m_sections;
    // Not owned. The tree of an initializer is gone once its section is done, so initSection() and
    // statement() set this before anything is emitted.
    const Node* m_at = nullptr;
    // Runs on across sections, unlike the size of m_code.
    size_t m_emitted = 0;
    int m_tempCount = 0;
    int m_localCount = 0;
    int m_loops = 0;
};

} // namespace

// funcs is declared before gen and so outlives it, as it must: gen keeps a reference and inlines
// from these trees. The parser of the preamble may go earlier, since the nodes own copies of their
// text.
BodyOutput compileBody(const BodySource& source, Diagnostics& diag) {
    std::vector<std::unique_ptr<Func>> funcs;
    {
        Parser p(source.preamble, diag);
        p.preamble(funcs);
    }
    CodeGen gen(diag, funcs);
    for (const BodyFormal& f : source.formals) {
        gen.addParam(f);
    }
    gen.sealParams();
    for (const BodyFormal& f : source.formals) {
        // A formal that needs no code for its initializer gets no section. An empty token list has
        // to be skipped too, since initializer() would report a missing expression.
        if (!f.initExpr || f.type.base == OsoType::Struct || f.init.empty()) {
            continue;
        }
        Parser p(f.init, diag);
        NodeP init = p.initializer();
        p.expectEnd();
        gen.initSection(f, *init);
    }
    Parser body(source.body, diag);
    // The tokens of the body include its outer braces, which block() asks for.
    NodeP block = body.block();
    body.expectEnd();
    gen.mainSection(*block);
    return gen.output();
}

} // namespace kovaosl

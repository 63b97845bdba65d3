// The scene grammar: a recursive-descent parser with one token of lookahead that reads one
// source through the lexer and builds a ProgramAST. Nothing is evaluated; the only value
// computed is the random number of every random() and uniform() call.
//
//   program    := object*
//   object     := Identifier [Identifier] '{' property* '}'
//   property   := name '=' expression ';'
//   expression := term { ('+' | '-') term }
//   term       := primary { ('*' | '/') primary }
//   primary    := ['-' | '+'] operand
//
// Trees are limited in depth (kMaxDepth, chains of binary operators included), so that deep
// nesting ends in a syntax error instead of exhausting the stack here or in the passes that
// walk the tree later.
#pragma once

#include "core/char_string.h"
#include "scene/lang/ast.h"
#include "scene/lang/lexer.h"
#include "scene/lang/node_pool.h"
#include "scene/lang/source_location.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace KUtils {

class SourceReader;
class ReferenceTracker;

class ParseContext {
public:
    // Deepest tree a property value may have, counted in nodes from the root.
    static constexpr int kMaxDepth = 500;

    // A context over a lexer made on reader, building nodes from pools. With an object
    // callback the context keeps a reference tracker (tracker()). A non-empty nameAffix is
    // put before every object name (after it when affixAfterName is set), in definitions and
    // references alike. fractionalTime and time are the parser's time setting, given to every
    // interpolate() written in the source.
    ParseContext(Lexer& lexer, SourceReader& reader, NodePoolSet& pools, bool withCallback = false,
                 const char* nameAffix = nullptr, int affixAfterName = 0, int fractionalTime = 0,
                 double time = 0.0);
    ~ParseContext();
    ParseContext(const ParseContext&) = delete;
    ParseContext& operator=(const ParseContext&) = delete;

    // The whole source; null after a syntax or source error, with error() set and everything
    // built so far given back. Definitions are merged with the reader's previous and current
    // time as they stood where each definition began.
    ProgramAST* parseProgram();

    // The productions; each throws InvalidSyntaxException on a syntax error.
    ObjectAST* parseObject();
    PropertyAST* parseProperty();
    ExpressionAST* parseExpression();
    ExpressionAST* parseTerm();
    ExpressionAST* parsePrimary();
    // A left-associative chain of operands joined by either of two operator tokens.
    ExpressionAST* parseBinaryChain(ExpressionAST* (ParseContext::*operand)(), int opA, int opB);
    // ['-'] ['+'] Number.
    double parseNumberLiteral();

    // Makes the lookahead current and reads the next one (in payload mode with payloadNext).
    void advance(bool payloadNext);
    // 1 and advance when the current token has that kind; 0 otherwise.
    int accept(int kind) {
        if (currentToken().kind != kind) {
            return 0;
        }
        advance(false);
        return 1;
    }
    void setError(const CharString& message);

    const SourceLocation& error() const { return m_error; }
    ReferenceTracker* tracker() const { return m_tracker; }
    // Where the encoded lists of this parse are recorded for decoding ahead; none: not recorded.
    void setPrefetch(PayloadPrefetch* prefetch) { m_prefetch = prefetch; }
    const Token& currentToken() const { return m_tokens[m_current]; }

private:
    // The token after the current one; an End token when there is none.
    const Token& lookaheadToken() const {
        return m_lookahead >= 0 ? m_tokens[m_lookahead] : m_noToken;
    }
    [[noreturn]] void fail(const char* message) const;
    [[noreturn]] void fail(const CharString& message) const;
    CharString currentText() const;
    std::string_view currentView() const { return currentToken().text.view(); }
    // The current token's text as a name that recurs (a type, a property or value name): one
    // string per distinct name of the parse, shared by every node that holds it. Object names
    // are mostly distinct and are not shared: a table of them all would cost more than it
    // saves.
    CharString currentName();
    CharString affixed(const CharString& name) const;
    // The current token as the name of a referenced object (affixed).
    CharString referencedName() const;
    void checkDepth(int depth) const;
    void track(ReferenceExpressionAST* reference);

    ExpressionAST* parseOperand();
    ExpressionAST* parseReference();
    ExpressionAST* parseCall();
    ExpressionAST* parseBuiltin(int id, int argumentCount);
    ExpressionAST* parseList();
    ExpressionAST* parseInterpolate();
    ExpressionAST* parseVector(const char* name, int32_t kind);
    ExpressionAST* parseAColor();
    ExpressionAST* parseMatrix();
    ExpressionAST* parseTransform();
    ExpressionAST* parseTransformHex();
    template <class T>
    ExpressionAST* parseNumberList(const char* name, ElementSequence<T>& elements);
    template <class T>
    ExpressionAST* parseTripleList(const char* name, const char* keyword,
                                   ElementSequence<T>& elements);
    ExpressionAST* parseStringList();
    template <class T>
    ExpressionAST* parseHexList(const char* name);
    // Enters the constructor call whose name is current: name and '(' (message when missing).
    void openCall(const char* message, const char* name = "", const char* end = "",
                  bool payloadNext = false);
    // Warns through the reader's log, with the payload's file and line, when the current token,
    // the payload string of the constructor name, cannot decode to whole elements (an empty
    // list or the identity transform is then what evaluation gives, silently).
    void warnAboutPayload(const char* name, const CharString& file, int line, int elementSize,
                          int minimumBytes);

    Lexer* m_lexer;
    SourceReader* m_reader;
    PayloadPrefetch* m_prefetch = nullptr;
    Token m_tokens[2];
    const Token m_noToken;
    int32_t m_current = 0;
    int32_t m_lookahead = -1;
    int32_t m_withCallback = 0;
    CharString m_nameAffix;
    uint8_t m_affixAfterName = 0;
    static constexpr size_t kMaxSharedNames = 4096;
    std::unordered_map<std::string_view, CharString> m_names; // keys view their values' text
    struct NameCacheSlot {
        CharString name;
        size_t length = 0; // 0: empty slot
    };
    static constexpr size_t kNameCacheSlots = 128;
    // Length, first, middle and last character: enough to tell a scene's names apart.
    static size_t nameCacheSlot(std::string_view text) {
        uint32_t h = uint32_t(text.size());
        h = h * 33 + uint8_t(text.front());
        h = h * 33 + uint8_t(text[text.size() / 2]);
        h = h * 33 + uint8_t(text.back());
        return (h ^ (h >> 7)) & (kNameCacheSlots - 1);
    }
    NameCacheSlot m_nameCache[kNameCacheSlots];
    ElementSequence<Vector> m_vectors;
    ElementSequence<Color> m_colors;
    ElementSequence<int32_t> m_ints;
    ElementSequence<float> m_floats;
    ElementSequence<CharString> m_strings;
    ReferenceTracker* m_tracker = nullptr;
    ProgramAST* m_program = nullptr; // the program parseProgram is building
    SourceLocation m_error;
    NodePoolSet* m_pools;
    int32_t m_fractionalTime = 0;
    double m_time = 0.0;

    // The reader's times where the last object or property definition began.
    double m_definitionPrevTime = 0.0;
    double m_definitionTime = 0.0;
    // Depth of the tree the last production returned, and productions now open.
    int m_lastDepth = 0;
    int m_nesting = 0;
    // Nodes made so far that the decoration binds or sorts (references, runtime values,
    // interpolations): a property whose value added none is left out of that pass.
    uint32_t m_decoratedNodes = 0;
};

// The number a Number token's text stands for (no sign): digits, fraction, exponent, and the
// forms 1.#INF (999999984306749440), 1.#IND and 1.#QNAN (0); "nan" gives 0.
double textToNumber(const char* text);
double textToNumber(std::string_view text);

// One draw of the parse-time random generator, shared by every parser of the process and
// never reseeded; safe to call from several threads.
float drawParseRandom();

// The generator's rule, for tests: one step from state (48 bits kept), with the sine it leaves.
struct ParseRandomState {
    uint64_t state;
    double lastSine;
};
float stepParseRandom(ParseRandomState& generator);
// The process-wide generator as it stands.
ParseRandomState currentParseRandomState();

} // namespace KUtils

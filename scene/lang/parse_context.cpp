/*
 * Turns a scene's tokens into its syntax tree by recursive descent with one token of lookahead.
 * parseProgram loops over parseObject, which loops over parseProperty, and a value goes down
 * through parseExpression, parseTerm and parsePrimary to parseOperand. The levels also pass
 * results in members: m_lastDepth is the height of the expression just made, and
 * m_definitionPrevTime and m_definitionTime are the times in effect where the definition just
 * parsed began. Holders keep unfinished nodes until a parent takes them. Syntax errors are thrown
 * and end in parseProgram, which records them and returns null.
 */
#include "scene/lang/parse_context.h"

#include "scene/lang/encoded_payload.h"
#include "scene/lang/progress_log.h"
#include "scene/lang/reference_tracker.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/source_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace KUtils {

namespace {

constexpr const char* kTooDeep = "Expression nested too deeply";

// Text for messages: a + b + c.
CharString joined(const char* a, const char* b, const char* c = "") {
    CharString text(a);
    text.append(b);
    text.append(c);
    return text;
}

// The index a member name stands for, -1 for none.
int memberIndex(std::string_view member) {
    // Several names share an index, so that one table serves vectors, colours and transforms: in
    // "a.pos.z" the member gives 2, the same as "a.pos[2]", and "offset" gives 1, the second part
    // of a transform.
    static const struct {
        const char* name;
        int index;
    } members[] = {{"x", 0},      {"r", 0}, {"m", 0}, {"y", 1},    {"g", 1},
                   {"offset", 1}, {"z", 2}, {"b", 2}, {"alpha", 3}};
    for (const auto& m : members) {
        if (member == m.name) {
            return m.index;
        }
    }
    return -1;
}

// Truncation toward zero; outside the int32 range (and NaN) the value the x86 conversion
// gives, INT_MIN.
int32_t toInt32(double v) {
    // The bounds are exclusive and lie one beyond the range at the low end, because -2147483648.5
    // still truncates to a value that fits. The test is written negated so that NaN, for which
    // both comparisons are false, takes this branch too; converting such values directly would be
    // undefined behaviour.
    if (!(v > -2147483649.0 && v < 2147483648.0)) {
        return std::numeric_limits<int32_t>::min();
    }
    return int32_t(v);
}

// Leaves a production open while it runs, so that nesting without nodes (parentheses) is
// limited too.
class NestingScope {
public:
    // The count is taken back before the throw because the destructor does not run for an object
    // whose constructor throws.
    NestingScope(int& nesting, int limit) : m_nesting(nesting) {
        if (++m_nesting > limit) {
            --m_nesting;
            throw InvalidSyntaxException(CharString(kTooDeep));
        }
    }
    ~NestingScope() { --m_nesting; }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;

private:
    int& m_nesting;
};

} // namespace

// --- numbers --------------------------------------------------------------------------------

double textToNumber(const char* text) {
    if (!text) {
        return 0.0;
    }
    return textToNumber(std::string_view(text));
}

double textToNumber(std::string_view text) {
    // The digits are accumulated in double as written, place value by place value, not rounded
    // once as a correctly rounded conversion (strtod, from_chars) would: the values are those
    // scenes have always been read with, and they differ in the last bits.
    if (text == "nan") {
        return 0.0;
    }
    const char* s = text.data();
    const char* const end = s + text.size();
    auto isDigitAt = [&](const char* at) { return at < end && *at >= '0' && *at <= '9'; };
    double v = 0.0;
    while (isDigitAt(s)) {
        v = v * 10 + (*s++ - '0');
    }
    bool hadDot = false;
    if (s < end && *s == '.') {
        hadDot = true;
        ++s;
        double p = 0.1;
        // p is the place value of the next digit. For "0.12345" this loop takes 1234 with p = 0.1,
        // p becomes about 0.00001, and the loop below adds the 5. The grouping and the odd-looking
        // constants decide the last bits of the result, so folding the two loops into one would
        // change the values read.
        while (isDigitAt(s) && isDigitAt(s + 1) && isDigitAt(s + 2) && isDigitAt(s + 3)) {
            v = v + (s[0] - '0') * p;
            v = v + (s[1] - '0') * (p * 0.1);
            v = v + (s[2] - '0') * (p * 0.010000000000000002);
            v = v + (s[3] - '0') * (p * 0.0010000000000000002);
            p *= 0.00010000000000000005;
            s += 4;
        }
        while (isDigitAt(s)) {
            v = v + (*s++ - '0') * p;
            p *= 0.1;
        }
    }
    if (s < end && (*s == 'e' || *s == 'E')) {
        ++s;
        if (s < end && *s == '+') {
            ++s;
        }
        bool negative = false;
        if (s < end && *s == '-') {
            negative = true;
            ++s;
        }
        // The exponent is gathered in a double, so a long run of digits cannot overflow an
        // integer: "1e400" becomes infinity and "1e-400" becomes 0. An "e" with no digits after it
        // multiplies by 1.
        double e = 0.0;
        while (isDigitAt(s)) {
            e = e * 10 + (*s++ - '0');
        }
        return v * std::pow(10.0, negative ? -e : e);
    }
    // Handles the spellings the Microsoft C runtime has printed for non-finite numbers: "1.#INF"
    // reads as the large finite value 1e18f, while "1.#IND" and "1.#QNAN" read as 0. The length
    // rest counts the '#', so s[3] may be looked at only when rest is at least 4.
    if (hadDot && s < end && *s == '#') {
        // The letters after '#' as far as a C string of them reaches.
        const void* nul = std::memchr(s, '\0', size_t(end - s));
        const size_t rest = nul ? size_t(static_cast<const char*>(nul) - s) : size_t(end - s);
        if (rest < 2) {
            return v;
        }
        if (s[1] == 'I' || s[1] == 'i') {
            if (rest < 4) {
                return v;
            }
            if (s[3] == 'F' || s[3] == 'f') {
                return double(1e18f);
            }
            if (s[3] == 'D' || s[3] == 'd') {
                return 0.0;
            }
            return v;
        }
        if (s[1] == 'Q' || s[1] == 'q') {
            return 0.0;
        }
    }
    return v;
}

// --- the parse-time random generator --------------------------------------------------------

float stepParseRandom(ParseRandomState& generator) {
    // The unsigned product wraps modulo 2^64, the upper half of the sine's bits is mixed in, and
    // the mask keeps 48 bits of state. The shift by 18 leaves 30 bits, which the factor 2^-30
    // scales to between 0 and 1; the conversion to float can round the largest of them up to 1
    // itself. The sequence depends on the exact bits std::sin returns, so a different maths
    // library can change it.
    const uint64_t u = generator.state * 0x5DEECE66Dull + 11;
    generator.lastSine = std::sin(double(int64_t(u) >> 16));
    generator.state =
        (u + (std::bit_cast<uint64_t>(generator.lastSine) >> 32)) & ((uint64_t(1) << 48) - 1);
    return float(double(generator.state >> 18) * 0x1p-30);
}

namespace {

struct SharedGenerator {
    std::mutex lock;
    ParseRandomState generator;

    // The state one step from 1, as at module load.
    SharedGenerator() : generator{1, 0.0} { stepParseRandom(generator); }
};

SharedGenerator& sharedGenerator() {
    // A function-local static is built on first use and just once, even with several threads, so a
    // draw made by another static initializer before g_loadTimeGenerator is set still finds it
    // ready.
    static SharedGenerator shared;
    return shared;
}

// Made at load, as the module does, not at the first draw.
[[maybe_unused]] SharedGenerator& g_loadTimeGenerator = sharedGenerator();

} // namespace

// One sequence serves the whole process: what a parse draws depends on the draws made before it,
// including those of parses on other threads. The lock keeps each step whole but does not reserve
// a run of numbers for one parse.
float drawParseRandom() {
    SharedGenerator& shared = sharedGenerator();
    std::lock_guard<std::mutex> guard(shared.lock);
    return stepParseRandom(shared.generator);
}

// Returns a copy taken under the lock and does not advance the sequence.
ParseRandomState currentParseRandomState() {
    SharedGenerator& shared = sharedGenerator();
    std::lock_guard<std::mutex> guard(shared.lock);
    return shared.generator;
}

// --- the context ----------------------------------------------------------------------------

ParseContext::ParseContext(Lexer& lexer, SourceReader& reader, NodePoolSet& pools,
                           bool withCallback, const char* nameAffix, int affixAfterName,
                           int fractionalTime, double time)
    : m_lexer(&lexer), m_reader(&reader), m_withCallback(withCallback ? 1 : 0),
      m_nameAffix(nameAffix ? nameAffix : ""), m_affixAfterName(affixAfterName ? 1 : 0),
      m_pools(&pools), m_fractionalTime(fractionalTime), m_time(time) {
    // The tracker exists only for parses with a callback. Elsewhere a null m_tracker means that
    // references need no bookkeeping, so the pointer doubles as the switch for that mode.
    if (withCallback) {
        m_tracker = new ReferenceTracker();
    }
}

ParseContext::~ParseContext() {
    delete m_tracker;
}

void ParseContext::fail(const char* message) const {
    throw InvalidSyntaxException(CharString(message));
}

void ParseContext::fail(const CharString& message) const {
    throw InvalidSyntaxException(message);
}

CharString ParseContext::currentText() const {
    const Token& token = currentToken();
    CharString text;
    if (token.text.count() > 0) {
        text.assignN(token.text.data(), token.text.count());
    }
    return text;
}

CharString ParseContext::currentName() {
    const std::string_view text = currentView();
    if (text.empty()) {
        return CharString();
    }
    // A scene uses a few dozen names over and over: the last one seen in each slot of a small
    // cache is found without hashing the text. The cache holds names of the table only, and a
    // name holds no NUL, so a token holding one never matches.
    NameCacheSlot& cached = m_nameCache[nameCacheSlot(text)];
    // Lengths are compared first, which also keeps memcmp within both texts.
    if (cached.length == text.size() &&
        std::memcmp(cached.name.ptr(), text.data(), text.size()) == 0) {
        return cached.name;
    }
    if (const auto found = m_names.find(text); found != m_names.end()) {
        cached = NameCacheSlot{found->second, text.size()};
        return found->second;
    }
    CharString name = currentText();
    // A scene of endless distinct names gets its own string for each beyond these. The key is
    // the string's own text, which a NUL in the token's cuts short.
    if (m_names.size() < kMaxSharedNames && !name.isEmpty()) {
        const std::string_view key(name.ptr(), size_t(name.length()));
        m_names.emplace(key, name);
        if (key.size() == text.size()) {
            cached = NameCacheSlot{name, key.size()};
        }
    }
    return name;
}

// With the affix "_a", the name "box" becomes "box_a" when the affix goes after the name and
// "_abox" otherwise. Object definitions and references to objects both pass through here, so that
// references keep matching the renamed objects; types and property names are left as written.
CharString ParseContext::affixed(const CharString& name) const {
    if (m_nameAffix.isEmpty()) {
        return name;
    }
    CharString result;
    if (m_affixAfterName) {
        result.assignConcat(name.c_str(), m_nameAffix.c_str());
    } else {
        result.assignConcat(m_nameAffix.c_str(), name.c_str());
    }
    return result;
}

// Limits the height of the tree that is built, where NestingScope limits the productions open at
// one time. Both are needed: parentheses open productions without adding height, and a parent's
// height is known only after its children have returned.
void ParseContext::checkDepth(int depth) const {
    if (depth > kMaxDepth) {
        fail(kTooDeep);
    }
}

void ParseContext::track(ReferenceExpressionAST* reference) {
    if (m_tracker) {
        m_tracker->registerReference(reference);
    }
}

// The two slots of m_tokens swap roles instead of being copied: the lookahead becomes current, and
// the other slot receives the token after it. With no lookahead, as at the start, the current
// token is read first. payloadNext applies to the token after the new current one, so it has to be
// passed on the call that makes the "(" current, not on the one that steps over it.
void ParseContext::advance(bool payloadNext) {
    if (m_lookahead == -1) {
        m_lexer->nextToken(m_tokens[m_current]);
    } else {
        m_current = m_lookahead;
        m_lookahead = -1;
    }
    if (m_tokens[m_current].kind == kTokenEnd) {
        return; // nothing is read beyond the end
    }
    m_lookahead = 1 - m_current;
    // This is the slot of the token that was current until now. A Token reference or a view from
    // currentView() taken before the call therefore shows different text afterwards, so callers
    // copy what they need first.
    Token& next = m_tokens[m_lookahead];
    if (payloadNext) {
        next.clear();
        m_lexer->nextPayloadString(next);
    } else {
        m_lexer->nextToken(next);
    }
    // Sources that ended before the current token began are shown by no token any more.
    m_reader->releasePoppedBefore(currentToken().sourcesPopped);
}

void ParseContext::setError(const CharString& message) {
    m_error.message = message;
    m_error.line = m_reader->currentLine();
    m_error.fileName = m_reader->currentFileName();
}

// --- program, objects, properties -----------------------------------------------------------

ProgramAST* ParseContext::parseProgram() {
    NodeHolder<ProgramAST> program;
    try {
        advance(false);
        program.reset(new ProgramAST());
        m_program = program.get();
        while (currentToken().kind != kTokenEnd) {
            NodeHolder<ObjectAST> parsed(parseObject());
            // A name with a '<' and a later '>' gets its type put in front: type "Mesh" and name
            // "<1>" make "Mesh<1>". This has to happen before the lookup and addObject below,
            // since both use the name as part of the key.
            const char* name = parsed->name.c_str();
            const char* open = std::strchr(name, '<');
            if (open && std::strchr(open, '>')) {
                CharString full;
                full.assignConcat(parsed->type.c_str(), name);
                parsed->name = full;
            }
            const double prevTime = m_definitionPrevTime, time = m_definitionTime;
            if (m_tracker) {
                // Values about to be replaced by this definition go untracked first.
                ObjectAST* existing =
                    program->objectSet.find(parsed->type.c_str(), parsed->name.c_str());
                if (existing && existing != parsed.get()) {
                    for (PropertyAST* p = parsed->firstProperty; p; p = p->next) {
                        PropertyAST* old = existing->findProperty(p->name);
                        if (old && old->mergeReplacesValue(prevTime, time)) {
                            m_tracker->forgetValue(existing, old->value);
                        }
                    }
                }
            }
            // The result is parsed itself when the key was new, otherwise the earlier object that
            // this definition was merged into. isNew has to be worked out before disown(), while
            // the holder still knows its node; the holder gives the node up in both cases.
            ObjectAST* node = program->addObject(parsed.get(), prevTime, time);
            const bool isNew = node == parsed.get();
            parsed.disown();
            if (m_tracker) {
                m_tracker->objectDone(node, isNew);
            }
        }
        m_program = nullptr;
        return program.disown();
    } catch (const InvalidSyntaxException& e) {
        setError(e.getMessage());
    } catch (const InvalidSourceFile& e) {
        setError(e.getMessage());
    }
    // referencedName() reads names through m_program, so it must not keep pointing at a program
    // this parse has given up.
    m_program = nullptr;
    return nullptr;
}

ObjectAST* ParseContext::parseObject() {
    // The times in effect where the definition starts: by the time its closing brace is
    // current, the lookahead may already have run a time directive that follows it.
    const double prevTime = m_reader->previousTime(), time = m_reader->time();
    NodeHolder<ObjectAST> object(m_pools->newObject());
    // The text is taken before accept(), which steps past the token and lets its slot be refilled.
    object->type = currentName();
    object->name = CharString();
    if (!accept(kTokenIdentifier)) {
        fail("Expected identifier");
    }
    // The name is optional: "Type { ... }" leaves it empty. The affix is applied to the object's
    // name but not to its type.
    if (currentToken().kind == kTokenIdentifier) {
        object->name = affixed(currentText());
        advance(false);
    }
    if (!accept(kTokenLeftBrace)) {
        fail("expected a \"{\" at beginning of object definition");
    }
    // Stopping at the end of input as well lets a missing closing brace reach the check after the
    // loop, instead of being reported as a malformed property.
    while (currentToken().kind != kTokenRightBrace && currentToken().kind != kTokenEnd) {
        NodeHolder<PropertyAST> property(parseProperty());
        const double before = m_definitionPrevTime, now = m_definitionTime;
        if (m_tracker) {
            // A property given twice within one definition: if the merge will replace the first
            // value, the tracker has to let go of its references before addProperty does so. The
            // object has not been added to the program yet, so no object is named.
            PropertyAST* old = object->findProperty(property->name);
            if (old && old->mergeReplacesValue(before, now)) {
                m_tracker->forgetValue(nullptr, old->value);
            }
        }
        object->addProperty(property.get(), before, now);
        property.disown();
    }
    if (currentToken().kind == kTokenEnd) {
        fail("expected a \"{\" at end of object definition");
    }
    advance(false);
    // parseProperty leaves the times of each property in these two members, which the loop above
    // reads straight away. The object's own times are put back last, for parseProgram to merge
    // with.
    m_definitionPrevTime = prevTime;
    m_definitionTime = time;
    return object.disown();
}

PropertyAST* ParseContext::parseProperty() {
    // Name, file, line and times are taken while the name is the current token. The value may run
    // over several lines, and the lookahead may meet a time directive, so read later they could
    // belong to what follows.
    const CharString name = currentName();
    const CharString file = m_reader->currentFileName();
    const int line = m_reader->currentLine();
    const double prevTime = m_reader->previousTime(), time = m_reader->time();
    advance(false);
    if (!accept(kTokenEquals)) {
        fail("expected a \"=\" after property name");
    }
    // The counter goes up for each reference, runtime value and interpolate node, so an unchanged
    // count means the value holds none of them. If it stands at 7, "a = 1 + 2;" leaves it at 7 and
    // the property is plain, while "b = box.pos;" makes it 8 and the property is not.
    const uint32_t decoratedBefore = m_decoratedNodes;
    NodeHolder<ExpressionAST> value(parseExpression());
    if (!accept(kTokenSemicolon)) {
        fail("expected a \";\" after property definition");
    }
    // The holder lets go after the property exists, so the value keeps an owner should newProperty
    // throw.
    PropertyAST* property = m_pools->newProperty(name, value.get(), file, line);
    value.disown();
    property->plainValue = m_decoratedNodes == decoratedBefore;
    if (m_tracker) {
        m_tracker->propertyDone(property->value);
    }
    m_definitionPrevTime = prevTime;
    m_definitionTime = time;
    return property;
}

// --- expressions ----------------------------------------------------------------------------

ExpressionAST* ParseContext::parseBinaryChain(ExpressionAST* (ParseContext::*operand)(), int opA,
                                              int opB) {
    // Builds left-associative trees: "a - b - c" becomes (a - b) - c, because the node made in
    // each round is the left operand of the next. The operand method decides what binds tighter
    // than opA and opB.
    NodeHolder<ExpressionAST> left((this->*operand)());
    // A chain of terms is one level of nesting however long it is: its walkers loop over it.
    const int first = m_lastDepth;
    int depth = first;
    for (;;) {
        const int op = currentToken().kind;
        if (op != opA && op != opB) {
            break;
        }
        advance(false);
        NodeHolder<ExpressionAST> right((this->*operand)());
        // For "1 + 2 + 3" the first operand has depth 1, the first operator makes the chain 2
        // deep, and the second leaves it at 2, since depth is measured from the operands and not
        // from the node built so far. One operand of depth 5 makes the chain 6 deep.
        depth = std::max(depth, std::max(first, m_lastDepth) + 1);
        checkDepth(depth);
        BinaryExpressionAST* binary = m_pools->newBinary(left.get(), right.get(), op);
        left.disown();
        right.disown();
        left.reset(binary);
    }
    m_lastDepth = depth;
    return left.disown();
}

ExpressionAST* ParseContext::parseExpression() {
    // Most expressions are one number (the components of vectors, matrices and colours): when no
    // operator follows it, the number is made here, with the same steps the chains below take.
    if (currentToken().kind == kTokenNumber) {
        // All four operators have to be ruled out, not just plus and minus: parseTerm is skipped
        // here as well, and "2 * 3" would otherwise end after the 2. The scope keeps the nesting
        // limit the same as on the way through parsePrimary.
        const int next = lookaheadToken().kind;
        if (next != kTokenPlus && next != kTokenMinus && next != kTokenStar &&
            next != kTokenSlash) {
            NestingScope scope(m_nesting, kMaxDepth);
            m_lastDepth = 1;
            return m_pools->newNumber(parseNumberLiteral());
        }
    }
    return parseBinaryChain(&ParseContext::parseTerm, kTokenPlus, kTokenMinus);
}

// Multiplication binds tighter because it sits one level below addition: in "1 + 2 * 3" the outer
// chain asks for a term after the plus, and this method takes "2 * 3" whole before it returns.
ExpressionAST* ParseContext::parseTerm() {
    return parseBinaryChain(&ParseContext::parsePrimary, kTokenStar, kTokenSlash);
}

// One sign at most is taken here, and it binds tighter than the binary operators: "-a * b" is (-a)
// * b, and "2 - -3" is accepted, but "--3" fails because parseOperand does not accept a sign. A
// minus before a number makes a negation node around it, not a negative number node.
ExpressionAST* ParseContext::parsePrimary() {
    NestingScope scope(m_nesting, kMaxDepth);
    bool negate = false;
    if (currentToken().kind == kTokenMinus) {
        negate = true;
        advance(false);
    } else if (currentToken().kind == kTokenPlus) {
        advance(false);
    }
    ExpressionAST* operand = parseOperand();
    if (!negate) {
        return operand;
    }
    // The operand has an owner while checkDepth may throw.
    NodeHolder<ExpressionAST> held(operand);
    const int depth = m_lastDepth + 1;
    checkDepth(depth);
    NegatedExpressionAST* negated = m_pools->newNegated(operand);
    held.disown();
    m_lastDepth = depth;
    return negated;
}

// Lists of plain numbers use this for signed literals: a minus, then a plus, are each optional, so
// "-+5" reads as -5. Calls from the expression methods arrive with a number already current, and
// the sign branches do nothing there.
double ParseContext::parseNumberLiteral() {
    bool negative = false;
    if (currentToken().kind == kTokenMinus) {
        negative = true;
        advance(false);
    }
    if (currentToken().kind == kTokenPlus) {
        advance(false);
    }
    if (currentToken().kind != kTokenNumber) {
        fail("Expected a number literal");
    }
    double v = textToNumber(currentView());
    advance(false);
    return negative ? -v : v;
}

ExpressionAST* ParseContext::parseOperand() {
    // A reference into the token slot, good until the next advance(); each case reads what it
    // needs from it first. Depth 1 suits a leaf, and the cases that build something taller set
    // m_lastDepth again.
    const Token& token = currentToken();
    m_lastDepth = 1;
    switch (token.kind) {
    case kTokenNumber:
        return m_pools->newNumber(parseNumberLiteral());
    case kTokenString: {
        const CharString folder = m_reader->currentFolder();
        // The long form keeps the literal's extent in the source (escapes included), which
        // the lexer saturates at 2 GiB.
        if (token.overflow >= 1) {
            m_reader->noteDeferredPayload(token.position.stream);
        }
        ExpressionAST* node = token.overflow < 1
                                  ? m_pools->newString(currentText(), folder)
                                  : m_pools->newLongString(token.position, token.extent, folder);
        NodeHolder<ExpressionAST> held(node);
        advance(false);
        return held.disown();
    }
    case kTokenLeftParen: {
        advance(false);
        NodeHolder<ExpressionAST> inner(parseExpression());
        if (!accept(kTokenRightParen)) {
            fail("Expected \")\"");
        }
        return inner.disown(); // m_lastDepth is the inner expression's
    }
    case kTokenIdentifier:
        // The lookahead decides, so the name is still the current token when parseCall or
        // parseReference starts and reads it.
        if (lookaheadToken().kind == kTokenLeftParen) {
            return parseCall();
        }
        return parseReference();
    default:
        fail(joined("Token \"", currentText().c_str(), "\" not recognized as valid token"));
    }
}

// Sharing is tried only without an affix, because the name as written is then the one to look up.
// A name not found, such as that of an object defined later, gets a string of its own and is not
// an error here.
CharString ParseContext::referencedName() const {
    // A reference mostly names an object defined before it: that object's string is shared.
    if (m_program && m_nameAffix.isEmpty()) {
        const uint32_t slot = m_program->nameMap.find(currentView());
        if (slot < m_program->nameMap.capacity()) {
            return m_program->nameMap.entry(slot).value->name;
        }
    }
    return affixed(currentText());
}

// Handles four forms: "obj::value" makes a runtime value, "obj.prop" a property reference,
// "obj.prop[i]" or "obj.prop.x" an array node around such a reference, and "obj" alone an object
// reference. The "::" arrives as two colon tokens. Each form adds to m_decoratedNodes, which keeps
// the enclosing property from being marked plain.
ExpressionAST* ParseContext::parseReference() {
    const CharString objectName = referencedName();
    accept(kTokenIdentifier);
    m_lastDepth = 1;
    if (currentToken().kind == kTokenColon) {
        advance(false);
        if (!accept(kTokenColon)) {
            fail("Expected \":\" to form Runtime value reference");
        }
        const CharString valueName = currentName();
        if (!accept(kTokenIdentifier)) {
            fail("Identifier expected");
        }
        NodeHolder<RuntimeValueAST> runtime(new RuntimeValueAST(objectName, valueName));
        ++m_decoratedNodes;
        track(runtime.get());
        return runtime.disown();
    }
    if (currentToken().kind == kTokenDot) {
        accept(kTokenDot);
        const CharString propertyName = currentName();
        if (!accept(kTokenIdentifier)) {
            fail("Identifier expected");
        }
        NodeHolder<PropertyReferenceAST> reference(
            new PropertyReferenceAST(objectName, propertyName));
        ++m_decoratedNodes;
        const int kind = currentToken().kind;
        // A reference with nothing after it is complete and goes to the tracker; with a bracket or
        // a dot it becomes the base of an array node instead.
        if (kind != kTokenLeftBracket && kind != kTokenDot) {
            track(reference.get());
            return reference.disown();
        }
        NodeHolder<ArrayExpressionAST> array(new ArrayExpressionAST(reference.get()));
        reference.disown();
        int depth = 1;
        while (currentToken().kind == kTokenLeftBracket) {
            advance(false);
            NodeHolder<ExpressionAST> index(parseExpression());
            depth = std::max(depth, m_lastDepth);
            array->indices.push_back(index.get());
            index.disown();
            if (!accept(kTokenRightBracket)) {
                fail("Expected \"[\"");
            }
        }
        // A single member may follow, and only after the brackets. It is stored as a number node
        // like a written index, so "a.m[1].y" gets the indices 1 and 1. The index is looked up
        // before advance() replaces the token's text.
        if (currentToken().kind == kTokenDot) {
            advance(false);
            const int index = memberIndex(currentView());
            advance(false);
            if (index < 0) {
                fail("expected valid indexing member (x,y,z,r,g,b,alpha,etc.)");
            }
            NodeHolder<ExpressionAST> member(m_pools->newNumber(index));
            array->indices.push_back(member.get());
            member.disown();
        }
        m_lastDepth = depth + 1;
        checkDepth(m_lastDepth);
        return array.disown();
    }
    NodeHolder<ObjectReferenceAST> bare(m_pools->newObjectReference(objectName));
    ++m_decoratedNodes;
    track(bare.get());
    return bare.disown();
}

// The name is a view of the current token and holds until the chosen method advances. Builtin
// functions are looked up first, so a builtin of the same name would win over the constructors
// below; an id of 0 means there is none.
ExpressionAST* ParseContext::parseCall() {
    const std::string_view name = currentView();
    int argumentCount = 0;
    if (const int id = findBuiltinFunction(name, &argumentCount)) {
        return parseBuiltin(id, argumentCount);
    }
    if (name == "List") {
        return parseList();
    }
    if (name == "interpolate") {
        return parseInterpolate();
    }
    if (name == "Vector") {
        return parseVector("Vector", VectorExpressionAST::kVectorKind);
    }
    if (name == "Color") {
        return parseVector("Color", VectorExpressionAST::kColorKind);
    }
    if (name == "AColor") {
        return parseAColor();
    }
    if (name == "Matrix") {
        return parseMatrix();
    }
    if (name == "Transform") {
        return parseTransform();
    }
    if (name == "TransformHex") {
        return parseTransformHex();
    }
    if (name == "ListInt") {
        return parseNumberList<int32_t>("ListInt", m_ints);
    }
    if (name == "ListFloat") {
        return parseNumberList<float>("ListFloat", m_floats);
    }
    if (name == "ListVector") {
        return parseTripleList<Vector>("ListVector", "Vector", m_vectors);
    }
    if (name == "ListColor") {
        return parseTripleList<Color>("ListColor", "Color", m_colors);
    }
    if (name == "ListString") {
        return parseStringList();
    }
    if (name == "ListIntHex") {
        return parseHexList<int32_t>("ListIntHex");
    }
    if (name == "ListFloatHex") {
        return parseHexList<float>("ListFloatHex");
    }
    if (name == "ListVectorHex") {
        return parseHexList<Vector>("ListVectorHex");
    }
    if (name == "ListColorHex") {
        return parseHexList<Color>("ListColorHex");
    }
    fail(joined("Functor \"", currentText().c_str(), "\" not recognized"));
}

// Starts with the function's name current and ends with the first token after "(" current, which
// is where the callers begin to read arguments.
void ParseContext::openCall(const char* message, const char* name, const char* end,
                            bool payloadNext) {
    advance(payloadNext);
    if (!accept(kTokenLeftParen)) {
        // The message is only put together when it is needed.
        fail(joined(message, name, end));
    }
}

ExpressionAST* ParseContext::parseBuiltin(int id, int argumentCount) {
    openCall("Expected \"(\" after function name");
    NodeHolder<BuiltinFunctionAST> call(new BuiltinFunctionAST(id));
    // The number is drawn once, at parse time, and stored in the node. It is drawn before the
    // arguments are parsed, so in a nested call the outer function draws before the inner one;
    // moving the draw would change which number each call gets.
    if (id == kBuiltinRandom || id == kBuiltinUniform) {
        call->randomNumber = drawParseRandom();
    }
    int depth = 0;
    for (int i = 0; i < argumentCount && i < BuiltinFunctionAST::kMaxArguments; ++i) {
        if (i > 0 && !accept(kTokenComma)) {
            fail("Expected \",\" between function arguments");
        }
        call->arguments[i] = parseExpression();
        // The count grows with each stored argument, so it matches the filled entries even if a
        // later argument throws. A function without arguments skips the loop and expects ")" at
        // once.
        call->argumentCount = i + 1;
        depth = std::max(depth, m_lastDepth);
    }
    if (!accept(kTokenRightParen)) {
        fail("Expected \")\" to close function call");
    }
    m_lastDepth = depth + 1;
    checkDepth(m_lastDepth);
    return call.disown();
}

// "List()" is a valid empty list of depth 1. After a comma another item is required, so "List(1,)"
// fails, unlike the number lists below.
ExpressionAST* ParseContext::parseList() {
    openCall("Expected \"(\" after List");
    NodeHolder<ListExpressionAST> list(new ListExpressionAST());
    int depth = 0;
    if (currentToken().kind != kTokenRightParen) {
        for (;;) {
            NodeHolder<ExpressionAST> item(parseExpression());
            depth = std::max(depth, m_lastDepth);
            list->addItem(item.get());
            item.disown();
            if (!accept(kTokenComma)) {
                break;
            }
        }
    }
    if (!accept(kTokenRightParen)) {
        fail("Expected \")\"");
    }
    m_lastDepth = depth + 1;
    checkDepth(m_lastDepth);
    return list.disown();
}

// Expects one or more pairs, as in "interpolate((0, 1), (10, 5))", each a time and a value that
// may be full expressions; an empty call fails. The node takes the context's time settings with
// it, and counting it as decorated keeps its property from being marked plain.
ExpressionAST* ParseContext::parseInterpolate() {
    openCall("Expected \"(\" after function interpolate");
    NodeHolder<InterpolateExpressionAST> node(m_pools->newInterpolate());
    ++m_decoratedNodes;
    node->fractionalTime = m_fractionalTime;
    node->baseTime = m_time;
    int depth = 0;
    for (;;) {
        if (!accept(kTokenLeftParen)) {
            fail("Expected \"(\" to begin interpolate pair");
        }
        NodeHolder<ExpressionAST> keyTime(parseExpression());
        depth = std::max(depth, m_lastDepth);
        if (!accept(kTokenComma)) {
            fail("Expected \",\" between interpolate pair elements");
        }
        NodeHolder<ExpressionAST> value(parseExpression());
        depth = std::max(depth, m_lastDepth);
        if (!accept(kTokenRightParen)) {
            fail("Expected \")\" after interpolate pair");
        }
        // The node takes over both halves of the pair, so the holders release them right after and
        // not before.
        node->addKey(keyTime.get(), value.get());
        keyTime.disown();
        value.disown();
        if (!accept(kTokenComma)) {
            break;
        }
    }
    if (!accept(kTokenRightParen)) {
        fail("Expected \")\" after interpolate");
    }
    m_lastDepth = depth + 1;
    checkDepth(m_lastDepth);
    return node.disown();
}

// Vector and Color have the same grammar and differ in kind and in the name used in messages. The
// components are full expressions: "Vector(1, 2 + 3, a.x)" is accepted.
ExpressionAST* ParseContext::parseVector(const char* n, int32_t kind) {
    openCall("Expected \"(\" before ", n, " definition");
    // A lambda, so that the message is put together only when a comma is missing.
    const auto comma = [n]() { return joined("Expected \",\" in ", n, " definition"); };
    NodeHolder<ExpressionAST> x(parseExpression());
    int depth = m_lastDepth;
    if (!accept(kTokenComma)) {
        fail(comma());
    }
    NodeHolder<ExpressionAST> y(parseExpression());
    depth = std::max(depth, m_lastDepth);
    if (!accept(kTokenComma)) {
        fail(comma());
    }
    NodeHolder<ExpressionAST> z(parseExpression());
    depth = std::max(depth, m_lastDepth);
    if (!accept(kTokenRightParen)) {
        fail(joined("Expected \")\" after ", n, " definition"));
    }
    VectorExpressionAST* node = m_pools->newVector(kind, x.get(), y.get(), z.get());
    x.disown();
    y.disown();
    z.disown();
    m_lastDepth = depth + 1;
    // The new node gets an owner before checkDepth can throw. For "Vector(1, 2, 3)" the components
    // have depth 1 and the vector 2.
    NodeHolder<ExpressionAST> held(node);
    checkDepth(m_lastDepth);
    return held.disown();
}

ExpressionAST* ParseContext::parseAColor() {
    openCall("Expected \"(\" before AColor definition");
    NodeHolder<ExpressionAST> parts[4];
    int depth = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !accept(kTokenComma)) {
            fail(i < 3 ? "Expected \",\" in AColor definition"
                       : "Expected \")\" after AColor definition");
        }
        parts[i].reset(parseExpression());
        depth = std::max(depth, m_lastDepth);
    }
    if (!accept(kTokenRightParen)) {
        fail("Expected \")\" after AColor definition");
    }
    AColorExpressionAST* node =
        m_pools->newAColor(parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get());
    // The parts stay with their holders until newAColor has returned the node that takes them;
    // releasing them earlier would leave them without an owner if it threw.
    for (auto& part : parts) {
        part.disown();
    }
    NodeHolder<ExpressionAST> held(node);
    m_lastDepth = depth + 1;
    checkDepth(m_lastDepth);
    return held.disown();
}

// The three columns are full expressions and need not be written as Vector(...). With numeric
// vectors the depths add up as 1 for a number, 2 for a column and 3 for the matrix.
ExpressionAST* ParseContext::parseMatrix() {
    openCall("Expected \"(\" before Matrix definition");
    NodeHolder<ExpressionAST> columns[3];
    int depth = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && !accept(kTokenComma)) {
            fail("Expected \",\" in Matrix definition");
        }
        columns[i].reset(parseExpression());
        depth = std::max(depth, m_lastDepth);
    }
    if (!accept(kTokenRightParen)) {
        fail("Expected \")\" after Matrix definition");
    }
    MatrixExpressionAST* node =
        m_pools->newMatrix(columns[0].get(), columns[1].get(), columns[2].get());
    for (auto& column : columns) {
        column.disown();
    }
    NodeHolder<ExpressionAST> held(node);
    m_lastDepth = depth + 1;
    checkDepth(m_lastDepth);
    return held.disown();
}

// The matrix comes first and the offset second, the same order in which memberIndex numbers "m"
// and "offset".
ExpressionAST* ParseContext::parseTransform() {
    openCall("Expected \"(\" in Transform definition");
    NodeHolder<ExpressionAST> matrix(parseExpression());
    int depth = m_lastDepth;
    if (!accept(kTokenComma)) {
        fail("Expected \",\" in Transform definition");
    }
    NodeHolder<ExpressionAST> offset(parseExpression());
    depth = std::max(depth, m_lastDepth);
    if (!accept(kTokenRightParen)) {
        fail("Expected \")\" in Transform definition");
    }
    TransformExpressionAST* node = m_pools->newTransform(matrix.get(), offset.get());
    matrix.disown();
    offset.disown();
    NodeHolder<ExpressionAST> held(node);
    m_lastDepth = depth + 1;
    checkDepth(m_lastDepth);
    return held.disown();
}

// Reports a doubtful payload to the log and lets the parse go on. It has to be called while the
// payload is the current token; a token of another kind, or a reader without a log, makes it do
// nothing. The message has the form "file:line: name: reason".
void ParseContext::warnAboutPayload(const char* name, const CharString& file, int line,
                                    int elementSize, int minimumBytes) {
    ProgressLog* log = m_reader->log();
    const Token& payload = currentToken();
    if (!log || payload.kind != kTokenString) {
        return;
    }
    // The length the node keeps: the whole payload in payload mode, else the text held.
    const int64_t length = takesPayload(name) ? payload.length : payload.text.count();
    const CharString reason = payloadProblem(payload.text.data(), payload.text.count(), length,
                                             elementSize, minimumBytes);
    if (reason.isEmpty()) {
        return;
    }
    const std::string text = std::string(file.c_str()) + ":" + std::to_string(line) + ": " + name +
                             ": " + reason.c_str();
    log->warning(text.c_str());
}

ExpressionAST* ParseContext::parseTransformHex() {
    // The string after '(' is read when '(' becomes current: its place is the lexer's then.
    advance(false);
    const CharString file = m_lexer->tokenFileName();
    const int line = m_lexer->tokenLine();
    if (!accept(kTokenLeftParen)) {
        fail(CharString("Expected \"(\" in TransformHex definition"));
    }
    // A reference into the token slot: position and length go into the node before advance()
    // refills the slot.
    const Token& text = currentToken();
    // Nine floats, four bytes of padding and three doubles.
    warnAboutPayload("TransformHex", file, line, 1, 64);
    m_reader->noteDeferredPayload(text.position.stream);
    NodeHolder<ExpressionAST> node(m_pools->newTransformHex(text.position, text.text.count()));
    advance(false);
    if (!accept(kTokenRightParen)) {
        fail("Expected \")\" after TransformHex definition");
    }
    m_lastDepth = 1;
    return node.disown();
}

template <class T>
ExpressionAST* ParseContext::parseNumberList(const char* name, ElementSequence<T>& elements) {
    openCall("Expected \"(\" before ", name, " definition");
    // The sequence is a member reused from list to list, so it must be emptied first. Sharing it
    // works because the elements are literals: no list can begin while another is being read.
    // toArray() then gives the node its own result.
    elements.restart();
    // The closing bracket is tested at the top of each round, so both an empty list and a trailing
    // comma pass: "ListInt(1, 2,)" has two elements.
    while (currentToken().kind != kTokenRightParen) {
        const double v = parseNumberLiteral();
        if constexpr (std::is_same_v<T, int32_t>) {
            // Integers pass through double first: "3.9" is stored as 3, and "3000000000", being
            // out of range, as INT_MIN.
            elements.add(toInt32(v));
        } else {
            elements.add(float(v));
        }
        if (!accept(kTokenComma)) {
            break;
        }
    }
    if (!accept(kTokenRightParen)) {
        fail(") expected");
    }
    auto list = std::make_unique<ListTypeExpressionAST<T>>();
    list->elements = elements.toArray();
    list->isInline = 1;
    // The elements are stored as values and not as child expressions, so a list counts as a leaf
    // however long it is.
    m_lastDepth = 1;
    return list.release();
}

// Each element has to spell out its keyword, as in "ListVector(Vector(1, 2, 3), Vector(4, 5, 6))",
// but its components are number literals, not expressions. As in parseNumberList, an empty list
// and a trailing comma are accepted.
template <class T>
ExpressionAST* ParseContext::parseTripleList(const char* name, const char* keyword,
                                             ElementSequence<T>& elements) {
    openCall("Expected \"(\" before ", name, " definition");
    elements.restart();
    const auto noKeyword = [&]() {
        return joined("Expected ", keyword, joined(" keyword in ", name, " definition").c_str());
    };
    while (currentToken().kind != kTokenRightParen) {
        if (currentToken().kind != kTokenIdentifier || currentView() != keyword) {
            fail(noKeyword());
        }
        advance(false);
        if (!accept(kTokenLeftParen)) {
            fail(joined("\"(\" expected after ", keyword, " keyword"));
        }
        float v[3];
        for (int i = 0; i < 3; ++i) {
            if (i > 0 && !accept(kTokenComma)) {
                fail("\",\" expected");
            }
            // Parsed as double and narrowed to float here, one component at a time in source
            // order.
            v[i] = float(parseNumberLiteral());
        }
        if (!accept(kTokenRightParen)) {
            fail("\")\" expected");
        }
        elements.add(T{v[0], v[1], v[2]});
        if (!accept(kTokenComma)) {
            break;
        }
    }
    if (!accept(kTokenRightParen)) {
        fail("");
    }
    auto list = std::make_unique<ListTypeExpressionAST<T>>();
    list->elements = elements.toArray();
    list->isInline = 1;
    m_lastDepth = 1;
    return list.release();
}

ExpressionAST* ParseContext::parseStringList() {
    openCall("Expected \"(\" before ListString definition");
    m_strings.restart();
    // The empty list is handled before the loop, and the loop requires a string after each comma,
    // so a trailing comma is an error here.
    if (currentToken().kind != kTokenRightParen) {
        for (;;) {
            if (currentToken().kind != kTokenString) {
                fail("Expected a string");
            }
            m_strings.add(currentText());
            advance(false);
            if (!accept(kTokenComma)) {
                break;
            }
        }
    }
    if (!accept(kTokenRightParen)) {
        fail(") expected");
    }
    auto list = std::make_unique<ListTypeExpressionAST<CharString>>();
    list->elements = m_strings.toArray();
    list->isInline = 1;
    list->sourceFolder = m_reader->currentFolder();
    m_lastDepth = 1;
    return list.release();
}

template <class T>
ExpressionAST* ParseContext::parseHexList(const char* n) {
    // The payload string after '(' is read when '(' becomes current: its place is the lexer's
    // then.
    advance(takesPayload(n));
    // File and line are asked of the lexer before accept() moves it on to the token after the
    // payload; they are used for the warning below.
    const CharString file = m_lexer->tokenFileName();
    const int line = m_lexer->tokenLine();
    if (!accept(kTokenLeftParen)) {
        fail(joined("Expected \"(\" before ", n, " definition"));
    }
    warnAboutPayload(n, file, line, int(sizeof(T)), 0);
    auto list = std::make_unique<ListTypeExpressionAST<T>>();
    // The node records where the payload is and how long, not its elements, and isInline = 0 sets
    // it apart from the lists whose elements are written out. Place and length must be copied
    // before advance() replaces the token.
    list->textPayload = currentToken().position;
    m_reader->noteDeferredPayload(list->textPayload.stream);
    list->textLength = currentToken().length;
    list->isInline = 0;
    if (m_prefetch) {
        // A view of the text is taken only for a payload that is present and not empty, but the
        // list is handed to the prefetch in either case.
        if (list->textPayload.isPresent() && list->textLength > 0) {
            list->aheadText = m_reader->viewPayloadOfParse(
                list->textPayload.stream, list->textPayload.offset, uint32_t(list->textLength));
        }
        m_prefetch->add(*list);
    }
    advance(false);
    if (!accept(kTokenRightParen)) {
        fail(joined("Expected \")\" after ", n, " definition"));
    }
    m_lastDepth = 1;
    return list.release();
}

} // namespace KUtils

#include "scene/lang/lexer.h"

#include "scene/lang/encoded_payload.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/source_reader.h"

#include <climits>
#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KUtils {

namespace {

constexpr bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// Letters, '_', '@', '|' and every byte from 128 on, so UTF-8 names are identifiers.
constexpr bool isIdentifierStart(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || c == '|' ||
           c >= 128;
}

// Names that start with '<' (<frame>, <a-b>, <list[2]>) also run on over these.
constexpr bool isAngleNameCharacter(int c) {
    return c == '*' || c == '-' || c == '<' || c == '>' || c == '?' || c == '[' || c == ']';
}

// What continues an identifier, by byte: 1 for every identifier, 2 for one that began with '<'.
struct IdentifierBytes {
    uint8_t of[256] = {};
    constexpr IdentifierBytes() {
        for (int c = 0; c < 256; ++c) {
            if (isIdentifierStart(c) || isDigit(c)) {
                of[c] = 3;
            } else if (isAngleNameCharacter(c)) {
                of[c] = 2;
            }
        }
    }
};
constexpr IdentifierBytes kIdentifierBytes;

constexpr int singleCharacterKind(int c) {
    switch (c) {
    case '(':
        return kTokenLeftParen;
    case ')':
        return kTokenRightParen;
    case '*':
        return kTokenStar;
    case '+':
        return kTokenPlus;
    case ',':
        return kTokenComma;
    case '-':
        return kTokenMinus;
    case '.':
        return kTokenDot;
    case ';':
        return kTokenSemicolon;
    case '=':
        return kTokenEquals;
    case '{':
        return kTokenLeftBrace;
    case '}':
        return kTokenRightBrace;
    case '[':
        return kTokenLeftBracket;
    case ']':
        return kTokenRightBracket;
    case '^':
        return kTokenCaret;
    case ':':
        return kTokenColon;
    default:
        return -1;
    }
}

// What a token that begins with a byte is, for the scan in place; one-character tokens with
// their kind.
enum StartClass : uint8_t { kStartOther, kStartName, kStartAngleName, kStartDigit, kStartSingle };
struct StartBytes {
    uint8_t of[256] = {};
    int8_t kind[256] = {};
    constexpr StartBytes() {
        for (int c = 0; c < 256; ++c) {
            const int single = c == '/' ? int(kTokenSlash) : singleCharacterKind(c);
            if (isIdentifierStart(c)) {
                of[c] = kStartName;
            } else if (c == '<') {
                of[c] = kStartAngleName;
            } else if (isDigit(c)) {
                of[c] = kStartDigit;
            } else if (single >= 0) {
                of[c] = kStartSingle;
                kind[c] = int8_t(single);
            }
        }
    }
};

constexpr StartBytes kStartBytes;

// The first byte of [p, end) that does not continue a name that began with a letter, else
// end; sixteen bytes a step where SSE2 is there (names are mostly shorter, so one step).
const unsigned char* endOfName(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    // Signed compares only: a byte in [lo, lo + n) when byte + (0x80 - lo) < -128 + n.
    const __m128i letterShift = _mm_set1_epi8(char(0x80 - 'a')),
                  letterRange = _mm_set1_epi8(-128 + 26);
    const __m128i digitShift = _mm_set1_epi8(char(0x80 - '0')),
                  digitRange = _mm_set1_epi8(-128 + 10);
    const __m128i lowerCase = _mm_set1_epi8(0x20), zero = _mm_setzero_si128();
    const __m128i underscore = _mm_set1_epi8('_'), at = _mm_set1_epi8('@'),
                  bar = _mm_set1_epi8('|');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i lower = _mm_or_si128(v, lowerCase);
        __m128i name = _mm_cmplt_epi8(_mm_add_epi8(lower, letterShift), letterRange);
        name = _mm_or_si128(name, _mm_cmplt_epi8(_mm_add_epi8(v, digitShift), digitRange));
        name = _mm_or_si128(name, _mm_cmplt_epi8(v, zero)); // 128 and above
        name = _mm_or_si128(name, _mm_cmpeq_epi8(v, underscore));
        name = _mm_or_si128(name, _mm_or_si128(_mm_cmpeq_epi8(v, at), _mm_cmpeq_epi8(v, bar)));
        const unsigned other = ~unsigned(_mm_movemask_epi8(name)) & 0xFFFFu;
        if (other) {
            return p + __builtin_ctz(other);
        }
        p += 16;
    }
#endif
    while (p < end && (kIdentifierBytes.of[*p] & 1)) {
        ++p;
    }
    return p;
}

// Every byte as a text of its own, for the single-character tokens.
struct ByteTexts {
    char of[256] = {};
    constexpr ByteTexts() {
        for (int c = 0; c < 256; ++c) {
            of[c] = char(c);
        }
    }
};
constexpr ByteTexts kByteTexts;

// The first byte of [from, end) that is a or b, else end; sixteen bytes or more a step where
// SSE2 is there.
const char* findEither(const char* from, const char* end, char a, char b) {
#if defined(__SSE2__)
    const __m128i wantA = _mm_set1_epi8(a), wantB = _mm_set1_epi8(b);
    // Long runs (payloads, comments) sixty-four bytes a step, one test for the four loads.
    while (end - from >= 64) {
        const auto* v = reinterpret_cast<const __m128i*>(from);
        const __m128i v0 = _mm_loadu_si128(v), v1 = _mm_loadu_si128(v + 1);
        const __m128i v2 = _mm_loadu_si128(v + 2), v3 = _mm_loadu_si128(v + 3);
        const __m128i any = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v0, wantA), _mm_cmpeq_epi8(v0, wantB)),
                         _mm_or_si128(_mm_cmpeq_epi8(v1, wantA), _mm_cmpeq_epi8(v1, wantB))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v2, wantA), _mm_cmpeq_epi8(v2, wantB)),
                         _mm_or_si128(_mm_cmpeq_epi8(v3, wantA), _mm_cmpeq_epi8(v3, wantB))));
        if (_mm_movemask_epi8(any)) {
            break; // the sixteen-byte steps below find it
        }
        from += 64;
    }
    while (end - from >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const int mask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, wantA), _mm_cmpeq_epi8(v, wantB)));
        if (mask) {
            return from + __builtin_ctz(unsigned(mask));
        }
        from += 16;
    }
#endif
    while (from < end && *from != a && *from != b) {
        ++from;
    }
    return from;
}

// The end of a number scanned in place from from, the byte after its first digit: the byte
// after the number, which stands before end too; null where the number may run on past end or
// holds a line break, which go character by character. lost: an exponent without a digit.
const unsigned char* scanNumber(const unsigned char* p, const unsigned char* end, bool& lost) {
    while (p < end && isDigit(*p)) {
        ++p;
    }
    bool dot = false;
    if (p < end && *p == '.') {
        dot = true;
        ++p;
        while (p < end && isDigit(*p)) {
            ++p;
        }
    }
    if (p >= end) {
        return nullptr;
    }
    lost = false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) {
            ++p;
        }
        if (p >= end) {
            return nullptr;
        }
        if (!isDigit(*p)) {
            lost = true;
        } else {
            while (p < end && isDigit(*p)) {
                ++p;
            }
        }
    } else if (dot && *p == '#') {
        ++p;
        int more = 0;
        if (p < end && (*p == 'I' || *p == 'i')) {
            more = 3;
        } else if (p < end && (*p == 'Q' || *p == 'q')) {
            more = 4;
        }
        // The letters are taken unseen; a line break among them goes the slow way.
        for (; more > 0; --more, ++p) {
            if (p >= end || *p == '\n') {
                return nullptr;
            }
        }
    }
    return p < end ? p : nullptr;
}

const CharString& noFileName() {
    static const CharString name("<nofile>");
    return name;
}

bool isWhitespace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Set bits of a 16-bit mask (no popcount instruction in the baseline instruction set).
constexpr unsigned countBits16(unsigned x) {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
}

// Delivers in place, as getChar would, the white space after the current character c when c
// is white space, and the byte after it. False, with the white space taken, where a directive
// or the end of the source comes first. Inlined, so that the cursor stays in registers.
[[gnu::always_inline]] inline bool takeWhitespace(SourceReader::Cursor& at, int& c) {
    if (!isWhitespace(c)) {
        return true;
    }
    const unsigned char* const data = at.data;
    const uint64_t end = at.end;
    uint64_t next = at.next;
    int64_t line = at.line;
    int32_t lineStart = at.atLineStart;
    // Most often the current character is the run's only one.
    bool scanned = next < end && !isWhitespace(data[next]);
#if defined(__SSE2__)
    // Runs between tokens are short: sixteen bytes classified at once, without a branch a byte.
    if (!scanned && end - next >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + next));
        const unsigned feeds = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        const unsigned returns =
            unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
        const unsigned blanks = unsigned(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')))));
        if (const unsigned other = ~(feeds | returns | blanks) & 0xFFFFu) {
            const unsigned before = (other & (0u - other)) - 1; // the run: bits below the stop
            const unsigned runFeeds = feeds & before, runReturns = returns & before;
            line += countBits16(runFeeds);
            if (runFeeds | runReturns) {
                // The later of the last feed and the last return decides (disjoint masks).
                lineStart = runFeeds > runReturns ? 1 : 0;
            }
            next += uint64_t(__builtin_ctz(other));
            scanned = true;
        }
    }
#endif
    if (!scanned) {
        next = SourceReader::endOfWhitespace(data, next, end, line, lineStart);
    }
    at.line = line;
    if (next >= end || (data[next] == '#' && lineStart)) {
        at.next = next;
        at.atLineStart = lineStart;
        return false;
    }
    c = data[next];
    at.next = next + 1;
    at.atLineStart = 0;
    return true;
}

} // namespace

bool takesPayload(std::string_view name) {
    return name == "ListIntHex" || name == "ListFloatHex" || name == "ListVectorHex" ||
           name == "ListColorHex";
}

const char* tokenKindName(int kind) {
    static const char* const names[] = {
        "Number",      "Invalid",      "LeftParen", "RightParen", "Unknown", "End",
        "Dot",         "Identifier",   "LeftBrace", "RightBrace", "String",  "Semicolon",
        "Equals",      "Plus",         "Minus",     "Slash",      "Star",    "Comma",
        "LeftBracket", "RightBracket", "Caret",     "Colon",
    };
    return kind >= 0 && kind < int(sizeof names / sizeof names[0]) ? names[kind] : "Invalid";
}

Lexer::Lexer(SourceReader& reader) : m_reader(&reader) {
    m_current = reader.getChar();
}

const CharString& Lexer::tokenFileName() const {
    return m_tokenSource ? m_tokenSource->name : noFileName();
}

[[gnu::always_inline]] inline bool Lexer::openCursor(SourceReader::Cursor& at) const {
    return m_current >= 0 && m_reader->cursor(at) && at.next > 0 && at.next <= at.end &&
           at.data[at.next - 1] == m_current;
}

[[gnu::always_inline]] inline void Lexer::closeCursor(const SourceReader::Cursor& at) {
    m_reader->commit(at);
    m_current = at.data[at.next - 1];
}

[[gnu::always_inline]] inline bool Lexer::nextTokenInPlace(Token& token) {
    SourceReader::Cursor at;
    if (!openCursor(at)) {
        return false;
    }
    const unsigned char* const data = at.data;
    const uint64_t end = at.end;
    int c = m_current;
    for (;;) {
        if (!takeWhitespace(at, c)) {
            closeCursor(at);
            return false;
        }
        if (c != '/' || at.next >= end || data[at.next] != '/') {
            break;
        }
        // A comment: the line break that ends it is the current character.
        const auto* from = reinterpret_cast<const char*>(data + at.next + 1);
        const auto* stop = reinterpret_cast<const char*>(data + end);
        const char* lineBreak = findEither(from, stop, '\n', '\r');
        if (lineBreak == stop) {
            closeCursor(at); // the comment's '/' is current: the rest goes the slow way
            return false;
        }
        at.next = uint64_t(reinterpret_cast<const unsigned char*>(lineBreak) - data) + 1;
        c = data[at.next - 1];
        if (c == '\n') {
            ++at.line;
            at.atLineStart = 1;
        } else {
            at.atLineStart = 0;
        }
    }
    // c, the token's first character, is current; the token ends before the byte that follows
    // it, which must stand in the source.
    const uint64_t first = at.next - 1;
    uint64_t after = at.next;
    int kind = kTokenIdentifier;
    bool single = false;
    switch (kStartBytes.of[c]) {
    case kStartName: {
        after = uint64_t(endOfName(data + after, data + end) - data);
        const auto* t = reinterpret_cast<const char*>(data + first);
        if (after - first == 3 && t[0] == 'n' && t[1] == 'a' && t[2] == 'n') {
            kind = kTokenNumber;
        }
        break;
    }
    case kStartAngleName:
        while (after < end && (kIdentifierBytes.of[data[after]] & 3)) {
            ++after;
        }
        break;
    case kStartDigit: {
        bool lost = false;
        const unsigned char* stop = scanNumber(data + after, data + end, lost);
        after = stop && !lost ? uint64_t(stop - data) : end;
        kind = kTokenNumber;
        break;
    }
    case kStartSingle:
        kind = kStartBytes.kind[c];
        single = true;
        break;
    default:
        after = end;
        break;
    }
    if (after >= end || at.atLineStart) {
        closeCursor(at);
        return false;
    }
    const int64_t line = at.line;
    const unsigned char next = data[after];
    at.next = after + 1;
    if (next == '\n') {
        ++at.line;
        at.atLineStart = 1;
    }
    m_reader->commit(at);
    m_current = next;

    token.kind = kind;
    if (single) {
        token.text.setView(&kByteTexts.of[c], 1);
    } else {
        token.text.setView(reinterpret_cast<const char*>(data + first), int(after - first));
    }
    token.length = token.text.count();
    token.overflow = 0;
    token.extent = 0;
    token.position = DeferredPayload{m_reader, at.frame->stream.get(), int64_t(first)};
    token.sourcesPopped = m_reader->popCount();
    m_tokenLine = line > INT_MAX ? INT_MAX : int(line);
    m_tokenSource = at.frame->text;
    return true;
}

void Lexer::skipWhitespace() {
    while (isWhitespace(m_current)) {
        m_reader->skipWhitespaceRun(); // the rest of the run in place
        advance();
    }
}

void Lexer::startToken() {
    m_tokenStart = m_reader->currentPosition();
    m_consumed = 0;
    m_tokenLine = m_reader->currentLine();
    m_tokenSource = m_reader->sourceCount() ? m_reader->currentText() : nullptr;
}

void Lexer::take(Token& token) {
    token.text.append(char(m_current));
    advance();
}

void Lexer::takeStringCharacter(Token& token) {
    if (token.text.count() < Token::kMaxText) {
        token.text.append(char(m_current));
    } else if (token.overflow < INT_MAX) {
        ++token.overflow; // saturated for strings of more than 2 GiB
    }
    advance();
}

void Lexer::nextToken(Token& token) {
    // The scan in place sets every field; the character path builds on a cleared token.
    while (!nextTokenInPlace(token)) {
        token.clear();
        if (nextTokenByCharacter(token)) {
            return;
        }
    }
}

bool Lexer::nextTokenByCharacter(Token& token) {
    skipWhitespace();
    startToken();
    token.position = m_tokenStart;
    token.overflow = 0;
    token.sourcesPopped = m_reader->popCount();
    const int c = m_current;
    if (isIdentifierStart(c) || c == '<') {
        readIdentifier(token);
    } else if (isDigit(c)) {
        readNumber(token);
    } else if (c == '"' || c == '\'') {
        readString(token, c);
    } else if (c == '/') {
        advance();
        if (m_current == '/') {
            while (m_current >= 0 && m_current != '\n' && m_current != '\r') {
                m_reader->skipPlainRun('\r'); // the rest of the line in one step
                advance();
            }
            while (m_current == '\n' || m_current == '\r') {
                advance();
            }
            return false;
        }
        token.kind = kTokenSlash;
        token.text.setView(&kByteTexts.of[int('/')], 1);
    } else if (const int kind = singleCharacterKind(c); kind >= 0) {
        token.kind = kind;
        token.text.setView(&kByteTexts.of[c], 1);
        advance();
    } else if (c < 0) {
        token.kind = kTokenEnd;
    } else {
        // Left for the grammar to report where it stands.
        token.kind = kTokenUnknown;
    }
    token.length = token.text.count();
    return true;
}

void Lexer::readIdentifier(Token& token) {
    const bool angle = m_current == '<';
    const uint8_t mask = angle ? 3 : 1;
    const SourceReader::Span span = m_reader->plainSpan();
    if (span.begin) {
        // The current character is the byte before the span: the name is scanned in place.
        const unsigned char* p = span.begin;
        while (p < span.end && (kIdentifierBytes.of[*p] & mask)) {
            ++p;
        }
        const auto* first = reinterpret_cast<const char*>(span.begin - 1);
        const int64_t run = p - span.begin;
        m_reader->takeSpan(run);
        advance();
        token.text.setView(first, int(run + 1));
        // Only a name that reaches the end of its source can go on in the one read next.
    } else {
        take(token);
    }
    while (m_current >= 0 && (kIdentifierBytes.of[m_current] & mask)) {
        take(token);
    }
    const char* t = token.text.data();
    token.kind = token.text.count() == 3 && t[0] == 'n' && t[1] == 'a' && t[2] == 'n'
                     ? kTokenNumber
                     : kTokenIdentifier;
}

bool Lexer::readNumberInPlace(Token& token) {
    // The whole number, and the byte after it, must stand in the current source; anything
    // else goes character by character.
    const SourceReader::Span span = m_reader->plainSpan();
    if (!span.begin) {
        return false;
    }
    bool lost = false;
    const unsigned char* p = scanNumber(span.begin, span.end, lost);
    if (!p) {
        return false;
    }
    const auto* first = reinterpret_cast<const char*>(span.begin - 1);
    const int64_t run = p - span.begin;
    m_reader->takeSpan(run);
    advance();
    if (lost) {
        // The characters read are lost; the grammar reports what it expected here.
        token.kind = kTokenEnd;
        token.text.clear();
    } else {
        token.kind = kTokenNumber;
        token.text.setView(first, int(run + 1));
    }
    return true;
}

void Lexer::readNumber(Token& token) {
    if (readNumberInPlace(token)) {
        return;
    }
    while (isDigit(m_current)) {
        take(token);
    }
    bool dot = false;
    if (m_current == '.') {
        dot = true;
        take(token);
        while (isDigit(m_current)) {
            take(token);
        }
    }
    if (m_current == 'e' || m_current == 'E') {
        take(token);
        if (m_current == '+' || m_current == '-') {
            take(token);
        }
        if (!isDigit(m_current)) {
            // The characters read are lost; the grammar reports what it expected here.
            token.kind = kTokenEnd;
            token.text.clear();
            return;
        }
        while (isDigit(m_current)) {
            take(token);
        }
    } else if (dot && m_current == '#') {
        // 1.#INF, 1.#IND, 1.#QNAN: the letters are taken unseen; the conversion reads them.
        take(token);
        int more = 0;
        if (m_current == 'I' || m_current == 'i') {
            more = 3;
        } else if (m_current == 'Q' || m_current == 'q') {
            more = 4;
        }
        for (; more > 0 && m_current >= 0; --more) {
            take(token);
        }
    }
    token.kind = kTokenNumber;
}

bool Lexer::readStringInPlace(Token& token, int quote) {
    // The current character is the first of the content. A content that stands whole in the
    // current source, ends before the text limit and holds no line break (nor, in apostrophes,
    // an escape) is taken as it stands.
    const SourceReader::Span span = m_reader->plainSpan();
    if (!span.begin || m_current == quote || m_current == '\\') {
        return false;
    }
    const auto* from = reinterpret_cast<const char*>(span.begin);
    const size_t available = size_t(span.end - span.begin);
    // The current character and at most 1022 more, so that the text limit is not reached.
    const size_t most = size_t(Token::kMaxText) - 1;
    const size_t limit = available < most ? available : most;
    const char* close = findEither(from, from + limit, char(quote), '\n');
    if (close == from + limit || *close != quote) {
        return false;
    }
    const size_t run = size_t(close - from);
    if (quote == '\'' && std::memchr(from, '\\', run)) {
        return false;
    }
    m_reader->takeSpan(int64_t(run));
    advance(); // the closing quote
    advance();
    token.text.setView(from - 1, int(run + 1));
    token.extent = int32_t(run + 1);
    return true;
}

namespace {

// A string's length and extent are signed 32-bit: a longer one would be read back short or
// empty, so it is refused through the parse's error path.
[[noreturn]] void refuseLongString(int64_t characters) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "String of %lld characters is longer than the 2147483647 a string may hold",
                  (long long)characters);
    throw InvalidSyntaxException(CharString(message));
}

} // namespace

void Lexer::readString(Token& token, int quote) {
    advance();
    token.kind = kTokenString;
    token.position = m_reader->currentPosition();
    if (readStringInPlace(token, quote)) {
        return;
    }
    // The extent in the source, escapes included: a long string is read back from there.
    int64_t raw = 0;
    while (m_current >= 0 && m_current != quote) {
        if (quote == '\'' && m_current == '\\') {
            advance();
            ++raw;
            if (m_current < 0) {
                break;
            }
        } else if (token.text.count() >= Token::kMaxText) {
            // Past what is held, a run of plain characters is counted in one step.
            const int64_t run = 1 + m_reader->skipPlainRun(char(quote), '\\');
            raw += run;
            const int64_t overflow = int64_t(token.overflow) + run;
            token.overflow = overflow < INT_MAX ? int32_t(overflow) : INT_MAX;
            advance();
            continue;
        }
        takeStringCharacter(token);
        ++raw;
    }
    if (raw > INT_MAX) {
        refuseLongString(raw);
    }
    if (m_current == quote) {
        advance();
    }
    token.extent = int32_t(raw);
}

namespace {

[[noreturn]] void refuseHeader(const char* held, int64_t n, int64_t left) {
    char header[kPayloadHeaderLength + 1];
    for (int i = 0; i < kPayloadHeaderLength; ++i) {
        header[i] = held[i];
    }
    header[kPayloadHeaderLength] = '\0';
    char message[200];
    std::snprintf(message, sizeof message,
                  "Compressed list header \"%s\" announces %lld payload characters "
                  "where the source has %lld left",
                  header, (long long)n, (long long)(left < 0 ? 0 : left));
    throw InvalidSyntaxException(CharString(message));
}

} // namespace

bool Lexer::readPayloadInPlace(Token& token) {
    // The current character is the first of the content; it stands in the current source.
    const SourceReader::Span span = m_reader->plainSpan();
    if (!span.begin || m_current == '"') {
        return false;
    }
    const auto* first = reinterpret_cast<const char*>(span.begin - 1);
    const size_t available = size_t(span.end - span.begin) + 1; // from the first character
    // A compressed header: its twenty characters are taken as one by one (the one after them
    // through the reader), then the payload is skipped by the header's length.
    if (available > size_t(kPayloadHeaderLength) && isCompressedPayload(first, 4)) {
        const void* quote = std::memchr(first, '"', kPayloadHeaderLength);
        const void* line = std::memchr(first, '\n', kPayloadHeaderLength);
        if (line) {
            return false;
        }
        if (!quote) {
            m_reader->takeSpan(kPayloadHeaderLength - 1);
            advance();
            token.text.setView(first, kPayloadHeaderLength);
            m_consumed += kPayloadHeaderLength;
            const int64_t n = compressedPayloadTextLength(first);
            const int64_t left = m_reader->bytesLeftInSource();
            if (n < 0 || (left >= 0 && n > left) || n > INT_MAX - kPayloadHeaderLength - 2) {
                refuseHeader(first, n, left);
            }
            m_reader->skip(n);
            m_consumed += n;
            advance();
            ++m_consumed;
            return true;
        }
    }
    const auto* from = reinterpret_cast<const char*>(span.begin);
    const size_t rest = available - 1;
    const char* close = findEither(from, from + rest, '"', '\n');
    if (close == from + rest || *close != '"') {
        return false;
    }
    const size_t run = size_t(close - from);
    m_reader->takeSpan(int64_t(run));
    advance(); // the closing quote
    advance();
    const size_t length = run + 1;
    token.text.setView(first, int(length < size_t(Token::kMaxText) ? length : Token::kMaxText));
    m_consumed += int64_t(length) + 1;
    return true;
}

void Lexer::nextPayloadString(Token& token) {
    if (SourceReader::Cursor at; openCursor(at)) {
        int c = m_current;
        takeWhitespace(at, c);
        closeCursor(at);
    }
    skipWhitespace();
    startToken();
    token.overflow = 0;
    token.sourcesPopped = m_reader->popCount();
    if (m_current != '"') {
        token.kind = kTokenUnknown;
        token.position = m_tokenStart;
        token.length = 0;
        return;
    }
    advance();
    m_consumed = 1;
    token.kind = kTokenString;
    token.position = m_reader->currentPosition();

    bool taken = readPayloadInPlace(token);
    auto takeUpTo = [&](int total) {
        while (token.text.count() < total && m_current >= 0 && m_current != '"') {
            token.text.append(char(m_current));
            advance();
            ++m_consumed;
        }
    };
    if (!taken) {
        takeUpTo(4);
    }
    if (!taken && token.text.count() == 4 && isCompressedPayload(token.text.data(), 4)) {
        takeUpTo(kPayloadHeaderLength);
        if (token.text.count() == kPayloadHeaderLength) {
            // The header's first payload character is current; n covers the rest of the
            // payload and the closing quote.
            const int64_t n = compressedPayloadTextLength(token.text.data());
            const int64_t left = m_reader->bytesLeftInSource();
            if (n < 0 || (left >= 0 && n > left) || n > INT_MAX - kPayloadHeaderLength - 2) {
                refuseHeader(token.text.data(), n, left);
            }
            m_reader->skip(n);
            m_consumed += n;
            advance();
            ++m_consumed;
            taken = true;
        }
    }
    if (!taken) {
        while (m_current >= 0 && m_current != '"') {
            const int held = token.text.count();
            if (held < Token::kMaxText) {
                token.text.append(char(m_current));
                // The plain characters that follow in the reader's buffer are taken in one
                // step, up to what is held, as getChar would have delivered them.
                const int room = Token::kMaxText - held - 1;
                if (room > 0) {
                    char run[Token::kMaxText];
                    const int64_t n = m_reader->takePlainRun(run, room, '"');
                    token.text.append(run, int(n));
                    m_consumed += n;
                }
            } else {
                // Past what is held, the plain characters that follow in the reader's buffer
                // are counted in one step, as getChar would have delivered them.
                m_consumed += m_reader->skipPlainRun('"');
            }
            advance();
            ++m_consumed;
        }
        if (m_current == '"') {
            advance();
        }
        // Counted also for an unterminated string, whose length is then its characters read.
        ++m_consumed;
    }
    // Only a source of more than 2 GiB holds a longer string.
    const int64_t length = m_consumed - 2;
    if (length > INT_MAX) {
        refuseLongString(length);
    }
    token.length = int32_t(length);
    token.overflow = int32_t(length - Token::kMaxText);
}

} // namespace KUtils

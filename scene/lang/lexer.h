// The scene lexer: cuts the characters of the source reader into tokens for the grammar. A
// second, payload mode reads the string argument of the typed hex lists, which may hold
// megabytes of encoded data: it keeps only the start of the string, records where it stands in
// the source and has the reader skip a compressed payload without reading it.
#pragma once

#include "core/char_string.h"
#include "core/table.h"
#include "scene/lang/deferred_payload.h"
#include "scene/lang/source_reader.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace KUtils {

class SourceReader;
struct SourceText;

// The codes are shared with the evaluator: a BinaryExpressionAST keeps its operator as Plus,
// Minus, Slash or Star. Code 1 is never produced.
enum TokenKind : int32_t {
    kTokenNumber = 0, // digits, and the identifier nan
    kTokenLeftParen = 2,
    kTokenRightParen = 3,
    kTokenUnknown = 4, // a character no rule accepts; not consumed, text empty
    kTokenEnd = 5,     // end of input, and a number whose exponent has no digit
    kTokenDot = 6,
    kTokenIdentifier = 7,
    kTokenLeftBrace = 8,
    kTokenRightBrace = 9,
    kTokenString = 10, // text without the quotes
    kTokenSemicolon = 11,
    kTokenEquals = 12,
    kTokenPlus = 13,
    kTokenMinus = 14,
    kTokenSlash = 15,
    kTokenStar = 16,
    kTokenComma = 17,
    kTokenLeftBracket = 18,
    kTokenRightBracket = 19,
    kTokenCaret = 20,
    kTokenColon = 21,
};

// "Number", "LeftParen", ... "Colon"; "Invalid" for any other code.
const char* tokenKindName(int kind);

// Whether the string argument of the call named name is read in payload mode: true for the
// typed hex lists ("ListIntHex", "ListFloatHex", "ListVectorHex", "ListColorHex"), compared
// byte for byte. Everyone who drives the lexer as the grammar does follows this rule.
bool takesPayload(std::string_view name);

// The characters of a token: a view of the source's bytes where the token stands whole in
// them (valid while the reader keeps those bytes, see SourceReader::releasePoppedBefore), else
// a copy of its own, made as soon as anything is appended to a view.
class TokenText {
public:
    const char* data() const { return m_data; }
    int count() const { return m_count; }
    char operator[](int i) const { return m_data[i]; }
    std::string_view view() const {
        return m_count ? std::string_view(m_data, size_t(m_count)) : std::string_view();
    }

    // Empty; the copy keeps its storage.
    void clear() {
        m_own.setCount(0);
        m_data = m_own.data();
        m_count = 0;
        m_isView = false;
    }
    void setView(const char* data, int count) {
        m_data = data;
        m_count = count;
        m_isView = true;
    }
    void append(char c) {
        own();
        m_own.append(c);
        m_data = m_own.data();
        m_count = m_own.count();
    }
    void append(const char* text, int n) {
        own();
        const int at = m_own.count();
        m_own.setCount(at + n);
        std::memcpy(m_own.data() + at, text, size_t(n));
        m_data = m_own.data();
        m_count = m_own.count();
    }

private:
    void own() {
        if (m_isView) {
            m_own.setCount(0);
            if (m_count) {
                m_own.setCount(m_count);
                std::memcpy(m_own.data(), m_data, size_t(m_count));
            }
            m_isView = false;
        }
    }

    const char* m_data = nullptr;
    int m_count = 0;
    bool m_isView = false;
    Table<char> m_own; // grows by doubling: identifiers have no length limit
};

struct Token {
    // A string keeps at most this many characters; the rest is counted in overflow.
    static constexpr int kMaxText = 1023;

    // Back to an empty End token; the text keeps its storage.
    void clear() {
        kind = kTokenEnd;
        overflow = 0;
        text.clear();
        position = DeferredPayload();
        length = 0;
        extent = 0;
    }

    int32_t kind = kTokenEnd;
    // Strings: characters beyond the first 1023 that were dropped. Payload strings: the
    // content length minus 1023 (zero or negative when it fits). 0 for other kinds.
    int32_t overflow = 0;
    // The characters held, without a terminator. Identifiers and numbers are held whole,
    // strings up to 1023 characters, a compressed payload string only its 20-character header.
    TokenText text;
    // The token's first character; for strings, the first character after the opening quote.
    DeferredPayload position;
    // The token's length in the source: text.count(), except for payload strings, where it is
    // the full content length (the payload's text length) whatever was held.
    int32_t length = 0;
    // Strings read in normal mode: the content's extent in the source, escapes included
    // (saturated at 2 GiB). A long string is read back from there.
    int32_t extent = 0;
    // The reader's popCount where the token began: its text may show the bytes of any source
    // popped from then on.
    uint64_t sourcesPopped = 0;
};

class Lexer {
public:
    // Reads the reader's first character at once (which may throw the reader's
    // InvalidSourceFile).
    explicit Lexer(SourceReader& reader);

    // The next token in normal mode, into any token (whatever it held is replaced; its text
    // keeps its storage). The reader's InvalidSourceFile passes through.
    void nextToken(Token& token);
    // The next token in payload mode: a double-quoted string whose text is not kept beyond
    // 1023 characters and whose compressed payload is skipped by its header's length; anything
    // else is Unknown and consumes nothing. A compressed header whose length is negative or
    // runs past the end of the source throws InvalidSyntaxException.
    void nextPayloadString(Token& token);

    // The first character not yet part of a token, or -1 at the end of all input.
    int current() const { return m_current; }
    // File and line of the first character of the last token read.
    const CharString& tokenFileName() const;
    int tokenLine() const { return m_tokenLine; }

private:
    void advance() { m_current = m_reader->getChar(); }
    // The reader's cursor, when the current character is the byte before its next one.
    bool openCursor(SourceReader::Cursor& at) const;
    // Hands the cursor back; the current character is the byte before its next one.
    void closeCursor(const SourceReader::Cursor& at);
    // A whole name, number or one-character token, with the white space and comments before
    // it, scanned in place; false, with what was scanned handed back, where the character by
    // character path goes on.
    bool nextTokenInPlace(Token& token);
    // nextToken where the scan in place stopped; false after a comment, where the scan in
    // place goes on.
    bool nextTokenByCharacter(Token& token);
    void skipWhitespace();
    void startToken();
    // Stores the current character (while the text is below the string limit for strings)
    // and reads the next one.
    void take(Token& token);
    void takeStringCharacter(Token& token);
    void readIdentifier(Token& token);
    void readNumber(Token& token);
    void readString(Token& token, int quote);
    bool readNumberInPlace(Token& token);
    bool readStringInPlace(Token& token, int quote);
    bool readPayloadInPlace(Token& token);

    SourceReader* m_reader;
    int32_t m_current = -1;
    DeferredPayload m_tokenStart;
    int64_t m_consumed = 0;                    // characters taken since tokenStart (payload mode)
    const SourceText* m_tokenSource = nullptr; // the source the last token began in
    int m_tokenLine = 0;
};

} // namespace KUtils

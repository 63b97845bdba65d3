#include "scene/lang/lexer.h"

#include "scene/lang/encoded_payload.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/source_reader.h"

#include <climits>
#include <cstdio>

namespace KUtils {

namespace {

bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// Letters, '_', '@', '|' and every byte from 128 on, so UTF-8 names are identifiers.
bool isIdentifierStart(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' || c == '|' ||
           c >= 128;
}

// Names that start with '<' (<frame>, <a-b>, <list[2]>) also run on over these.
bool isAngleNameCharacter(int c) {
    return c == '*' || c == '-' || c == '<' || c == '>' || c == '?' || c == '[' || c == ']';
}

bool isWhitespace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int singleCharacterKind(int c) {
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

void Lexer::advance() {
    m_current = m_reader->getChar();
}

void Lexer::skipWhitespace() {
    while (isWhitespace(m_current)) {
        advance();
    }
}

void Lexer::startToken() {
    m_tokenStart = m_reader->currentPosition();
    m_consumed = 0;
    m_tokenLine = m_reader->currentLine();
    m_tokenFile = m_reader->currentFileName();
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
    for (;;) {
        skipWhitespace();
        startToken();
        token.position = m_tokenStart;
        token.overflow = 0;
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
                continue;
            }
            token.kind = kTokenSlash;
            token.text.append('/');
        } else if (const int kind = singleCharacterKind(c); kind >= 0) {
            token.kind = kind;
            take(token);
        } else if (c < 0) {
            token.kind = kTokenEnd;
        } else {
            // Left for the grammar to report where it stands.
            token.kind = kTokenUnknown;
        }
        token.length = token.text.count();
        return;
    }
}

void Lexer::readIdentifier(Token& token) {
    const bool angle = m_current == '<';
    take(token);
    while (isIdentifierStart(m_current) || isDigit(m_current) ||
           (angle && isAngleNameCharacter(m_current))) {
        take(token);
    }
    const char* t = token.text.data();
    token.kind = token.text.count() == 3 && t[0] == 'n' && t[1] == 'a' && t[2] == 'n'
                     ? kTokenNumber
                     : kTokenIdentifier;
}

void Lexer::readNumber(Token& token) {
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
            token.text.setCount(0);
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

void Lexer::readString(Token& token, int quote) {
    advance();
    token.kind = kTokenString;
    token.position = m_reader->currentPosition();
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
    if (m_current == quote) {
        advance();
    }
    token.extent = raw < INT_MAX ? int32_t(raw) : INT_MAX;
}

void Lexer::nextPayloadString(Token& token) {
    skipWhitespace();
    startToken();
    token.overflow = 0;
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

    auto takeUpTo = [&](int total) {
        while (token.text.count() < total && m_current >= 0 && m_current != '"') {
            token.text.append(char(m_current));
            advance();
            ++m_consumed;
        }
    };
    takeUpTo(4);
    bool skipped = false;
    if (token.text.count() == 4 && isCompressedPayload(token.text.data(), 4)) {
        takeUpTo(kPayloadHeaderLength);
        if (token.text.count() == kPayloadHeaderLength) {
            // The header's first payload character is current; n covers the rest of the
            // payload and the closing quote.
            const int64_t n = compressedPayloadTextLength(token.text.data());
            const int64_t left = m_reader->bytesLeftInSource();
            if (n < 0 || (left >= 0 && n > left) || n > INT_MAX - kPayloadHeaderLength - 2) {
                char header[kPayloadHeaderLength + 1];
                for (int i = 0; i < kPayloadHeaderLength; ++i) {
                    header[i] = token.text[i];
                }
                header[kPayloadHeaderLength] = '\0';
                char message[200];
                std::snprintf(message, sizeof message,
                              "Compressed list header \"%s\" announces %lld payload characters "
                              "where the source has %lld left",
                              header, (long long)n, (long long)(left < 0 ? 0 : left));
                throw InvalidSyntaxException(CharString(message));
            }
            m_reader->skip(n);
            m_consumed += n;
            advance();
            ++m_consumed;
            skipped = true;
        }
    }
    if (!skipped) {
        while (m_current >= 0 && m_current != '"') {
            const int held = token.text.count();
            if (held < Token::kMaxText) {
                token.text.append(char(m_current));
                // The plain characters that follow in the reader's buffer are taken in one
                // step, up to what is held, as getChar would have delivered them.
                const int room = Token::kMaxText - held - 1;
                if (room > 0) {
                    token.text.setCount(held + 1 + room);
                    const int64_t n =
                        m_reader->takePlainRun(token.text.data() + held + 1, room, '"');
                    token.text.setCount(held + 1 + int(n));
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
    const int64_t length = m_consumed - 2 < INT_MAX ? m_consumed - 2 : INT_MAX;
    token.length = int32_t(length);
    token.overflow = int32_t(length - Token::kMaxText);
}

} // namespace KUtils

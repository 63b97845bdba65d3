/*
 * Turns the text of a compiled shader in OSO form into an OsoShader, and supplies the matching
 * type arithmetic, spellings and value formatting. OsoReader::read cuts the text into lines,
 * tokenize splits each line into words, strings and % hints, and Reader takes them through a state
 * machine: header, shader line, symbols, code sections, end. Symbols must all come before the
 * first code section, because the name index that resolves instruction arguments is built at that
 * moment. Errors travel as a thrown ReadError from any depth and become one message with a line
 * number in read, which then discards the partial shader.
 */
#include "platform/osl/oso.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace kovaosl {

namespace {

// Largest array length parseType accepts. The number is also written out in that function's
// message, so the two must change together. Even a matrix array of this length has only 2^28
// elements, well within the int64_t of elementCount.
constexpr int kMaxArrayLength = 1 << 24;
// Deepest brace nesting within one hint, counting the hint's own opening brace as level 1. The
// message in tokenize spells the number out as well.
constexpr int kMaxHintDepth = 64;

// Internal exception for malformed input. It carries no line number; OsoReader::read catches it
// and adds the reader's current one.
struct ReadError {
    std::string message;
};

// Being [[noreturn]], this lets functions such as parseType end in a failure without a return
// value, and lets callers use a checked value straight after the test.
[[noreturn]] void fail(std::string message) {
    throw ReadError{std::move(message)};
}

std::string shown(std::string_view text) {
    // Long or binary text is cut so that a message stays one readable line.
    std::string out;
    for (char c : text.substr(0, 60)) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test. The
        // cast keeps UTF-8 text as it is, while a tab still becomes \x09.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    if (text.size() > 60) {
        out += "...";
    }
    return out;
}

// Newline is missing here because read has already split the text at it. Counting '\r' as blank is
// what makes lines ending in CRLF work.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

struct Token {
    enum Kind { Word, String, Hint } kind = Word;
    std::string text;     // a word, a string's unescaped bytes, a hint's name
    std::string body;     // a hint's body, without the braces
    bool hasBody = false; // a hint written with braces
};

// The tokens of one line: a view of the first size() entries of a pool that every line reuses,
// so that the strings of one line take the capacity the earlier lines left.
class Tokens {
public:
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const Token& operator[](size_t i) const { return m_pool[i]; }
    // Hands out the next entry, reset but with its string capacity kept. The reference holds only
    // until the next call, since growing the pool can move every entry; tokenize finishes one
    // token before it asks for another.
    Token& next() {
        if (m_size == m_pool.size()) {
            m_pool.emplace_back();
        }
        Token& t = m_pool[m_size++];
        t.kind = Token::Word;
        t.text.clear();
        t.body.clear();
        t.hasBody = false;
        return t;
    }
    // Only the count drops. The old entries stay in the pool and next() resets them one by one as
    // they are reused.
    void clear() { m_size = 0; }

private:
    std::vector<Token> m_pool;
    size_t m_size = 0;
};

// Reads a quoted string starting at text[pos] == '"' into out; pos ends after the closing quote.
void readQuoted(std::string_view text, size_t& pos, std::string& out) {
    out.clear();
    ++pos;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c == '"') {
            return;
        }
        // A backslash that is the last character is not an escape: it is appended as it stands,
        // the loop ends, and the string is reported as unterminated.
        if (c == '\\' && pos < text.size()) {
            const char e = text[pos++];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += e;
                break;
            }
            continue;
        }
        out += c;
    }
    fail("unterminated string");
}

// Allocating form for callers that keep the string or only need pos moved past it.
std::string readQuoted(std::string_view text, size_t& pos) {
    std::string out;
    readQuoted(text, pos, out);
    return out;
}

// Splits one line into tokens, choosing the kind by the first character after the blanks. A quote
// or % inside a word is therefore ordinary text: a%b is one word. Strings and hints end at their
// own closing mark, so no blank is needed after them.
void tokenize(std::string_view line, Tokens& tokens) {
    tokens.clear();
    size_t pos = 0;
    while (true) {
        while (pos < line.size() && isBlank(line[pos])) {
            ++pos;
        }
        if (pos >= line.size()) {
            return;
        }
        Token& token = tokens.next();
        if (line[pos] == '"') {
            token.kind = Token::String;
            readQuoted(line, pos, token.text);
        } else if (line[pos] == '%') {
            token.kind = Token::Hint;
            ++pos;
            const size_t nameStart = pos;
            while (pos < line.size() &&
                   (std::isalnum(static_cast<unsigned char>(line[pos])) || line[pos] == '_')) {
                ++pos;
            }
            token.text.assign(line.substr(nameStart, pos - nameStart));
            if (token.text.empty()) {
                fail("malformed hint '%" + shown(line.substr(pos, 20)) + "'");
            }
            // The brace must follow the name directly. In "%meta {x}" the hint has no body and
            // "{x}" becomes a separate word.
            if (pos < line.size() && line[pos] == '{') {
                token.hasBody = true;
                const size_t bodyStart = ++pos;
                int depth = 1;
                while (true) {
                    if (pos >= line.size()) {
                        fail("unterminated hint %" + token.text);
                    }
                    const char c = line[pos];
                    // A string inside the body is skipped whole, so a brace within quotes does not
                    // count: in {string,help,"a } b"} only the last brace closes the hint. The
                    // returned text is dropped, as the body keeps its raw, still escaped form for
                    // splitItems.
                    if (c == '"') {
                        readQuoted(line, pos);
                        continue;
                    }
                    ++pos;
                    // The && order matters: depth changes only when the character really is a
                    // brace. With a limit of 64, the 65th open brace fails.
                    if (c == '{' && ++depth > kMaxHintDepth) {
                        fail("hint %" + token.text + " nested deeper than 64 braces");
                    }
                    if (c == '}' && --depth == 0) {
                        break;
                    }
                }
                // pos is already past the closing brace, so the length takes one off to leave that
                // brace out.
                token.body.assign(line.substr(bodyStart, pos - 1 - bodyStart));
            }
        } else {
            const size_t start = pos;
            while (pos < line.size() && !isBlank(line[pos])) {
                ++pos;
            }
            token.text.assign(line.substr(start, pos - start));
        }
    }
}

// A hint body's items, split at the commas outside strings and braces, trimmed; strings stay
// quoted. The items are views of body, kept in out.
void splitItems(std::string_view body, std::vector<std::string_view>& out) {
    out.clear();
    const auto trimmed = [&](size_t a, size_t b) {
        while (a < b && isBlank(body[a])) {
            ++a;
        }
        while (b > a && isBlank(body[b - 1])) {
            --b;
        }
        out.push_back(body.substr(a, b - a));
    };
    int depth = 0;
    size_t start = 0;
    size_t pos = 0;
    std::string scratch;
    while (pos < body.size()) {
        const char c = body[pos];
        if (c == '"') {
            readQuoted(body, pos, scratch);
            continue;
        }
        ++pos;
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            // pos has moved past the comma, so pos - 1 is the comma itself and the item ends just
            // before it.
            trimmed(start, pos - 1);
            start = pos;
        }
    }
    trimmed(start, body.size());
}

// Copies the items into strings, for results that must outlive the token holding the body.
std::vector<std::string> splitItems(std::string_view body) {
    std::vector<std::string_view> views;
    splitItems(body, views);
    return {views.begin(), views.end()};
}

// Accepts a decimal int only if the whole text is consumed: "12x", an empty text and a value
// beyond int all return false. from_chars does not take a leading '+', so that is stepped over
// first.
bool parseInt(std::string_view text, int& out) {
    if (text.empty()) {
        return false;
    }
    size_t start = text[0] == '+' ? 1 : 0;
    const auto* first = text.data() + start;
    const auto* last = text.data() + text.size();
    const auto result = std::from_chars(first, last, out);
    return result.ec == std::errc() && result.ptr == last && first != last;
}

// Decimal and exponent forms only (no "inf", "nan" or hexadecimal floats).
bool parseFloat(std::string_view text, float& out, bool& outOfRange) {
    outOfRange = false;
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        ++i, ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i, ++digits;
        }
    }
    // Digits on both sides of the point are counted together, so one on either side is enough, but
    // a lone sign or point is refused.
    if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        size_t expDigits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i, ++expDigits;
        }
        if (expDigits == 0) {
            return false;
        }
    }
    if (i != text.size()) {
        return false;
    }
    // strtof needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    errno = 0;
    out = std::strtof(copy.c_str(), nullptr);
    // The grammar above has ruled out a spelled infinity, so an infinite result can only mean
    // overflow. Values too small for a float are not refused; they come back as zero or a
    // denormal.
    if (std::isinf(out)) {
        outOfRange = true;
        return false;
    }
    return true;
}

// "float", "color[3]", "int[]": the base spelling and the array suffix.
OsoType parseType(std::string_view spelling, bool closure, bool isStruct) {
    OsoType type;
    std::string_view base = spelling;
    const size_t bracket = spelling.find('[');
    if (bracket != std::string_view::npos) {
        base = spelling.substr(0, bracket);
        std::string_view suffix = spelling.substr(bracket + 1);
        if (suffix.empty() || suffix.back() != ']') {
            fail("malformed array type '" + shown(spelling) + "'");
        }
        suffix.remove_suffix(1);
        if (suffix.empty()) {
            type.arrayLen = -1;
        } else {
            int n = 0;
            const auto result = std::from_chars(suffix.data(), suffix.data() + suffix.size(), n);
            // An overflowing number still counts as a number here, since from_chars consumes all
            // its digits. Thus int[99999999999] is reported as out of range and int[3x] as
            // malformed.
            const bool number =
                result.ptr == suffix.data() + suffix.size() &&
                (result.ec == std::errc() || result.ec == std::errc::result_out_of_range);
            // from_chars accepts a minus sign, so int[-2] would otherwise be reported as out of
            // range instead of malformed.
            if (!number || suffix[0] == '-' || suffix[0] == '+') {
                fail("malformed array type '" + shown(spelling) + "'");
            }
            if (result.ec != std::errc() || n < 1 || n > kMaxArrayLength) {
                fail("array length " + shown(suffix) + " out of range (1 to 16777216)");
            }
            type.arrayLen = n;
        }
    }
    // Only "color" may follow the closure keyword; the base then becomes Closure, not Color, so
    // components() gives 0.
    if (closure) {
        if (base != "color") {
            fail("unknown type 'closure " + shown(base) + "'");
        }
        type.base = OsoType::Closure;
        return type;
    }
    if (isStruct) {
        if (base.empty()) {
            fail("struct type without a name");
        }
        type.base = OsoType::Struct;
        type.structName = std::string(base);
        return type;
    }
    static const std::pair<const char*, OsoType::Base> kBases[] = {
        {"int", OsoType::Int},       {"float", OsoType::Float},   {"color", OsoType::Color},
        {"point", OsoType::Point},   {"vector", OsoType::Vector}, {"normal", OsoType::Normal},
        {"matrix", OsoType::Matrix}, {"string", OsoType::String}, {"void", OsoType::Void},
    };
    for (const auto& [name, value] : kBases) {
        if (base == name) {
            type.base = value;
            return type;
        }
    }
    fail("unknown type '" + shown(spelling) + "'");
}

// What a value belongs to, spelled only for a message: "TYPE NAME" or "%meta NAME".
struct Owner {
    const OsoType& type;
    std::string_view name;
    bool meta = false;
    std::string text() const {
        return meta ? "%meta " + std::string(name) : type.spelling() + " " + std::string(name);
    }
};

// One value token added to values for a symbol or metadata of type; the caller checks counts.
void addValue(const Owner& owner, bool isString, std::string_view text, OsoValues& values) {
    const OsoType& type = owner.type;
    if (type.base == OsoType::String) {
        if (!isString) {
            fail("expected a string value for " + owner.text() + ", found '" + shown(text) + "'");
        }
        values.strings.emplace_back(text);
        return;
    }
    // Quoting is significant: "5" in quotes is not accepted for a number, just as a bare word is
    // not accepted for a string.
    if (isString) {
        fail("expected a number for " + owner.text() + ", found \"" + shown(text) + "\"");
    }
    if (type.base == OsoType::Int) {
        int v = 0;
        if (!parseInt(text, v)) {
            fail("expected an int value for " + owner.text() + ", found '" + shown(text) + "'");
        }
        values.ints.push_back(v);
        return;
    }
    float f = 0.0f;
    bool outOfRange = false;
    if (!parseFloat(text, f, outOfRange)) {
        fail(std::string(outOfRange ? "value out of range" : "expected a number") + " for " +
             owner.text() + ", found '" + shown(text) + "'");
    }
    values.floats.push_back(f);
}

// Compares the number of values with the type's element count: color needs 3 and color[2] needs 6.
// A negative count means an array without a length, which takes however many values are given.
// allowNone lets a symbol go without defaults.
void checkCount(const OsoType& type, const std::string& name, size_t found, bool allowNone) {
    const int64_t expected = type.elementCount();
    if (expected < 0 || (allowNone && found == 0)) {
        return;
    }
    if (static_cast<int64_t>(found) != expected) {
        fail("expected " + std::to_string(expected) + " default values for " + type.spelling() +
             " " + name + ", found " + std::to_string(found));
    }
}

// Parses "TYPE, NAME, VALUE..." from a %meta body. items is scratch storage lent by the caller to
// save allocations; its views point into body, and whatever is kept is copied into the result.
OsoMetadata parseMeta(std::string_view body, std::vector<std::string_view>& items) {
    splitItems(body, items);
    if (items.size() < 2) {
        fail("malformed %meta hint '" + shown(body) + "'");
    }
    OsoMetadata meta;
    meta.type = parseType(items[0], false, false);
    // Refusing void and unsized arrays here guarantees a positive element count for the comparison
    // at the end. Closures and structs fail earlier, in parseType, because both flags are false.
    if (meta.type.base == OsoType::Void || meta.type.isVarLen()) {
        fail("unsupported %meta type '" + shown(items[0]) + "'");
    }
    meta.name = items[1];
    if (meta.name.empty()) {
        fail("%meta hint without a name");
    }
    const Owner owner{meta.type, meta.name, true};
    std::string text;
    for (size_t i = 2; i < items.size(); ++i) {
        const std::string_view item = items[i];
        if (!item.empty() && item[0] == '"') {
            size_t pos = 0;
            readQuoted(item, pos, text);
            // Anything after the closing quote, as in "a"b, makes the item malformed.
            if (pos != item.size()) {
                fail("malformed value '" + shown(item) + "' in %meta " + meta.name);
            }
            addValue(owner, true, text, meta.values);
        } else {
            addValue(owner, false, item, meta.values);
        }
    }
    const int64_t expected = meta.type.elementCount();
    // The first two items are the type and the name, so the rest must match the element count
    // exactly: a color needs five items in all. Unlike a symbol, metadata cannot omit its values.
    if (static_cast<int64_t>(items.size() - 2) != expected) {
        fail("expected " + std::to_string(expected) + " values for %meta " + meta.type.spelling() +
             " " + meta.name + ", found " + std::to_string(items.size() - 2));
    }
    return meta;
}

// Reads the two ints of a %read or %write hint. If the second one is bad, first has already been
// written, which does no harm because fail abandons the whole read.
void parsePair(const Token& hint, int& first, int& last) {
    const std::vector<std::string> items = splitItems(hint.body);
    if (items.size() != 2 || !parseInt(items[0], first) || !parseInt(items[1], last)) {
        fail("malformed %" + hint.text + " hint '" + shown(hint.body) + "'");
    }
}

// Expects the body to be exactly one quoted string, with blanks allowed around it: { "rw" } gives
// rw. The shared message shows the untrimmed body.
std::string parseQuotedHint(const Token& hint) {
    size_t pos = 0;
    std::string_view body = hint.body;
    while (!body.empty() && isBlank(body.front())) {
        body.remove_prefix(1);
    }
    while (!body.empty() && isBlank(body.back())) {
        body.remove_suffix(1);
    }
    if (body.empty() || body[0] != '"') {
        fail("malformed %" + hint.text + " hint '" + shown(hint.body) + "'");
    }
    std::string text = readQuoted(body, pos);
    if (pos != body.size()) {
        fail("malformed %" + hint.text + " hint '" + shown(hint.body) + "'");
    }
    return text;
}

bool isShaderType(std::string_view word) {
    return word == "surface" || word == "displacement" || word == "light" || word == "volume" ||
           word == "shader";
}

// Leaves kind untouched when the word is unknown. The words mirror osoSymbolKindName, so a new
// kind must be added in both places.
bool parseKind(std::string_view word, OsoSymbolKind& kind) {
    static const std::pair<const char*, OsoSymbolKind> kKinds[] = {
        {"param", OsoSymbolKind::Param},   {"oparam", OsoSymbolKind::OutputParam},
        {"local", OsoSymbolKind::Local},   {"temp", OsoSymbolKind::Temp},
        {"global", OsoSymbolKind::Global}, {"const", OsoSymbolKind::Const},
    };
    for (const auto& [name, value] : kKinds) {
        if (word == name) {
            kind = value;
            return true;
        }
    }
    return false;
}

// State machine over the tokenized lines, filling the shader it was given by reference. Each
// handler moves m_state forward only after its line has been accepted. The caller sets
// m_lineNumber before each line and must call finish() after the last one.
class Reader {
public:
    explicit Reader(OsoShader& shader) : m_shader(shader) {}

    // Needs at least one token, because the handlers read tokens[0] unchecked. OsoReader::read
    // ensures this by skipping blank and comment lines.
    void line(const Tokens& tokens) {
        switch (m_state) {
        case State::Header:
            header(tokens);
            break;
        case State::ShaderLine:
            shaderLine(tokens);
            break;
        case State::Symbols:
        case State::Code:
            body(tokens);
            break;
        case State::Done:
            fail("text after 'end'");
        }
    }

    // Catches text that stops early, which no single line can reveal. An input with no meaningful
    // lines is still in the Header state and gets the header message.
    void finish() {
        if (m_state != State::Done) {
            fail(m_state == State::Header ? "missing 'OpenShadingLanguage' header"
                                          : "missing 'end'");
        }
    }

private:
    enum class State { Header, ShaderLine, Symbols, Code, Done };

    void header(const Tokens& tokens) {
        if (tokens.size() != 2 || tokens[0].kind != Token::Word ||
            tokens[0].text != "OpenShadingLanguage" || tokens[1].kind != Token::Word) {
            // The tokenizer strips the % from a hint's name, so it is put back to show what the
            // line really contained.
            fail("expected 'OpenShadingLanguage MAJOR.MINOR', found '" +
                 shown(tokens[0].kind == Token::Hint ? "%" + tokens[0].text : tokens[0].text) +
                 "'");
        }
        const std::string& version = tokens[1].text;
        const size_t dot = version.find('.');
        int major = 0;
        int minor = 0;
        // The digit tests come before parseInt because that would accept a sign. The two halves
        // are separate ints, so 1.10 is minor version 10 and not 1; 1.0.3 fails, as "0.3" is not
        // an int.
        if (dot == std::string::npos || !std::isdigit(static_cast<unsigned char>(version[0])) ||
            dot + 1 >= version.size() ||
            !std::isdigit(static_cast<unsigned char>(version[dot + 1])) ||
            !parseInt(std::string_view(version).substr(0, dot), major) ||
            !parseInt(std::string_view(version).substr(dot + 1), minor)) {
            fail("malformed OSO version '" + shown(version) + "'");
        }
        if (major != 1) {
            fail("unsupported OSO version " + shown(version) + " (major version 1 expected)");
        }
        m_shader.versionMajor = major;
        m_shader.versionMinor = minor;
        m_state = State::ShaderLine;
    }

    void shaderLine(const Tokens& tokens) {
        if (tokens[0].kind != Token::Word || !isShaderType(tokens[0].text)) {
            fail("unknown shader type '" + shown(tokens[0].text) + "'");
        }
        if (tokens.size() < 2 || tokens[1].kind != Token::Word) {
            fail("shader line without a shader name");
        }
        m_shader.shaderType = tokens[0].text;
        m_shader.name = tokens[1].text;
        for (size_t i = 2; i < tokens.size(); ++i) {
            if (tokens[i].kind != Token::Hint) {
                fail("unexpected '" + shown(tokens[i].text) + "' on the shader line");
            }
            // Hints other than %meta are accepted here and dropped.
            if (tokens[i].text == "meta") {
                m_shader.metadata.push_back(parseMeta(tokens[i].body, m_items));
            }
        }
        m_state = State::Symbols;
    }

    // Handles both the symbol and the code states, since "code" and "end" mean the same in either.
    // They are tested first, so neither word can serve as an opcode.
    void body(const Tokens& tokens) {
        const Token& first = tokens[0];
        if (first.kind != Token::Word) {
            fail("unexpected '" + shown(first.kind == Token::Hint ? "%" + first.text : first.text) +
                 "' at the start of a line");
        }
        if (first.text == "code") {
            // Must run before the new section is pushed, because it checks code.back(), the
            // section that is now complete.
            closeSection();
            if (tokens.size() < 2 || tokens[1].kind != Token::Word) {
                fail("code section without a name");
            }
            for (size_t i = 2; i < tokens.size(); ++i) {
                if (tokens[i].kind != Token::Hint) {
                    fail("unexpected '" + shown(tokens[i].text) + "' after the code section name");
                }
            }
            m_shader.code.push_back(OsoCodeSection{tokens[1].text, {}});
            // m_state still holds the state before this line, so the index is built once, at the
            // first section only.
            if (m_state != State::Code) {
                buildIndex(); // no symbol line follows the first code section
            }
            m_state = State::Code;
            return;
        }
        if (first.text == "end") {
            if (tokens.size() != 1) {
                fail("unexpected text after 'end'");
            }
            closeSection();
            m_state = State::Done;
            return;
        }
        if (m_state == State::Code) {
            instruction(tokens);
        } else {
            symbol(tokens);
        }
    }

    // Reads "KIND TYPE NAME VALUES... HINTS...". The index i moves through the tokens once: the
    // word lambda consumes the leading words, the next loop takes values up to the first hint, and
    // the last loop takes the hints.
    void symbol(const Tokens& tokens) {
        OsoSymbol sym;
        sym.line = m_lineNumber;
        if (!parseKind(tokens[0].text, sym.kind)) {
            fail("unknown symbol kind '" + shown(tokens[0].text) + "'");
        }
        size_t i = 1;
        // Returns a reference into the tokens, which stay unchanged while the line is handled, so
        // typeWord remains valid across later calls.
        auto word = [&](const char* what) -> const std::string& {
            if (i >= tokens.size() || tokens[i].kind != Token::Word) {
                fail(std::string("expected ") + what + " after '" + tokens[0].text + "'");
            }
            return tokens[i++].text;
        };
        const std::string& typeWord = word("a type");
        if (typeWord == "closure") {
            sym.type = parseType(word("a closure type"), true, false);
        } else if (typeWord == "struct") {
            sym.type = parseType(word("a struct name"), false, true);
        } else {
            sym.type = parseType(typeWord, false, false);
        }
        sym.name = word("a symbol name");
        const Owner owner{sym.type, sym.name};
        size_t valueCount = 0;
        for (; i < tokens.size() && tokens[i].kind != Token::Hint; ++i) {
            addValue(owner, tokens[i].kind == Token::String, tokens[i].text, sym.values);
            ++valueCount;
        }
        // checkCount alone would let values through for an unsized array of structs or closures,
        // whose element count is -1, so types without components are refused here first.
        if (sym.type.components() == 0 && valueCount != 0) {
            fail("expected 0 default values for " + owner.text() + ", found " +
                 std::to_string(valueCount));
        }
        checkCount(sym.type, sym.name, valueCount, true);
        sym.hasValues = valueCount != 0;
        for (; i < tokens.size(); ++i) {
            const Token& hint = tokens[i];
            if (hint.kind != Token::Hint) {
                fail("value '" + shown(hint.text) + "' after the hints of " + sym.name);
            }
            if (hint.text == "meta") {
                sym.metadata.push_back(parseMeta(hint.body, m_items));
            } else if (hint.text == "read") {
                parsePair(hint, sym.readFirst, sym.readLast);
            } else if (hint.text == "write") {
                parsePair(hint, sym.writeFirst, sym.writeLast);
            } else if (hint.text == "initexpr") {
                sym.initExpr = true;
            } else if (hint.text == "derivs") {
                sym.derivs = true;
            } else if (hint.text == "structfields") {
                sym.structFields = splitItems(hint.body);
                // An empty body still splits into one empty item, which here means no fields. An
                // empty item among several, as in {a,,b}, is an error.
                if (sym.structFields.size() == 1 && sym.structFields[0].empty()) {
                    sym.structFields.clear();
                }
                for (const std::string& field : sym.structFields) {
                    if (field.empty()) {
                        fail("malformed %structfields hint '" + shown(hint.body) + "'");
                    }
                }
            } else if (hint.text == "mystruct") {
                // Index 0 is valid because splitItems returns at least one item; any further items
                // are ignored.
                sym.myStruct = splitItems(hint.body)[0];
            } else {
                // Unrecognized hints are kept with their raw body. hasBody tells %x from %x{},
                // whose bodies are both empty.
                sym.otherHints.push_back(OsoHint{hint.text, hint.body, hint.hasBody});
            }
        }
        m_shader.symbols.push_back(std::move(sym));
    }

    // Reads "OPCODE ARGS... JUMPS..." with hints allowed anywhere after the opcode. For "if c 3 7"
    // args gets the index of c, and jumps gets 3 and 7. Unrecognized hints are skipped.
    void instruction(const Tokens& tokens) {
        OsoInstruction op;
        op.line = m_lineNumber;
        op.opcode = tokens[0].text;
        for (size_t i = 1; i < tokens.size(); ++i) {
            const Token& t = tokens[i];
            if (t.kind == Token::Hint) {
                if (t.text == "argrw") {
                    op.argrw = parseQuotedHint(t);
                } else if (t.text == "filename") {
                    op.filename = parseQuotedHint(t);
                } else if (t.text == "line") {
                    if (!parseInt(t.body, op.sourceLine)) {
                        fail("malformed %line hint '" + shown(t.body) + "'");
                    }
                }
                continue;
            }
            if (t.kind == Token::String) {
                fail("unexpected string \"" + shown(t.text) + "\" in instruction '" + op.opcode +
                     "'");
            }
            // A leading digit is what marks a jump target, so targets are never negative. A word
            // token has at least one character, which makes text[0] valid.
            if (std::isdigit(static_cast<unsigned char>(t.text[0]))) {
                int target = 0;
                if (!parseInt(t.text, target)) {
                    fail("malformed jump target '" + shown(t.text) + "'");
                }
                op.jumps.push_back(target);
                continue;
            }
            if (!op.jumps.empty()) {
                fail("argument '" + shown(t.text) + "' after the jump targets of '" + op.opcode +
                     "'");
            }
            // args stores positions in m_shader.symbols, not names, so the order of the symbols
            // must not change after this.
            const int found = lookup(t.text);
            if (found < 0) {
                fail("instruction '" + shown(op.opcode) + "' names no declared symbol '" +
                     shown(t.text) + "'");
            }
            op.args.push_back(found);
        }
        m_shader.code.back().instructions.push_back(std::move(op));
    }

    // Jump targets are known to be in range only once the section's length is.
    void closeSection() {
        if (m_shader.code.empty()) {
            return;
        }
        const OsoCodeSection& section = m_shader.code.back();
        const auto count = static_cast<int>(section.instructions.size());
        for (const OsoInstruction& op : section.instructions) {
            for (int target : op.jumps) {
                // A target equal to count is allowed and means just past the last instruction: a
                // section of 5 accepts 0 to 5.
                if (target > count) {
                    // The reader is already at the line that closes the section; going back to the
                    // instruction's own line makes the message point at the bad jump.
                    m_lineNumber = op.line;
                    fail("jump target " + std::to_string(target) + " of '" + op.opcode +
                         "' outside its section (0 to " + std::to_string(count) + ")");
                }
            }
        }
    }

public:
    // Counted from 1 by OsoReader::read and stored in symbols and instructions. closeSection may
    // move it back before it fails.
    int m_lineNumber = 0;

private:
    OsoShader& m_shader;
    State m_state = State::Header;
    // The symbols by name, for the instructions' arguments: an open-addressing table of symbol
    // indices (-1 empty), built once when the symbols are complete; the first of a repeated
    // name wins.
    std::vector<int> m_index;
    std::vector<std::string_view> m_items; // a hint's items, reused

    void buildIndex() {
        size_t capacity = 16;
        // The capacity is a power of two, so the mask can replace a division, and at least twice
        // the number of symbols. At least half the slots stay empty, which guarantees that probing
        // ends. For 100 symbols it grows from 16 to 256.
        while (capacity < 2 * m_shader.symbols.size()) {
            capacity *= 2;
        }
        m_index.assign(capacity, -1);
        for (size_t i = 0; i < m_shader.symbols.size(); ++i) {
            const std::string& name = m_shader.symbols[i].name;
            size_t slot = std::hash<std::string_view>()(name) & (capacity - 1);
            // Steps to the next slot until it finds an empty one or the same name. On the same
            // name the slot is left alone, which keeps the first index.
            while (m_index[slot] >= 0 &&
                   m_shader.symbols[static_cast<size_t>(m_index[slot])].name != name) {
                slot = (slot + 1) & (capacity - 1);
            }
            if (m_index[slot] < 0) {
                m_index[slot] = static_cast<int>(i);
            }
        }
    }
    // Follows the same probe sequence as buildIndex and stops at the first empty slot, so the hash
    // and the step must stay the same in both. Returns -1 for an unknown name.
    int lookup(std::string_view name) const {
        if (m_index.empty()) {
            return -1;
        }
        const size_t mask = m_index.size() - 1;
        for (size_t slot = std::hash<std::string_view>()(name) & mask; m_index[slot] >= 0;
             slot = (slot + 1) & mask) {
            const int s = m_index[slot];
            if (m_shader.symbols[static_cast<size_t>(s)].name == name) {
                return s;
            }
        }
        return -1;
    }
};

} // namespace

const char* osoSymbolKindName(OsoSymbolKind kind) {
    switch (kind) {
    case OsoSymbolKind::Param:
        return "param";
    case OsoSymbolKind::OutputParam:
        return "oparam";
    case OsoSymbolKind::Local:
        return "local";
    case OsoSymbolKind::Temp:
        return "temp";
    case OsoSymbolKind::Global:
        return "global";
    case OsoSymbolKind::Const:
        return "const";
    }
    // Reached only for a value outside the enumerators; it gives the function a result on every
    // path.
    return "local";
}

// Numbers or strings in one element of the type, ignoring any array length. Zero means that the
// type cannot carry default values, a rule symbol() relies on.
int OsoType::components() const {
    switch (base) {
    case Int:
    case Float:
    case String:
        return 1;
    case Color:
    case Point:
    case Vector:
    case Normal:
        return 3;
    case Matrix:
        return 16;
    case Void:
    case Closure:
    case Struct:
        return 0;
    }
    return 0;
}

// Values needed for the whole type: color[4] gives 3 * 4 = 12, while plain color, with arrayLen 0,
// gives 3. An array without a length gives -1, which callers must test before comparing.
int64_t OsoType::elementCount() const {
    if (arrayLen < 0) {
        return -1;
    }
    // Widened before multiplying, so a large arrayLen cannot overflow int.
    return static_cast<int64_t>(components()) * (arrayLen == 0 ? 1 : arrayLen);
}

std::string OsoType::spelling() const {
    static const char* const kNames[] = {"int",    "float",  "color",  "point", "vector",
                                         "normal", "matrix", "string", "void",  "closure color"};
    // kNames is indexed by base, so its order must follow the Base enumerators. Struct is tested
    // first because it has no entry there and needs its own name.
    std::string out = base == Struct ? "struct " + structName : kNames[base];
    if (arrayLen < 0) {
        out += "[]";
    } else if (arrayLen > 0) {
        out += "[" + std::to_string(arrayLen) + "]";
    }
    return out;
}

OIIO::TypeDesc OsoType::typeDesc() const {
    using OIIO::TypeDesc;
    TypeDesc t;
    switch (base) {
    case Int:
        t = OIIO::TypeInt;
        break;
    case Float:
        t = OIIO::TypeFloat;
        break;
    case Color:
        t = OIIO::TypeColor;
        break;
    case Point:
        t = OIIO::TypePoint;
        break;
    case Vector:
        t = OIIO::TypeVector;
        break;
    case Normal:
        t = OIIO::TypeNormal;
        break;
    case Matrix:
        t = OIIO::TypeMatrix44;
        break;
    case String:
        t = OIIO::TypeString;
        break;
    case Void:
        t = TypeDesc(TypeDesc::NONE);
        break;
    case Closure:
    case Struct:
        t = OIIO::TypeUnknown;
        break;
    }
    // TypeDesc uses the same convention as arrayLen, with 0 for a single value and -1 for an
    // unspecified length, so the number carries over unchanged.
    t.arraylen = arrayLen;
    return t;
}

// Drives the whole read and stops at the first error. Malformed input comes back through the
// result's error field, while other exceptions, such as a failed allocation, pass through.
OsoReadResult OsoReader::read(std::string_view text) {
    OsoReadResult result;
    Reader reader(result.shader);
    Tokens tokens;
    try {
        size_t pos = 0;
        // The <= lets a final line without a newline through and ends the loop once pos is size +
        // 1. Text ending in a newline yields one more, empty line, so a missing "end" is then
        // reported one line past the last text.
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            ++reader.m_lineNumber;
            const std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            size_t first = 0;
            while (first < line.size() && isBlank(line[first])) {
                ++first;
            }
            // '#' starts a comment only as the first non-blank character; later in a line it is
            // part of a token.
            if (first == line.size() || line[first] == '#') {
                continue;
            }
            tokenize(line, tokens);
            reader.line(tokens);
        }
        reader.finish();
    } catch (const ReadError& e) {
        // Drops everything read so far, so a failed result never exposes a half-filled shader.
        result.shader = OsoShader{};
        result.error = "line " + std::to_string(reader.m_lineNumber) + ": " + e.message;
        return result;
    }
    result.ok = true;
    return result;
}

// Inverse of readQuoted: reading the result back gives the same bytes. Escaping the newline is
// essential, since the reader splits lines before it looks at quotes.
std::string osoQuote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
            break;
        }
    }
    out += '"';
    return out;
}

std::string osoFloat(float value) {
    char buf[32];
    // Nine significant digits are enough for any finite float to read back as the same value; 0.1f
    // becomes 0.100000001, and 1.0f simply 1.
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(value));
    return buf;
}

} // namespace kovaosl

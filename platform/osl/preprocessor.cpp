#include "platform/osl/preprocessor.h"

#include "platform/os/regular_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace kovaosl {

// ---------------------------------------------------------------------------------------------
// Diagnostics

int binaryPrecedence(const PpToken& t) {
    if (t.kind != PpToken::Punct) {
        return 0;
    }
    // Higher levels bind tighter. Real levels start at 1, so that 0 can mean "not a binary
    // operator".
    static const std::pair<const char*, int> kOps[] = {
        {"||", 1}, {"&&", 2}, {"|", 3}, {"^", 4},  {"&", 5},  {"==", 6},
        {"!=", 6}, {"<", 7},  {">", 7}, {"<=", 7}, {">=", 7}, {"<<", 8},
        {">>", 8}, {"+", 9},  {"-", 9}, {"*", 10}, {"/", 10}, {"%", 10},
    };
    for (const auto& [name, p] : kOps) {
        if (t.text == name) {
            return p;
        }
    }
    return 0;
}

// The lexer takes number spellings loosely, and the strict check is here: the conversion has to
// use up the whole text. "12abc" stops after 12 and "1.2.3" after 1.2, and both are faults. A
// leading zero has no octal meaning, so "010" gives 10.
NumberLiteral parseNumber(const PpToken& t, Diagnostics& diag) {
    const std::string& text = t.text;
    // A bare "0x" does not count as hex; it falls to the decimal path, which stops at the x and
    // reports it.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    NumberLiteral out;
    // Hex has to be ruled out first, because e is also a hex digit: 0x1e is the integer 30, not a
    // float.
    out.isFloat = !hex && text.find_first_of(".eE") != std::string::npos;
    char* end = nullptr;
    // The conversion sets errno on overflow but does not clear it on success, so a stale ERANGE
    // would make a good literal fail below.
    errno = 0;
    if (out.isFloat) {
        const double d = std::strtod(text.c_str(), &end);
        // A suffix is not accepted: for "1.5f" the conversion stops at the f and the literal is a
        // fault.
        if (end != text.c_str() + text.size() || text.find_first_of("xXpP") != std::string::npos) {
            diag.fatal(t.file, t.line, "invalid number '" + text + "'");
        }
        // Two overflows are caught: 1e999 is already infinite as a double, while 1e39 is a finite
        // double that no float can hold. Past this check the narrowing cast is within range.
        if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) {
            diag.fatal(t.file, t.line, "floating-point literal '" + text + "' out of range");
        }
        out.f = static_cast<float>(d);
        return out;
    }
    const char* digits = text.c_str() + (hex ? 2 : 0);
    const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    // strtoull itself would accept a sign and wrap a negative value, so a sign is refused
    // explicitly, as is an empty run of digits.
    if (end != text.c_str() + text.size() || end == digits || *digits == '-' || *digits == '+') {
        diag.fatal(t.file, t.line, "invalid number '" + text + "'");
    }
    // The sign is a token of its own, so the bound applies to the bare digits: 2147483647 passes,
    // and 2147483648 is a fault even with a minus before it.
    if (errno == ERANGE || v > static_cast<unsigned long long>(INT_MAX)) {
        diag.fatal(t.file, t.line, "integer literal '" + text + "' out of range");
    }
    out.i = static_cast<int>(v);
    return out;
}

// Expects the token text as the lexer stores it, with both quotes. The loop starts after the first
// character and stops before the last one.
std::string unquoteString(const std::string& quoted) {
    std::string out;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        const char c = quoted[i];
        // When i + 2 reaches the size, the character after the backslash is the closing quote; the
        // backslash is then copied as it is.
        if (c != '\\' || i + 2 >= quoted.size()) {
            out += c;
            continue;
        }
        const char e = quoted[++i];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'v':
            out += '\v';
            break;
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case '\'':
            out += '\'';
            break;
        default:
            // An unknown escape keeps its backslash, so \q stays two characters, and octal escapes
            // are not decoded either.
            out += '\\';
            out += e;
            break;
        }
    }
    return out;
}

// A null handler is replaced by OpenImageIO's default one, so m_handler can be dereferenced
// without a check.
Diagnostics::Diagnostics(OIIO::ErrorHandler* handler, bool warningsAreErrors)
    : m_handler(handler ? handler : &OIIO::ErrorHandler::default_handler()),
      m_werror(warningsAreErrors) {}

// A file index outside the table, negative ones included, is reported as "<buffer>" instead of
// being used to index it.
std::string Diagnostics::where(int file, int line) const {
    // The conditional yields a temporary string, whose life the reference extends to the end of
    // the function.
    const std::string& name =
        file >= 0 && static_cast<size_t>(file) < files.size() ? files[file] : "<buffer>";
    return name + ":" + std::to_string(line) + ": ";
}

// Never returns: the message goes to the handler first, then the throw unwinds to whoever catches
// CompileFault. Callers have no fallback code after it.
void Diagnostics::fatal(int file, int line, const std::string& message) {
    m_failed = true;
    (*m_handler)(OIIO::ErrorHandler::EH_ERROR, where(file, line) + "error: " + message);
    throw CompileFault{};
}

// With warnings as errors the message is shown as an error and the run is marked failed, but
// nothing is thrown, so reading goes on and later problems are reported too.
void Diagnostics::warning(int file, int line, const std::string& message) {
    if (m_werror) {
        m_failed = true;
        (*m_handler)(OIIO::ErrorHandler::EH_ERROR, where(file, line) + "error: " + message);
        return;
    }
    (*m_handler)(OIIO::ErrorHandler::EH_WARNING, where(file, line) + "warning: " + message);
}

// For messages with no place in a source: no file and line are put before the text, and the caller
// keeps control.
void Diagnostics::plainError(const std::string& message) {
    m_failed = true;
    (*m_handler)(OIIO::ErrorHandler::EH_ERROR, message);
}

// ---------------------------------------------------------------------------------------------
// Inputs of the macro expander

// Where the expander reads raw tokens: a file up to its next directive, or a token list.
class Preprocessor::Input {
public:
    virtual ~Input() = default;
    // False at the end of the input, with out left untouched.
    virtual bool get(PpToken& out) = 0;
    // The next token without consuming it, or null at the end. expandNext() uses it to look for
    // "(" after the name of a function-like macro.
    virtual const PpToken* peek() = 0;
};

// Ends at a "#" that begins a line as if the file ended there, so macro expansion cannot swallow a
// directive. An argument list that runs into a directive is therefore reported as unterminated.
class Preprocessor::FileInput final : public Input {
public:
    explicit FileInput(FileState& f) : m_f(f) {}
    bool get(PpToken& out) override {
        if (peek() == nullptr) {
            return false;
        }
        out = m_f.lexer->take();
        return true;
    }
    const PpToken* peek() override {
        const PpToken* t = m_f.lexer->peek();
        // Both tests matter: a "#" in the middle of a line is an ordinary token and passes
        // through.
        if (t == nullptr || (t->bol && t->is("#"))) {
            return nullptr;
        }
        return t;
    }

private:
    FileState& m_f;
};

// Moves tokens out of the caller's vector, which is used up by the reading and has to outlive this
// object.
class Preprocessor::VectorInput final : public Input {
public:
    explicit VectorInput(std::vector<PpToken>& tokens) : m_tokens(tokens) {}
    bool get(PpToken& out) override {
        if (m_pos >= m_tokens.size()) {
            return false;
        }
        out = std::move(m_tokens[m_pos++]);
        return true;
    }
    const PpToken* peek() override { return m_pos < m_tokens.size() ? &m_tokens[m_pos] : nullptr; }

private:
    std::vector<PpToken>& m_tokens;
    size_t m_pos = 0;
};

// ---------------------------------------------------------------------------------------------

namespace {

bool isIdentStart(char c) {
    // The cast is needed because the cctype functions are undefined for negative values, which a
    // plain char above 127 can have.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool isIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Splices backslash-newline pairs and turns carriage returns into blanks. The newlines a splice
// removes are put back after the end of its logical line, so later lines keep their numbers.
std::string cleanText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    // The next place of c at or after from (n when none): the runs between the bytes that need
    // care are copied whole, so that a large include costs little more than its copy.
    const auto next = [&](char c, size_t from) {
        const void* p = from < n ? std::memchr(text.data() + from, c, n - from) : nullptr;
        return p != nullptr ? static_cast<size_t>(static_cast<const char*>(p) - text.data()) : n;
    };
    int deferred = 0; // spliced newlines, given back after the next newline to keep line numbers
    size_t nextSlash = next('\\', 0);
    size_t nextCr = next('\r', 0);
    size_t i = 0;
    while (i < n) {
        // nextSlash and nextCr cache the nearest byte of each sort and are searched again only
        // once passed. A newline needs a stop only while spliced ones are owed; otherwise it is
        // copied within the run.
        size_t stop = std::min(nextSlash, nextCr);
        if (deferred > 0) {
            stop = std::min(stop, next('\n', i));
        }
        out.append(text.substr(i, stop - i));
        i = stop;
        if (i >= n) {
            break;
        }
        const char c = text[i];
        if (c == '\n') {
            out += '\n';
            out.append(static_cast<size_t>(deferred), '\n');
            deferred = 0;
            ++i;
            continue;
        }
        if (c == '\r') {
            out += ' ';
            nextCr = next('\r', ++i);
            continue;
        }
        size_t j = i + 1;
        // A backslash before a CR LF pair is a splice as well, so files with either line ending
        // join alike.
        if (j < n && text[j] == '\r') {
            ++j;
        }
        if (j < n && text[j] == '\n') {
            ++deferred;
            i = j + 1;
        } else {
            out += '\\';
            ++i;
        }
        nextSlash = next('\\', i);
        // A splice over CR LF jumps past the cached carriage return. Without a new search, stop
        // would lie before i on the next turn.
        if (nextCr < i) {
            nextCr = next('\r', i);
        }
    }
    // Covers text whose last logical line was spliced but has no newline of its own.
    out.append(static_cast<size_t>(deferred), '\n');
    return out;
}

const char* const kPunct3[] = {"<<=", ">>=", "..."};
const char* const kPunct2[] = {"##", "==", "!=", "<=", ">=", "&&", "||", "<<", ">>", "++",
                               "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "->"};

} // namespace

// Can throw, since a bad command-line macro is fatal. The predefined macros come first, so that
// the options, applied in their order, can redefine or remove them.
Preprocessor::Preprocessor(Diagnostics& diag, const PpOptions& options)
    : m_diag(diag), m_includeDirs(options.includeDirs) {
    // Index 0 has to be the empty hide set: define() gives it to body tokens, and hideUnion()
    // takes 0 to mean "nothing hidden".
    m_hideSets.emplace_back();
    m_hideIndex[{}] = 0;
    // The macros made here carry file index 0, so the table needs an entry there before the first
    // one is lexed.
    if (m_diag.files.empty()) {
        m_diag.files.push_back("<command line>");
    }
    const int cmd = 0;
    auto predefine = [&](const std::string& name, const std::string& value) {
        // Building a whole directive line sends these macros through the same lexer and define()
        // as source text. The first two tokens are "#" and "define", so the macro itself begins at
        // the third.
        std::vector<PpToken> tokens = lex("#define " + name + " " + value + "\n", cmd);
        define(std::vector<PpToken>(tokens.begin() + 2, tokens.end()), tokens[0]);
    };
    predefine("OSL_VERSION_MAJOR", "1");
    predefine("OSL_VERSION_MINOR", "10");
    predefine("OSL_VERSION_PATCH", "3");
    predefine("OSL_VERSION", "11003");
    for (const auto& [kind, text] : options.defines) {
        const size_t eq = text.find('=');
        const std::string name = text.substr(0, eq);
        // The name has to be a plain identifier, so a function-like definition such as F(x)=x is
        // refused here.
        if (name.empty() || !isIdentStart(name[0]) ||
            !std::all_of(name.begin(), name.end(), isIdentChar)) {
            m_diag.fatal(cmd, 1, "invalid macro name '" + name + "' in -" + kind + text);
        }
        if (kind == 'U') {
            m_macros.erase(name);
            continue;
        }
        // "A" defines A as 1, while "A=" defines it with an empty body.
        const std::string value = eq == std::string::npos ? "1" : text.substr(eq + 1);
        std::vector<PpToken> tokens = lex("#define " + name + " " + value + "\n", cmd);
        define(std::vector<PpToken>(tokens.begin() + 2, tokens.end()), tokens[0]);
    }
}

Preprocessor::~Preprocessor() = default;

std::vector<PpToken> Preprocessor::lex(std::string_view raw, int file) {
    Lexer lexer(raw, file, m_diag);
    std::vector<PpToken> tokens;
    while (lexer.peek() != nullptr) {
        tokens.push_back(lexer.take());
    }
    return tokens;
}

// Keeps its own cleaned copy of the text, so raw may go away after construction; include() relies
// on this, as it passes a local buffer.
Preprocessor::Lexer::Lexer(std::string_view raw, int file, Diagnostics& diag)
    : m_text(cleanText(raw)), m_file(file), m_diag(diag) {}

// Lexes one token ahead at most, so a lexical fault shows only when reading gets there. The
// pointer refers to m_current and holds good until the next take().
const PpToken* Preprocessor::Lexer::peek() {
    if (!m_has) {
        m_has = lexOne();
    }
    return m_has ? &m_current : nullptr;
}

// Call only when peek() has returned a token; at the end of the text there is nothing meaningful
// to hand out.
PpToken Preprocessor::Lexer::take() {
    peek();
    m_has = false;
    return std::move(m_current);
}

// Puts the next token in m_current. Blanks, newlines and comments give no token but leave their
// trace in m_space and m_bol, which the token takes over. Directives depend on bol, and define()
// needs space to tell F(x) from F (x).
bool Preprocessor::Lexer::lexOne() {
    const std::string& text = m_text;
    const size_t n = text.size();
    size_t& i = m_i;
    int& line = m_line;
    const int file = m_file;
    while (i < n) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            m_bol = true;
            m_space = false;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
            m_space = true;
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            // Stops before the newline, so that the newline branch above counts the line and sets
            // m_bol.
            while (i < n && text[i] != '\n') {
                ++i;
            }
            m_space = true;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const int startLine = line;
            const size_t end = text.find("*/", i + 2);
            if (end == std::string::npos) {
                m_diag.fatal(file, startLine, "unterminated comment");
            }
            // The lines inside the comment are counted, but m_bol is left alone. What follows a
            // multi-line comment still belongs to the directive it began in, and a "#" after a
            // leading comment still starts one.
            line += static_cast<int>(std::count(text.begin() + static_cast<long>(i),
                                                text.begin() + static_cast<long>(end), '\n'));
            i = end + 2;
            m_space = true;
            continue;
        }
        PpToken t;
        t.file = file;
        t.line = line;
        t.bol = m_bol;
        t.space = m_space;
        m_bol = false;
        m_space = false;
        const size_t start = i;
        if (isIdentStart(c)) {
            while (i < n && isIdentChar(text[i])) {
                ++i;
            }
            t.kind = PpToken::Identifier;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && i + 1 < n &&
                    std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
            // Takes letters, digits and dots greedily, plus a sign right after e or E, so 1e-5 is
            // one token. So is 0x1e+2, which needs blanks around the plus to be read as a sum.
            ++i;
            while (i < n) {
                const char d = text[i];
                if ((d == '+' || d == '-') && (text[i - 1] == 'e' || text[i - 1] == 'E')) {
                    ++i;
                } else if (isIdentChar(d) || d == '.') {
                    ++i;
                } else {
                    break;
                }
            }
            t.kind = PpToken::Number;
        } else if (c == '"') {
            ++i;
            while (true) {
                if (i >= n || text[i] == '\n') {
                    m_diag.fatal(file, line, "unterminated string");
                }
                // Skipping the escaped character keeps \" from ending the string.
                if (text[i] == '\\' && i + 1 < n && text[i + 1] != '\n') {
                    i += 2;
                    continue;
                }
                if (text[i++] == '"') {
                    break;
                }
            }
            t.kind = PpToken::String;
        } else {
            t.kind = PpToken::Punct;
            // The longest spelling wins: "<<=" is tried before "<<", and that before "<". A byte
            // that fits no other branch becomes a token of its own.
            size_t len = 1;
            for (const char* p : kPunct3) {
                if (text.compare(i, 3, p) == 0) {
                    len = 3;
                }
            }
            if (len == 1) {
                for (const char* p : kPunct2) {
                    if (text.compare(i, 2, p) == 0) {
                        len = 2;
                    }
                }
            }
            i += len;
        }
        // A string token keeps its quotes and escapes; include() strips the quotes and
        // unquoteString() decodes the rest.
        t.text = text.substr(start, i - start);
        m_current = std::move(t);
        return true;
    }
    return false;
}

// Puts a file on top of the stack, so next() reads all of it before it returns to the file below.
// The line and fromFile arguments serve only to place the faults raised here.
void Preprocessor::pushFile(std::string_view text, const std::string& name, const std::string& dir,
                            const std::string& key, int line, int fromFile) {
    if (static_cast<int>(m_files.size()) >= kMaxIncludeDepth) {
        m_diag.fatal(fromFile, line, "#include nested too deeply (more than 32 levels)");
    }
    // Counts each push, repeats included, and is not reduced when a file ends. Depth alone would
    // not bound the work: two includes per level double the text at each level. The limit is 4
    // times 16 MiB.
    m_readBytes += text.size();
    if (m_readBytes > 4 * kMaxOutputBytes) {
        m_diag.fatal(fromFile, line, "included text exceeds 64 MiB");
    }
    // The new index is the table's size before the push, so it names the entry added next. A file
    // included twice gets two entries.
    const int file = static_cast<int>(m_diag.files.size());
    m_diag.files.push_back(name);
    FileState state;
    state.lexer = std::make_unique<Lexer>(text, file, m_diag);
    state.file = file;
    state.dir = dir;
    state.key = key;
    m_files.push_back(std::move(state));
}

void Preprocessor::start(std::string_view source, const std::string& sourceName,
                         const std::string& sourceDir, const std::string& stdoslPath) {
    pushFile(source, sourceName, sourceDir, "", 1, 0);
    // Set before the header is pushed, so that if no token ever comes out, the End token names the
    // source.
    m_lastFile = m_files.back().file;
    if (!stdoslPath.empty()) {
        std::string bytes;
        std::string why;
        if (!KovaOS::readRegularFile(stdoslPath.c_str(), bytes, why, kMaxOutputBytes)) {
            m_diag.fatal(m_files.back().file, 1,
                         "cannot read the standard header '" + stdoslPath + "': " + why);
        }
        // With the error code the call does not throw; on failure it gives an empty path, and so
        // an empty key.
        std::error_code ec;
        const std::filesystem::path path(stdoslPath);
        const std::string key = std::filesystem::weakly_canonical(path, ec).string();
        pushFile(bytes, stdoslPath, path.parent_path().string(), key, 1, m_files.back().file);
    }
}

// Ids start at 1 and belong to the name, not to one definition. A macro that is undefined and
// defined again keeps its id, so hide sets that already hold it stay right.
int Preprocessor::nameId(const std::string& name) {
    const auto [it, added] = m_nameIds.try_emplace(name, static_cast<int>(m_nameIds.size()) + 1);
    return it->second;
}

// Hide sets are interned: each distinct sorted list is stored once and tokens carry only its
// index, so equal sets have equal indices. Stored sets are never changed; adding an id finds or
// makes another set.
int Preprocessor::hideAdd(int set, int id) {
    if (hidden(set, id)) {
        return set;
    }
    std::vector<int> s = m_hideSets[set];
    // Inserting at the upper bound keeps the list sorted, which hidden() and the set algorithms
    // need.
    s.insert(std::upper_bound(s.begin(), s.end(), id), id);
    // The index offered is the current size of m_hideSets, which is where the list lands if it is
    // new. The map copies the list, so it can be moved afterwards.
    const auto [it, added] = m_hideIndex.try_emplace(s, static_cast<int>(m_hideSets.size()));
    if (added) {
        m_hideSets.push_back(std::move(s));
    }
    return it->second;
}

int Preprocessor::hideIntersect(int a, int b) {
    if (a == b) {
        return a;
    }
    std::vector<int> s;
    std::set_intersection(m_hideSets[a].begin(), m_hideSets[a].end(), m_hideSets[b].begin(),
                          m_hideSets[b].end(), std::back_inserter(s));
    const auto [it, added] = m_hideIndex.try_emplace(s, static_cast<int>(m_hideSets.size()));
    if (added) {
        m_hideSets.push_back(std::move(s));
    }
    return it->second;
}

int Preprocessor::hideUnion(int a, int b) {
    // These shortcuts rest on set 0 being empty and spare the merge in the common cases.
    if (a == b || b == 0) {
        return a;
    }
    if (a == 0) {
        return b;
    }
    std::vector<int> s;
    std::set_union(m_hideSets[a].begin(), m_hideSets[a].end(), m_hideSets[b].begin(),
                   m_hideSets[b].end(), std::back_inserter(s));
    const auto [it, added] = m_hideIndex.try_emplace(s, static_cast<int>(m_hideSets.size()));
    if (added) {
        m_hideSets.push_back(std::move(s));
    }
    return it->second;
}

bool Preprocessor::hidden(int set, int id) const {
    const std::vector<int>& s = m_hideSets[set];
    return std::binary_search(s.begin(), s.end(), id);
}

// One budget for the whole run, covering argument tokens and placed body tokens even if they never
// reach the output. It stops macros that double at each level: 30 such levels would make about a
// billion tokens. The extra byte gives short tokens a cost too.
void Preprocessor::charge(size_t bytes, const PpToken& where) {
    m_generatedBytes += bytes;
    if (m_generatedBytes > kMaxOutputBytes) {
        m_diag.fatal(where.file, where.line, "macro expansion exceeds 16 MiB");
    }
}

// Gives the next token that cannot be expanded further. A replacement goes back to the front of
// pending and is scanned again with the text after it, until a plain token comes out. Hide sets
// end the recursion: with A defined as A + 1, the inner A carries A's id and is passed on as it
// is. False means the input ran out, possibly after macros that expanded to nothing.
bool Preprocessor::expandNext(Input& in, std::deque<PpToken>& pending, PpToken& out, int depth) {
    auto raw = [&](PpToken& t) {
        if (!pending.empty()) {
            t = std::move(pending.front());
            pending.pop_front();
            return true;
        }
        return in.get(t);
    };
    while (true) {
        PpToken t;
        if (!raw(t)) {
            return false;
        }
        if (t.kind != PpToken::Identifier) {
            out = std::move(t);
            return true;
        }
        const auto found = m_macros.find(t.text);
        if (found == m_macros.end() || hidden(t.hide, found->second.id)) {
            out = std::move(t);
            return true;
        }
        // The reference stays valid through the argument expansion below, because macros change
        // only in the constructor and in directive(), neither of which runs meanwhile.
        const Macro& macro = found->second;
        std::vector<std::vector<PpToken>> args;
        int hide = hideAdd(t.hide, macro.id);
        if (macro.function) {
            // The parenthesis may come from an earlier expansion or from the input. Without one,
            // the name of a function-like macro is an ordinary token.
            const PpToken* next = pending.empty() ? in.peek() : &pending.front();
            if (next == nullptr || !next->is("(")) {
                out = std::move(t);
                return true;
            }
            PpToken p;
            raw(p);
            args.emplace_back();
            // Counts the parentheses open inside the list, so F((a,b),c) has two arguments: a
            // comma splits only at level 0.
            int parens = 0;
            while (true) {
                PpToken a;
                if (!raw(a)) {
                    m_diag.fatal(t.file, t.line,
                                 "unterminated argument list invoking macro '" + t.text + "'");
                }
                if (a.is("(")) {
                    ++parens;
                } else if (a.is(")")) {
                    if (parens == 0) {
                        // The result hides only what both the name and the closing parenthesis
                        // hid, plus this macro. A call that begins in one expansion and ends in
                        // later text thus drops the hidden names of the first.
                        hide = hideAdd(hideIntersect(t.hide, a.hide), macro.id);
                        break;
                    }
                    --parens;
                } else if (a.is(",") && parens == 0) {
                    args.emplace_back();
                    continue;
                }
                charge(a.text.size() + 1, t);
                args.back().push_back(std::move(a));
            }
            // The loop above starts with one empty argument, so F() has to be turned into none for
            // a macro without parameters. For a macro with one parameter it stays a single empty
            // argument.
            if (macro.params.empty() && args.size() == 1 && args[0].empty()) {
                args.clear();
            }
            if (args.size() != macro.params.size()) {
                m_diag.fatal(t.file, t.line,
                             "macro '" + t.text + "' takes " + std::to_string(macro.params.size()) +
                                 " arguments, " + std::to_string(args.size()) + " given");
            }
            for (std::vector<PpToken>& arg : args) {
                // Each argument is expanded on its own before it is put in, so it cannot draw on
                // tokens that follow the call.
                arg = expandAll(std::move(arg), depth + 1);
            }
        }
        std::vector<PpToken> result;
        for (const PpToken& b : macro.body) {
            const std::vector<PpToken>* arg = nullptr;
            if (b.kind == PpToken::Identifier) {
                for (size_t k = 0; k < macro.params.size(); ++k) {
                    if (macro.params[k] == b.text) {
                        // k is in range because the counts were compared above; an object-like
                        // macro has no parameters and never gets here.
                        arg = &args[k];
                    }
                }
            }
            // Produced tokens take the file and line of the macro's use, so faults point at the
            // call and not at the definition. The union keeps what an argument token already hid
            // and adds this macro.
            auto place = [&](PpToken copy) {
                copy.file = t.file;
                copy.line = t.line;
                copy.bol = false;
                copy.hide = hideUnion(copy.hide, hide);
                charge(copy.text.size() + 1, t);
                result.push_back(std::move(copy));
            };
            if (arg != nullptr) {
                for (const PpToken& a : *arg) {
                    place(a);
                }
            } else {
                place(b);
            }
        }
        // Goes to the front, ahead of tokens already waiting, to keep the order of the text.
        pending.insert(pending.begin(), std::make_move_iterator(result.begin()),
                       std::make_move_iterator(result.end()));
    }
}

// Takes the tokens by value because VectorInput moves them out. Its pending queue is its own, so
// nothing leaks into the caller's scan.
std::vector<PpToken> Preprocessor::expandAll(std::vector<PpToken> tokens, int depth) {
    // Calls nested in arguments, as in F(F(F(1))), recurse once per level; the limit bounds the
    // call stack.
    if (depth > kMaxNesting) {
        const PpToken& t = tokens.empty() ? PpToken{} : tokens.front();
        m_diag.fatal(t.file, t.line, "macro arguments nested too deeply (more than 256 levels)");
    }
    std::vector<PpToken> out;
    VectorInput in(tokens);
    std::deque<PpToken> pending;
    PpToken t;
    while (expandNext(in, pending, t, depth)) {
        out.push_back(std::move(t));
    }
    return out;
}

// args are the tokens after the word define, starting with the macro's name; where is the "#"
// token, used to place faults.
void Preprocessor::define(const std::vector<PpToken>& args, const PpToken& where) {
    if (args.empty() || args[0].kind != PpToken::Identifier) {
        m_diag.fatal(where.file, where.line, "macro names must be identifiers");
    }
    const std::string& name = args[0].text;
    if (name == "defined") {
        m_diag.fatal(where.file, where.line, "'defined' cannot be used as a macro name");
    }
    Macro macro;
    size_t i = 1;
    // Only a parenthesis that touches the name opens a parameter list: F(x) takes a parameter,
    // while F (x) is an object-like macro whose body is (x).
    if (i < args.size() && args[i].is("(") && !args[i].space) {
        macro.function = true;
        ++i;
        bool expectName = true;
        while (true) {
            if (i >= args.size()) {
                m_diag.fatal(where.file, where.line,
                             "missing ')' in the parameters of macro '" + name + "'");
            }
            const PpToken& p = args[i++];
            // Accepts "()" but not "(a,)": after a comma a name is expected and the list is no
            // longer empty, so the parenthesis falls through to the fault below.
            if (p.is(")") && (!expectName || macro.params.empty())) {
                break;
            }
            if (expectName) {
                if (p.is("...")) {
                    m_diag.fatal(where.file, where.line, "variadic macros are not supported");
                }
                if (p.kind != PpToken::Identifier) {
                    m_diag.fatal(where.file, where.line,
                                 "expected a parameter name in macro '" + name + "', found '" +
                                     p.text + "'");
                }
                if (std::find(macro.params.begin(), macro.params.end(), p.text) !=
                    macro.params.end()) {
                    m_diag.fatal(where.file, where.line,
                                 "duplicate macro parameter '" + p.text + "'");
                }
                macro.params.push_back(p.text);
                expectName = false;
            } else if (p.is(",")) {
                expectName = true;
            } else if (p.is(")")) {
                break;
            } else {
                m_diag.fatal(where.file, where.line,
                             "expected ',' or ')' in the parameters of macro '" + name + "'");
            }
        }
    }
    for (; i < args.size(); ++i) {
        if (args[i].is("#") || args[i].is("##")) {
            m_diag.fatal(where.file, where.line,
                         "the '#' and '##' operators are not supported (macro '" + name + "')");
        }
        PpToken b = args[i];
        b.hide = 0;
        macro.body.push_back(std::move(b));
    }
    // Repeating an equal definition is silent; a different one warns and then replaces the old.
    // Spacing between body tokens counts, but the blank before the first one does not.
    const auto old = m_macros.find(name);
    if (old != m_macros.end()) {
        const Macro& m = old->second;
        bool same = m.function == macro.function && m.params == macro.params &&
                    m.body.size() == macro.body.size();
        for (size_t k = 0; same && k < m.body.size(); ++k) {
            same = m.body[k].text == macro.body[k].text &&
                   (k == 0 || m.body[k].space == macro.body[k].space);
        }
        if (!same) {
            m_diag.warning(where.file, where.line, "'" + name + "' redefined");
        }
    }
    macro.id = nameId(name);
    m_macros[name] = std::move(macro);
}

namespace {

// The integer expression of #if and #elif, on tokens whose macros are expanded.
class CondEval {
public:
    // Keeps references only, so the tokens and the place have to outlive the evaluator.
    CondEval(const std::vector<PpToken>& tokens, Diagnostics& diag, const PpToken& where)
        : m_t(tokens), m_diag(diag), m_where(where) {}

    int64_t run() {
        if (m_t.empty()) {
            fail("#if with no expression");
        }
        const int64_t v = ternary();
        // The grammar stops at the first token it cannot use, so leftovers are checked here: "1 2"
        // fails at the 2.
        if (m_pos != m_t.size()) {
            fail("unexpected '" + m_t[m_pos].text + "' in #if expression");
        }
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& message) {
        m_diag.fatal(m_where.file, m_where.line, message);
    }
    bool accept(const char* p) {
        if (m_pos < m_t.size() && m_t[m_pos].is(p)) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // Parentheses, prefix operators and conditional operators nest; each level is one call
    // frame of the evaluator, so the depth is bounded.
    struct Nest {
        explicit Nest(CondEval& e) : eval(e) {
            // The operand itself takes one level in unary(), hence the 1 added: 256 parentheses
            // around a number make 257 nested calls and still pass.
            if (++eval.m_depth > Preprocessor::kMaxNesting + 1) {
                eval.fail("#if expression nested too deeply (more than 256 levels)");
            }
        }
        ~Nest() { --eval.m_depth; }
        CondEval& eval;
    };
    // Sums, products and negation are computed unsigned and converted back, so overflow wraps
    // instead of being undefined.
    static int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

    int64_t ternary() {
        const int64_t c = binary(0);
        if (accept("?")) {
            Nest nest(*this);
            const int64_t a = ternary();
            if (!accept(":")) {
                fail("expected ':' in #if expression");
            }
            // Calling ternary() again for the last part groups to the right: a ? b : c ? d : e
            // reads as a ? b : (c ? d : e).
            const int64_t b = ternary();
            return c ? a : b;
        }
        return c;
    }

    // The same levels as binaryPrecedence(), but looked up by spelling.
    static int precedence(const std::string& op) {
        static const std::pair<const char*, int> kOps[] = {
            {"||", 1}, {"&&", 2}, {"|", 3}, {"^", 4},  {"&", 5},  {"==", 6},
            {"!=", 6}, {"<", 7},  {">", 7}, {"<=", 7}, {">=", 7}, {"<<", 8},
            {">>", 8}, {"+", 9},  {"-", 9}, {"*", 10}, {"/", 10}, {"%", 10},
        };
        for (const auto& [name, p] : kOps) {
            if (op == name) {
                return p;
            }
        }
        return 0;
    }

    // Precedence climbing: takes operators that bind tighter than minPrec. In 1 + 2 * 3 the right
    // side is read by binary(9), which goes on through the * (level 10) and returns 6, giving 7.
    // In 1 - 2 - 3 it stops at the second minus, since 9 is not above 9, so the result is (1 - 2)
    // - 3 = -4.
    int64_t binary(int minPrec) {
        int64_t lhs = unary();
        while (m_pos < m_t.size() && m_t[m_pos].kind == PpToken::Punct) {
            const std::string op = m_t[m_pos].text;
            const int p = precedence(op);
            if (p == 0 || p <= minPrec) {
                break;
            }
            ++m_pos;
            const int64_t rhs = binary(p);
            lhs = apply(op, lhs, rhs);
        }
        return lhs;
    }

    int64_t apply(const std::string& op, int64_t a, int64_t b) {
        const auto ua = static_cast<uint64_t>(a);
        const auto ub = static_cast<uint64_t>(b);
        if (op == "||")
            return (a || b) ? 1 : 0;
        if (op == "&&")
            return (a && b) ? 1 : 0;
        if (op == "|")
            return a | b;
        if (op == "^")
            return a ^ b;
        if (op == "&")
            return a & b;
        if (op == "==")
            return a == b;
        if (op == "!=")
            return a != b;
        if (op == "<")
            return a < b;
        if (op == ">")
            return a > b;
        if (op == "<=")
            return a <= b;
        if (op == ">=")
            return a >= b;
        // Shifting by a negative count or by more than 63 is undefined in C++, so the result is
        // fixed here: 0 to the left, and only copies of the sign to the right.
        if (op == "<<")
            return b < 0 || b > 63 ? 0 : wrap(ua << b);
        if (op == ">>")
            return b < 0 || b > 63 ? (a < 0 ? -1 : 0) : a >> b;
        if (op == "+")
            return wrap(ua + ub);
        if (op == "-")
            return wrap(ua - ub);
        if (op == "*")
            return wrap(ua * ub);
        // Only / and % get this far, as the other operators have returned.
        if (b == 0) {
            fail("division by zero in #if expression");
        }
        // The quotient does not fit in 64 bits, and the plain division would be undefined. It
        // wraps to INT64_MIN, with remainder 0.
        if (a == INT64_MIN && b == -1) {
            return op == "/" ? a : 0;
        }
        return op == "/" ? a / b : a % b;
    }

    // Prefix operators call unary() again and so bind tighter than any binary one. Parentheses
    // restart at ternary(), the loosest level.
    int64_t unary() {
        Nest nest(*this);
        if (accept("-"))
            return wrap(0 - static_cast<uint64_t>(unary()));
        if (accept("+"))
            return unary();
        if (accept("!"))
            return !unary();
        if (accept("~"))
            return ~unary();
        if (accept("(")) {
            const int64_t v = ternary();
            if (!accept(")")) {
                fail("expected ')' in #if expression");
            }
            return v;
        }
        if (m_pos >= m_t.size()) {
            fail("unexpected end of #if expression");
        }
        const PpToken& t = m_t[m_pos++];
        if (t.kind == PpToken::Identifier) {
            return 0; // names left after expansion count as 0
        }
        if (t.kind != PpToken::Number) {
            fail("unexpected '" + t.text + "' in #if expression");
        }
        return number(t.text);
    }

    // Suffixes of u and l are dropped and have no effect on the value. Unlike in parseNumber(), a
    // leading zero means octal, so 010 is 8 here. A lone "0" stays decimal.
    int64_t number(const std::string& text) {
        std::string digits = text;
        while (!digits.empty() && (digits.back() == 'u' || digits.back() == 'U' ||
                                   digits.back() == 'l' || digits.back() == 'L')) {
            digits.pop_back();
        }
        int base = 10;
        size_t i = 0;
        if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            i = 2;
        } else if (digits.size() > 1 && digits[0] == '0') {
            base = 8;
            i = 1;
        }
        if (i >= digits.size()) {
            fail("invalid integer '" + text + "' in #if expression");
        }
        uint64_t v = 0;
        for (; i < digits.size(); ++i) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
            int d = -1;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            }
            // Also refuses floats, whose dot is no digit, and spellings such as 08, where 8 is not
            // below the base.
            if (d < 0 || d >= base) {
                fail("invalid integer '" + text + "' in #if expression");
            }
            // Tests before multiplying, since afterwards the overflow would have wrapped unseen: v
            // * base + d fits exactly when v is at most (max - d) / base.
            if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
                fail("integer constant '" + text + "' out of range");
            }
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
        // Values are signed 64-bit even with a u suffix, so 0xFFFFFFFFFFFFFFFF is out of range.
        if (v > static_cast<uint64_t>(INT64_MAX)) {
            fail("integer constant '" + text + "' out of range");
        }
        return static_cast<int64_t>(v);
    }

    const std::vector<PpToken>& m_t;
    Diagnostics& m_diag;
    const PpToken& m_where;
    size_t m_pos = 0;
    int m_depth = 0;
};

} // namespace

// Replaces each "defined X" by 1 or 0 before expansion. In the other order X would already be
// replaced by its value, and the question would be lost.
bool Preprocessor::evalCondition(const std::vector<PpToken>& args, const PpToken& where) {
    std::vector<PpToken> tokens;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].kind == PpToken::Identifier && args[i].text == "defined") {
            bool paren = false;
            size_t j = i + 1;
            if (j < args.size() && args[j].is("(")) {
                paren = true;
                ++j;
            }
            if (j >= args.size() || args[j].kind != PpToken::Identifier) {
                m_diag.fatal(where.file, where.line, "'defined' without a macro name");
            }
            const bool isDefined = m_macros.count(args[j].text) != 0;
            if (paren) {
                ++j;
                if (j >= args.size() || !args[j].is(")")) {
                    m_diag.fatal(where.file, where.line, "missing ')' after 'defined'");
                }
            }
            PpToken v = args[i];
            v.kind = PpToken::Number;
            v.text = isDefined ? "1" : "0";
            tokens.push_back(std::move(v));
            // j is at the name or at its closing parenthesis, and the loop's increment steps past
            // it.
            i = j;
            continue;
        }
        tokens.push_back(args[i]);
    }
    tokens = expandAll(std::move(tokens), 0);
    CondEval eval(tokens, m_diag, where);
    return eval.run() != 0;
}

// Finds the file and pushes it; its tokens come out when next() goes round again. The name is used
// as written, with no macro expansion.
void Preprocessor::include(FileState& f, const std::vector<PpToken>& args, const PpToken& where) {
    std::string name;
    bool angled = false;
    if (!args.empty() && args[0].kind == PpToken::String && args.size() == 1) {
        // Only the quotes are removed; escapes in the name are not decoded.
        name = args[0].text.substr(1, args[0].text.size() - 2);
    } else if (!args.empty() && args[0].is("<") && args.back().is(">") && args.size() > 2) {
        angled = true;
        for (size_t i = 1; i + 1 < args.size(); ++i) {
            // An angled name arrives as separate tokens (a, /, b, ., h) and is joined again.
            // Blanks between tokens become one space, and a blank after the "<" is dropped.
            name += (args[i].space && i > 1 ? " " : "") + args[i].text;
        }
    } else {
        m_diag.fatal(where.file, where.line, "#include expects \"FILE\" or <FILE>");
    }
    if (name.empty()) {
        m_diag.fatal(where.file, where.line, "empty file name in #include");
    }
    std::vector<std::string> candidates;
    // An absolute path is tried alone. A quoted name is looked for first beside the including file
    // and then in the include directories in order; an angled one only in those directories.
    if (!name.empty() && name[0] == '/') {
        candidates.push_back(name);
    } else {
        if (!angled && !f.dir.empty()) {
            candidates.push_back(f.dir + "/" + name);
        }
        for (const std::string& dir : m_includeDirs) {
            candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
        }
    }
    for (const std::string& path : candidates) {
        struct stat st {};
        // Only a path that stat() cannot reach passes the search on. Once a candidate exists,
        // failing to read it is fatal and later directories are not tried.
        if (::stat(path.c_str(), &st) != 0) {
            continue;
        }
        std::error_code ec;
        const std::filesystem::path p(path);
        const std::string key = std::filesystem::weakly_canonical(p, ec).string();
        if (m_once.count(key) != 0) {
            return;
        }
        std::string bytes;
        std::string why;
        if (!KovaOS::readRegularFile(path.c_str(), bytes, why, kMaxOutputBytes)) {
            m_diag.fatal(where.file, where.line, "cannot include '" + path + "': " + why);
        }
        pushFile(bytes, path, p.parent_path().string(), key, where.line, where.file);
        return;
    }
    m_diag.fatal(where.file, where.line, "include file '" + name + "' not found");
}

// Reads one whole directive, from its "#" up to the next token that begins a line. Spliced lines
// are already joined, so a continued macro definition arrives complete.
void Preprocessor::directive(FileState& f) {
    const PpToken hash = f.lexer->take();
    std::vector<PpToken> line;
    while (const PpToken* t = f.lexer->peek()) {
        if (t->bol) {
            break;
        }
        line.push_back(f.lexer->take());
    }
    const bool active = f.conds.empty() || f.conds.back().active;
    if (line.empty()) {
        return; // the null directive
    }
    const std::string name = line[0].kind == PpToken::Identifier ? line[0].text : "";
    const std::vector<PpToken> args(line.begin() + 1, line.end());
    // Conditionals are tracked in skipped regions too; otherwise the #endif of a nested #if would
    // close the outer one.
    if (name == "if" || name == "ifdef" || name == "ifndef") {
        if (f.conds.size() >= static_cast<size_t>(kMaxNesting)) {
            m_diag.fatal(hash.file, hash.line, "#if nested too deeply (more than 256 levels)");
        }
        Cond c;
        c.parentActive = active;
        c.line = hash.line;
        if (active) {
            if (name == "if") {
                // Evaluated only where the region is active, so a condition in skipped text may be
                // malformed without harm.
                c.active = evalCondition(args, hash);
            } else {
                if (args.empty() || args[0].kind != PpToken::Identifier) {
                    m_diag.fatal(hash.file, hash.line, "#" + name + " expects a macro name");
                }
                // Comparing the two truths serves both forms: #ifdef is active when the macro
                // exists, #ifndef when it does not.
                c.active = (m_macros.count(args[0].text) != 0) == (name == "ifdef");
            }
            c.taken = c.active;
        } else {
            c.active = false;
            c.taken = true; // nothing in a skipped region is read
        }
        f.conds.push_back(c);
        return;
    }
    if (name == "elif" || name == "else" || name == "endif") {
        // The conditional stack belongs to the file, so an included file cannot close or continue
        // an #if of its includer.
        if (f.conds.empty()) {
            m_diag.fatal(hash.file, hash.line, "#" + name + " without #if");
        }
        Cond& c = f.conds.back();
        if (name == "endif") {
            f.conds.pop_back();
            return;
        }
        if (c.sawElse) {
            m_diag.fatal(hash.file, hash.line, "#" + name + " after #else");
        }
        if (name == "else") {
            c.sawElse = true;
            // Active only if no earlier branch was: after #if 0 and #elif 1 the #else is skipped.
            // Marking it taken as well keeps at most one branch of a group active.
            c.active = c.parentActive && !c.taken;
            c.taken = true;
            return;
        }
        // Once a branch has been taken, later #elif conditions are not even evaluated.
        if (c.parentActive && !c.taken) {
            c.active = evalCondition(args, hash);
            c.taken = c.active;
        } else {
            c.active = false;
        }
        return;
    }
    // From here on directives have effects, so in a skipped region even #error and unknown names
    // are ignored.
    if (!active) {
        return;
    }
    if (name == "define") {
        define(args, hash);
    } else if (name == "undef") {
        if (args.empty() || args[0].kind != PpToken::Identifier) {
            m_diag.fatal(hash.file, hash.line, "#undef expects a macro name");
        }
        m_macros.erase(args[0].text);
    } else if (name == "include") {
        include(f, args, hash);
    } else if (name == "error") {
        std::string text;
        for (const PpToken& t : args) {
            text += (t.space && !text.empty() ? " " : "") + t.text;
        }
        m_diag.fatal(hash.file, hash.line, "#error " + text);
    } else if (name == "pragma") {
        if (!args.empty() && args[0].text == "once") {
            if (f.key.empty()) {
                std::error_code ec;
                f.key = std::filesystem::weakly_canonical(m_diag.files[f.file], ec).string();
            }
            m_once.insert(f.key);
        }
    } else if (name == "line") {
        // ignored: diagnostics keep the file's own lines
    } else {
        m_diag.fatal(hash.file, hash.line, "unknown directive '#" + line[0].text + "'");
    }
}

// Each turn deals with one directive, one skipped token, the end of one file, or one attempt to
// expand. After the last file it gives End on every further call, placed at the last token handed
// out.
PpToken Preprocessor::next() {
    while (true) {
        if (m_files.empty()) {
            PpToken end;
            end.kind = PpToken::End;
            end.file = m_lastFile;
            end.line = m_lastLine;
            return end;
        }
        // Fetched anew on each turn, because a directive may have pushed a file and the end of a
        // file pops one.
        FileState& f = m_files.back();
        // Waiting tokens come before anything still in the file and stem from an active region, so
        // directives and skipping are looked at only when none are left.
        if (m_pending.empty()) {
            const PpToken* t = f.lexer->peek();
            if (t == nullptr) {
                // Each file has to close its own conditionals. The fault is placed at the
                // innermost open #if, since the end of the file says little about the cause.
                if (!f.conds.empty()) {
                    m_diag.fatal(f.file, f.conds.back().line, "unterminated #if");
                }
                m_files.pop_back();
                continue;
            }
            if (t->bol && t->is("#")) {
                directive(f);
                continue;
            }
            if (!f.conds.empty() && !f.conds.back().active) {
                f.lexer->take();
                continue;
            }
        }
        FileInput in(f);
        PpToken out;
        // False here means that macros expanded to nothing just before a directive or the end of
        // the file; the loop then deals with that.
        if (expandNext(in, m_pending, out, 0)) {
            // Counts only what is handed out, apart from the budget in charge(), so long text
            // without macros is bounded too.
            m_outputBytes += out.text.size() + 1;
            if (m_outputBytes > kMaxOutputBytes) {
                m_diag.fatal(out.file, out.line, "preprocessed text exceeds 16 MiB");
            }
            m_lastFile = out.file;
            m_lastLine = out.line;
            return out;
        }
    }
}

} // namespace kovaosl

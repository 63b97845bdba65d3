// The OSL compiler's preprocessor: the C preprocessor's subset OSL sources use, producing the
// expanded token stream the declaration compiler reads one token at a time. Diagnostics go to
// an ErrorHandler as "FILE:LINE: error: MESSAGE"; a fault ends the run with a CompileFault.
#pragma once

#include <OpenImageIO/errorhandler.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovaosl {

struct PpToken {
    enum Kind : uint8_t { Identifier, Number, String, Punct, End };
    Kind kind = End;
    bool bol = false;   // first token of a line (a '#' there starts a directive)
    bool space = false; // blank before it
    int file = 0;       // index into Diagnostics::files
    int line = 0;
    int hide = 0; // index of the set of macros not to expand in it (0: none)
    std::string text;

    bool is(std::string_view punct) const { return kind == Punct && text == punct; }
};

// The binding strength of a binary operator token, 1 (||) to 10 (* / %); 0 for any other
// token. Both the declaration compiler and the body compiler parse expressions by it.
int binaryPrecedence(const PpToken& t);

class Diagnostics;

// A number token's value: a float when it has a '.', 'e' or 'E' (and no hex prefix), else an
// int (decimal or 0x hex). A malformed or out-of-range literal is a fatal diagnostic.
struct NumberLiteral {
    bool isFloat = false;
    float f = 0.0f;
    int i = 0;
};
NumberLiteral parseNumber(const PpToken& t, Diagnostics& diag);
// A string token's text without its quotes, its C escapes decoded (an unknown one kept as
// written).
std::string unquoteString(const std::string& quoted);

// Thrown after the message has gone to the handler.
struct CompileFault {};

class Diagnostics {
public:
    Diagnostics(OIIO::ErrorHandler* handler, bool warningsAreErrors);

    std::vector<std::string> files; // names as diagnostics show them

    [[noreturn]] void fatal(int file, int line, const std::string& message);
    void warning(int file, int line, const std::string& message);
    // A message without a place (a wrong option).
    void plainError(const std::string& message);
    bool failed() const { return m_failed; }

private:
    std::string where(int file, int line) const;

    OIIO::ErrorHandler* m_handler;
    bool m_werror;
    bool m_failed = false;
};

struct PpOptions {
    // In the order given: 'D' with "NAME" or "NAME=VALUE", 'U' with "NAME".
    std::vector<std::pair<char, std::string>> defines;
    std::vector<std::string> includeDirs;
};

class Preprocessor {
public:
    static constexpr size_t kMaxOutputBytes = 16u << 20;
    static constexpr int kMaxIncludeDepth = 32;
    static constexpr int kMaxNesting = 256;

    Preprocessor(Diagnostics& diag, const PpOptions& options);
    ~Preprocessor();
    Preprocessor(const Preprocessor&) = delete;
    Preprocessor& operator=(const Preprocessor&) = delete;

    // The source (named sourceName in diagnostics, its folder sourceDir or "" for none), with
    // the file stdoslPath read first when it is not empty. Throws CompileFault.
    void start(std::string_view source, const std::string& sourceName, const std::string& sourceDir,
               const std::string& stdoslPath);

    // The next expanded token; kind End at the end of everything (its place the last line).
    PpToken next();

private:
    struct Macro {
        int id = 0;
        bool function = false;
        std::vector<std::string> params;
        std::vector<PpToken> body;
    };
    struct Cond {
        bool active = true; // this branch's text is read
        bool taken = false; // a branch of this #if was taken
        bool parentActive = true;
        bool sawElse = false;
        int line = 0;
    };
    // Tokens of one file, made one at a time: a file's tokens are never all held at once.
    class Lexer {
    public:
        Lexer(std::string_view raw, int file, Diagnostics& diag);
        const PpToken* peek(); // null at the end of the file
        PpToken take();

    private:
        bool lexOne();

        std::string m_text;
        size_t m_i = 0;
        int m_file;
        int m_line = 1;
        bool m_bol = true;
        bool m_space = false;
        bool m_has = false;
        PpToken m_current;
        Diagnostics& m_diag;
    };
    struct FileState {
        std::unique_ptr<Lexer> lexer;
        int file = 0;
        std::string dir;
        std::string key; // canonical path, for #pragma once
        std::vector<Cond> conds;
    };
    class Input;
    class FileInput;
    class VectorInput;

    std::vector<PpToken> lex(std::string_view text, int file);
    void pushFile(std::string_view text, const std::string& name, const std::string& dir,
                  const std::string& key, int line, int fromFile);
    void directive(FileState& f);
    void include(FileState& f, const std::vector<PpToken>& args, const PpToken& where);
    void define(const std::vector<PpToken>& args, const PpToken& where);
    bool evalCondition(const std::vector<PpToken>& args, const PpToken& where);

    // The expansion of macros from in, Prosser's algorithm with hide sets.
    bool expandNext(Input& in, std::deque<PpToken>& pending, PpToken& out, int depth);
    std::vector<PpToken> expandAll(std::vector<PpToken> tokens, int depth);
    int nameId(const std::string& name);
    int hideAdd(int set, int id);
    int hideIntersect(int a, int b);
    int hideUnion(int a, int b);
    bool hidden(int set, int id) const;
    void charge(size_t bytes, const PpToken& where);

    Diagnostics& m_diag;
    std::vector<std::string> m_includeDirs;
    std::unordered_map<std::string, Macro> m_macros;
    std::unordered_map<std::string, int> m_nameIds;
    std::vector<std::vector<int>> m_hideSets;
    std::map<std::vector<int>, int> m_hideIndex;
    std::vector<FileState> m_files;
    std::set<std::string> m_once;
    std::deque<PpToken> m_pending;
    size_t m_outputBytes = 0;
    size_t m_generatedBytes = 0;
    size_t m_readBytes = 0;
    int m_lastFile = 0;
    int m_lastLine = 1;
};

} // namespace kovaosl

// kova scene tokens: the lexer's tokens of a scene file, with file and line, through its
// includes; the string after the '(' of a typed hex list is read in payload mode, as the
// grammar reads it.
#include "scene/lang/lexer.h"
#include "scene/lang/path_utils.h"
#include "scene/lang/progress_log.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/source_reader.h"
#include "tools/kova/command.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace kovatool {

namespace {

using namespace KUtils;

// Warnings (a missing include when those are allowed) and information lines go to stderr.
class StderrLog : public ProgressLog {
public:
    // The progress calls are part of the interface but have nothing to show here; only warnings
    // and information lines are passed on.
    void setTotalSize(uint64_t) override {}
    void setProgress(uint64_t) override {}
    void setSourceName(const char*) override {}
    void sourceStarted() override {}
    void sourceEnded() override {}
    void warning(const char* text) override { std::fprintf(stderr, "warning: %s\n", text); }
    void info(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
    }
};

// The path below the current folder when it lies there.
std::string shownPath(const CharString& path) {
    // The character after the folder must be '/', or a neighbour with the same beginning would be
    // cut too: with /work/a as the folder, /work/a/s.x becomes s.x while /work/ab/s.x stays whole.
    // The size test comes first so that this character exists.
    const std::string cwd = getCurrentDirectory().c_str();
    const std::string shown = path.c_str();
    if (!cwd.empty() && shown.size() > cwd.size() && shown.compare(0, cwd.size(), cwd) == 0 &&
        shown[cwd.size()] == '/') {
        return shown.substr(cwd.size() + 1);
    }
    return shown;
}

// Shows at most the first 60 bytes, counted before escaping, and puts "..." after the closing
// quote when there were more. The length comes from count, so the text needs no terminating null
// and may contain null bytes, which print as \x00.
std::string quoted(const char* text, int count) {
    constexpr int kShown = 60;
    std::string out = "\"";
    for (int i = 0; i < count && i < kShown; ++i) {
        // Without the unsigned type, bytes from 128 up could be negative and be taken for control
        // characters; this way they pass through unchanged.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 32 || c == 127) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    out += count > kShown ? "\"..." : "\"";
    return out;
}

// Tells whether the token can begin a typed hex list. Only identifiers qualify, so a string with
// the same text does not switch the payload mode on.
bool isHexListName(const Token& token) {
    if (token.kind != kTokenIdentifier) {
        return false;
    }
    return takesPayload(std::string_view(token.text.data(), size_t(token.text.count())));
}

} // namespace

// Reads the arguments, then prints one line per token until the end token or an unknown character,
// both of which give status 0. A second file name, an unknown option or an -I without a value is a
// usage error; of several -I options the last one counts.
int runSceneTokens(int argc, char** argv) {
    const char* folders = nullptr;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-I") && i + 1 < argc) {
            folders = argv[++i];
        } else if (!file && argv[i][0] != '-') {
            file = argv[i];
        } else {
            return usageError("scene", "tokens expects [-I FOLDERS] FILE");
        }
    }
    if (!file) {
        return usageError("scene", "tokens expects a scene file");
    }
    StderrLog log;
    // The reader is declared outside the try block because the catch block asks it for the file
    // and line of the failure, when the lexer is already gone.
    SourceReader reader;
    reader.setIncludeFolders(folders, 1);
    if (!reader.openTopFile(file, &log)) {
        std::fprintf(stderr, "kova scene tokens: %s\n", reader.error().message.c_str());
        return 1;
    }
    try {
        Lexer lexer(reader);
        Token token;
        // The two flags remember the last two tokens. After a hex list name afterHexName is true;
        // if '(' follows, payloadNext becomes true and the next read uses payload mode. After any
        // other token payloadNext is false again.
        bool afterHexName = false;
        bool payloadNext = false;
        for (;;) {
            // One token object is used for all reads, so the text and counts of the previous token
            // are removed first.
            token.clear();
            if (payloadNext) {
                lexer.nextPayloadString(token);
            } else {
                lexer.nextToken(token);
            }
            std::string line = shownPath(lexer.tokenFileName()) + ":" +
                               std::to_string(lexer.tokenLine()) + ": " + tokenKindName(token.kind);
            if (token.kind == kTokenString) {
                line += " " + quoted(token.text.data(), token.text.count());
                // Payload strings and strings longer than the token's text limit also get their
                // full length and offset. A payload has its own length field; for an ordinary
                // string with an overflow of 5 the length is kMaxText + 5.
                if (payloadNext || token.overflow > 0) {
                    line += " (" +
                            std::to_string(payloadNext ? token.length
                                                       : Token::kMaxText + token.overflow) +
                            " characters at offset " + std::to_string(token.position.offset) + ")";
                }
            } else if (token.kind == kTokenUnknown) {
                // A negative value stands for no character, so nothing is quoted then.
                if (lexer.current() >= 0) {
                    const char c = char(lexer.current());
                    line += " " + quoted(&c, 1);
                }
            } else if (token.kind != kTokenEnd) {
                line += " " + std::string(token.text.data(), size_t(token.text.count()));
            }
            std::puts(line.c_str());
            // An Unknown character is never consumed: nothing follows it.
            if (token.kind == kTokenEnd || token.kind == kTokenUnknown) {
                break;
            }
            // This must come before afterHexName is renewed, because it needs the answer for the
            // token before this one.
            payloadNext = afterHexName && token.kind == kTokenLeftParen;
            afterHexName = isHexListName(token);
        }
    } catch (const SceneLanguageException& e) {
        std::fflush(stdout); // the tokens before the failure come first
        std::fprintf(stderr, "kova scene tokens: %s:%d: %s\n",
                     shownPath(reader.currentFileName()).c_str(), reader.currentLine(),
                     e.getMessage().c_str());
        return 1;
    }
    return 0;
}

} // namespace kovatool

// kova scene tokens: the lexer's tokens of a scene file, with file and line, through its
// includes; the string after the '(' of a typed hex list is read in payload mode, as the
// grammar reads it.
#include "scene/lang/lexer.h"
#include "scene/lang/progress_log.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/source_reader.h"
#include "tools/kova/command.h"
#include "tools/kova/common/scene_report.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kovatool {

namespace {

using namespace KUtils;

// Renders text between double quotes for one output line. The cut counts source characters, not
// printed ones, so a tab is one of the 60 although it prints as \x09. When count is above 60 the
// dots go after the closing quote, which sets them apart from dots in the text itself.
std::string quoted(const char* text, int count) {
    constexpr int kShown = 60;
    std::string out = "\"";
    for (int i = 0; i < count && i < kShown; ++i) {
        // Unsigned, so bytes from 128 up pass through unchanged; as negative chars they would fall
        // into the control range below 32.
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

// Only an identifier can qualify: a string with the same spelling returns false before its text is
// looked at.
bool isHexListName(const Token& token) {
    if (token.kind != kTokenIdentifier) {
        return false;
    }
    return takesPayload(std::string_view(token.text.data(), size_t(token.text.count())));
}

struct Args {
    std::string folders;
    std::string file;
};

int run(const Args& args) {
    const char* folders = args.folders.empty() ? nullptr : args.folders.c_str();
    const char* file = args.file.c_str();
    StderrLog log;
    SourceReader reader;
    reader.setIncludeFolders(folders, 1);
    // A file that can't be opened ends here with status 1, before any token is printed.
    if (!reader.openTopFile(file, &log)) {
        std::fprintf(stderr, "kova scene tokens: %s\n", reader.error().message.c_str());
        return 1;
    }
    try {
        Lexer lexer(reader);
        Token token;
        // These two flags carry the context from one token to the next. A hex list name sets
        // afterHexName, a '(' right after it sets payloadNext, and the read after that is the
        // payload one. Any other token in between drops the context.
        bool afterHexName = false;
        bool payloadNext = false;
        for (;;) {
            token.clear();
            if (payloadNext) {
                lexer.nextPayloadString(token);
            } else {
                lexer.nextToken(token);
            }
            std::string line =
                located(lexer.tokenFileName(), lexer.tokenLine(), tokenKindName(token.kind));
            if (token.kind == kTokenString) {
                line += " " + quoted(token.text.data(), token.text.count());
                // A payload string always gets its size and offset. An ordinary one gets them only
                // if it ran past the token's text limit; with an overflow of 5 the size shown is
                // kMaxText + 5.
                if (payloadNext || token.overflow > 0) {
                    line += " (" +
                            std::to_string(payloadNext ? token.length
                                                       : Token::kMaxText + token.overflow) +
                            " characters at offset " + std::to_string(token.position.offset) + ")";
                }
            } else if (token.kind == kTokenUnknown) {
                // The character is taken from the lexer, not from the token's text; a negative
                // value means there is none to show.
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
            // Must come before the next line: it needs the flag left by the previous token. In the
            // other order the '(' would first clear afterHexName and payload mode would never
            // start.
            payloadNext = afterHexName && token.kind == kTokenLeftParen;
            afterHexName = isHexListName(token);
        }
    } catch (const SceneLanguageException& e) {
        std::fflush(stdout); // the tokens before the failure come first
        // The position comes from the reader because the lexer is local to the try block and
        // already gone here.
        std::fprintf(stderr, "kova scene tokens: %s\n",
                     located(reader.currentFileName(), reader.currentLine(), e.getMessage().c_str())
                         .c_str());
        return 1;
    }
    return 0;
}

const kovatool::Command<Args> kCommand{
    "scene tokens", "print the tokens of a kvscene file through its includes",
    "Prints the tokens of a kvscene file, one a line as FILE:LINE: KIND TEXT, following\n"
    "its includes.\n",
    [](CLI::App& app, Args& args) {
        app.add_option("FILE", args.file, "the scene file")->required();
        // The list stays one string here; run passes it whole to the reader, or null when it is
        // empty.
        app.add_option("-I", args.folders, "include folders separated by ';'")
            ->type_name("FOLDERS");
    },
    run};

} // namespace
} // namespace kovatool

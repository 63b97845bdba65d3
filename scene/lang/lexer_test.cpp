#include "scene/lang/lexer.h"

#include "core/pstream.h"
#include "platform/kova/valloc_testing.h"
#include "scene/lang/encoded_payload.h"
#include "scene/lang/parser.h"
#include "scene/lang/path_utils.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/source_reader.h"
#include "scene/lang/testing/payload_encoding.h"
#include "scene/lang/testing/scene_files.h"
#include "scene/lang/testing/source_reader_testing.h"
#include "scene/lang/value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace KUtils {
namespace {

using payloadTesting::headerField;
using payloadTesting::zipPayload;
using sceneTesting::RecordingLog;
using sceneTesting::TempFolder;

struct Lexed {
    int kind;
    std::string text;
    bool operator==(const Lexed& other) const { return kind == other.kind && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const Lexed& t) {
    return out << tokenKindName(t.kind) << " \"" << t.text << "\"";
}

std::string textOf(const Token& token) {
    return std::string(token.text.data() ? token.text.data() : "", size_t(token.text.count()));
}

// Tokens of text up to and including the first End or Unknown (an Unknown is never consumed).
std::vector<Lexed> lex(const std::string& text) {
    SourceReader reader;
    const CharString source(text.c_str());
    reader.openText(source, nullptr);
    Lexer lexer(reader);
    std::vector<Lexed> out;
    Token token;
    do {
        token.clear();
        lexer.nextToken(token);
        out.push_back({token.kind, textOf(token)});
    } while (token.kind != kTokenEnd && token.kind != kTokenUnknown && out.size() < 1000);
    return out;
}

constexpr int N = kTokenNumber;
constexpr int I = kTokenIdentifier;
constexpr int S = kTokenString;
constexpr int U = kTokenUnknown;
constexpr int E = kTokenEnd;

TEST(Lexer, TokenTable) {
    struct Case {
        std::string text;
        std::vector<Lexed> tokens;
    };
    const Case cases[] = {
        {"abc_1@x|y", {{I, "abc_1@x|y"}, {E, ""}}},
        {"1abc", {{N, "1"}, {I, "abc"}, {E, ""}}},
        {"<frame-1>", {{I, "<frame-1>"}, {E, ""}}},
        {"<list[2]> <a*?b>", {{I, "<list[2]>"}, {I, "<a*?b>"}, {E, ""}}},
        {"a<b", {{I, "a"}, {I, "<b"}, {E, ""}}},
        {"a-b", {{I, "a"}, {kTokenMinus, "-"}, {I, "b"}, {E, ""}}},
        {"h\xC3\xA9llo", {{I, "h\xC3\xA9llo"}, {E, ""}}},
        {"nan", {{N, "nan"}, {E, ""}}},
        {"NaN", {{I, "NaN"}, {E, ""}}},
        {"nanx", {{I, "nanx"}, {E, ""}}},
        {"1.5e-3", {{N, "1.5e-3"}, {E, ""}}},
        {"2E+4", {{N, "2E+4"}, {E, ""}}},
        {"7.", {{N, "7."}, {E, ""}}},
        {"007", {{N, "007"}, {E, ""}}},
        {"1.#INF", {{N, "1.#INF"}, {E, ""}}},
        {"1.#ind 1.#QNAN 2", {{N, "1.#ind"}, {N, "1.#QNAN"}, {N, "2"}, {E, ""}}},
        {"1.#I", {{N, "1.#I"}, {E, ""}}}, // ends early at the end of input
        {"1.#x", {{N, "1.#"}, {I, "x"}, {E, ""}}},
        {"1#INF", {{N, "1"}, {U, ""}}},
        {".5", {{kTokenDot, "."}, {N, "5"}, {E, ""}}},
        {"-5", {{kTokenMinus, "-"}, {N, "5"}, {E, ""}}},
        {"1e ", {{E, ""}}},
        {"1e+x", {{E, ""}}},
        {"2.5E", {{E, ""}}},
        {"a // comment\n\r\n b", {{I, "a"}, {I, "b"}, {E, ""}}},
        {"a // comment at the end", {{I, "a"}, {E, ""}}},
        {"//only", {{E, ""}}},
        {"a/b", {{I, "a"}, {kTokenSlash, "/"}, {I, "b"}, {E, ""}}},
        {" \t\r\n", {{E, ""}}},
        {"\v", {{U, ""}}},
        {"\f", {{U, ""}}},
        {"a ~", {{I, "a"}, {U, ""}}},
        {"\"abc\"x", {{S, "abc"}, {I, "x"}, {E, ""}}},
        {"\"\"", {{S, ""}, {E, ""}}},
        {"'it\\'s'", {{S, "it's"}, {E, ""}}},
        {"\"it\\'s\"", {{S, "it\\'s"}, {E, ""}}},
        {"'a\\\\b\\n'", {{S, "a\\bn"}, {E, ""}}},
        {"'say \"hi\"'", {{S, "say \"hi\""}, {E, ""}}},
        {"\"unterminated", {{S, "unterminated"}, {E, ""}}},
        {"'ends in \\", {{S, "ends in "}, {E, ""}}},
        {"\"line\nbreak\"", {{S, "line\nbreak"}, {E, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lex(c.text), c.tokens);
    }
}

TEST(Lexer, SingleCharacterTokensHaveTheirCodes) {
    const std::vector<Lexed> expected = {{kTokenLeftParen, "("},
                                         {kTokenRightParen, ")"},
                                         {kTokenLeftBrace, "{"},
                                         {kTokenRightBrace, "}"},
                                         {kTokenLeftBracket, "["},
                                         {kTokenRightBracket, "]"},
                                         {kTokenSemicolon, ";"},
                                         {kTokenEquals, "="},
                                         {kTokenPlus, "+"},
                                         {kTokenMinus, "-"},
                                         {kTokenSlash, "/"},
                                         {kTokenStar, "*"},
                                         {kTokenComma, ","},
                                         {kTokenDot, "."},
                                         {kTokenCaret, "^"},
                                         {kTokenColon, ":"},
                                         {E, ""}};
    EXPECT_EQ(lex("(){}[];=+-/ *,.^:"), expected);
    // The evaluator reads operators by these numbers.
    EXPECT_EQ(kTokenPlus, 13);
    EXPECT_EQ(kTokenMinus, 14);
    EXPECT_EQ(kTokenSlash, 15);
    EXPECT_EQ(kTokenStar, 16);
    EXPECT_EQ(kTokenColon, 21);
}

TEST(Lexer, UnknownIsNotConsumed) {
    SourceReader reader;
    const CharString text("~x");
    reader.openText(text, nullptr);
    Lexer lexer(reader);
    Token token;
    lexer.nextToken(token);
    EXPECT_EQ(token.kind, kTokenUnknown);
    EXPECT_EQ(lexer.current(), '~');
    token.clear();
    lexer.nextToken(token);
    EXPECT_EQ(token.kind, kTokenUnknown);
}

struct OneToken {
    SourceReader reader;
    CharString text;
    Lexer* lexer = nullptr;
    Token token;

    OneToken(const std::string& source, bool payload) : text(source.c_str()) {
        reader.openText(text, nullptr);
        lexer = new Lexer(reader);
        if (payload) {
            lexer->nextPayloadString(token);
        } else {
            lexer->nextToken(token);
        }
    }
    ~OneToken() { delete lexer; }
};

TEST(Lexer, LongStringsKeep1023Characters) {
    std::string content(1500, 'x');
    for (size_t i = 0; i < content.size(); i += 10) {
        content[i] = char('0' + i / 10 % 10);
    }
    {
        OneToken t("\"" + content + "\";", false);
        EXPECT_EQ(t.token.kind, kTokenString);
        EXPECT_EQ(textOf(t.token), content.substr(0, 1023));
        EXPECT_EQ(t.token.overflow, 477);
        EXPECT_EQ(t.token.length, 1023);
        EXPECT_EQ(t.lexer->current(), ';');
    }
    {
        OneToken t("'" + content + "';", false);
        EXPECT_EQ(t.token.overflow, 477);
    }
    {
        // Payload mode counts the whole content.
        OneToken t("\"" + content + "\";", true);
        EXPECT_EQ(t.token.kind, kTokenString);
        EXPECT_EQ(textOf(t.token), content.substr(0, 1023));
        EXPECT_EQ(t.token.length, 1500);
        EXPECT_EQ(t.token.overflow, 477);
        EXPECT_EQ(t.lexer->current(), ';');
    }
    struct Case {
        int size;
        int overflow;
    };
    for (const Case c : {Case{1023, 0}, Case{1024, 1}, Case{10, -1013}, Case{0, -1023}}) {
        SCOPED_TRACE(c.size);
        OneToken t("\"" + std::string(size_t(c.size), 'q') + "\"", true);
        EXPECT_EQ(t.token.length, c.size);
        EXPECT_EQ(t.token.overflow, c.overflow);
    }
}

// A string's extent is what it takes in the source between its quotes, escapes included.
TEST(Lexer, StringsRecordTheirExtentInTheSource) {
    const struct {
        std::string input;
        std::string text;
        int extent;
    } cases[] = {
        {"'it\\'s'", "it's", 5},
        {"'\\\\\\n'", "\\n", 4},
        {"\"a\\'b\"", "a\\'b", 4},
        {"''", "", 0},
        {"'unterminated\\", "unterminated", 13},
        {"'" + std::string(1500, 'x') + "\\''", std::string(1023, 'x'), 1502},
    };
    for (const auto& c : cases) {
        OneToken t(c.input, false);
        EXPECT_EQ(t.token.kind, kTokenString) << c.input;
        EXPECT_EQ(textOf(t.token), c.text) << c.input;
        EXPECT_EQ(t.token.extent, c.extent) << c.input;
    }
}

TEST(Lexer, PositionsPointAtTheFirstCharacter) {
    struct Case {
        std::string text;
        int64_t offset; // of the first token
    };
    const Case cases[] = {
        {"  abc", 2},
        {"\n\n12", 2},
        {"  \"str\"", 3}, // after the opening quote
        {"// c\n x", 6},
        {"\xEF\xBB\xBF"
         "abc",
         3},
        {"\xEF\xBB\xBF"
         "'s'",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        OneToken t(c.text, false);
        EXPECT_EQ(t.token.position.offset, c.offset);
        EXPECT_EQ(t.token.position.lockHolder, &t.reader);
        EXPECT_NE(t.token.position.stream, nullptr);
    }
}

// Identifiers and numbers are kept whole: a long one must cost a few growths of the text, not
// one per kilobyte (which makes lexing quadratic in its length).
TEST(Lexer, LongIdentifiersAndNumbersGrowTheTextGeometrically) {
    constexpr size_t kLength = 1 << 20;
    for (const char first : {'a', '7'}) {
        const CharString source((std::string(1, first) + std::string(kLength - 1, '7')).c_str());
        SourceReader reader;
        reader.openText(source, nullptr);
        Lexer lexer(reader);
        Token token;
        const int64_t before = vallocTesting::figures().totalAllocations;
        lexer.nextToken(token);
        const int64_t allocations = vallocTesting::figures().totalAllocations - before;
        EXPECT_EQ(token.kind, first == 'a' ? kTokenIdentifier : kTokenNumber);
        EXPECT_EQ(size_t(token.text.count()), kLength);
        EXPECT_EQ(token.length, int(kLength));
        EXPECT_LT(allocations, 64);
    }
}

TEST(Lexer, OnlyTheTypedHexListsTakeAPayload) {
    const struct {
        const char* name;
        bool payload;
    } cases[] = {
        {"ListIntHex", true},    {"ListFloatHex", true},
        {"ListVectorHex", true}, {"ListColorHex", true},
        {"TransformHex", false}, {"ListInt", false},
        {"listinthex", false},   {"ListIntHexx", false},
        {"Hex", false},          {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(takesPayload(c.name), c.payload) << c.name;
    }
}

TEST(Lexer, PayloadModeWantsADoubleQuote) {
    for (const char* text : {"  'single'", "abc", ")", ""}) {
        SCOPED_TRACE(text);
        OneToken t(text, true);
        EXPECT_EQ(t.token.kind, kTokenUnknown);
        EXPECT_EQ(t.token.length, 0);
        EXPECT_EQ(t.token.text.count(), 0);
        // Nothing was consumed.
        EXPECT_EQ(t.lexer->current(),
                  text[std::strspn(text, " ")] ? text[std::strspn(text, " ")] : -1);
    }
}

TEST(Lexer, CompressedPayloadIsSkippedByItsHeader) {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) {
        bytes += char(i * 37 % 251);
    }
    for (const char* marker : {"ZIPC", "ZIPB"}) {
        SCOPED_TRACE(marker);
        const std::string payload = zipPayload(marker, bytes);
        const int n = int(payload.size()) - 20;
        OneToken t(" \"" + payload + "\") next", true);
        EXPECT_EQ(t.token.kind, kTokenString);
        EXPECT_EQ(t.token.length, 20 + n);
        EXPECT_EQ(t.token.overflow, 20 + n - 1023);
        EXPECT_EQ(textOf(t.token), payload.substr(0, 20));
        EXPECT_EQ(t.token.position.offset, 2);
        // Right after the closing quote.
        EXPECT_EQ(t.lexer->current(), ')');

        // The text reads back from its position and decodes to the list.
        RefHandle buffer = RefHandle::make(t.token.length);
        ASSERT_EQ(t.token.position.read(buffer.data(), uint32_t(buffer.count())), 1);
        ASSERT_TRUE(decodePayload(buffer).isSuccess());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), size_t(buffer.count())),
                  bytes);
    }
}

TEST(Lexer, PayloadHeaderThatIsNotCompleteIsAnOrdinaryString) {
    const char* cases[] = {"\"ZIPC0000\"", "\"ZIPB\"", "\"ZIP\"", "\"ZIPX00000000000000000000\""};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        OneToken t(std::string(text) + ";", true);
        const std::string content(text + 1, std::strlen(text) - 2);
        EXPECT_EQ(t.token.kind, kTokenString);
        EXPECT_EQ(textOf(t.token), content);
        EXPECT_EQ(t.token.length, int(content.size()));
        EXPECT_EQ(t.lexer->current(), ';');
    }
}

TEST(Lexer, PayloadHeaderLengthsAreChecked) {
    const std::string body(40, 'A');
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        // ZIPC: 4 * ceil(C / 3) characters, plus the closing quote.
        {"exact", "\"ZIPC" + headerField(0) + headerField(30) + body + "\"", true},
        {"ZIPB one short", "\"ZIPB" + headerField(0) + headerField(26) + body + "\"", true},
        {"negative", "\"ZIPC" + headerField(0) + headerField(0xFFFFFFF0) + body + "\"", false},
        {"most negative", "\"ZIPB" + headerField(0) + headerField(0x80000000) + body + "\"", false},
        {"past the end", "\"ZIPC" + headerField(0) + headerField(31) + body + "\"", false},
        {"huge", "\"ZIPB" + headerField(0) + headerField(0x7FFFFFFF) + body + "\"", false},
        // A wrong but possible length is trusted: the lexer goes on inside the string.
        {"short", "\"ZIPC" + headerField(0) + headerField(3) + body + "\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceReader reader;
        const CharString text(c.text.c_str());
        reader.openText(text, nullptr);
        Lexer lexer(reader);
        Token token;
        try {
            lexer.nextPayloadString(token);
            EXPECT_TRUE(c.accepted);
            for (int i = 0; i < 100 && token.kind != kTokenEnd && token.kind != kTokenUnknown;
                 ++i) {
                token.clear();
                lexer.nextToken(token);
            }
        } catch (const InvalidSyntaxException& e) {
            EXPECT_FALSE(c.accepted) << e.getMessage().c_str();
            EXPECT_NE(std::strstr(e.getMessage().c_str(), "Compressed list header \"ZIP"), nullptr);
        }
    }
}

TEST(Lexer, TokensCarryTheirFileAndLine) {
    TempFolder folder;
    folder.write("inc.kvscene", "\n  inner\n");
    const std::string top =
        folder.write("top.kvscene", "a\r\n#time 1\r\nb // c\r\n#include \"inc.kvscene\"\r\nd");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    Lexer lexer(reader);
    std::vector<std::string> seen;
    Token token;
    do {
        token.clear();
        lexer.nextToken(token);
        seen.push_back(textOf(token) + "@" +
                       std::string(getFileName(lexer.tokenFileName().c_str()).c_str()) + ":" +
                       std::to_string(lexer.tokenLine()));
    } while (token.kind != kTokenEnd);
    const std::vector<std::string> expected = {"a@top.kvscene:1", "b@top.kvscene:3",
                                               "inner@inc.kvscene:2", "d@top.kvscene:5",
                                               "@top.kvscene:5"};
    EXPECT_EQ(seen, expected);
}

// A payload far larger than the reader's 5 MiB block, in a file: skipped across blocks.
// A long plain payload string is counted in runs past the characters held; what the reader does
// on the way must stay as byte by byte: lines, a directive at a line start inside the string,
// a block boundary, and one progress call for every KiB.
TEST(Lexer, LongPlainPayloadsReadAsByteByByte) {
    const size_t blockRun = size_t(SourceFrame::kBufferSize) + 4000;
    const std::string head = "Node n { p = ListIntHex(\"";
    const std::string content =
        std::string(3000, 'A') + "\nBB\n#time 7\n" + std::string(blockRun, 'C') + "\n  D";
    // The directive's line is the reader's: it never reaches the lexer.
    const int delivered = int(content.size() - std::string("#time 7\n").size());
    TempFolder folder;
    const std::string file = folder.write("long.kvscene", head + content + "\");\nx");
    RecordingLog log;
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(file.c_str(), &log), 1);
    Lexer lexer(reader);
    Token token;
    for (int i = 0; i < 7; ++i) {
        token.clear();
        lexer.nextToken(token);
    }
    ASSERT_EQ(textOf(token), "(");
    token.clear();
    lexer.nextPayloadString(token);
    EXPECT_EQ(token.kind, kTokenString);
    EXPECT_EQ(token.length, delivered);
    EXPECT_EQ(reader.time(), 7.0);
    for (const char* expected : {")", ";", "x"}) {
        token.clear();
        lexer.nextToken(token);
        EXPECT_EQ(textOf(token), expected);
    }
    EXPECT_EQ(lexer.tokenLine(), 6);
    std::vector<std::string> progress = log.callsStartingWith("setProgress");
    const uint64_t kib = (head.size() + content.size() + 5) >> 10;
    ASSERT_EQ(progress.size(), size_t(kib));
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i], "setProgress(" + std::to_string(i + 1) + ")");
    }

    // The same content as a string in either quotes (escapes in the apostrophe form), and as a
    // comment, in normal mode.
    for (const char quote : {'"', '\''}) {
        const std::string escaped = quote == '\'' ? "\\'\\\\" : "";
        const std::string source = "a " + std::string(1, quote) + escaped + content +
                                   std::string(1, quote) + " // " + std::string(blockRun, 'C') +
                                   "\nb";
        const std::string path = folder.write("string.kvscene", source);
        SourceReader strings;
        ASSERT_EQ(strings.openTopFile(path.c_str(), nullptr), 1);
        Lexer stringLexer(strings);
        Token t;
        stringLexer.nextToken(t);
        t.clear();
        stringLexer.nextToken(t);
        EXPECT_EQ(t.kind, kTokenString);
        const int held = delivered + (quote == '\'' ? 2 : 0);
        EXPECT_EQ(t.overflow, held - Token::kMaxText);
        EXPECT_EQ(t.extent, delivered + int(escaped.size()));
        EXPECT_EQ(textOf(t).substr(0, 4), quote == '\'' ? "'\\AA" : "AAAA");
        t.clear();
        stringLexer.nextToken(t);
        EXPECT_EQ(textOf(t), "b");
        EXPECT_EQ(stringLexer.tokenLine(), 6);
        EXPECT_EQ(strings.time(), 7.0);
    }
}

// The characters a plain payload string holds (its first 1023) are those byte-by-byte reading
// delivers: line breaks kept, directive lines gone, a block boundary crossed on the way.
TEST(Lexer, PlainPayloadsHoldTheCharactersDeliveredFirst) {
    const std::string nearBlockEnd(size_t(SourceFrame::kBufferSize) - 300, ' ');
    struct Case {
        const char* name;
        std::string padding, content, held;
    };
    const std::string a600(600, 'A'), b600(600, 'B');
    const Case cases[] = {
        {"short", "", "0102", "0102"},
        {"empty", "", "", ""},
        {"line breaks", "", "01\n02\r\n03", "01\n02\r\n03"},
        {"directive", "", a600 + "\n#time 3\n" + b600, (a600 + "\n" + b600).substr(0, 1023)},
        {"exactly held", "", std::string(1023, 'C'), std::string(1023, 'C')},
        {"one past", "", std::string(1024, 'C'), std::string(1023, 'C')},
        {"block end", nearBlockEnd, a600 + b600, (a600 + b600).substr(0, 1023)},
        {"block end, directive", nearBlockEnd, std::string(290, 'D') + "\n#time 2\n" + a600,
         (std::string(290, 'D') + "\n" + a600)},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file =
            folder.write("held.kvscene", c.padding + "ListIntHex(\"" + c.content + "\") x");
        SourceReader reader;
        ASSERT_EQ(reader.openTopFile(file.c_str(), nullptr), 1);
        Lexer lexer(reader);
        Token token;
        for (int i = 0; i < 2; ++i) {
            token.clear();
            lexer.nextToken(token);
        }
        ASSERT_EQ(textOf(token), "(");
        token.clear();
        lexer.nextPayloadString(token);
        EXPECT_EQ(token.kind, kTokenString);
        EXPECT_EQ(textOf(token), c.held);
        for (const char* expected : {")", "x"}) {
            token.clear();
            lexer.nextToken(token);
            EXPECT_EQ(textOf(token), expected);
        }
    }
}

TEST(Lexer, LargePayloadInAFileIsSkippedAcrossBlocks) {
    std::string bytes(6 << 20, '\0');
    std::mt19937 random(7);
    for (char& b : bytes) {
        b = char(random()); // incompressible: the text outgrows one block
    }
    const std::string payload = zipPayload("ZIPC", bytes);
    ASSERT_GT(payload.size(), size_t(SourceFrame::kBufferSize));
    TempFolder folder;
    const std::string file =
        folder.write("big.kvscene", "Node n { p = ListIntHex(\"" + payload + "\"); }\n");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(file.c_str(), nullptr), 1);
    Lexer lexer(reader);
    std::vector<Lexed> seen;
    Token token;
    for (;;) {
        token.clear();
        lexer.nextToken(token);
        seen.push_back({token.kind, textOf(token)});
        if (token.kind == kTokenEnd || seen.size() > 20) {
            break;
        }
        if (token.kind == kTokenIdentifier && textOf(token) == "ListIntHex") {
            token.clear();
            lexer.nextToken(token);
            ASSERT_EQ(token.kind, kTokenLeftParen);
            token.clear();
            lexer.nextPayloadString(token);
            ASSERT_EQ(token.kind, kTokenString);
            EXPECT_EQ(token.length, int(payload.size()));
            RefHandle buffer = RefHandle::make(token.length);
            ASSERT_EQ(token.position.read(buffer.data(), uint32_t(token.length)), 1);
            ASSERT_TRUE(decodePayload(buffer).isSuccess());
            EXPECT_EQ(buffer.count(), int(bytes.size()));
            EXPECT_EQ(std::memcmp(buffer.data(), bytes.data(), bytes.size()), 0);
        }
    }
    const std::vector<Lexed> expected = {{I, "Node"},
                                         {I, "n"},
                                         {kTokenLeftBrace, "{"},
                                         {I, "p"},
                                         {kTokenEquals, "="},
                                         {I, "ListIntHex"},
                                         {kTokenRightParen, ")"},
                                         {kTokenSemicolon, ";"},
                                         {kTokenRightBrace, "}"},
                                         {E, ""}};
    EXPECT_EQ(seen, expected);
}

TEST(Lexer, ReaderFailuresPassThrough) {
    SourceReader reader;
    const CharString text("a\n#bad directive\nb");
    reader.openText(text, nullptr);
    Lexer lexer(reader);
    Token token;
    lexer.nextToken(token);
    EXPECT_EQ(textOf(token), "a");
    token.clear();
    EXPECT_THROW(lexer.nextToken(token), InvalidSourceFile);
}

// Truncated and mutated scenes: the lexer ends every one with End, Unknown or one of the
// reader's or its own exceptions; ASan and UBSan watch every access.
TEST(LexerFuzz, TruncatedAndMutatedScenesEnd) {
    std::string list;
    for (int i = 0; i < 200; ++i) {
        list += char(i);
    }
    const std::string seed =
        "\xEF\xBB\xBF// scene\r\nNode <box-1> { a = 1.5e-3 + -2 * (3 / 4.); b = 'it\\'s';\n"
        "#time 2.5\n"
        "  c = \"" +
        std::string(1100, 's') + "\"; d = ListIntHex(\"" + payloadTesting::hexText(list) +
        "\");\n"
        "  e = ListFloatHex(\"" +
        zipPayload("ZIPB", list) + "\"); f = ListColorHex(\"" + zipPayload("ZIPC", list) +
        "\");\n"
        "  g = 1.#INF; h = nan; i = x.m[2].alpha; j = y::v; k = \"ZIPC0000\"; }\n";
    std::mt19937 random(99);
    int completed = 0;
    auto run = [&](const std::string& text) {
        SourceReader reader;
        const CharString source(text.c_str());
        reader.openText(source, nullptr);
        try {
            Lexer lexer(reader);
            Token token;
            bool payloadNext = false;
            for (int i = 0; i < 100000; ++i) {
                token.clear();
                if (payloadNext) {
                    lexer.nextPayloadString(token);
                } else {
                    lexer.nextToken(token);
                }
                payloadNext = false;
                if (token.kind == kTokenEnd || token.kind == kTokenUnknown) {
                    ++completed;
                    return;
                }
                ASSERT_LE(token.text.count(), token.kind == kTokenString ? 1023 : 1 << 20);
                const std::string t = textOf(token);
                if (token.kind == kTokenIdentifier && takesPayload(t)) {
                    token.clear();
                    lexer.nextToken(token);
                    payloadNext = token.kind == kTokenLeftParen;
                }
            }
            ADD_FAILURE() << "no end";
        } catch (const InvalidSourceFile&) {
        } catch (const InvalidSyntaxException&) {
        }
    };
    for (size_t n = 0; n <= seed.size(); n += 1 + n / 64) {
        run(seed.substr(0, n));
    }
    for (int round = 0; round < 4000; ++round) {
        std::string text = seed;
        const int edits = 1 + int(random() % 6);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % text.size();
            switch (random() % 5) {
            case 0:
                text[at] = char(random());
                break;
            case 1:
                text.erase(at, 1 + random() % 16);
                break;
            case 2:
                text.insert(at, 1, "\"'\\/#\n<>.eZ"[random() % 12]);
                break;
            case 3:
                text = text.substr(0, at);
                break;
            default:
                text[at] = "0123456789ABCDEF"[random() % 16];
                break;
            }
            if (text.empty()) {
                text.push_back('x');
            }
        }
        run(text);
    }
    EXPECT_GT(completed, 0);
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

// A token that runs on from the end of an include into the including file is one token, as
// character by character: the part scanned in place is copied before the next part is taken.
TEST(Lexer, TokensRunOnAcrossTheEndOfAnInclude) {
    struct Case {
        const char* name;
        std::string included, after;
        bool payload;
        std::vector<std::string> tokens; // text of each token; the payload string first
        int payloadLength;
    };
    const Case cases[] = {
        {"identifier", "ab", "cd e", false, {"abcd", "e"}, 0},
        {"angle name", "<a-", "b> e", false, {"<a-b>", "e"}, 0},
        {"number", "12.5", "e+3 e", false, {"12.5e+3", "e"}, 0},
        {"infinity", "1.#I", "NF e", false, {"1.#INF", "e"}, 0},
        {"string", "\"ab", "cd\" e", false, {"abcd", "e"}, 0},
        {"apostrophes", "'a\\", "'b' e", false, {"a'b", "e"}, 0},
        {"payload", "\"0102", "0304\" e", true, {"01020304", "e"}, 8},
        {"payload header", "\"ZIPC0100", "0000", true, {"ZIPC01000000", ""}, 12},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.write("inc.kvscene", c.included);
        const std::string top = folder.write("top.kvscene", "#include \"inc.kvscene\"\n" + c.after);
        SourceReader reader;
        ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
        Lexer lexer(reader);
        std::vector<std::string> seen;
        Token token;
        for (size_t i = 0; i < c.tokens.size(); ++i) {
            token.clear();
            if (c.payload && i == 0) {
                lexer.nextPayloadString(token);
                EXPECT_EQ(token.length, c.payloadLength);
            } else {
                lexer.nextToken(token);
            }
            seen.push_back(textOf(token));
        }
        EXPECT_EQ(seen, c.tokens);
    }
}

// Through the grammar, whose tokens may show an ended include's bytes until the token after
// them: names and numbers that end where their include ends, and values split across it.
TEST(Lexer, TheGrammarReadsTokensThatEndWhereAnIncludeEnds) {
    TempFolder folder;
    folder.write("a.kvscene", "Node a { p = 5");
    folder.write("b.kvscene", "; name");
    folder.write("c.kvscene", "Str = \"text\"");
    const std::string top = folder.write("top.kvscene", "#include \"a.kvscene\"\n"
                                                        "#include \"b.kvscene\"\n"
                                                        "= 7;\n"
                                                        "#include \"c.kvscene\"\n"
                                                        "; }\n");
    ParserPtr parser = createParser();
    ASSERT_EQ(parser->parseFile(top.c_str(), nullptr, nullptr), 1)
        << parser->getLastError().message.c_str();
    Object* a = parser->findObject("a");
    ASSERT_NE(a, nullptr);
    Value v;
    ASSERT_EQ(a->evaluateProperty("p", v, 0.0), 1);
    EXPECT_EQ(v.getNumber(), 5.0);
    ASSERT_EQ(a->evaluateProperty("name", v, 0.0), 1);
    EXPECT_EQ(v.getNumber(), 7.0);
    ASSERT_EQ(a->evaluateProperty("Str", v, 0.0), 1);
    EXPECT_EQ(std::string(v.getString().c_str()), "text");
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

// Everything a lexer run shows, token by token, and how it ended. The text is a memory source
// of exactly its bytes (NULs included), so that a scan past its end is caught; byteByByte turns
// the scans in place off.
// file: the text is read from that file instead.
std::vector<std::string> lexedRecord(const std::string& text, const TempFolder& includes,
                                     ProgressLog* log, bool byteByByte = false,
                                     const std::string& file = "") {
    SourceReader reader;
    if (byteByByte) {
        sourceReaderTesting::readByteByByte(reader);
    }
    reader.setIncludeFolders(includes.path().c_str(), 1);
    std::unique_ptr<char[]> bytes(new char[text.size() + 1]);
    std::memcpy(bytes.get(), text.data(), text.size());
    if (file.empty()) {
        auto* stream = new PBufStream();
        stream->SetBuffer(bytes.get(), int(text.size()));
        reader.openStream(stream, log);
    } else {
        reader.openTopFile(file.c_str(), log);
    }
    std::vector<std::string> record;
    try {
        Lexer lexer(reader);
        Token token;
        bool payloadNext = false, afterPayloadName = false;
        for (int i = 0; i < 10000; ++i) {
            // As the grammar reads: a payload into a cleared token, the rest into the last one.
            if (payloadNext) {
                token.clear();
                lexer.nextPayloadString(token);
            } else {
                lexer.nextToken(token);
            }
            record.push_back(
                std::string(tokenKindName(token.kind)) + " \"" + textOf(token) + "\" " +
                lexer.tokenFileName().c_str() + ":" + std::to_string(lexer.tokenLine()) + " at " +
                std::to_string(token.position.offset) + (token.position.stream ? "" : " nowhere") +
                " length " + std::to_string(token.length) + " extent " +
                std::to_string(token.extent) + " over " + std::to_string(token.overflow) +
                " popped " + std::to_string(token.sourcesPopped) + "; then " +
                std::to_string(lexer.current()) + " at line " +
                std::to_string(reader.currentLine()) + " of " +
                std::to_string(reader.sourceCount()) + " sources, " +
                std::to_string(reader.popCount()) + " popped");
            if (token.kind == kTokenEnd || token.kind == kTokenUnknown) {
                break;
            }
            payloadNext = token.kind == kTokenLeftParen && afterPayloadName;
            afterPayloadName = token.kind == kTokenIdentifier && takesPayload(textOf(token));
        }
    } catch (const SceneLanguageException& e) {
        record.push_back(std::string("thrown: ") + e.getMessage().c_str());
    }
    record.push_back("time " + std::to_string(reader.time()) + ", line " +
                     std::to_string(reader.currentLine()));
    return record;
}

// Runs of blanks, tabs, returns and line feeds are taken in place; with a log following the
// progress they go byte by byte. Both give the same tokens, lines, positions and directives,
// on random scenes of such runs, directives at and after line starts, comments, strings,
// payloads and includes that end in white space, whole and cut anywhere.
TEST(LexerFuzz, WhiteSpaceTakenInPlaceReadsAsByteByByte) {
    TempFolder folder;
    folder.write("inc0.kvscene", "x \n  ");
    folder.write("inc1.kvscene", "\n#time 9\n y\t");
    folder.write("inc2.kvscene", "");
    const char* const pieces[] = {
        " ",
        "\t",
        "\r\n",
        "\n",
        "\n\n   \t",
        "\r",
        "\n#time 3\n",
        "\n  \t#time 4.5\r\n",
        " #",
        "a",
        "12.5",
        "\"s t\"",
        "'u\\'v'",
        "// c \n",
        "{",
        "}",
        ";",
        "=",
        "ListIntHex(",
        "\"0A0B\")",
        "<f-1>",
        "\xC3\xA9",
        "\n#include \"",
        "inc0.kvscene\"\n",
        "inc1.kvscene\"\n",
        "inc2.kvscene\"\n",
        "\n#bad\n",
        "nan",
    };
    constexpr int kPieces = int(sizeof pieces / sizeof pieces[0]);
    std::mt19937 random(41);
    RecordingLog log;
    for (int round = 0; round < 1500; ++round) {
        std::string text;
        const int count = 1 + int(random() % 40);
        for (int i = 0; i < count; ++i) {
            text += pieces[random() % kPieces];
        }
        if (round % 3 == 0) {
            text.resize(random() % (text.size() + 1));
        }
        SCOPED_TRACE(text);
        ASSERT_EQ(lexedRecord(text, folder, nullptr), lexedRecord(text, folder, &log));
    }
}

// The scans in place (white space, comments, names, numbers, one-character tokens, strings,
// payloads) against reading byte by byte, with and without a log following the progress: the
// same tokens, texts, positions, lines, sources popped, directives, progress calls and errors.
// On scenes of pieces that put token ends, directives, NULs and CR/LF mixes at source ends,
// 16-byte steps and KiB boundaries, cut anywhere; on random byte soups; and on includes that
// end mid-token.
TEST(LexerFuzz, InPlaceScansReadAsByteByByte) {
    TempFolder folder;
    const char* const includes[][2] = {
        {"name.kvscene", "abc"},       {"angle.kvscene", "<x-"},   {"number.kvscene", "12."},
        {"exp.kvscene", "3e"},         {"inf.kvscene", "1.#I"},    {"comment.kvscene", "a // c"},
        {"cr.kvscene", "a\r"},         {"crlf.kvscene", "b;\r\n"}, {"slash.kvscene", "/"},
        {"string.kvscene", "\"s"},     {"blank.kvscene", " \t"},   {"hash.kvscene", "x\n#"},
        {"payload.kvscene", "\"0A0B"}, {"empty.kvscene", ""},
    };
    std::vector<std::string> pieces = {
        " ",
        "\t",
        "\n",
        "\r",
        "\r\n",
        "\n\r",
        "\n\n  \t",
        "\n#time 3\n",
        "\n  #time 4.5\r\n",
        "\n#bad\n",
        " #",
        "#",
        "#time 5\n",
        std::string(1, '\0'),
        std::string("a\0b", 3),
        "\xC3\xA9",
        "\x80\xFF",
        "a",
        "x_1@y|z",
        "nan",
        "nanx",
        "<f-1>",
        "<a*?b[2]>",
        "<",
        "ab<c",
        "0",
        "12.5",
        "7.",
        "1.5e-3",
        "2E+4",
        "1e",
        "1e+",
        "1.#INF",
        "1.#ind",
        "1.#QNAN",
        "1.#Q\nNAN",
        "1.#",
        "(",
        ")",
        "{",
        "}",
        "[",
        "]",
        ";",
        "=",
        "+",
        "-",
        "*",
        ",",
        ".",
        "^",
        ":",
        "/",
        "//",
        "// c \n",
        "// c\r",
        "/* x */",
        "\"s t\"",
        "\"",
        "'",
        "'u\\'v'",
        "\"a\nb\"",
        "\\",
        "~",
        "\v",
        "?",
        "ListIntHex(",
        "ListFloatHex (",
        "\"0A0B\")",
        "\"ZIPC\"",
        "ZIPB",
        "\n#include \"",
        "\"\n",
        std::string(15, 'q'),
        std::string(16, 'r'),
        std::string(17, 's'),
        std::string(31, 't'),
        std::string(33, 'u'),
        std::string(700, ' '),
        "// " + std::string(1100, 'c') + "\n",
        "\"" + std::string(1500, 'w') + "\"",
        "\"" + std::string(1021, 'k') + "\"",
        "'" + std::string(1022, 'k') + "'",
        "\"" + std::string(1023, 'k') + "\"",
        "\"\"",
        "''",
        "\"\\\"x\"",
        "\"\nx\"",
        "\"#\"",
        "ListIntHex(\"" + std::string(2100, 'A') + "\")",
        "ListIntHex(\"" + zipPayload("ZIPB", std::string(300, 'z')) + "\")",
        "ListIntHex(\"ZIPC" + headerField(4) + headerField(4000) + headerField(0) + "\")",
    };
    for (const auto& include : includes) {
        folder.write(include[0], include[1]);
        pieces.push_back("\n#include \"" + std::string(include[0]) + "\"\n");
    }
    std::mt19937 random(7);
    RecordingLog inPlaceLog, byteLog;
    auto check = [&](const std::string& text) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 300)));
        ASSERT_EQ(lexedRecord(text, folder, nullptr), lexedRecord(text, folder, nullptr, true));
        inPlaceLog.calls.clear();
        byteLog.calls.clear();
        ASSERT_EQ(lexedRecord(text, folder, &inPlaceLog),
                  lexedRecord(text, folder, &byteLog, true));
        ASSERT_EQ(inPlaceLog.calls, byteLog.calls);
    };
    for (int round = 0; round < 1500; ++round) {
        std::string text = round % 5 == 0 ? "\xEF\xBB\xBF" : "";
        const int count = 1 + int(random() % 40);
        for (int i = 0; i < count; ++i) {
            if (random() % 3 == 0) {
                // White space of every kind, of lengths about a sixteen-byte step.
                for (int n = 1 + int(random() % 20); n > 0; --n) {
                    text += " \t\r\n"[random() % 4];
                }
            } else {
                text += pieces[random() % pieces.size()];
            }
        }
        check(text);
        check(text.substr(0, random() % (text.size() + 1)));
    }
    // A file read in several blocks, tokens and a comment at the first block's end.
    std::string large(size_t(SourceFrame::kBufferSize) - 9, ' ');
    for (size_t at = 100; at < large.size(); at += 4099) {
        large[at] = '\n';
    }
    large += "ab 1.5e3 <c-d> ; // comment\r\n  \n#time 2\n e";
    const std::string path = folder.write("large.kvscene", large);
    inPlaceLog.calls.clear();
    byteLog.calls.clear();
    ASSERT_EQ(lexedRecord("", folder, &inPlaceLog, false, path),
              lexedRecord("", folder, &byteLog, true, path));
    ASSERT_EQ(inPlaceLog.calls, byteLog.calls);

    // Byte soups: random bytes, half of them from what tokens are made of.
    const std::string alphabet = " \t\r\n#\"'\\/<>-*?[]().,;=+^:{}eE0123456789anxAZ_@|\x80";
    const std::string blanks = " \t\r\n\n#a1;";
    for (int round = 0; round < 1500; ++round) {
        std::string text(1 + random() % 200, ' ');
        const std::string& from = round % 2 ? alphabet : blanks;
        for (char& c : text) {
            c = random() % 2 ? from[random() % from.size()] : char(random());
        }
        check(text);
    }
}

} // namespace
} // namespace KUtils

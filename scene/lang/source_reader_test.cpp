#include "scene/lang/source_reader.h"

#include "core/exception_msg.h"
#include "core/pstream.h"
#include "platform/kova/valloc_testing.h"
#include "scene/lang/parser.h"
#include "scene/lang/path_utils.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/testing/payload_encoding.h"
#include "scene/lang/testing/scene_files.h"
#include "scene/lang/testing/source_reader_testing.h"
#include "scene/lang/value.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace KUtils {
namespace {

using sceneTesting::CurrentFolderScope;
using sceneTesting::RecordingLog;
using sceneTesting::TempFolder;

// Every character up to the end of the top-level source.
std::string readAll(SourceReader& reader, size_t limit = 1 << 24) {
    std::string out;
    for (int c; out.size() < limit && (c = reader.getChar()) >= 0;) {
        out += char(c);
    }
    return out;
}

// The message of the InvalidSourceFile that reading everything throws, or "" when none.
std::string readError(SourceReader& reader) {
    try {
        readAll(reader);
    } catch (const InvalidSourceFile& e) {
        return e.getMessage().c_str();
    }
    return "";
}

bool missingIncludesAllowed() {
    const char* value = std::getenv("KOVA_NO_ERROR_ON_MISSING_INCLUDE");
    return value && std::string(value) == "1";
}

bool chdirOnIncludeSet() {
    const char* value = std::getenv("KOVA_CHDIR_ON_INCLUDE");
    return value && std::string(value) == "1";
}

TEST(SourceReader, EmptyStackAnswersNoFile) {
    SourceReader reader;
    EXPECT_EQ(reader.currentFileName(), "<nofile>");
    EXPECT_EQ(reader.currentFolder(), "<nofile>");
    EXPECT_EQ(reader.currentLine(), 0);
    const DeferredPayload at = reader.currentPosition();
    EXPECT_EQ(at.lockHolder, nullptr);
    EXPECT_EQ(at.stream, nullptr);
    EXPECT_EQ(at.offset, 0);
    EXPECT_EQ(reader.getChar(), -1);
}

TEST(SourceReader, MemorySourceIsNamedRamBuffer) {
    SourceReader reader;
    const CharString text("ab");
    ASSERT_EQ(reader.openText(text, nullptr), 1);
    EXPECT_EQ(reader.currentFileName(), "RAM Buffer");
    EXPECT_EQ(reader.currentFolder(), "/unused/dir/path");
    EXPECT_EQ(readAll(reader), "ab");
    // The top-level source stays on the stack after its end.
    EXPECT_EQ(reader.sourceCount(), 1);
    EXPECT_EQ(reader.getChar(), -1);
}

// The byte-order mark is never delivered, but offsets count it.
TEST(SourceReader, ByteOrderMarkIsSkippedAndCounted) {
    TempFolder folder;
    struct Case {
        std::string bytes;
        std::string delivered;
        int64_t firstOffset;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF"
         "ab",
         "ab", 3},
        {"\xEF\xBB\xBF", "", 0},
        {"\xEF\xBBx", "\xEF\xBBx", 0}, // not a mark: all three bytes come back
        {"\xEF\xBB", "\xEF\xBB", 0},   // too short to be one
        {"ab\xEF\xBB\xBF", "ab\xEF\xBB\xBF", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        for (int memory = 0; memory < 2; ++memory) {
            SourceReader reader;
            const CharString text(c.bytes.c_str());
            if (memory) {
                reader.openText(text, nullptr);
            } else {
                ASSERT_EQ(reader.openTopFile(folder.write("bom.kvscene", c.bytes).c_str(), nullptr),
                          1);
            }
            const int first = reader.getChar();
            if (c.delivered.empty()) {
                EXPECT_EQ(first, -1);
                continue;
            }
            EXPECT_EQ(first, (unsigned char)c.delivered[0]);
            EXPECT_EQ(reader.currentPosition().offset, c.firstOffset);
            std::string delivered(1, char(first));
            delivered += readAll(reader);
            EXPECT_EQ(delivered, c.delivered);
        }
    }
}

TEST(SourceReader, OffsetsAfterTheMarkReadBackTheirText) {
    SourceReader reader;
    const CharString text("\xEF\xBB\xBFkey \"value\"");
    reader.openText(text, nullptr);
    int c;
    while ((c = reader.getChar()) != '"') {
        ASSERT_GE(c, 0);
    }
    reader.getChar();
    const DeferredPayload at = reader.currentPosition();
    EXPECT_EQ(at.offset, 8);
    char back[6] = {};
    ASSERT_EQ(at.read(back, 5), 1);
    EXPECT_STREQ(back, "value");
    // The read leaves the stream where the reader had it.
    EXPECT_EQ(readAll(reader), "alue\"");
}

struct DirectiveCase {
    const char* text;
    const char* delivered; // null when reading fails
    const char* error;     // the failure's message
};

TEST(SourceReader, IncludeDirectiveForms) {
    TempFolder folder;
    folder.write("b.kvscene", "B");
    const DirectiveCase cases[] = {
        {"#include \"b.kvscene\"\nx", "Bx", nullptr},
        {"#include\t \t\"b.kvscene\"\nx", "Bx", nullptr},
        {"#include \"b.kvscene\" the rest is ignored\nx", "Bx", nullptr},
        {"#include\"b.kvscene\"", "B", nullptr},
        {"  \t#include \"b.kvscene\"\nx", "  \tBx", nullptr},
        {"a\n#include \"b.kvscene\"\r\nx", "a\nBx", nullptr},
        {"a #include \"b.kvscene\"", "a #include \"b.kvscene\"", nullptr},
        {"#include b.kvscene\nx", nullptr,
         "Syntax error in preprocessor directive \"#include b.kvscene\""},
        {"#includex \"b.kvscene\"\n", nullptr,
         "Syntax error in preprocessor directive \"#includex \"b.kvscene\"\""},
        {"#include \"b.kvscene\n", nullptr,
         "Syntax error in preprocessor directive \"#include \"b.kvscene\""},
        {"#Include \"b.kvscene\"\n", nullptr,
         "Syntax error in preprocessor directive \"#Include \"b.kvscene\"\""},
        {"# a comment\n", nullptr, "Syntax error in preprocessor directive \"# a comment\""},
    };
    for (const DirectiveCase& c : cases) {
        SCOPED_TRACE(c.text);
        SourceReader reader;
        ASSERT_EQ(reader.openTopFile(folder.write("a.kvscene", c.text).c_str(), nullptr), 1);
        if (c.delivered) {
            EXPECT_EQ(readAll(reader), c.delivered);
        } else {
            EXPECT_EQ(readError(reader), c.error);
        }
    }
}

TEST(SourceReader, DirectiveTextIsCutAt511Characters) {
    SourceReader reader;
    const std::string line = "#" + std::string(600, 'q');
    const CharString text((line + "\nx").c_str());
    reader.openText(text, nullptr);
    const std::string error = readError(reader);
    EXPECT_EQ(error, "Syntax error in preprocessor directive \"" + line.substr(0, 511) + "\"");
}

TEST(SourceReader, TimeDirective) {
    struct Case {
        const char* text;
        int fractional;
        double time;
        double expectTime;
        double expectPrevious;
    };
    const Case cases[] = {
        {"#time 2\n", 0, 10.0, 2.0, 10.0},
        {"#time 1.5\n", 1, 10.0, 10.5, 0.0},
        {"#time 2\n", 1, 10.0, 10.0, 0.0},
        {"#time -0.25\n", 1, 10.0, 9.75, 0.0},
        {"#time 7.5junk\n", 0, 1.0, 7.5, 1.0},
        {"#time\t3", 0, 1.0, 3.0, 1.0},
        {"#time4", 0, 1.0, 4.0, 1.0},
        {"  #time 3\n", 0, 1.0, 3.0, 1.0},
        {"#time 1\n#time 2\n", 0, 0.0, 2.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SourceReader reader;
        reader.setFractionalTime(c.fractional);
        reader.setTime(c.time);
        const CharString text(c.text);
        reader.openText(text, nullptr);
        readAll(reader);
        EXPECT_DOUBLE_EQ(reader.time(), c.expectTime);
        EXPECT_DOUBLE_EQ(reader.previousTime(), c.expectPrevious);
    }

    const DirectiveCase bad[] = {
        {"#time abc\n", nullptr, "Syntax error in preprocessor directive \"#time abc\""},
        {"#time\n", nullptr, "Syntax error in preprocessor directive \"#time\""},
        {"a #time 3\n", "a #time 3\n", nullptr},
    };
    for (const DirectiveCase& c : bad) {
        SCOPED_TRACE(c.text);
        SourceReader reader;
        const CharString text(c.text);
        reader.openText(text, nullptr);
        if (c.delivered) {
            EXPECT_EQ(readAll(reader), c.delivered);
            EXPECT_EQ(reader.time(), 0.0);
        } else {
            EXPECT_EQ(readError(reader), c.error);
        }
    }
}

TEST(SourceReader, StartParseTimeMovesTheCurrentTimeToPrevious) {
    SourceReader reader;
    reader.setTime(3.0);
    reader.startParseTime(1, 8.0);
    EXPECT_EQ(reader.previousTime(), 3.0);
    EXPECT_EQ(reader.time(), 8.0);
    EXPECT_EQ(reader.fractionalTime(), 1);
}

// The include's start makes the time at its push current again; its end does not restore it.
TEST(SourceReader, IncludeStartsWithTheTimeAtItsDirective) {
    TempFolder folder;
    folder.write("inc.kvscene", "#time 9\ni");
    const std::string top = folder.write("top.kvscene", "#time 4\n#include \"inc.kvscene\"\nt");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    EXPECT_EQ(reader.getChar(), 'i');
    EXPECT_EQ(reader.time(), 9.0);
    EXPECT_EQ(reader.getChar(), 't');
    EXPECT_EQ(reader.time(), 9.0);
    EXPECT_EQ(reader.previousTime(), 4.0);
}

TEST(SourceReader, LineNumbersWithCarriageReturnLineFeed) {
    TempFolder folder;
    // Lines: 1 a, 2 #time, 3 #time, 4 b, 5 empty, 6 #include, 7 c, 8 #time (lone CR), 9 d.
    folder.write("inc.kvscene", "i1\r\ni2\r\n");
    const std::string file = folder.write(
        "lines.kvscene",
        "a\r\n#time 1\r\n#time 2\r\nb\r\n\r\n#include \"inc.kvscene\"\r\nc\r\n#time 3\rd");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(file.c_str(), nullptr), 1);
    std::vector<std::pair<char, int>> seen;
    for (int c; (c = reader.getChar()) >= 0;) {
        if (c != '\r' && c != '\n') {
            seen.push_back({char(c), reader.currentLine()});
        }
    }
    const std::vector<std::pair<char, int>> expected = {{'a', 1}, {'b', 4}, {'i', 1}, {'1', 1},
                                                        {'i', 2}, {'2', 2}, {'c', 7}, {'d', 9}};
    EXPECT_EQ(seen, expected);
}

TEST(SourceReader, DirectiveAtTheEndWithoutLineBreakCountsNoLine) {
    SourceReader reader;
    const CharString text("a\n#time 1");
    reader.openText(text, nullptr);
    EXPECT_EQ(readAll(reader), "a\n");
    EXPECT_EQ(reader.currentLine(), 2);
    EXPECT_EQ(reader.time(), 1.0);
}

TEST(SourceReader, IncludeIsResolvedAgainstTheIncludingFile) {
    TempFolder folder;
    folder.write("sub/inner.kvscene", "I");
    folder.write("sub/part.kvscene", "#include \"inner.kvscene\"\nP");
    folder.write("inner.kvscene", "wrong");
    const std::string top = folder.write("top.kvscene", "#include \"sub/part.kvscene\"\nT");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    EXPECT_EQ(reader.getChar(), 'I');
    EXPECT_EQ(reader.currentFileName(), folder.file("sub/inner.kvscene").c_str());
    EXPECT_EQ(reader.currentFolder(), folder.file("sub").c_str());
    EXPECT_EQ(readAll(reader), "PT");
    EXPECT_EQ(reader.sourceCount(), 1);
}

// A memory source's includes: the current folder, the include folders in order, then "/" and
// the name.
TEST(SourceReader, IncludeSearchOrderFromMemory) {
    TempFolder folder;
    folder.write("cwd/inc.kvscene", "cwd");
    folder.write("a/inc.kvscene", "A");
    folder.write("b/inc.kvscene", "B");
    folder.write("b/only-b.kvscene", "onlyB");
    CurrentFolderScope inCwd(folder.file("cwd"));
    struct Case {
        const char* text;
        const char* delivered;
    };
    const Case cases[] = {
        {"#include \"inc.kvscene\"\n", "cwd"},
        {"#include \"only-b.kvscene\"\n", "onlyB"},
        // An absolute name that does not exist is looked for by its file name.
        {"#include \"/no/such/folder/inc.kvscene\"\n", "A"},
    };
    const std::string folders = folder.file("a") + ";" + folder.file("b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SourceReader reader;
        reader.setIncludeFolders(folders.c_str(), 1);
        const CharString text(c.text);
        reader.openText(text, nullptr);
        EXPECT_EQ(readAll(reader), c.delivered);
    }

    folder.remove("cwd/inc.kvscene");
    SourceReader reader;
    reader.setIncludeFolders(folders.c_str(), 1);
    const CharString text("#include \"inc.kvscene\"\n");
    reader.openText(text, nullptr);
    EXPECT_EQ(readAll(reader), "A");
}

TEST(SourceReader, IncludeFoldersAreSearchedWhenTheIncludingFolderLacksTheFile) {
    TempFolder folder;
    folder.write("lib/x.kvscene", "L");
    const std::string top = folder.write("scene/top.kvscene", "#include \"x.kvscene\"\n");
    SourceReader reader;
    reader.setIncludeFolders(folder.file("lib").c_str(), 0);
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    EXPECT_EQ(readAll(reader), "L");
}

TEST(SourceReader, TopLevelFileIsNotSearchedInIncludeFolders) {
    TempFolder folder;
    folder.write("lib/x.kvscene", "L");
    CurrentFolderScope inFolder(folder.path());
    SourceReader reader;
    reader.setIncludeFolders(folder.file("lib").c_str(), 0);
    EXPECT_EQ(reader.openTopFile("x.kvscene", nullptr), 0);
    EXPECT_EQ(reader.error().fileName, "x.kvscene");
    EXPECT_EQ(reader.error().message,
              ("No file \"" + folder.file("x.kvscene") + "\" exists").c_str());
    EXPECT_EQ(reader.sourceCount(), 0);
    // A relative top-level name is taken against the current folder.
    folder.write("y.kvscene", "Y");
    ASSERT_EQ(reader.openTopFile("y.kvscene", nullptr), 1);
    EXPECT_EQ(reader.currentFileName(), folder.file("y.kvscene").c_str());
}

TEST(SourceReader, MissingIncludeIsAnErrorByDefault) {
    if (missingIncludesAllowed()) {
        GTEST_SKIP() << "KOVA_NO_ERROR_ON_MISSING_INCLUDE is set";
    }
    TempFolder folder;
    const std::string top = folder.write("top.kvscene", "a\n#include \"gone.kvscene\"\nb");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    EXPECT_EQ(readError(reader), "No file \"" + folder.file("gone.kvscene") + "\" exists");
    EXPECT_EQ(reader.error().fileName, "gone.kvscene");
}

// Run by its own test with KOVA_NO_ERROR_ON_MISSING_INCLUDE=1 (read once per process).
TEST(SourceReaderMissingIncludeAllowed, ParseGoesOnAndWarns) {
    if (!missingIncludesAllowed()) {
        GTEST_SKIP() << "needs KOVA_NO_ERROR_ON_MISSING_INCLUDE=1";
    }
    TempFolder folder;
    const std::string top = folder.write("top.kvscene", "a\n#include \"gone.kvscene\"\nb");
    {
        SourceReader reader;
        ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
        EXPECT_EQ(readAll(reader), "a\nb");
    }
    RecordingLog log;
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), &log), 1);
    EXPECT_EQ(readAll(reader), "a\nb");
    const std::vector<std::string> expected = {"warning(No file \"" + folder.file("gone.kvscene") +
                                               "\" exists)"};
    EXPECT_EQ(log.callsStartingWith("warning"), expected);
    // Only a missing include is let through; one that is there but cannot be read is not.
    folder.write("dir/keep", "");
    const std::string refused = folder.write("refused.kvscene", "a\n#include \"dir\"\nb");
    SourceReader other;
    ASSERT_EQ(other.openTopFile(refused.c_str(), nullptr), 1);
    EXPECT_EQ(readError(other),
              "Cannot open file \"" + folder.file("dir") + "\": not a regular file");
}

TEST(SourceReader, SelfIncludeAndCyclesStopWithAnError) {
    TempFolder folder;
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::string cycleAt;
    };
    const Case cases[] = {
        {{{"a.kvscene", "#include \"a.kvscene\"\n"}}, "a.kvscene"},
        {{{"a.kvscene", "#include \"b.kvscene\"\n"}, {"b.kvscene", "#include \"a.kvscene\"\n"}},
         "a.kvscene"},
        {{{"a.kvscene", "#include \"sub/b.kvscene\"\n"},
          {"sub/b.kvscene", "#include \"../sub/./b.kvscene\"\n"}},
         "sub/b.kvscene"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycleAt);
        for (const auto& [name, text] : c.files) {
            folder.write(name, text);
        }
        SourceReader reader;
        ASSERT_EQ(reader.openTopFile(folder.file("a.kvscene").c_str(), nullptr), 1);
        EXPECT_EQ(readError(reader), "Circular include of \"" + folder.file(c.cycleAt) + "\"");
        EXPECT_LE(reader.sourceCount(), 3);
    }
}

// Only the sources being read count: a file that has ended may come again.
TEST(SourceReader, SameFileMayBeIncludedAgainAfterItEnded) {
    TempFolder folder;
    folder.write("keys.kvscene", "k");
    const std::string top = folder.write(
        "top.kvscene", "#time 1\n#include \"keys.kvscene\"\n#time 2\n#include \"keys.kvscene\"\n");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    EXPECT_EQ(readAll(reader), "kk");
    // A second parse of the same top-level file in the same reader is no cycle either.
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    EXPECT_EQ(readAll(reader), "kk");
}

TEST(SourceReader, IncludeDepthIsLimited) {
    TempFolder folder;
    const int limit = SourceReader::kMaxIncludeDepth;
    // Built by appending: GCC 12's -Wrestrict misreads "literal" + std::string at -O2.
    auto fileName = [](int i) {
        std::string name("f");
        name += std::to_string(i);
        name += ".kvscene";
        return name;
    };
    for (int i = 0; i <= limit + 1; ++i) {
        std::string text = std::to_string(i);
        text += "\n#include \"";
        text += fileName(i + 1);
        text += "\"\n";
        folder.write(fileName(i), text);
    }
    // The chain ends in a file without include at depth `limit`: accepted.
    folder.write(fileName(limit), "end");
    {
        SourceReader reader;
        ASSERT_EQ(reader.openTopFile(folder.file("f0.kvscene").c_str(), nullptr), 1);
        const std::string text = readAll(reader);
        EXPECT_EQ(text.substr(text.size() - 3), "end");
    }
    // One level more is refused.
    folder.write(fileName(limit), "x\n#include \"" + fileName(limit + 1) + "\"\n");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(folder.file("f0.kvscene").c_str(), nullptr), 1);
    EXPECT_EQ(readError(reader), "Include of \"f" + std::to_string(limit + 1) +
                                     ".kvscene\" is nested more than " + std::to_string(limit) +
                                     " levels deep");
}

TEST(SourceReader, ProgressCallsFollowTheSources) {
    TempFolder folder;
    folder.write("inc.kvscene", std::string(2100, 'i'));
    const std::string top =
        folder.write("top.kvscene", "#include \"inc.kvscene\"\n" + std::string(1000, 't'));
    const std::string inc = folder.file("inc.kvscene");
    RecordingLog log;
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), &log), 1);
    const std::string text = readAll(reader);
    EXPECT_EQ(text.size(), 3100u);
    // The top file is 1023 bytes: it never reaches 1 KiB.
    const std::vector<std::string> expected = {
        "setSourceName(" + top + ")",
        "sourceStarted",
        "setTotalSize(0)",
        "setSourceName(" + inc + ")",
        "sourceStarted",
        "setTotalSize(2)",
        "setProgress(1)",
        "setProgress(2)",
        "sourceEnded",
        "setSourceName(" + top + ")",
        "sourceStarted",
        "setTotalSize(0)",
        "setProgress(0)",
        "sourceEnded",
    };
    EXPECT_EQ(log.calls, expected);
}

TEST(SourceReader, SkipMovesOnWithinAndBeyondTheBuffer) {
    const int block = SourceFrame::kBufferSize;
    std::string bytes(size_t(block) + 5000, '.');
    for (size_t i = 0; i < bytes.size(); i += 997) {
        bytes[i] = char('a' + i % 26);
    }
    struct Case {
        int64_t at;   // offset of the character read before the skip
        int64_t skip; // bytes to skip after it
    };
    const Case cases[] = {
        {0, 10},                 // inside the buffer
        {0, block - 1},          // exactly to the buffer's end
        {0, block + 100},        // past it: the stream moves
        {997 * 3, block},        // from inside to past the end
        {int64_t(block) - 1, 1}, // the next block is read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        SourceReader reader;
        const CharString text(bytes.c_str());
        reader.openText(text, nullptr);
        int64_t mismatches = 0;
        for (int64_t i = 0; i <= c.at; ++i) {
            mismatches += reader.getChar() != (unsigned char)bytes[size_t(i)];
        }
        ASSERT_EQ(mismatches, 0);
        const int64_t total = int64_t(bytes.size());
        EXPECT_EQ(reader.bytesLeftInSource(), total - c.at - 1);
        reader.skip(c.skip);
        const int64_t next = c.at + 1 + c.skip;
        EXPECT_EQ(reader.bytesLeftInSource(), total - next);
        EXPECT_EQ(reader.getChar(), (unsigned char)bytes[size_t(next)]);
        EXPECT_EQ(reader.currentPosition().offset, next);
    }
}

TEST(SourceReader, SkippedBytesAreNotLinesOrDirectives) {
    SourceReader reader;
    const CharString text("a\n#x\n\nb\nc");
    reader.openText(text, nullptr);
    EXPECT_EQ(reader.getChar(), 'a');
    reader.skip(6);
    EXPECT_EQ(reader.getChar(), '\n');
    EXPECT_EQ(reader.currentLine(), 2);
    EXPECT_EQ(reader.getChar(), 'c');
}

// Reads the whole source; the position one past the first '"' is the deferred value kept.
DeferredPayload readToTheEndKeepingFirstPayload(SourceReader& reader) {
    DeferredPayload payload;
    for (int c; (c = reader.getChar()) >= 0;) {
        if (c == '"' && !payload.isPresent()) {
            reader.getChar();
            payload = reader.currentPosition();
        }
    }
    return payload;
}

TEST(SourceReader, PayloadsOfEndedIncludesStayReadable) {
    TempFolder folder;
    folder.write("inc.kvscene", "xyz\"PAYLOAD\"");
    const std::string top = folder.write("top.kvscene", "#include \"inc.kvscene\"\nrest");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    const DeferredPayload payload = readToTheEndKeepingFirstPayload(reader);
    ASSERT_TRUE(payload.isPresent());
    EXPECT_EQ(reader.sourceCount(), 1);
    char text[8] = {};
    ASSERT_EQ(payload.read(text, 7), 1);
    EXPECT_STREQ(text, "PAYLOAD");
    // Reading past the end of the stream fails.
    char more[64];
    EXPECT_EQ(payload.read(more, sizeof more), 0);
}

// Runs body in a child process limited to maxFiles descriptors and to seconds of time; the
// child's exit status is body's result (0 for success), 128 + the signal when it was killed.
int inChild(rlim_t maxFiles, unsigned seconds, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        const rlimit limit{maxFiles, maxFiles};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(100);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ended includes let their descriptors go: thousands of them parse under a small limit, and the
// values deferred in each still read back.
TEST(SourceReader, ManyIncludesUnderADescriptorLimit) {
    TempFolder folder;
    folder.write("inc.kvscene", "x\"PAYLOAD\"");
    std::string lines;
    for (int i = 0; i < 3000; ++i) {
        lines += "#include \"inc.kvscene\"\n";
    }
    const std::string top = folder.write("top.kvscene", lines);
    const int status = inChild(256, 60, [&] {
        SourceReader reader;
        if (reader.openTopFile(top.c_str(), nullptr) != 1) {
            return 1;
        }
        std::vector<DeferredPayload> payloads;
        try {
            for (int c; (c = reader.getChar()) >= 0;) {
                if (c == '"' && reader.getChar() == 'P') {
                    payloads.push_back(reader.currentPosition());
                    while (reader.getChar() != '"') {
                    }
                }
            }
        } catch (const InvalidSourceFile& e) {
            std::fprintf(stderr, "%s\n", e.getMessage().c_str());
            return 2;
        }
        if (payloads.size() != 3000) {
            return 3;
        }
        for (const DeferredPayload& payload : payloads) {
            char text[8] = {};
            if (payload.read(text, 7) != 1 || std::string(text) != "PAYLOAD") {
                return 4;
            }
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// Ended sources with deferred values keep their bytes, not their descriptors: every one reads
// back what was parsed, even when its file has gone since.
TEST(SourceReader, EndedSourcesWithPayloadsKeepTheirBytes) {
    TempFolder folder;
    const int n = 70;
    auto nameOf = [](int i) {
        std::string name("inc");
        name += std::to_string(i);
        name += ".kvscene";
        return name;
    };
    std::string lines;
    for (int i = 0; i < n; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "\"P%04d\"", i);
        folder.write(nameOf(i), text);
        lines += "#include \"" + nameOf(i) + "\"\n";
    }
    const std::string top = folder.write("top.kvscene", lines);
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    std::vector<DeferredPayload> payloads;
    for (int c; (c = reader.getChar()) >= 0;) {
        if (c == '"') {
            reader.getChar();
            payloads.push_back(reader.currentPosition());
            reader.noteDeferredPayload(payloads.back().stream);
            while (reader.getChar() != '"') {
            }
        }
    }
    ASSERT_EQ(int(payloads.size()), n);
    reader.releasePoppedBefore(reader.popCount());
    reader.parseEnded();
    for (int i = 0; i < n; ++i) {
        folder.remove(nameOf(i));
    }
    for (int i = 0; i < n; ++i) {
        char expected[8];
        std::snprintf(expected, sizeof expected, "P%04d", i);
        char text[8] = {};
        EXPECT_EQ(payloads[size_t(i)].read(text, 5), 1) << i;
        EXPECT_STREQ(text, expected);
        const char* view = payloads[size_t(i)].view(5);
        ASSERT_NE(view, nullptr) << i;
        EXPECT_EQ(std::string(view, 5), expected);
    }
}

// The parse's own view of a payload finds it where the locked view does: in the source being
// read, in an include, back in the includer, in an include that has ended, and not past a
// source's end.
TEST(SourceReader, TheParsesViewOfPayloadsIsTheLockedView) {
    TempFolder folder;
    folder.write("inc.kvscene", "\"INC1\" \"INC2\"");
    const std::string top =
        folder.write("top.kvscene", "\"TOP1\"\n#include \"inc.kvscene\"\n\"TOP2\" \"END\"");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    std::vector<DeferredPayload> payloads;
    std::vector<std::string> seen;
    auto expectSameView = [&](const DeferredPayload& p, uint32_t bytes) {
        const char* locked = reader.viewPayload(p.stream, p.offset, bytes);
        EXPECT_EQ(reader.viewPayloadOfParse(p.stream, p.offset, bytes), locked);
        return locked;
    };
    for (int c; (c = reader.getChar()) >= 0;) {
        if (c != '"') {
            continue;
        }
        reader.getChar();
        payloads.push_back(reader.currentPosition());
        reader.noteDeferredPayload(payloads.back().stream);
        // Every payload met so far, while this one's source is being read.
        for (const DeferredPayload& p : payloads) {
            const char* view = expectSameView(p, 3);
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(expectSameView(p, 1u << 20), nullptr); // past the source's end
        }
        seen.push_back(std::string(expectSameView(payloads.back(), 3), 3));
        while (reader.getChar() != '"') {
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"TOP", "INC", "INC", "TOP", "END"}));
    EXPECT_EQ(reader.viewPayloadOfParse(nullptr, 0, 1), nullptr);
    EXPECT_EQ(reader.viewPayloadOfParse(payloads[0].stream, -1, 1), nullptr);
}

// A name that exists but cannot be read as a scene is refused with the reason, never taken for
// a missing file, and never waited on.
TEST(SourceReader, IncludesThatAreNoRegularFilesAreRefused) {
    TempFolder folder;
    folder.write("dir/keep", "");
    const std::string fifo = folder.file("pipe.kvscene");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* name : {"pipe.kvscene", "dir"}) {
        SCOPED_TRACE(name);
        const std::string top =
            folder.write("top.kvscene", std::string("a\n#include \"") + name + "\"\nb");
        const std::string expected =
            "Cannot open file \"" + folder.file(name) + "\": not a regular file";
        const int status = inChild(256, 10, [&] {
            SourceReader reader;
            if (reader.openTopFile(top.c_str(), nullptr) != 1) {
                return 1;
            }
            return readError(reader) == expected ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
        // As a top-level source: the open fails with the same record.
        SourceReader reader;
        EXPECT_EQ(reader.openTopFile(folder.file(name).c_str(), nullptr), 0);
        EXPECT_EQ(std::string(reader.error().message.c_str()), expected);
    }
}

// A name that is there but that the system cannot open (here a link to itself) is no missing
// file: the reason is the system's, for a top-level file and for an include alike, and such an
// include is an error even where missing includes are let through.
TEST(SourceReader, AFileThatCannotBeOpenedReportsTheSystemsReason) {
    TempFolder folder;
    const std::string loop = folder.file("loop.kvscene");
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    const std::string start = "Cannot open file \"" + loop + "\": ";
    SourceReader reader;
    EXPECT_EQ(reader.openTopFile(loop.c_str(), nullptr), 0);
    const std::string message = reader.error().message.c_str();
    EXPECT_EQ(message.rfind(start, 0), 0u) << message;
    EXPECT_GT(message.size(), start.size());
    const std::string top = folder.write("top.kvscene", "a\n#include \"loop.kvscene\"\nb");
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    EXPECT_EQ(readError(reader), message);
}

// Deferred reads from many threads share one stream; the lock keeps each seek-read-seek whole.
TEST(SourceReader, ConcurrentPayloadReadsDoNotInterleave) {
    std::string bytes;
    for (int i = 0; i < 4096; ++i) {
        bytes += char('A' + i % 23);
    }
    const CharString text(bytes.c_str());
    SourceReader reader;
    reader.openText(text, nullptr);
    readAll(reader);
    const DeferredPayload start = reader.currentPosition();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const int64_t offset = (t * 577 + i * 31) % 4000;
                DeferredPayload at = start;
                at.offset = offset;
                char got[64];
                if (at.read(got, sizeof got) != 1 ||
                    std::string(got, sizeof got) != bytes.substr(size_t(offset), sizeof got)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SourceReader, ResetClosesEverythingAndKeepsSettings) {
    TempFolder folder;
    folder.write("inc.kvscene", "i");
    const std::string top = folder.write("top.kvscene", "#include \"inc.kvscene\"\n");
    SourceReader reader;
    reader.setIncludeFolders("x;y", 0);
    reader.setTime(5.0);
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    readAll(reader);
    EXPECT_EQ(reader.openTopFile(folder.file("none").c_str(), nullptr), 0);
    reader.reset();
    EXPECT_EQ(reader.sourceCount(), 0);
    EXPECT_EQ(reader.currentFileName(), "<nofile>");
    EXPECT_EQ(reader.includeFolders().count(), 2);
    EXPECT_EQ(reader.time(), 5.0);
    EXPECT_FALSE(reader.error().message.isEmpty());
    // The reader is usable again.
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    EXPECT_EQ(readAll(reader), "i");
}

TEST(SourceReader, OpenStreamOwnsTheStream) {
    static const char bytes[] = "stream text";
    auto* stream = new PBufStream;
    stream->SetBuffer(const_cast<char*>(bytes), int(sizeof bytes - 1));
    SourceReader reader;
    ASSERT_EQ(reader.openStream(stream, nullptr), 1);
    EXPECT_EQ(readAll(reader), "stream text");
    // Destruction deletes the stream (ASan would report a leak otherwise).
}

// The stack of sources and the list of ended streams grow by doubling: with 16 entries the next
// one needs a block of 32 pointers, larger than any frame or stream, so failing every block of
// that size fails exactly the table's growth. Nothing may leak or be freed twice (ASan).
class SourceReaderTableGrowth : public ::testing::Test {
protected:
    static constexpr size_t kGrownBlock = 32 * sizeof(void*);

    void SetUp() override {
        ASSERT_LT(sizeof(SourceFrame), kGrownBlock);
        ASSERT_LT(sizeof(PFileStream), kGrownBlock);
        ASSERT_LT(sizeof(PBufStream), kGrownBlock);
        m_liveBefore = vallocTesting::figures().liveBlocks;
    }
    void TearDown() override {
        vallocTesting::reset();
        EXPECT_EQ(vallocTesting::figures().liveBlocks, m_liveBefore);
    }
    static void failTableGrowth() { vallocTesting::failAbove(kGrownBlock - 1); }

private:
    int64_t m_liveBefore = 0;
};

TEST_F(SourceReaderTableGrowth, AFailedPushLeaksNothing) {
    const CharString text("a");
    {
        SourceReader reader;
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(reader.openText(text, nullptr), 1);
        }
        failTableGrowth();
        EXPECT_THROW(reader.openText(text, nullptr), ExceptionMsg);
        vallocTesting::reset();
        EXPECT_EQ(reader.sourceCount(), 16);
        EXPECT_EQ(readAll(reader), "a");
    }
}

TEST_F(SourceReaderTableGrowth, AFailedPopLeaksNothing) {
    TempFolder folder;
    folder.write("inc.kvscene", "x");
    std::string lines;
    for (int i = 0; i < 17; ++i) {
        lines += "#include \"inc.kvscene\"\n";
    }
    const std::string top = folder.write("top.kvscene", lines);
    {
        SourceReader reader;
        ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
        // Sixteen includes end; the seventeenth is being read.
        for (int i = 0; i < 17; ++i) {
            ASSERT_EQ(reader.getChar(), 'x');
        }
        failTableGrowth();
        EXPECT_THROW(reader.getChar(), ExceptionMsg);
        vallocTesting::reset();
    }
}

TEST(SourceReader, IncludeFolderListSplitting) {
    struct Case {
        const char* list;
        int replace;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a;;b", 1, {"a", "", "b"}}, {"a;", 0, {"old", "a"}}, {"", 1, {}},
        {nullptr, 0, {"old"}},       {";a", 1, {"", "a"}},    {"a;;", 1, {"a", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list ? c.list : "(null)");
        SourceReader reader;
        reader.setIncludeFolders("old", 0);
        reader.setIncludeFolders(c.list, c.replace);
        std::vector<std::string> got;
        for (const CharString& folder : reader.includeFolders()) {
            got.push_back(folder.c_str());
        }
        EXPECT_EQ(got, c.expected);
    }
    SourceReader reader;
    const std::string longPiece(700, 'p');
    reader.setIncludeFolders(longPiece.c_str(), 0);
    EXPECT_EQ(reader.includeFolders()[0].length(), 511);
}

// Run by its own test with KOVA_CHDIR_ON_INCLUDE=1 (read once per process).
class SourceReaderChdir : public ::testing::Test {
protected:
    void SetUp() override {
        if (!chdirOnIncludeSet()) {
            GTEST_SKIP() << "needs KOVA_CHDIR_ON_INCLUDE=1";
        }
    }
    void TearDown() override { sourceReaderTesting::setDirectoryChanger(nullptr); }
};

TEST_F(SourceReaderChdir, EveryOpenedFileBecomesTheCurrentFolder) {
    TempFolder folder;
    CurrentFolderScope restore(folder.path());
    folder.write("sub/inc.kvscene", "i");
    const std::string top = folder.write("top.kvscene", "#include \"sub/inc.kvscene\"\nt");
    RecordingLog log;
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), &log), 1);
    EXPECT_EQ(readAll(reader), "it");
    const std::vector<std::string> expected = {
        "info(Current directory changed to \"" + folder.path() + "\")",
        "info(Current directory changed to \"" + folder.file("sub") + "\")"};
    EXPECT_EQ(log.callsStartingWith("info"), expected);
    EXPECT_EQ(getCurrentDirectory(), folder.file("sub").c_str());
}

int failingChange(const char*, char* folderOut, int capacity) {
    if (capacity > 0) {
        folderOut[0] = '\0';
    }
    return 0;
}

TEST_F(SourceReaderChdir, FailedFolderChangeWritesNoLineAndGoesOn) {
    sourceReaderTesting::setDirectoryChanger(failingChange);
    TempFolder folder;
    folder.write("inc.kvscene", "i");
    const std::string top = folder.write("top.kvscene", "#include \"inc.kvscene\"\nt");
    RecordingLog log;
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), &log), 1);
    EXPECT_EQ(readAll(reader), "it");
    EXPECT_TRUE(log.callsStartingWith("info").empty());
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

// A plain run ends just before the first stop byte, other stop or line feed wherever it lies
// in a word of eight, and at the end of the buffer or of max; what it takes is copied.
TEST(SourceReaderPlainRun, EndsAtTheFirstStopWhereverItLies) {
    for (const char stop : {'"', '*', '\n'}) {
        for (int at = 0; at <= 40; ++at) {
            for (const int64_t max : {int64_t(1000), int64_t(at / 2), int64_t(3)}) {
                std::string body;
                for (int i = 0; i < at; ++i) {
                    body += char('a' + i % 26);
                }
                const std::string tail = std::string(1, stop) + "\"*\nzz";
                const CharString text(("x" + body + "#!" + tail).c_str());
                SCOPED_TRACE(std::string("stop ") + stop + " at " + std::to_string(at) + " max " +
                             std::to_string(max));
                SourceReader reader;
                ASSERT_EQ(reader.openText(text, nullptr), 1);
                ASSERT_EQ(reader.getChar(), 'x');
                char copied[64] = {};
                const int64_t taken = reader.takePlainRun(copied, max, '"', '*');
                const int64_t expected = std::min<int64_t>(at + 2, max);
                EXPECT_EQ(taken, expected);
                EXPECT_EQ(std::string(copied, size_t(taken)),
                          (body + "#!").substr(0, size_t(expected)));
                const int next = reader.getChar();
                EXPECT_EQ(next, expected == at + 2 ? stop : (body + "#!")[size_t(expected)]);
            }
        }
    }
    // Ends of the buffer: a run over the whole text stops at its end.
    const CharString text("x0123456789abcdefghij");
    SourceReader reader;
    ASSERT_EQ(reader.openText(text, nullptr), 1);
    ASSERT_EQ(reader.getChar(), 'x');
    EXPECT_EQ(reader.skipPlainRun('"'), 20);
    EXPECT_EQ(reader.getChar(), -1);
}

// Payloads of a top-level file read to its end, read before the next parse: the bytes asked
// for, in any order, and the source still at its end afterwards.
TEST(SourceReaderPayloads, AFinishedTopSourceReadsPayloadsAndStaysAtItsEnd) {
    TempFolder folder;
    std::string text;
    for (int i = 0; i < 300000; ++i) {
        text += char('a' + i % 23);
    }
    const std::string path = folder.write("top.kvscene", text);
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(path.c_str(), nullptr), 1);
    const PStream* stream = reader.currentPosition().stream;
    ASSERT_NE(stream, nullptr);
    while (reader.getChar() >= 0) {
    }
    for (const int64_t at : {int64_t(5), int64_t(299990), int64_t(1000), int64_t(0)}) {
        char bytes[10] = {};
        const uint32_t n = at + 10 > int64_t(text.size()) ? uint32_t(text.size() - size_t(at)) : 10;
        ASSERT_EQ(reader.readPayload(const_cast<PStream*>(stream), at, bytes, n), 1) << at;
        EXPECT_EQ(std::string(bytes, n), text.substr(size_t(at), n)) << at;
        EXPECT_EQ(reader.getChar(), -1);
    }
    char past[4];
    EXPECT_EQ(reader.readPayload(const_cast<PStream*>(stream), int64_t(text.size()) - 2, past, 4),
              0);
    EXPECT_EQ(reader.getChar(), -1);
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

// The file the size-taken hook changes, and how.
std::string g_changedFile;
int64_t g_changeBy = 0;

void changeFileSize(const char* name) {
    if (g_changedFile != name) {
        return;
    }
    const auto size = int64_t(std::filesystem::file_size(g_changedFile));
    std::filesystem::resize_file(g_changedFile, uintmax_t(size + g_changeBy));
}

// A file that grows or shrinks between the moment its size is taken and the reading of its
// bytes gives the reader's error, as a top-level file and as an include, never a crash or a
// parse of half a file.
TEST(SourceReader, AFileThatChangesSizeWhileReadGivesTheReadersError) {
    TempFolder folder;
    std::string body;
    for (int i = 0; i < 2000; ++i) {
        body += "Node n" + std::to_string(i) + " { p = " + std::to_string(i) + "; }\n";
    }
    struct Case {
        const char* name;
        int64_t changeBy;
        const char* cause;
    };
    const Case cases[] = {
        {"grows", 100, "grew past"},
        {"shrinks", -int64_t(body.size()) / 2, "shrank to"},
    };
    for (const Case& c : cases) {
        for (const bool asInclude : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (asInclude ? " as an include" : ""));
            const std::string path = folder.write("changing.kvscene", body);
            const std::string top =
                asInclude ? folder.write("top.kvscene", "#include \"changing.kvscene\"\n") : path;
            g_changedFile = path;
            g_changeBy = c.changeBy;
            sourceReaderTesting::setSizeTakenHook(changeFileSize);
            ParserPtr parser = createParser();
            const int parsed = parser->parseFile(top.c_str(), nullptr, nullptr);
            sourceReaderTesting::setSizeTakenHook(nullptr);
            EXPECT_EQ(parsed, 0);
            EXPECT_EQ(parser->getObjectCount(), 0);
            const std::string message = parser->getLastError().message.c_str();
            EXPECT_EQ(message.rfind("Cannot read from file \"" + path + "\": ", 0), 0u) << message;
            EXPECT_NE(message.find(c.cause), std::string::npos) << message;
        }
    }
}

// Peak resident memory of the process since the last reset, in bytes; -1 when the system
// cannot tell.
int64_t peakResidentBytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) {
        return -1;
    }
    char line[256];
    int64_t kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        long long value = 0;
        if (std::sscanf(line, "VmHWM: %lld kB", &value) == 1) {
            kib = value;
        }
    }
    std::fclose(status);
    return kib < 0 ? -1 : kib * 1024;
}

bool resetPeakResident() {
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (!clear) {
        return false;
    }
    const bool written = std::fputs("5", clear) >= 0;
    return std::fclose(clear) == 0 && written;
}

// A scene of 1 GiB in three files, each including the next, of objects whose lists are long
// compressed payloads: parsing it holds each file's bytes once (the payloads stay readable),
// within the files' size and a margin for the parsed objects and the sanitizers, never a
// second copy of the text per include level.
TEST(SourceReaderLargeFile, AGigabyteSceneParsesWithinItsSizeInMemory) {
    constexpr int64_t kFileBytes = int64_t(1) << 30;
    constexpr int kFiles = 3;
    constexpr int64_t kPayloadCharacters = 4 << 20; // a multiple of 4: 3 bytes a group
    TempFolder folder;
    const std::filesystem::space_info space = std::filesystem::space(folder.path());
    if (space.available < uint64_t(kFileBytes) + (uint64_t(1) << 30)) {
        GTEST_SKIP() << "needs " << (kFileBytes >> 20) << " MiB and 1 GiB to spare in "
                     << folder.path() << "; " << (space.available >> 20) << " MiB available";
    }
    if (!resetPeakResident() || peakResidentBytes() < 0) {
        GTEST_SKIP() << "the system does not report peak resident memory";
    }
    // The payload is skipped by its header's length: its characters are never decoded.
    const int64_t compressed = kPayloadCharacters / 4 * 3;
    const std::string payload = "ZIPC" + payloadTesting::headerField(1000) +
                                payloadTesting::headerField(uint32_t(compressed)) +
                                std::string(size_t(kPayloadCharacters), 'A');
    int64_t written = 0;
    int objects = 0;
    for (int f = 0; f < kFiles; ++f) {
        const std::string name = "part" + std::to_string(f) + ".kvscene";
        std::FILE* file = std::fopen(folder.file(name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        if (f + 1 < kFiles) {
            std::fprintf(file, "#include \"part%d.kvscene\"\n", f + 1);
        }
        for (int64_t bytes = 0; bytes < kFileBytes / kFiles; bytes += int64_t(payload.size())) {
            const std::string head = "Mesh m" + std::to_string(objects++) + " { p = ListIntHex(\"";
            ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), file), head.size());
            ASSERT_EQ(std::fwrite(payload.data(), 1, payload.size(), file), payload.size());
            ASSERT_EQ(std::fwrite("\"); }\n", 1, 6, file), 6u);
            written += int64_t(head.size() + payload.size() + 6);
        }
        ASSERT_EQ(std::fclose(file), 0);
    }
    ASSERT_TRUE(resetPeakResident());
    const int64_t before = peakResidentBytes();
    ParserPtr parser = createParser();
    ASSERT_EQ(parser->parseFile(folder.file("part0.kvscene").c_str(), nullptr, nullptr), 1)
        << parser->getLastError().message.c_str();
    const int64_t grown = peakResidentBytes() - before;
    EXPECT_EQ(parser->getObjectCount(), objects);
    // The last list still reads back from the bytes kept.
    Property* last =
        parser->findObject(("m" + std::to_string(objects - 1)).c_str())->findProperty("p");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->getElementCount(0.0), 250);
    const int64_t margin = written / 8 + (int64_t(64) << 20); // objects, sanitizer shadow
    EXPECT_LE(grown, written + margin)
        << "grew " << (grown >> 20) << " MiB for " << (written >> 20) << " MiB of scene";
    std::printf("[ figures  ] %lld MiB of scene in %d files, peak growth %lld MiB\n",
                (long long)(written >> 20), kFiles, (long long)(grown >> 20));
}

// A string longer than the 2^31 - 1 characters a string may hold fails the parse with its line
// and the reason, as a literal and as a list's payload; it is never an empty value.
TEST(SourceReaderLargeFile, AStringLongerThanAStringMayHoldFailsTheParse) {
    constexpr int64_t kCharacters = (int64_t(1) << 31) + 4096;
    TempFolder folder;
    const std::filesystem::space_info space = std::filesystem::space(folder.path());
    if (space.available < uint64_t(kCharacters) + (uint64_t(1) << 30)) {
        GTEST_SKIP() << "needs " << (kCharacters >> 20) << " MiB and 1 GiB to spare in "
                     << folder.path() << "; " << (space.available >> 20) << " MiB available";
    }
    struct Case {
        const char* head; // on line 2, after a first line
        const char* tail;
    };
    const Case cases[] = {{"Mesh m { s = '", "'; }\n"},
                          {"Mesh m { s = \"", "\"; }\n"},
                          {"Mesh m { p = ListIntHex(\"", "\"); }\n"}};
    const std::string chunk(size_t(1) << 20, '1');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const std::string path = folder.file("long.kvscene");
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("Mesh first { }\n", file);
        std::fputs(c.head, file);
        for (int64_t left = kCharacters; left > 0;) {
            const size_t n = size_t(std::min<int64_t>(left, int64_t(chunk.size())));
            ASSERT_EQ(std::fwrite(chunk.data(), 1, n, file), n);
            left -= int64_t(n);
        }
        std::fputs(c.tail, file);
        ASSERT_EQ(std::fclose(file), 0);
        ParserPtr parser = createParser();
        EXPECT_EQ(parser->parseFile(path.c_str(), nullptr, nullptr), 0);
        const SourceLocation e = parser->getLastError();
        EXPECT_EQ(e.line, 2);
        EXPECT_NE(std::strstr(e.message.c_str(), "2147487744 characters"), nullptr)
            << e.message.c_str();
        std::filesystem::remove(path);
    }
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

// A source larger than the memory that can be had for it is refused with the reader's error,
// as a top-level file and as an include; nothing escapes the parser and nothing leaks.
TEST(SourceReader, ASourceThatDoesNotFitInMemoryIsRefused) {
    sourceReaderTesting::dropKeptSourceBlocks(); // a kept block would be taken instead
    TempFolder folder;
    std::string body;
    while (body.size() < (size_t(5) << 20)) {
        body += "Node n { p = 1; }\n";
    }
    const std::string big = folder.write("big.kvscene", body);
    const std::string top = folder.write("top.kvscene", "Node a { }\n#include \"big.kvscene\"\n");
    for (const std::string& path : {big, top}) {
        SCOPED_TRACE(path);
        const int64_t liveBefore = vallocTesting::figures().liveBlocks;
        {
            ParserPtr parser = createParser();
            vallocTesting::failAbove(size_t(4) << 20);
            const int parsed = parser->parseFile(path.c_str(), nullptr, nullptr);
            vallocTesting::reset();
            EXPECT_EQ(parsed, 0);
            EXPECT_EQ(std::string(parser->getLastError().message.c_str()),
                      "Cannot read from file \"" + big + "\": not enough memory to hold its " +
                          std::to_string(body.size()) + " bytes");
        }
        EXPECT_EQ(vallocTesting::figures().liveBlocks, liveBefore);
    }
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

// A source nothing told of deferred values lets its bytes go when the parse ends; a value read
// from it all the same comes from its file again, and from nowhere once the file is gone.
TEST(SourceReader, BytesLetGoAreReadFromTheFileAgain) {
    TempFolder folder;
    folder.write("inc.kvscene", "x\"PAYLOAD\"");
    const std::string top = folder.write("top.kvscene", "#include \"inc.kvscene\"\nrest");
    SourceReader reader;
    ASSERT_EQ(reader.openTopFile(top.c_str(), nullptr), 1);
    const DeferredPayload payload = readToTheEndKeepingFirstPayload(reader);
    ASSERT_TRUE(payload.isPresent());
    reader.parseEnded();
    EXPECT_EQ(payload.view(7), nullptr);
    char text[8] = {};
    ASSERT_EQ(payload.read(text, 7), 1);
    EXPECT_STREQ(text, "PAYLOAD");
    folder.remove("inc.kvscene");
    EXPECT_EQ(payload.read(text, 7), 0);
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

// A scene of about `bytes` bytes: objects with one list of 4,096 ints in plain hex each, the
// values drawn from seed; the lists by object.
struct ListScene {
    std::string text;
    std::vector<std::vector<int32_t>> lists;
};

ListScene listScene(size_t bytes, uint32_t seed) {
    ListScene scene;
    std::mt19937 random(seed);
    while (scene.text.size() < bytes) {
        std::vector<int32_t> list(4096);
        for (int32_t& v : list) {
            v = int32_t(random());
        }
        scene.text += "Mesh o" + std::to_string(scene.lists.size()) + " { v = ListIntHex(\"";
        // The bytes in memory order, two digits each (written by index: the scenes are large).
        const auto* bytes = reinterpret_cast<const unsigned char*>(list.data());
        size_t at = scene.text.size();
        scene.text.resize(at + list.size() * 8);
        for (size_t i = 0; i < list.size() * 4; ++i, at += 2) {
            scene.text[at] = "0123456789ABCDEF"[bytes[i] >> 4];
            scene.text[at + 1] = "0123456789ABCDEF"[bytes[i] & 15];
        }
        scene.text += "\"); }\n";
        scene.lists.push_back(std::move(list));
    }
    return scene;
}

// What a parse of the file gave: its error, else every list read back (in object order).
struct ParsedLists {
    std::string error;
    std::vector<std::vector<int32_t>> lists;
};

ParsedLists listsOf(Parser& parser, int count) {
    ParsedLists got;
    for (int i = 0; i < count; ++i) {
        std::string name("o");
        name += std::to_string(i);
        Value v;
        Object* o = parser.findObject(name.c_str());
        if (!o || o->evaluateProperty("v", v, 0.0) != 1) {
            got.error = "o" + std::to_string(i) + " does not evaluate";
            return got;
        }
        const PtrArray<int> list = v.getListInt();
        got.lists.emplace_back(&list[0], &list[0] + list.count());
    }
    return got;
}

// Blocks of the tests' few MiB are kept while it lives, as larger ones are by default.
class SmallBlocksKept {
public:
    SmallBlocksKept() : m_before(sourceReaderTesting::setMinimumKeptBlock(0)) {}
    ~SmallBlocksKept() { sourceReaderTesting::setMinimumKeptBlock(m_before); }
    SmallBlocksKept(const SmallBlocksKept&) = delete;
    SmallBlocksKept& operator=(const SmallBlocksKept&) = delete;

private:
    size_t m_before;
};

ParsedLists parseLists(const std::string& path, int count) {
    ParserPtr parser = createParser();
    if (parser->parseFile(path.c_str(), nullptr, nullptr) != 1) {
        return ParsedLists{parser->getLastError().message.c_str(), {}};
    }
    return listsOf(*parser, count);
}

// The large block of a source whose parser has gone is kept and serves the next large sources:
// each reads its own bytes whatever the block held before (a longer scene, one cut short in a
// list), and answers as a fresh block does.
TEST(SourceReaderKeptBlocks, LaterSourcesReadTheirOwnBytes) {
    const SmallBlocksKept small;
    sourceReaderTesting::dropKeptSourceBlocks();
    TempFolder folder;
    struct Case {
        const char* what;
        size_t bytes;
        uint32_t seed;
        size_t cutAt; // bytes of the scene written; 0: all
    } cases[] = {
        {"first", 5 << 20, 1, 0},
        {"the same size, other values", 5 << 20, 2, 0},
        {"smaller, in the same block", 17 << 18, 3, 0},
        {"cut inside its last list", 5 << 20, 4, (5 << 20) - 3000},
        {"cut after a list's closing quote", 5 << 20, 5, 1},
        {"more than the block holds", 8 << 20, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListScene scene = listScene(c.bytes, c.seed);
        if (c.cutAt == 1) {
            scene.text.resize(scene.text.rfind("\"); }") + 1);
        } else if (c.cutAt) {
            scene.text.resize(c.cutAt);
        }
        const std::string path = folder.write("scene.kvscene", scene.text);
        const ParsedLists kept = parseLists(path, int(scene.lists.size()));
        EXPECT_GT(sourceReaderTesting::keptSourceBytes(), scene.text.size());
        if (!c.cutAt) {
            EXPECT_EQ(kept.error, "");
            EXPECT_TRUE(kept.lists == scene.lists);
            continue;
        }
        // The block now holds this very scene: a fresh one is made for the comparison, then
        // kept for the next case.
        sourceReaderTesting::dropKeptSourceBlocks();
        const ParsedLists fresh = parseLists(path, int(scene.lists.size()));
        EXPECT_NE(fresh.error, "");
        EXPECT_EQ(kept.error, fresh.error);
        EXPECT_TRUE(kept.lists == fresh.lists);
    }
}

// Below the minimum a block goes back to the allocator, which keeps such blocks itself.
TEST(SourceReaderKeptBlocks, SmallerBlocksAreNotKept) {
    sourceReaderTesting::dropKeptSourceBlocks();
    TempFolder folder;
    const ListScene scene = listScene(5 << 20, 7);
    const ParsedLists got =
        parseLists(folder.write("s.kvscene", scene.text), int(scene.lists.size()));
    EXPECT_TRUE(got.lists == scene.lists);
    EXPECT_EQ(sourceReaderTesting::keptSourceBytes(), 0u);
}

// A block is advised as free before it is kept: once kept, another source may take it and read
// its bytes in, and advice given after that would let the kernel drop them.
TEST(SourceReaderKeptBlocks, ABlockIsAdvisedBeforeItCanBeTaken) {
    const SmallBlocksKept small;
    sourceReaderTesting::dropKeptSourceBlocks();
    static std::vector<size_t> keptWhenAdvised;
    keptWhenAdvised.clear();
    struct Hook {
        Hook() {
            sourceReaderTesting::setBlockAdvisedHook(
                [] { keptWhenAdvised.push_back(sourceReaderTesting::keptSourceBytes()); });
        }
        ~Hook() { sourceReaderTesting::setBlockAdvisedHook(nullptr); }
    };
    TempFolder folder;
    const ListScene scene = listScene(5 << 20, 7);
    {
        const Hook hook;
        const ParsedLists got =
            parseLists(folder.write("s.kvscene", scene.text), int(scene.lists.size()));
        EXPECT_TRUE(got.lists == scene.lists);
    }
    ASSERT_EQ(keptWhenAdvised.size(), 1u);
    EXPECT_EQ(keptWhenAdvised[0], 0u) << "advised after it was kept";
    EXPECT_GT(sourceReaderTesting::keptSourceBytes(), size_t(5) << 20);
}

// A block is handed to one source at a time: a parser whose values are still to be read keeps
// its block while later parsers read sources of the same size.
TEST(SourceReaderKeptBlocks, ABlockInUseIsNotHandedOut) {
    const SmallBlocksKept small;
    sourceReaderTesting::dropKeptSourceBlocks();
    TempFolder folder;
    std::vector<ListScene> scenes;
    std::vector<ParserPtr> parsers;
    for (uint32_t seed = 11; seed < 14; ++seed) {
        scenes.push_back(listScene(5 << 20, seed));
        const std::string path =
            folder.write("s" + std::to_string(seed) + ".kvscene", scenes.back().text);
        parsers.push_back(createParser());
        ASSERT_EQ(parsers.back()->parseFile(path.c_str(), nullptr, nullptr), 1);
        if (seed == 11) {
            parsers.front().reset(); // its block is kept, then taken by the next source
            ASSERT_GT(sourceReaderTesting::keptSourceBytes(), size_t(5) << 20);
        }
    }
    for (size_t i = 1; i < parsers.size(); ++i) {
        SCOPED_TRACE(i);
        const ParsedLists got = listsOf(*parsers[i], int(scenes[i].lists.size()));
        EXPECT_EQ(got.error, "");
        EXPECT_TRUE(got.lists == scenes[i].lists);
    }
}

// Parsers on several threads take and give back kept blocks at once; each reads its own scene.
TEST(SourceReaderThreads, KeptBlocksServeOneParserAtATime) {
    const SmallBlocksKept small;
    TempFolder folder;
    constexpr int kThreads = 3;
    std::vector<ListScene> scenes;
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t) {
        scenes.push_back(listScene(4 << 20, uint32_t(20 + t)));
        paths.push_back(folder.write("t" + std::to_string(t) + ".kvscene", scenes.back().text));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int pass = 0; pass < 3; ++pass) {
                const int which = (t + pass) % kThreads;
                const ParsedLists got =
                    parseLists(paths[size_t(which)], int(scenes[size_t(which)].lists.size()));
                if (!got.error.empty() || got.lists != scenes[size_t(which)].lists) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace KUtils

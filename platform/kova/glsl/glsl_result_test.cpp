// Results: broken shaders with glslang's messages, unreadable files, limits and hostile
// sources, the options record, and the query count.
#include "platform/kova/glsl/glsl_core.h"
#include "platform/kova/glsl/testing/glsl_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace KUtils {
namespace {

using namespace glsl_testing;

// Adds nothing to CoreFixture but a suite name: every TEST_F below still gets a core queried in
// SetUp and released in TearDown.
class Results : public CoreFixture {};

// A text without a newline comes back whole, because find then gives npos and substr(0, npos)
// takes everything. An empty text gives an empty line.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Needs no core, since GlslResult is a plain value: code 0 converts to true, any other code tested
// here to false. Both copy construction from a failure and assignment of a success over it are
// checked, so the old code must not survive the assignment.
TEST(GlslResultValue, CodeMessageCopyAndTruth) {
    const GlslResult ok;
    EXPECT_TRUE(ok);
    EXPECT_EQ(ok.code(), 0);
    const GlslResult failed(4, "not a precompiled program: wrong magic");
    GlslResult copy = failed;
    EXPECT_FALSE(copy);
    EXPECT_EQ(copy.code(), 4);
    EXPECT_STREQ(copy.what(), "not a precompiled program: wrong magic");
    copy = ok;
    EXPECT_TRUE(copy);
}

// Broken shaders: the code and the first line of the message, computed by glslangValidator
// when it is installed (the core keeps glslang's lines as written), else the known text.
TEST_F(Results, BrokenShadersGiveTheirCodeAndGlslangsFirstLine) {
    struct Case {
        const char* what;
        const char* text;
        int code;
        const char* first;
        bool judged; // glslangValidator gives the same line
    };
    const Case cases[] = {
        {"undeclared identifier", "void main() { gl_FragColor = vec4(x); }\n", 1,
         "ERROR: 0:1: 'x' : undeclared identifier ", true},
        {"missing semicolon", "void main() {\n  float a = 1.0\n}\n", 1,
         "ERROR: 0:3: '' :  syntax error, unexpected RIGHT_BRACE, expecting COMMA or SEMICOLON",
         true},
        {"type mismatch", "#version 120\nvoid main() { int a = vec3(1.0); }\n", 1,
         "ERROR: 0:2: '=' :  cannot convert from ' const 3-component vector of float' to ' temp "
         "int'",
         true},
        {"version 330", "#version 330\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n", 3,
         "unsupported: #version 330", false},
        {"version 100 es", "#version 100\nvoid main() {}\n", 3, "unsupported: #version 100", false},
        {"empty file", "", 1,
         "ERROR: Linking fragment stage: Missing entry point: Each stage requires one entry point",
         true},
        {"no main", "float f() { return 1.0; }\n", 1,
         "ERROR: Linking fragment stage: Missing entry point: Each stage requires one entry point",
         true},
    };
    // Asked once before the loop, since each call starts a shell.
    const bool validator = haveValidator();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GlslCompileResult result = source(c.text);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.program, nullptr);
        EXPECT_EQ(result.error.code(), c.code);
        std::string expected = c.first;
        // The two version cases are not judged, because "unsupported: ..." is the core's own
        // wording and the validator has no such line.
        if (validator && c.judged) {
            // Its first line names the input; when linking it names the source string "stdin"
            // where the core, which has no name for it, keeps glslang's string number 0.
            const std::string out = validate(c.text, true);
            // Skips the line that names the input and takes the next one. If the output had no
            // newline, npos + 1 wraps to 0 and the whole output is used.
            expected = firstLine(out.substr(out.find('\n') + 1));
            // "ERROR: " is 7 characters long, so replacing 5 characters at offset 7 turns "ERROR:
            // stdin:1: 'x'" into "ERROR: 0:1: 'x'". Linking errors lack this prefix and stay as
            // they are.
            if (expected.rfind("ERROR: stdin:", 0) == 0)
                expected.replace(7, 5, "0");
        }
        EXPECT_EQ(firstLine(result.error.what()), expected);
    }
}

TEST_F(Results, MessageKeepsGlslangsLinesWithoutTheCountLine) {
    const GlslCompileResult result = source("void main() { gl_FragColor = vec4(x); }\n");
    // Compares the whole message, so a further line or a newline at the end would fail, as would
    // trimming the space that ends each of the two lines.
    EXPECT_EQ(std::string(result.error.what()),
              "ERROR: 0:1: 'x' : undeclared identifier \nERROR: 0:1: '' : compilation terminated ");
}

TEST_F(Results, OptionsRecordIsChecked) {
    GlslCompileOptions options;
    options.reserved = 7;
    GlslCompileResult result = core_->compileFromSource("void main() {}\n", options);
    EXPECT_EQ(result.error.code(), 3);
    EXPECT_STREQ(result.error.what(), "unsupported: reserved option 7");
    // Put back to 0 so that the back-end kind is the only bad field and the next message can come
    // from nothing else.
    options.reserved = 0;
    options.backendKind = 3;
    result = core_->compileFromSource("void main() {}\n", options);
    EXPECT_STREQ(result.error.what(), "unsupported: back-end kind 3");
    // The prefix and extender are taken as given, null included.
    options.backendKind = 2;
    options.nativePrefix = "max_";
    // program() reports a failed compile itself and returns null, so the ASSERT below is there to
    // stop the test before p is dereferenced.
    ProgramPtr p = program(core_->compileFromSource("void main() {}\n", options));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->target(), 2);
}

TEST_F(Results, FilesThatCannotBeReadGiveCodeTwo) {
    ScratchDir dir;
    const std::string fifo = dir.file("pipe.frag");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string locked = dir.file("locked.frag");
    writeBytes(locked, "void main() {}\n");
    // Taken away only after the write, which needs the permission itself.
    chmod(locked.c_str(), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    // The expected messages are built at run time because the scratch folder has a new name on
    // each run.
    std::vector<Case> cases = {
        {dir.file("missing.frag"),
         "cannot read file '" + dir.file("missing.frag") + "': No such file or directory"},
        {dir.path(), "cannot read file '" + dir.path() + "': Is a directory"},
        // Never opened, so the open cannot block waiting for a writer.
        {fifo, "cannot read file '" + fifo + "': Invalid argument"},
        {"/dev/null", "cannot read file '/dev/null': Invalid argument"},
        {"", "cannot read file '': No such file or directory"},
    };
    // Root may read a file of mode 0, so the open would succeed and the expected message would not
    // come.
    if (geteuid() != 0)
        cases.push_back({locked, "cannot read file '" + locked + "': Permission denied"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const GlslCompileResult result = file(c.path);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error.code(), 2);
        EXPECT_EQ(std::string(result.error.what()), c.message);
    }
}

TEST_F(Results, FileTextTakesCrLfAsLfAndSkipsTheByteOrderMark) {
    ScratchDir dir;
    // The undeclared 'y' stands on the fourth line of the file. Expecting 0:4 shows that dropping
    // the mark and the carriage returns neither adds nor removes a line.
    writeBytes(dir.file("dos.frag"),
               "\xEF\xBB\xBF#version 120\r\nuniform float a = 2.0;\r\nvoid main() {\r\n"
               "  gl_FragColor = vec4(y);\r\n}\r\n");
    const GlslCompileResult result = file(dir.file("dos.frag"));
    EXPECT_EQ(result.error.code(), 1);
    EXPECT_EQ(firstLine(result.error.what()), "ERROR: 0:4: 'y' : undeclared identifier ");
}

// Hostile sources: each a clear result, never a crash, a hang or unbounded memory.
TEST_F(Results, HostileSourcesFailCleanly) {
    struct Case {
        std::string what;
        std::string text;
        int code;
        std::string first; // empty: any message
    };
    // The 100,000 opening and closing parentheses balance, so the depth is the only thing wrong
    // with this text.
    std::string deepParens = "void main() { float a = ";
    deepParens += std::string(100000, '(') + "1.0" + std::string(100000, ')') + "; }\n";
    // Opens 300 blocks, above the limit of 256 named in the expected message, and closes them all,
    // with one more brace for main.
    std::string deepBlocks = "void main() { float a = 0.0; ";
    for (int k = 0; k < 300; ++k)
        deepBlocks += "if (a < 1.0) { ";
    deepBlocks += "a = 1.0;" + std::string(300, '}') + " }\n";
    std::string manyUniforms;
    // 1900 float uniforms stay under the 2000 slots and must compile. The shader reads the last
    // one, u1899.
    for (int k = 0; k < 1900; ++k)
        manyUniforms += "uniform float u" + std::to_string(k) + ";\n";
    manyUniforms += "void main() { gl_FragColor = vec4(u1899); }\n";
    // The interpreter's globals share its 2000 slots with the frames.
    std::string tooManyUniforms;
    for (int k = 0; k < 10000; ++k)
        tooManyUniforms += "uniform float u" + std::to_string(k) + ";\n";
    tooManyUniforms += "void main() { gl_FragColor = vec4(u9999); }\n";
    const std::string longName(1000000, 'a');
    const std::vector<Case> cases = {
        {"NUL byte", std::string("void main() {}\n\0\n", 18), 1,
         "ERROR: 0:2: '' : NUL byte in source"},
        {"invalid UTF-8", "void main() {}\n// \xC0\xAF\n", 1,
         "ERROR: 0:2: '' : invalid UTF-8 in source"},
        {"unterminated comment", "void main() {}\n/* no end\n", 1, ""},
        {"100,000 nested parentheses", deepParens, 1, ""},
        {"300 nested blocks", deepBlocks, 5, "nesting deeper than 256"},
        {"1 MB identifier", "void main() { float " + longName + " = 1.0; }\n", 1, ""},
        {"above 16 MiB", std::string(16777217, ' '), 5,
         "source of 16777217 bytes is larger than 16777216"},
        {"uniform above 68 bytes", "uniform vec4 v[5];\nvoid main() {}\n", 5,
         "uniform 'v' takes 80 bytes; at most 68 are supported"},
        {"vec3[5] too large in the compiled layout", "uniform vec3 v[5];\nvoid main() {}\n", 5,
         "uniform 'v' takes 80 bytes; at most 68 are supported"},
        {"10,000 uniforms", tooManyUniforms, 5,
         "the 10001 globals and the operand stack of 'main' pass the interpreter's 2000 slots at "
         "line 10001"},
        {"non-square matrix", "#version 120\nuniform mat2x3 m;\nvoid main() {}\n", 3,
         "unsupported: uniform 'm' of type mat2x3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // source takes a string_view, so the text arrives with its full length, NUL bytes
        // included.
        const GlslCompileResult result = source(c.text, 0);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error.code(), c.code) << result.error.what();
        // Where the wording is left open, the message must still begin with "ERROR: "; rfind with
        // position 0 can match only at the start.
        if (!c.first.empty())
            EXPECT_EQ(firstLine(result.error.what()), c.first);
        else
            EXPECT_EQ(firstLine(result.error.what()).rfind("ERROR: ", 0), 0u)
                << result.error.what();
    }
    // Many uniforms are fine: all listed, in order.
    ProgramPtr p = program(source(manyUniforms));
    ASSERT_TRUE(p);
    // Declared after p, so it is destroyed first and the iterator is released while its program is
    // still held.
    IteratorPtr it(p->uniforms());
    int count = 0;
    // next() comes before the first read. An ASSERT is used so that one wrong name ends the test
    // instead of failing for each uniform after it.
    while (it->next())
        ASSERT_EQ(it->name(), "u" + std::to_string(count++));
    EXPECT_EQ(count, 1900);
}

TEST_F(Results, FileLargerThanTheLimitIsNotRead) {
    ScratchDir dir;
    // One byte over the limit, the smallest size that must fail. The code and text are the same as
    // for an oversized source given in memory.
    writeBytes(dir.file("big.frag"), std::string(16777217, ' '));
    const GlslCompileResult result = file(dir.file("big.frag"));
    EXPECT_EQ(result.error.code(), 5);
    EXPECT_STREQ(result.error.what(), "source of 16777217 bytes is larger than 16777216");
}

TEST(GlslCoreQueries, EachQueryIsBalancedByARelease) {
    // Later counts are compared with this value and not with 0, so queries still held elsewhere in
    // the process do not matter.
    const int before = glslCoreQueryCount();
    GlslCore* a = queryGlslCore();
    GlslCore* b = queryGlslCore();
    EXPECT_EQ(a, b);
    EXPECT_EQ(glslCoreQueryCount(), before + 2);
    // a and b are the same object, yet each query needs its own release.
    a->release();
    b->release();
    EXPECT_EQ(glslCoreQueryCount(), before);
}

} // namespace
} // namespace KUtils

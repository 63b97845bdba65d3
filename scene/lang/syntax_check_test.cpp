/*
 * Runs the syntax check on small files written to a temporary folder. Covered are a good file, a
 * grammar error met directly and through an include, a file that does not exist, and a payload
 * that is too short, which is logged without failing the check.
 */
#include "scene/lang/syntax_check.h"

#include "scene/lang/testing/scene_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KUtils;

namespace {

TEST(SyntaxCheck, ReportsTheFirstFailureWithFileAndLine) {
    sceneTesting::TempFolder folder;
    const std::string good = folder.write("good.kvs", "Node a {\n  p = 1 + 2;\n}\n");
    const std::string bad = folder.write("bad.kvs", "Node a {\n  p = (1 + 2;\n  q = 3;\n}\n");
    const std::string including =
        folder.write("outer.kvs", "Node o { }\n#include \"bad.kvs\"\nNode z { }\n");

    SourceLocation error;
    EXPECT_EQ(checkSceneFile(good.c_str(), error), 1);

    struct Case {
        std::string path;
        std::string file; // the file the error names
        int line;
        std::string message;
    };
    const Case cases[] = {
        // The reader's line: the lookahead after the offending ';' is already on line 3.
        {bad, bad, 3, "Expected \")\""},
        {including, bad, 3, "Expected \")\""}, // the included file and its line
    };
    for (const Case& c : cases) {
        SourceLocation failure;
        EXPECT_EQ(checkSceneFile(c.path.c_str(), failure), 0) << c.path;
        EXPECT_EQ(failure.message.c_str(), c.message) << c.path;
        EXPECT_EQ(failure.line, c.line) << c.path;
        // Only the part from the last slash on is compared, here "/bad.kvs", so the folder may be
        // spelled differently.
        EXPECT_NE(std::string(failure.fileName.c_str()).find(c.file.substr(c.file.rfind('/'))),
                  std::string::npos)
            << failure.fileName.c_str();
    }

    SourceLocation missing;
    // The path is built but no file is written there.
    EXPECT_EQ(checkSceneFile(folder.file("none.kvs").c_str(), missing), 0);
    EXPECT_NE(std::string(missing.message.c_str()).find("none.kvs"), std::string::npos);
}

} // namespace

namespace {

TEST(SyntaxCheck, PayloadWarningsGoToTheLog) {
    KUtils::sceneTesting::TempFolder folder;
    const std::string path =
        folder.write("warn.kvscene", "Node a {\n  p = TransformHex(\"00\");\n}\n");
    KUtils::sceneTesting::RecordingLog log;
    KUtils::SourceLocation error;
    // The two digits decode to a single byte where 64 are needed, and the file still passes.
    EXPECT_EQ(KUtils::checkSceneFile(path.c_str(), error, &log), 1);
    // The whole list is compared, so a second warning would fail the test too.
    EXPECT_EQ(log.callsStartingWith("warning"),
              std::vector<std::string>{"warning(" + path +
                                       ":2: TransformHex: 1 payload bytes are fewer than the 64 "
                                       "needed)"});
}

} // namespace

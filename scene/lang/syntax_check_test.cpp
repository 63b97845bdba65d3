#include "scene/lang/syntax_check.h"

#include "scene/lang/testing/scene_files.h"

#include <gtest/gtest.h>

#include <string>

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
        EXPECT_NE(std::string(failure.fileName.c_str()).find(c.file.substr(c.file.rfind('/'))),
                  std::string::npos)
            << failure.fileName.c_str();
    }

    SourceLocation missing;
    EXPECT_EQ(checkSceneFile(folder.file("none.kvs").c_str(), missing), 0);
    EXPECT_NE(std::string(missing.message.c_str()).find("none.kvs"), std::string::npos);
}

} // namespace

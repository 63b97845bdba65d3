// kova host run at its boundary: memory running out anywhere in the read, parse, build or
// listing of a scene ends the command with status 1 and one error line, never an exception.
#include "kova_source_dir.h"
#include "tools/kova/host/host_run.h"

#include "platform/host/module.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string contents(FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

} // namespace

TEST(HostRun, AllocationFailuresEndInOneErrorLine) {
    kovahost::HostRunOptions options;
    options.scene = std::string(KOVA_SOURCE_DIR) + "/examples/host/nodes.json";
    options.moduleDirs = {KOVA_MODULES_DIR};
    options.params = true;
    // The run without a failure, then with one failing request at points spread over it.
    int failed = 0;
    for (int successes : {-1, 0, 1, 3, 10, 30, 100, 300, 1000, 3000}) {
        SCOPED_TRACE(successes);
        FILE* out = std::tmpfile();
        FILE* err = std::tmpfile();
        ASSERT_TRUE(out && err);
        int status = -1;
        KUtils::vallocTesting::failAfter(successes);
        EXPECT_NO_THROW(status = kovahost::runHostRun(options, out, err));
        KUtils::vallocTesting::reset();
        const std::string errors = contents(err);
        if (successes < 0) {
            EXPECT_EQ(status, 0) << errors;
            EXPECT_NE(contents(out).find("node "), std::string::npos);
        } else if (status != 0) {
            ++failed;
            EXPECT_EQ(status, 1);
            EXPECT_EQ(errors.rfind("kova host: ", 0), 0u) << errors;
            EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
        }
        std::fclose(out);
        std::fclose(err);
        KovaHost::ModuleRegistry::instance().unloadAll();
    }
    EXPECT_GT(failed, 0) << "no injected failure reached the command";
}

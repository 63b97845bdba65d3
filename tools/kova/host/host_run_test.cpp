// kova host run at its boundary: memory running out anywhere in the read, parse, build or
// listing of a scene ends the command with status 1 and one error line, never an exception; a
// saved scene's load is announced to the modules around the read.
#include "kova_source_dir.h"
#include "tools/kova/host/host_run.h"

#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/notify.h"
#include "platform/host/scene_services.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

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

// Every allocation request of a run, the module's load included, failing in turn: each run
// ends in status 0 or in status 1 with one error line, and leaves nothing that breaks the next.
TEST(HostRun, AllocationFailuresEndInOneErrorLine) {
    kovahost::HostRunOptions options;
    options.scene = std::string(KOVA_SOURCE_DIR) + "/examples/host/nodes.json";
    options.moduleDirs = {KOVA_MODULES_DIR};
    options.params = true;
    std::string listing;
    auto run = [&](int successes, std::string& errors) {
        FILE* out = std::tmpfile();
        FILE* err = std::tmpfile();
        int status = -1;
        KUtils::vallocTesting::failAfter(successes);
        EXPECT_NO_THROW(status = kovahost::runHostRun(options, out, err));
        KUtils::vallocTesting::reset();
        errors = contents(err);
        listing = contents(out);
        std::fclose(out);
        std::fclose(err);
        KovaHost::ModuleRegistry::instance().unloadAll();
        return status;
    };
    std::string errors;
    const int64_t before = KUtils::vallocTesting::figures().totalAllocations;
    ASSERT_EQ(run(-1, errors), 0) << errors;
    EXPECT_NE(listing.find("node "), std::string::npos);
    const int64_t points = KUtils::vallocTesting::figures().totalAllocations - before;
    ASSERT_GT(points, 0);
    int failed = 0;
    for (int i = 0; i < points; ++i) {
        const int status = run(i, errors);
        if (status != 0) {
            ++failed;
            ASSERT_EQ(status, 1) << "request " << i << ": " << errors;
            ASSERT_EQ(errors.rfind("kova host: ", 0), 0u) << "request " << i << ": " << errors;
            ASSERT_EQ(errors.find('\n'), errors.size() - 1) << "request " << i << ": " << errors;
        }
    }
    EXPECT_GT(failed, 0);
}

namespace {

struct OpenEvents {
    std::vector<std::pair<int, size_t>> seen; // code, the scene's node count then
};

void recordOpen(void* param, NotifyInfo* info) {
    static_cast<OpenEvents*>(param)->seen.emplace_back(
        info->intcode, KovaHost::HostCore::instance().nodes().size());
}

} // namespace

// --load tells the modules before the saved scene is read (no nodes yet) and after (its nodes
// there); building a scene file sends neither.
TEST(HostRun, LoadBroadcastsFileOpenAroundTheRead) {
    const std::string saved =
        testing::TempDir() + "host_run_load_" + std::to_string(getpid()) + ".kvhs";
    kovahost::HostRunOptions options;
    options.scene = std::string(KOVA_SOURCE_DIR) + "/examples/host/nodes.json";
    options.moduleDirs = {KOVA_MODULES_DIR};
    options.save = saved;
    OpenEvents events;
    RegisterNotification(recordOpen, &events, NOTIFY_FILE_PRE_OPEN);
    RegisterNotification(recordOpen, &events, NOTIFY_FILE_POST_OPEN);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ASSERT_EQ(kovahost::runHostRun(options, out, err), 0) << contents(err);
    EXPECT_TRUE(events.seen.empty());

    options.save.clear();
    options.load = saved;
    ASSERT_EQ(kovahost::runHostRun(options, out, err), 0) << contents(err);
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(events.seen[0].first, NOTIFY_FILE_PRE_OPEN);
    EXPECT_EQ(events.seen[0].second, 0u);
    EXPECT_EQ(events.seen[1].first, NOTIFY_FILE_POST_OPEN);
    EXPECT_GT(events.seen[1].second, 0u);
    UnRegisterNotification(recordOpen, &events, NOTIFY_FILE_PRE_OPEN);
    UnRegisterNotification(recordOpen, &events, NOTIFY_FILE_POST_OPEN);
    std::fclose(out);
    std::fclose(err);
    unlink(saved.c_str());
}

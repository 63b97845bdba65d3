/*
 * Checks that threads asking for their first BSDF together cause a single load and all get the
 * finished material. Eight threads wait for each other, then make 200 calls each in the same
 * frame; failures are counted in an atomic and judged after the join.
 */
#include "platform/kova/render/material_library_plugin.h"

#include "platform/kova/render/testing/material_library_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace KUtils;
using namespace KUtils::materialLibraryTesting;

TEST(MaterialLibraryPluginThreads, EightThreadsLoadOnce) {
    char pattern[] = "/tmp/kova_matlib_threads_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    writeFile(dir + "/lib.kvmat", twoMaterials());
    KovaCore core(KovaCoreConfig{});
    MaterialLibraryPlugin* plugin = makePlugin(core, dir + "/lib.kvmat", "glow");
    ASSERT_NE(plugin, nullptr);
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            // Holds every thread until all eight run, so that their first newBSDF calls compete
            // for the load.
            while (ready.load() < 8) {
                std::this_thread::yield();
            }
            KovaContext ctx;
            for (int i = 0; i < 200; ++i) {
                BSDFSampler* bsdf = plugin->newBSDF(ctx, 0);
                Color light{1, 1, 1};
                // A null here would mean a thread got past the frame check before the load was
                // complete.
                if (!bsdf || bsdf->getBRDF(0)->getDiffuseColor(light).g != 0.4f) {
                    wrong.fetch_add(1);
                }
                plugin->deleteBSDF(ctx, bsdf);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(plugin->loadCount(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace

/*
 * Puts eight threads at once on the holder cache and on the one-time bad light/view report, then
 * reads the log text to count what happened. The first test attaches one file from eight
 * MatScanned objects and expects one load, one shared holder and an empty list after the last
 * release. The second expects a single report whichever thread comes first.
 */
#include "materials/scanned/kvscan/scan_model.h"

#include "materials/scanned/kvscan/lookup.h"

#include "materials/scanned/kvscan/testing/kvscan_builder.h"
#include "materials/scanned/util/testing/log_file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Eight cores attaching one file at once load it once and share one holder.
TEST(ScanCacheThreads, EightAttachesLoadOnce) {
    scanTesting::LogFile log;
    kvscanTesting::Builder b;
    b.shots({{{1, 1, 1}}}, 16, 16);
    b.endTag();
    const std::string name = (log.folder / "shared.kvscan").string();
    ASSERT_TRUE(b.write(name));
    // Sized up front, since the threads keep references to the elements.
    std::vector<KovaScan::MatScanned> cores(8);
    std::vector<std::thread> threads;
    for (KovaScan::MatScanned& core : cores) {
        threads.emplace_back([&core, &name] { core.attachFile(name.c_str()); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const KovaScan::MatScanned& core : cores) {
        EXPECT_EQ(core.holder, cores[0].holder);
    }
    // Eight failed attaches would also have equal holders, all null.
    ASSERT_NE(cores[0].holder, nullptr);
    // The attach that loads adds no reference, so the new holder starts at 1 and the other seven
    // raise it.
    EXPECT_EQ(cores[0].holder->refCount, 8);
    const std::string text = log.text();
    size_t loads = 0;
    for (size_t at = text.find("DataHolder: Load material"); at != std::string::npos;
         at = text.find("DataHolder: Load material", at + 1)) {
        ++loads;
    }
    EXPECT_EQ(loads, 1u);
    cores.clear();
    EXPECT_EQ(KovaScan::holderList().count, 0);
}

// Eight threads meeting a bad light or view at once write the report once.
TEST(ScanCacheThreads, BadLightViewReportedOnce) {
    scanTesting::LogFile log;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] {
            KovaScan::reportBadLightView(i, 1, 2, 3, KUtils::Vector{0, 0, 1},
                                         KUtils::Vector{0, 0, 1});
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const std::string text = log.text();
    EXPECT_EQ(text.find("Bad light/view "), text.rfind("Bad light/view ")) << text;
    // The match starts behind the first number, which is that of the winning thread and can't be
    // known.
    EXPECT_NE(text.find(" 1 (2 3) L:0.000000 0.000000 1.000000 C:0.000000 0.000000 1.000000\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(KovaScan::badLightViewReported());
}

} // namespace

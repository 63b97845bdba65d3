/*
 * Tries the thread-count rule over a made-up topology whose two counts differ, 16 from the records
 * and 4 from processors, so each result shows which was used. In these cases a positive
 * KOVA_NUM_THREADS wins; zero, negative or unreadable values fall back to 16. An affinity setting
 * of "0" or failing records give 4.
 */
#include "core/testing/scoped_env.h"
#include "core/thread_count.h"
#include "platform/os/topology_testing.h"

#include <gtest/gtest.h>

using envTesting::ScopedEnv;
using KovaOS::FakeTopology;

TEST(DefaultThreadCount, RuleOverATopologyWithTwoDifferentCounts) {
    struct Case {
        const char* numThreads;
        const char* affinity;
        bool recordsFail;
        int expected;
    };
    const Case cases[] = {
        {"6", nullptr, false, 6},    {"0", nullptr, false, 16},     {"-3", nullptr, false, 16},
        {"abc", nullptr, false, 16}, {nullptr, nullptr, false, 16}, {nullptr, "0", false, 4},
        {nullptr, "1", false, 16},   {nullptr, nullptr, true, 4},
    };
    for (const Case& c : cases) {
        ScopedEnv threads("KOVA_NUM_THREADS", c.numThreads);
        ScopedEnv affinity("KOVA_USE_THREAD_AFFINITY", c.affinity);
        FakeTopology topology = FakeTopology::nodesOfEight(2);
        topology.processors = 4;
        topology.recordsFail = c.recordsFail;
        EXPECT_EQ(KUtils::computeNumThreads(topology), c.expected)
            << (c.numThreads ? c.numThreads : "-") << " " << (c.affinity ? c.affinity : "-")
            << (c.recordsFail ? " records fail" : "");
    }
}

TEST(DefaultThreadCount, IsTheCoresCount) {
    // This runs on the real machine, so only agreement and a minimum of 1 can be asked for.
    EXPECT_EQ(KUtils::getDefaultThreadCount(), KUtils::getNumThreads());
    EXPECT_GE(KUtils::getDefaultThreadCount(), 1);
}

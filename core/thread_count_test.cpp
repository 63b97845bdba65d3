/*
 * Checks the default thread count and the placement of threads against FakeTopology, which stands
 * in for the machine and records the bindings it is asked for. Each test that depends on the
 * variables sets them through a scoped Environment before it builds a ProcessorPlacement, because
 * they are read in the constructor. Tables of cases then combine switches with machine shapes. The
 * cached process-wide count is tested apart from computeNumThreads, which works out its answer
 * anew on each call.
 */
#include "core/thread_count.h"

#include "platform/os/topology_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace KUtils;
using KovaOS::FakeTopology;
using KovaOS::TopologyFunction;

namespace {

// Sets (or, with null, unsets) the three variables for one test and restores them after.
class Environment {
public:
    // The variables belong to the whole process, so two of these must not be alive in different
    // threads at once. All three are set or unset, which keeps the values of the surrounding shell
    // out of a test.
    Environment(const char* numThreads, const char* affinity, const char* groups) {
        set("KOVA_NUM_THREADS", numThreads);
        set("KOVA_USE_THREAD_AFFINITY", affinity);
        set("KOVA_USE_CPU_GROUPS", groups);
    }
    ~Environment() {
        for (auto& [name, value, had] : m_saved) {
            // Tells a variable that was set to an empty text from one that was not set, since both
            // are saved as "".
            if (had) {
                setenv(name.c_str(), value.c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // Copies the old value before the change, because setenv and unsetenv may invalidate the
        // pointer that getenv returned.
        m_saved.push_back({name, old ? old : "", old != nullptr});
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> m_saved;
};

// The handle refers to no real thread and is meant for the fake topology alone. The number 1000 +
// n lets a test see which thread a binding was for.
KovaOS::ThreadHandle fakeThread(int n) {
    KovaOS::ThreadHandle h;
    h.native = pthread_t(1000 + n);
    h.valid = true;
    return h;
}

// Places a run of n threads; answers the bindings the topology saw.
std::vector<FakeTopology::Binding> placeRun(FakeTopology& topology, int n) {
    // Follows the steps of WinThreadManager::run: read the topology, start a fresh cursor, and
    // place threads only when more than one node has processors. The placement is new on each
    // call, so the topology is read again.
    ProcessorPlacement placement(topology);
    placement.readTopology();
    ProcessorPlacement::Cursor cursor;
    for (int i = 0; i < n; ++i) {
        if (placement.placesThreads()) {
            placement.place(fakeThread(i), cursor);
        }
    }
    return topology.bindings();
}

TEST(DefaultThreadCount, FollowsTheEnvironmentAndTheNodes) {
    // Two nodes of 8; the processor count is set apart from the node sum to show which applies.
    FakeTopology nodes = FakeTopology::nodesOfEight(2);
    nodes.processors = 12;
    FakeTopology plain = FakeTopology::withoutFunctions(6);
    FakeTopology failing = FakeTopology::nodesOfEight(2);
    failing.processors = 5;
    // The records cannot be read, so the count falls back to the 5 processors set above.
    failing.recordsFail = true;
    FakeTopology empty = FakeTopology::nodesOfEight(2);
    // The records can be read but their masks add up to 0, which must lead to the processor count
    // of 4 and not to a count of 0.
    empty.nodes = {{0, 0}, {0, 0}};
    empty.processors = 4;

    struct Case {
        const char* numThreads;
        const char* affinity;
        const char* groups;
        FakeTopology* topology;
        int expected;
    } cases[] = {
        {"3", nullptr, nullptr, &nodes, 3},      {"3", "0", nullptr, &plain, 3},
        {nullptr, nullptr, nullptr, &nodes, 16}, {"0", nullptr, nullptr, &nodes, 16},
        {"-4", nullptr, nullptr, &nodes, 16},    {"many", nullptr, nullptr, &nodes, 16},
        {nullptr, "1", nullptr, &nodes, 16},     {nullptr, "0", nullptr, &nodes, 12},
        {nullptr, "off", nullptr, &nodes, 12}, // reads as 0
        {nullptr, nullptr, "0", &nodes, 16},   // groups do not change the count
        {nullptr, nullptr, nullptr, &plain, 6},  {nullptr, nullptr, nullptr, &failing, 5},
        {nullptr, nullptr, nullptr, &empty, 4},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so each row starts from the restored environment.
        Environment env(c.numThreads, c.affinity, c.groups);
        EXPECT_EQ(computeNumThreads(*c.topology), c.expected)
            << (c.numThreads ? c.numThreads : "-") << " " << (c.affinity ? c.affinity : "-");
    }
}

TEST(DefaultThreadCount, IsDecidedOnceForTheProcess) {
    int first = getNumThreads();
    EXPECT_GE(first, 1);
    // Set after the first call: if the count were worked out again, the answer would be 77.
    Environment env("77", nullptr, nullptr);
    EXPECT_EQ(getNumThreads(), first);
}

TEST(Placement, TwoNodesOfEightFillOneNodeThenTheOtherThenStartAgain) {
    Environment env(nullptr, nullptr, nullptr);
    FakeTopology topology = FakeTopology::nodesOfEight(2);
    auto bindings = placeRun(topology, 20);
    ASSERT_EQ(bindings.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        // Threads 0 to 7 fill the first node and 8 to 15 the second. Thread 16 is back on the
        // first, because the cursor starts again after 16 processors.
        uint64_t expected = (i >= 8 && i < 16) ? 0xFF00 : 0xFF;
        EXPECT_EQ(bindings[i].mask, expected) << "thread " << i;
        EXPECT_EQ(bindings[i].thread, uint64_t(1000 + i));
        EXPECT_TRUE(bindings[i].throughGroupAffinity);
    }
}

TEST(Placement, SwitchesAndMachineShapes) {
    struct Case {
        const char* name;
        const char* affinity;
        const char* groups;
        FakeTopology topology;
        int nodeCount;
        int nodesWithProcessors;
        int totalProcessors;
        bool throughGroups;
        std::vector<uint64_t> masks; // of a run of 5 threads
    };
    FakeTopology processLimited = FakeTopology::nodesOfEight(2);
    // Leaves two processors on each node. The running totals are 2 and 4, so the fifth thread is
    // back on the first node.
    processLimited.processMask = 0x0303;
    FakeTopology gap = FakeTopology::nodesOfEight(2);
    // Puts an empty node between the two full ones. It counts as a node but not as one with
    // processors, hence 3 and 2 in its row.
    gap.nodes.insert(gap.nodes.begin() + 1, {0, 0});
    FakeTopology failing = FakeTopology::nodesOfEight(3);
    // Nodes 0 and 1 are read before node 2 fails, so the zeros in its row show that the partial
    // result is thrown away.
    failing.failingNode = 2;
    FakeTopology small = FakeTopology::nodesOfEight(2);
    // Two nodes of two processors each, so that a run of five threads goes through both and wraps.
    small.nodes = {{0, 0x3}, {0, 0x30}};

    Case cases[] = {
        {"affinity off", "0", nullptr, FakeTopology::nodesOfEight(2), 0, 0, 0, false, {}},
        {"groups off: NUMA masks",
         nullptr,
         "0",
         FakeTopology::nodesOfEight(2),
         2,
         2,
         16,
         false,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"groups 'yes' stays on",
         nullptr,
         "yes",
         FakeTopology::nodesOfEight(2),
         2,
         2,
         16,
         true,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"one node", nullptr, nullptr, FakeTopology::singleNode(8), 0, 0, 0, false, {}},
        {"no functions", nullptr, nullptr, FakeTopology::withoutFunctions(8), 0, 0, 0, false, {}},
        {"process mask limits NUMA masks",
         nullptr,
         "0",
         processLimited,
         2,
         2,
         4,
         false,
         {0x3, 0x3, 0x300, 0x300, 0x3}},
        {"empty node is skipped",
         nullptr,
         nullptr,
         gap,
         3,
         2,
         16,
         true,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"failing node query", nullptr, "0", failing, 0, 0, 0, false, {}},
        {"small nodes wrap", nullptr, nullptr, small, 2, 2, 4, true, {0x3, 0x3, 0x30, 0x30, 0x3}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the placement is built, whose constructor reads the switches.
        Environment env(nullptr, c.affinity, c.groups);
        ProcessorPlacement placement(c.topology);
        placement.readTopology();
        EXPECT_EQ(placement.nodeCount(), c.nodeCount);
        EXPECT_EQ(placement.nodesWithProcessors(), c.nodesWithProcessors);
        EXPECT_EQ(placement.totalProcessors(), c.totalProcessors);
        // An empty list of masks also says that no thread is to be placed.
        EXPECT_EQ(placement.placesThreads(), !c.masks.empty());
        // Builds a second placement on the same topology; the one above placed nothing, so the
        // bindings are those of this run.
        auto bindings = placeRun(c.topology, 5);
        ASSERT_EQ(bindings.size(), c.masks.size());
        for (size_t i = 0; i < bindings.size(); ++i) {
            EXPECT_EQ(bindings[i].mask, c.masks[i]) << i;
            EXPECT_EQ(bindings[i].throughGroupAffinity, c.throughGroups) << i;
        }
    }
}

// A function that is switched off must not even be looked up. One function of each pair is checked
// at the topology and the other through uses(), so both the lookup and its stored result are
// covered.
TEST(Placement, SwitchesDecideWhichFunctionsAreLookedUp) {
    struct Case {
        const char* affinity;
        const char* groups;
        bool numa;
        bool grouped;
    } cases[] = {
        {nullptr, nullptr, true, true}, {"1", "1", true, true},
        {"0", nullptr, false, false},   {"0", "1", false, false},
        {nullptr, "0", true, false},    {nullptr, "0x0", true, false}, // "%i" reads hexadecimal
        {nullptr, "yes", true, true},
    };
    for (const Case& c : cases) {
        Environment env(nullptr, c.affinity, c.groups);
        FakeTopology topology = FakeTopology::nodesOfEight(2);
        ProcessorPlacement placement(topology);
        EXPECT_EQ(topology.functionLookups(TopologyFunction::NumaHighestNodeNumber), c.numa);
        EXPECT_EQ(placement.uses(TopologyFunction::NumaNodeProcessorMask), c.numa);
        EXPECT_EQ(topology.functionLookups(TopologyFunction::SetThreadGroupAffinity), c.grouped);
        EXPECT_EQ(placement.uses(TopologyFunction::LogicalProcessorInformationEx), c.grouped);
    }
}

TEST(Placement, GroupsTravelWithTheirNodes) {
    Environment env(nullptr, nullptr, nullptr);
    FakeTopology topology;
    // Both nodes have the same mask, so only the group tells them apart. With four processors in
    // each, threads 0 to 3 go to group 0 and threads 4 and 5 to group 1.
    topology.nodes = {{0, 0xF}, {1, 0xF}};
    topology.processors = 8;
    auto bindings = placeRun(topology, 6);
    ASSERT_EQ(bindings.size(), 6u);
    const uint16_t groups[] = {0, 0, 0, 0, 1, 1};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(bindings[i].group, groups[i]) << i;
    }
}

TEST(Placement, TopologyIsReadOnlyOnce) {
    Environment env(nullptr, nullptr, nullptr);
    FakeTopology topology = FakeTopology::nodesOfEight(2);
    ProcessorPlacement placement(topology);
    placement.readTopology();
    // A second read would find 3 nodes and 24 processors instead of 2 and 16.
    topology.nodes.push_back({0, 0xFF0000});
    placement.readTopology();
    EXPECT_EQ(placement.nodeCount(), 2);
    EXPECT_EQ(placement.totalProcessors(), 16);
}

TEST(Placement, SingleThreadsAreBoundToTheProcessMask) {
    Environment env(nullptr, nullptr, nullptr);
    FakeTopology topology = FakeTopology::nodesOfEight(2);
    // The mask takes four processors from each node, so a binding to a single node would show up
    // as a different value.
    topology.processMask = 0x0FF0;
    ProcessorPlacement placement(topology);
    // Works without readTopology, since it asks the topology for the process mask directly and
    // uses no node data.
    placement.bindToProcess(fakeThread(0));
    auto bindings = topology.bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].mask, 0x0FF0u);
    EXPECT_FALSE(bindings[0].throughGroupAffinity);
}

} // namespace

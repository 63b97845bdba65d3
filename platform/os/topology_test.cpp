/*
 * Checks the machine's own topology for consistency and the fake one for exact answers. The system
 * cases compare one query with another, because the expected numbers depend on the machine, and
 * skip where it has no node information or no usable processor in group 0. The fake's case follows
 * its configuration through the queries and then reads back the recorded lookups and bindings.
 */
#include "platform/os/topology.h"

#include "platform/os/topology_testing.h"

#include <gtest/gtest.h>

#include <bit>
#include <sched.h>
#include <vector>

using namespace KovaOS;

namespace {

TEST(SystemTopology, NodeRecordsCoverTheProcessorsOfTheProcess) {
    ProcessorTopology& t = systemTopology();
    ASSERT_GE(t.processorCount(), 1u);
    if (!t.hasFunction(TopologyFunction::LogicalProcessorInformationEx)) {
        GTEST_SKIP() << "no NUMA information on this machine";
    }
    uint32_t count = 0;
    ASSERT_TRUE(t.numaNodeRecords(nullptr, &count));
    ASSERT_GE(count, 1u);
    std::vector<NumaNodeRecord> records(count);
    // One entry too few must be refused, with the needed number written back.
    uint32_t tooFew = count - 1;
    if (tooFew > 0) {
        EXPECT_FALSE(t.numaNodeRecords(records.data(), &tooFew));
        EXPECT_EQ(tooFew, count);
    }
    ASSERT_TRUE(t.numaNodeRecords(records.data(), &count));
    uint32_t total = 0;
    for (const NumaNodeRecord& r : records) {
        total += uint32_t(std::popcount(r.mask));
    }
    // The records hold only allowed processors, each in one node, so their bits add up to the
    // processor count.
    EXPECT_EQ(total, t.processorCount());

    uint32_t highest = 99;
    ASSERT_TRUE(t.numaHighestNodeNumber(&highest));
    uint64_t mask;
    EXPECT_TRUE(t.numaNodeProcessorMask(highest, &mask));
    EXPECT_FALSE(t.numaNodeProcessorMask(highest + 1000, &mask));
}

TEST(SystemTopology, BindsAThreadToTheProcessMask) {
    ProcessorTopology& t = systemTopology();
    uint64_t process = 0, system = 0;
    if (!t.processAffinityMask(&process, &system)) {
        GTEST_SKIP() << "the process runs on no processor of group 0";
    }
    // No processor of the process may be missing from the system's mask.
    EXPECT_EQ(process & ~system, 0u);
    // A handle made by hand for the running thread, which beginThread did not start; it must not
    // be joined.
    ThreadHandle self;
    self.native = pthread_self();
    self.valid = true;
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(self.native, sizeof(before), &before), 0);
    // Keeps only the lowest set bit: 0b1100 gives 0b0100, processor 2. Any allowed processor would
    // do, and this one surely exists because the mask is not 0.
    uint64_t lowest = process & (~process + 1);
    EXPECT_TRUE(t.setThreadAffinityMask(self, lowest));
    cpu_set_t now;
    ASSERT_EQ(pthread_getaffinity_np(self.native, sizeof(now), &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(std::countr_zero(lowest), &now));
    // Puts the old binding back, so that later tests in this process are not confined to one
    // processor.
    pthread_setaffinity_np(self.native, sizeof(before), &before);
    EXPECT_FALSE(t.setThreadAffinityMask(self, 0));
}

TEST(FakeTopologies, AnswerAsConfigured) {
    FakeTopology two = FakeTopology::nodesOfEight(2);
    uint32_t count = 0;
    ASSERT_TRUE(two.numaNodeRecords(nullptr, &count));
    ASSERT_EQ(count, 2u);
    NumaNodeRecord records[2];
    ASSERT_TRUE(two.numaNodeRecords(records, &count));
    EXPECT_EQ(records[0].mask, 0xFFu);
    EXPECT_EQ(records[1].mask, 0xFF00u);
    EXPECT_EQ(two.processorCount(), 16u);

    FakeTopology one = FakeTopology::singleNode(4);
    uint32_t highest = 7;
    EXPECT_TRUE(one.numaHighestNodeNumber(&highest));
    EXPECT_EQ(highest, 0u);
    EXPECT_FALSE(one.hasFunction(TopologyFunction::SetThreadGroupAffinity));
    // The lookup just above is counted although its answer was false.
    EXPECT_EQ(one.functionLookups(TopologyFunction::SetThreadGroupAffinity), 1);

    // Only the mask query of node 1 fails from here on; node 0 still answers.
    two.failingNode = 1;
    uint64_t mask;
    EXPECT_TRUE(two.numaNodeProcessorMask(0, &mask));
    EXPECT_FALSE(two.numaNodeProcessorMask(1, &mask));

    ThreadHandle h;
    h.native = pthread_self();
    h.valid = true;
    // The fake only records these calls, so the test thread is not really bound. They come back in
    // call order, each marked with the function it went through.
    two.setThreadGroupAffinity(h, 1, 0xF);
    two.setThreadAffinityMask(h, 0x3);
    auto b = two.bindings();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].thread, currentThreadId());
    EXPECT_TRUE(b[0].throughGroupAffinity);
    EXPECT_EQ(b[0].group, 1);
    EXPECT_FALSE(b[1].throughGroupAffinity);
    EXPECT_EQ(b[1].mask, 0x3u);
}

} // namespace

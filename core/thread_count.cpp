/*
 * Decides how many threads a job gets by default and binds threads to NUMA nodes. The count comes
 * from the environment, then from the node masks, then from the plain processor count. For
 * placement, the constructor notes which system functions may be used, readTopology turns the
 * nodes into a table of running processor totals, and place walks that table with a cursor owned
 * by the run. readTopology has to come before place, which does nothing while the table is empty.
 */
#include "core/thread_count.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace KUtils {

using KovaOS::NumaNodeRecord;
using KovaOS::TopologyFunction;

namespace {

// Set to a value that reads as 0 (atol: text that is not a number reads as 0).
bool affinitySwitchedOff() {
    const char* value = std::getenv("KOVA_USE_THREAD_AFFINITY");
    return value && std::atol(value) == 0;
}

// Set to the integer 0; a value that is not an integer leaves groups on.
bool groupsSwitchedOff() {
    const char* value = std::getenv("KOVA_USE_CPU_GROUPS");
    // "%i" also takes octal and hexadecimal, so "0x0" switches groups off. n is read only after
    // sscanf reports one converted value, as it holds nothing before that.
    int n;
    return value && std::sscanf(value, "%i", &n) == 1 && n == 0;
}

// The NUMA-node records, or an empty table when they cannot be read.
Table<NumaNodeRecord, 0> readNodeRecords(KovaOS::ProcessorTopology& topology) {
    Table<NumaNodeRecord, 0> records;
    uint32_t count = 0;
    // The first call, without a buffer, asks for the number of records; the second fills the
    // table. The table then takes the count as the second call left it.
    if (!topology.numaNodeRecords(nullptr, &count) || count == 0) {
        return records;
    }
    records.setCount(int(count), true);
    if (!topology.numaNodeRecords(records.data(), &count)) {
        records.freeMem();
        return records;
    }
    records.setCount(int(count));
    return records;
}

} // namespace

int getDefaultThreadCount() {
    return getNumThreads();
}

int computeNumThreads(KovaOS::ProcessorTopology& topology) {
    if (const char* value = std::getenv("KOVA_NUM_THREADS")) {
        // atoi gives 0 for text such as "many", so that, 0 and negative numbers all fall through
        // to the topology.
        int n = std::atoi(value);
        if (n > 0) {
            return n;
        }
    }
    // KOVA_USE_CPU_GROUPS is not consulted here, so switching groups off leaves the count
    // unchanged.
    if (!affinitySwitchedOff() &&
        topology.hasFunction(TopologyFunction::LogicalProcessorInformationEx)) {
        Table<NumaNodeRecord, 0> records = readNodeRecords(topology);
        int sum = 0;
        for (const NumaNodeRecord& r : records) {
            sum += std::popcount(r.mask);
        }
        // Nodes without processors say nothing about the machine's size.
        if (sum > 0) {
            return sum;
        }
    }
    return int(topology.processorCount());
}

int getNumThreads() {
    // The static is initialised once, even with several threads calling, so later changes to the
    // environment have no effect.
    static const int count = computeNumThreads(KovaOS::systemTopology());
    return count;
}

ProcessorPlacement::ProcessorPlacement(KovaOS::ProcessorTopology& topology) : m_topology(topology) {
    // Leaves every entry of m_functions false, so readTopology finds no nodes and nothing is
    // placed.
    if (affinitySwitchedOff()) {
        return;
    }
    auto lookUp = [&](TopologyFunction f) { m_functions[int(f)] = m_topology.hasFunction(f); };
    lookUp(TopologyFunction::NumaHighestNodeNumber);
    lookUp(TopologyFunction::NumaNodeProcessorMask);
    if (!groupsSwitchedOff()) {
        lookUp(TopologyFunction::LogicalProcessorInformationEx);
        lookUp(TopologyFunction::SetThreadGroupAffinity);
    }
}

void ProcessorPlacement::readTopology() {
    if (m_nodeCount != -1) {
        return;
    }
    // Set to 0 before the attempts, so that a failed read is not repeated; -1 means not yet read.
    // WinThreadManager::run holds its lock around this call.
    m_nodeCount = 0;
    m_nodesWithProcessors = 0;
    m_totalProcessors = 0;
    m_nodes.freeMem();
    if (uses(TopologyFunction::LogicalProcessorInformationEx) &&
        uses(TopologyFunction::SetThreadGroupAffinity)) {
        readGroupedNodes();
    }
    if (m_nodeCount == 0 && uses(TopologyFunction::NumaHighestNodeNumber) &&
        uses(TopologyFunction::NumaNodeProcessorMask)) {
        readNumaNodes();
    }
}

void ProcessorPlacement::readGroupedNodes() {
    Table<NumaNodeRecord, 0> records = readNodeRecords(m_topology);
    int32_t total = 0;
    for (const NumaNodeRecord& r : records) {
        if (r.mask != 0) {
            total += std::popcount(r.mask);
            ++m_nodesWithProcessors;
        }
        // A node without processors is stored too and repeats the total before it, as in 8, 8, 16.
        // The search in place then steps over it.
        m_nodes.append({r.group, r.mask, total});
    }
    m_totalProcessors = total;
    m_nodeCount = records.count();
}

void ProcessorPlacement::readNumaNodes() {
    uint32_t highest = 0;
    uint64_t processMask = 0, systemMask = 0;
    // A highest node number of 0 means a single node, which leaves nothing to choose between.
    if (!m_topology.numaHighestNodeNumber(&highest) || highest == 0 ||
        !m_topology.processAffinityMask(&processMask, &systemMask)) {
        return;
    }
    m_totalProcessors = std::popcount(processMask);
    int32_t total = 0;
    for (uint32_t node = 0; node <= highest; ++node) {
        uint64_t mask = 0;
        if (!m_topology.numaNodeProcessorMask(node, &mask)) {
            // Drops the nodes read so far, because a partial table would place threads on only
            // some of the machine.
            m_nodes.freeMem();
            m_nodesWithProcessors = 0;
            m_totalProcessors = 0;
            return;
        }
        // Keeps the processors the process may use: with a process mask of 0x0303, nodes 0xFF and
        // 0xFF00 shrink to 0x3 and 0x300, with totals 2 and 4.
        mask &= processMask;
        if (mask != 0) {
            total += std::popcount(mask);
            ++m_nodesWithProcessors;
        }
        m_nodes.append({0, mask, total});
    }
    m_nodeCount = int32_t(highest) + 1;
}

void ProcessorPlacement::place(const KovaOS::ThreadHandle& thread, Cursor& cursor) {
    if (m_nodes.isEmpty() || m_totalProcessors <= 0) {
        return;
    }
    auto findNode = [&] {
        // With totals 8 and 16, processors 0 to 7 belong to node 0 and processor 8 moves the
        // cursor on to node 1.
        while (cursor.node < m_nodes.count() &&
               cursor.processor >= m_nodes[cursor.node].runningTotal) {
            ++cursor.node;
        }
    };
    findNode();
    if (cursor.node >= m_nodes.count()) {
        // The process mask counted processors that no node holds: start again.
        cursor = Cursor{};
        findNode();
        if (cursor.node >= m_nodes.count()) {
            return;
        }
    }
    // The thread may run on any processor of its node; the cursor's processor number only shares
    // out the threads.
    const NumaNode& node = m_nodes[cursor.node];
    if (uses(TopologyFunction::SetThreadGroupAffinity)) {
        m_topology.setThreadGroupAffinity(thread, node.group, node.mask);
    } else {
        m_topology.setThreadAffinityMask(thread, node.mask);
    }
    if (++cursor.processor >= m_totalProcessors) {
        cursor = Cursor{};
    }
}

void ProcessorPlacement::bindToProcess(const KovaOS::ThreadHandle& thread) {
    uint64_t processMask = 0, systemMask = 0;
    if (m_topology.processAffinityMask(&processMask, &systemMask)) {
        m_topology.setThreadAffinityMask(thread, processMask);
    }
}

} // namespace KUtils

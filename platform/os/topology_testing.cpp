/*
 * Plays a machine's topology from plain fields: the factories fill in nodes, masks and offered
 * functions, and the queries answer from them or fail on request. Binding calls change no thread;
 * they are appended to a list that a test reads through bindings. The mutex guards that list and
 * the lookup counts, not the configuration fields, which therefore have to be set before several
 * threads use the object.
 */
#include "platform/os/topology_testing.h"

namespace KovaOS {

// Written by hand because a mutex cannot be copied. Only the configuration is taken over; the copy
// starts with no bindings and zero lookup counts.
FakeTopology::FakeTopology(const FakeTopology& other)
    : ProcessorTopology(), nodes(other.nodes), processors(other.processors),
      processMask(other.processMask), recordsFail(other.recordsFail),
      failingNode(other.failingNode), processMaskFails(other.processMaskFails) {
    for (int i = 0; i < 4; ++i) {
        functions[i] = other.functions[i];
    }
}

FakeTopology FakeTopology::nodesOfEight(int nodeCount) {
    FakeTopology t;
    for (int n = 0; n < nodeCount; ++n) {
        // Node 2 gets 0xFF0000, processors 16 to 23.
        t.nodes.push_back({0, uint64_t(0xFF) << (8 * n)});
    }
    t.processors = uint32_t(8 * nodeCount);
    // Eight nodes fill all 64 bits, and shifting a 64-bit value by 64 is undefined, so that case
    // is chosen apart. Two nodes give 0xFFFF.
    t.processMask = nodeCount >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * nodeCount)) - 1;
    return t;
}

FakeTopology FakeTopology::singleNode(int processors) {
    FakeTopology t;
    // Four processors give 0xF; from 64 on the mask is full, for the same reason as in
    // nodesOfEight.
    uint64_t mask = processors >= 64 ? ~uint64_t(0) : (uint64_t(1) << processors) - 1;
    t.nodes.push_back({0, mask});
    t.processors = uint32_t(processors);
    t.processMask = mask;
    // The array is indexed by the enum's value, so its order and size must follow
    // TopologyFunction. The two plain NUMA queries stay on offer.
    t.functions[int(TopologyFunction::LogicalProcessorInformationEx)] = false;
    t.functions[int(TopologyFunction::SetThreadGroupAffinity)] = false;
    return t;
}

FakeTopology FakeTopology::withoutFunctions(int processors) {
    FakeTopology t = singleNode(processors);
    for (bool& f : t.functions) {
        f = false;
    }
    return t;
}

bool FakeTopology::hasFunction(TopologyFunction function) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Counted under the lock whatever the answer, so a test can see that code asked before using a
    // function.
    ++m_lookups[int(function)];
    return functions[int(function)];
}

bool FakeTopology::numaNodeRecords(NumaNodeRecord* records, uint32_t* count) {
    // Follows the real topology's contract: 0 is stored on failure, and the needed number when the
    // array is too short.
    if (!count || recordsFail || nodes.empty()) {
        if (count) {
            *count = 0;
        }
        return false;
    }
    if (!records) {
        *count = uint32_t(nodes.size());
        return true;
    }
    if (*count < nodes.size()) {
        *count = uint32_t(nodes.size());
        return false;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        records[i] = nodes[i];
    }
    *count = uint32_t(nodes.size());
    return true;
}

bool FakeTopology::numaHighestNodeNumber(uint32_t* highest) {
    if (!highest || nodes.empty()) {
        return false;
    }
    *highest = uint32_t(nodes.size() - 1);
    // A node's number is its index in nodes, so two nodes give 1.
    return true;
}

bool FakeTopology::numaNodeProcessorMask(uint32_t node, uint64_t* mask) {
    // The default failingNode of -1 matches no node that passes the range check.
    if (!mask || node >= nodes.size() || int(node) == failingNode) {
        return false;
    }
    *mask = nodes[node].group == 0 ? nodes[node].mask : 0;
    return true;
}

bool FakeTopology::processAffinityMask(uint64_t* process, uint64_t* system) {
    if (!process || !system || processMaskFails) {
        return false;
    }
    *process = processMask;
    *system = processMask;
    return true;
}

bool FakeTopology::setThreadGroupAffinity(const ThreadHandle& thread, uint16_t group,
                                          uint64_t mask) {
    // Threads under test may bind themselves at the same time, so the append is locked. Any mask
    // or group is accepted, 0 included.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_bindings.push_back({thread.id(), group, mask, true});
    return true;
}

bool FakeTopology::setThreadAffinityMask(const ThreadHandle& thread, uint64_t mask) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Stored as group 0 with throughGroupAffinity false, which tells it apart from a group call
    // with the same mask.
    m_bindings.push_back({thread.id(), 0, mask, false});
    return true;
}

std::vector<FakeTopology::Binding> FakeTopology::bindings() const {
    // The list is copied while the lock is held, so the caller's copy is unaffected by later
    // bindings.
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_bindings;
}

int FakeTopology::functionLookups(TopologyFunction function) const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lookups[int(function)];
}

} // namespace KovaOS

// A processor topology for tests: configurable nodes, functions that may be absent, queries
// that may fail, and a record of every thread binding.
#pragma once

#include "platform/os/topology.h"

#include <mutex>
#include <vector>

namespace KovaOS {

class FakeTopology : public ProcessorTopology {
public:
    // Node n holds processors 8n .. 8n + 7 of group 0; every function is offered.
    static FakeTopology nodesOfEight(int nodeCount);
    // One node (highest node number 0) and no group information.
    static FakeTopology singleNode(int processors);
    // None of the four functions exists.
    static FakeTopology withoutFunctions(int processors);

    struct Binding {
        uint64_t thread; // ThreadHandle::id
        uint16_t group;
        uint64_t mask;
        bool throughGroupAffinity;
    };

    // Configuration; set before the topology is used.
    std::vector<NumaNodeRecord> nodes;
    bool functions[4] = {true, true, true, true};
    uint32_t processors = 1;
    uint64_t processMask = 1;
    bool recordsFail = false; // the NUMA-node records cannot be read
    int failingNode = -1;     // numaNodeProcessorMask fails for this node
    bool processMaskFails = false;

    bool hasFunction(TopologyFunction function) override;
    uint32_t processorCount() override { return processors; }
    bool numaNodeRecords(NumaNodeRecord* records, uint32_t* count) override;
    bool numaHighestNodeNumber(uint32_t* highest) override;
    bool numaNodeProcessorMask(uint32_t node, uint64_t* mask) override;
    bool processAffinityMask(uint64_t* process, uint64_t* system) override;
    bool setThreadGroupAffinity(const ThreadHandle& thread, uint16_t group, uint64_t mask) override;
    bool setThreadAffinityMask(const ThreadHandle& thread, uint64_t mask) override;

    std::vector<Binding> bindings() const;
    int functionLookups(TopologyFunction function) const;

    FakeTopology() = default;
    FakeTopology(const FakeTopology& other);

private:
    mutable std::mutex m_mutex;
    std::vector<Binding> m_bindings;
    int m_lookups[4] = {};
};

} // namespace KovaOS

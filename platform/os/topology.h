// Processor topology: NUMA nodes, processor groups and thread affinity. On Windows the node and
// group queries are system functions looked up by name, which may be absent; hasFunction says
// which of them this topology offers. Linux has no processor groups: group g stands for the
// processors 64g .. 64g + 63, and only processors the process may run on are reported.
#pragma once

#include "platform/os/thread.h"

#include <cstdint>

namespace KovaOS {

enum class TopologyFunction {
    NumaHighestNodeNumber,
    NumaNodeProcessorMask,
    LogicalProcessorInformationEx, // the NUMA-node records
    SetThreadGroupAffinity,
};

// One NUMA-node record: a node's processors within one processor group.
struct NumaNodeRecord {
    uint16_t group;
    uint64_t mask;
};

class ProcessorTopology {
public:
    virtual ~ProcessorTopology();

    virtual bool hasFunction(TopologyFunction function) = 0;
    // Number of processors (never below 1).
    virtual uint32_t processorCount() = 0;
    // The NUMA-node records. With records null, stores the number of records in *count.
    // Otherwise fills at most *count records; false when they did not fit or on failure
    // (*count then holds the number needed, or 0).
    virtual bool numaNodeRecords(NumaNodeRecord* records, uint32_t* count) = 0;
    virtual bool numaHighestNodeNumber(uint32_t* highest) = 0;
    // The node's processors in group 0.
    virtual bool numaNodeProcessorMask(uint32_t node, uint64_t* mask) = 0;
    // The process's processors and the system's, group 0.
    virtual bool processAffinityMask(uint64_t* processMask, uint64_t* systemMask) = 0;
    virtual bool setThreadGroupAffinity(const ThreadHandle& thread, uint16_t group,
                                        uint64_t mask) = 0;
    // Binds to processors of group 0.
    virtual bool setThreadAffinityMask(const ThreadHandle& thread, uint64_t mask) = 0;
};

// The machine's topology, from sched_getaffinity and /sys/devices/system/node.
ProcessorTopology& systemTopology();

} // namespace KovaOS

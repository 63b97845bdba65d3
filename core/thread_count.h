// The pool's default thread count and the placement of a job's threads on NUMA nodes and
// processor groups. Both follow the environment:
//   KOVA_NUM_THREADS          an integer above 0 is the default thread count
//   KOVA_USE_THREAD_AFFINITY  0 switches off node-aware counting and all placement
//   KOVA_USE_CPU_GROUPS       0 switches off processor groups (placement by NUMA masks only)
#pragma once

#include "core/table.h"
#include "platform/os/thread.h"
#include "platform/os/topology.h"

#include <cstdint>

namespace KUtils {

// The process-wide default thread count, computed on first use from the machine's topology.
int getNumThreads();
// The volume-grid module's name for the same count.
int getDefaultThreadCount();
// The default thread count for a topology: KOVA_NUM_THREADS when above 0, else the processors
// of all NUMA nodes, else the processor count.
int computeNumThreads(KovaOS::ProcessorTopology& topology);

struct NumaNode {
    uint16_t group;
    uint64_t mask;
    int32_t runningTotal; // processors of this node and all before it
};

// The placement data of one thread manager: which node and group functions it may use, and
// the nodes, read once on the manager's first run.
class ProcessorPlacement {
public:
    // Looks up the functions the environment allows.
    explicit ProcessorPlacement(KovaOS::ProcessorTopology& topology);

    // Reads the nodes unless they have been read already.
    void readTopology();

    bool uses(KovaOS::TopologyFunction function) const { return m_functions[int(function)]; }
    int nodeCount() const { return m_nodeCount; } // -1 until read
    int nodesWithProcessors() const { return m_nodesWithProcessors; }
    int totalProcessors() const { return m_totalProcessors; }
    const Table<NumaNode, 100>& nodes() const { return m_nodes; }
    // Placement happens only when more than one node has processors.
    bool placesThreads() const { return m_nodesWithProcessors > 1; }

    // Where the next thread of a run goes; each run starts with a fresh cursor.
    struct Cursor {
        int processor = 0;
        int node = 0;
    };
    // Binds the run's next thread to its node and advances the cursor.
    void place(const KovaOS::ThreadHandle& thread, Cursor& cursor);
    // Binds a thread that was started on its own to the process's processors.
    void bindToProcess(const KovaOS::ThreadHandle& thread);

private:
    void readGroupedNodes();
    void readNumaNodes();

    KovaOS::ProcessorTopology& m_topology;
    bool m_functions[4] = {};
    Table<NumaNode, 100> m_nodes;
    int32_t m_nodesWithProcessors = 0;
    int32_t m_totalProcessors = 0;
    int32_t m_nodeCount = -1;
};

} // namespace KUtils

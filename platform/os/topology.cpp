/*
 * Answers processor and NUMA questions from the affinity mask, sysconf and the node folders under
 * /sys, and binds threads with pthread_setaffinity_np. The constructor gathers the allowed
 * processors, the node lists and the configured count once; the queries then work from these
 * stored values and do not see later changes. Processor numbers are split into groups of 64 for
 * the masks, c / 64 being the group and c % 64 the bit. Without node folders the node queries
 * fail, while counting and binding still work.
 */
#include "platform/os/topology.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace KovaOS {

ProcessorTopology::~ProcessorTopology() = default;

namespace {

constexpr const char* kNodeDir = "/sys/devices/system/node";

// Parses a CPU list such as "0-3,8,10-11".
std::vector<int> parseCpuList(const std::string& text) {
    // Anything that is not a digit is skipped as a separator, the closing newline included, so an
    // empty list gives no processors. "0-3,8" gives 0, 1, 2, 3, 8.
    std::vector<int> cpus;
    const char* p = text.c_str();
    while (*p) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            ++p;
            continue;
        }
        char* end;
        long first = std::strtol(p, &end, 10);
        long last = first;
        p = end;
        if (*p == '-') {
            last = std::strtol(p + 1, &end, 10);
            p = end;
        }
        // A single number has last equal to first and is added once. The CPU_SETSIZE bound keeps
        // every number usable with CPU_ISSET and also limits the work for a huge range.
        for (long c = first; c <= last && c < CPU_SETSIZE; ++c) {
            cpus.push_back(int(c));
        }
    }
    return cpus;
}

bool readFile(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        return false;
    }
    char buffer[4096];
    // One byte is held back for the terminator, so at most 4095 bytes are taken.
    size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, f);
    std::fclose(f);
    buffer[n] = 0;
    out = buffer;
    return true;
}

class LinuxTopology final : public ProcessorTopology {
public:
    LinuxTopology() {
        CPU_ZERO(&m_allowed);
        // Pid 0 means the calling thread, so this is the mask of the thread that first calls
        // systemTopology. If it cannot be read, processors 0 up to the online count are taken as
        // allowed.
        if (sched_getaffinity(0, sizeof(m_allowed), &m_allowed) != 0) {
            long online = sysconf(_SC_NPROCESSORS_ONLN);
            for (long c = 0; c < online && c < CPU_SETSIZE; ++c) {
                CPU_SET(int(c), &m_allowed);
            }
        }
        readNodes();
        // Read once: the C library reads the processor folders of /sys on every call, and a
        // mask is asked for at every thread start.
        m_configured = sysconf(_SC_NPROCESSORS_CONF);
    }

    bool hasFunction(TopologyFunction function) override {
        switch (function) {
        case TopologyFunction::NumaHighestNodeNumber:
        case TopologyFunction::NumaNodeProcessorMask:
        case TopologyFunction::LogicalProcessorInformationEx:
            // All three node queries rest on the node folders, so they are offered or absent
            // together.
            return !m_nodes.empty();
        case TopologyFunction::SetThreadGroupAffinity:
            return true;
        }
        return false;
    }

    uint32_t processorCount() override {
        int n = CPU_COUNT(&m_allowed);
        // The set is empty only when both sources in the constructor gave nothing; the answer must
        // still be at least 1.
        if (n < 1) {
            long online = sysconf(_SC_NPROCESSORS_ONLN);
            n = online > 0 ? int(online) : 1;
        }
        return uint32_t(n);
    }

    bool numaNodeRecords(NumaNodeRecord* records, uint32_t* count) override {
        std::vector<NumaNodeRecord> all;
        for (const auto& [node, cpus] : m_nodes) {
            // A node that crosses a multiple of 64 gives one record per group. Processors 60 to
            // 67, all allowed, give group 0 with bits 60 to 63 and group 1 with mask 0xF.
            std::map<uint16_t, uint64_t> groups;
            for (int c : cpus) {
                if (CPU_ISSET(c, &m_allowed)) {
                    groups[uint16_t(c / 64)] |= uint64_t(1) << (c % 64);
                }
            }
            // A node with no allowed processor, such as one holding only memory, still gets a
            // record, with mask 0.
            if (groups.empty()) {
                all.push_back({0, 0});
            }
            for (const auto& [group, mask] : groups) {
                all.push_back({group, mask});
            }
        }
        if (!count || all.empty()) {
            if (count) {
                *count = 0;
            }
            return false;
        }
        if (!records) {
            *count = uint32_t(all.size());
            return true;
        }
        // Nothing is written to records when they do not all fit; the caller gets the needed
        // number and can call again.
        if (*count < all.size()) {
            *count = uint32_t(all.size());
            return false;
        }
        for (size_t i = 0; i < all.size(); ++i) {
            records[i] = all[i];
        }
        *count = uint32_t(all.size());
        return true;
    }

    bool numaHighestNodeNumber(uint32_t* highest) override {
        if (!highest || m_nodes.empty()) {
            return false;
        }
        *highest = uint32_t(m_nodes.rbegin()->first);
        return true;
    }

    bool numaNodeProcessorMask(uint32_t node, uint64_t* mask) override {
        auto it = m_nodes.find(int(node));
        if (!mask || it == m_nodes.end()) {
            return false;
        }
        *mask = 0;
        for (int c : it->second) {
            // Only group 0 fits this mask. A known node whose processors all lie at 64 or above
            // answers true with mask 0.
            if (c < 64) {
                *mask |= uint64_t(1) << c;
            }
        }
        return true;
    }

    bool processAffinityMask(uint64_t* processMask, uint64_t* systemMask) override {
        if (!processMask || !systemMask) {
            return false;
        }
        *processMask = 0;
        *systemMask = 0;
        for (int c = 0; c < 64; ++c) {
            if (CPU_ISSET(c, &m_allowed)) {
                *processMask |= uint64_t(1) << c;
            }
            if (c < m_configured) {
                *systemMask |= uint64_t(1) << c;
            }
        }
        // False when the process may run on none of processors 0 to 63; both masks have been
        // written by then.
        return *processMask != 0;
    }

    bool setThreadGroupAffinity(const ThreadHandle& thread, uint16_t group,
                                uint64_t mask) override {
        if (!thread.valid || mask == 0) {
            return false;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int bit = 0; bit < 64; ++bit) {
            // Group 1 with mask 0x5 means processors 64 and 66. Numbers past the set's size are
            // dropped, and if none remain the system refuses the empty set and the answer is
            // false.
            int cpu = int(group) * 64 + bit;
            if ((mask >> bit) & 1 && cpu < CPU_SETSIZE) {
                CPU_SET(cpu, &set);
            }
        }
        return pthread_setaffinity_np(thread.native, sizeof(set), &set) == 0;
    }

    bool setThreadAffinityMask(const ThreadHandle& thread, uint64_t mask) override {
        return setThreadGroupAffinity(thread, 0, mask);
    }

private:
    void readNodes() {
        DIR* dir = opendir(kNodeDir);
        if (!dir) {
            return;
        }
        while (dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            // The folder also holds entries that are not nodes; only "node" followed by digits to
            // the very end counts.
            if (std::strncmp(name, "node", 4) != 0 || !std::isdigit((unsigned char)name[4])) {
                continue;
            }
            char* end;
            long node = std::strtol(name + 4, &end, 10);
            if (*end != 0) {
                continue;
            }
            std::string list;
            if (readFile(std::string(kNodeDir) + "/" + name + "/cpulist", list)) {
                m_nodes[int(node)] = parseCpuList(list);
            }
        }
        closedir(dir);
    }

    cpu_set_t m_allowed;
    long m_configured = 0;
    // Ordered by node number: numaHighestNodeNumber takes the last key, and the records come out
    // in ascending node order. The numbers may have gaps.
    std::map<int, std::vector<int>> m_nodes;
};

} // namespace

// Built on the first call; the language makes that construction happen once even if several
// threads call together.
ProcessorTopology& systemTopology() {
    static LinuxTopology topology;
    return topology;
}

} // namespace KovaOS

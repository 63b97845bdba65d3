/*
 * Creates and destroys groups of interpreter machines, each group in one heap block that holds a
 * count, the machine pointers and then the machines. The caller keeps the address of the first
 * pointer, and the count is found 8 bytes before it, so only a handle from createMachines may be
 * passed to machineCount or destroyMachines. Each machine also owns slots, frames and a pool
 * outside the block.
 */
#include "shader/glsl/glvm/machine.h"

#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/heap.h"

#include <algorithm>

namespace glvm_detail {

namespace {

// The count sits in the 8 bytes before the first machine pointer, keeping the pointers aligned.
constexpr size_t kListCountBytes = 8;

unsigned char* listBase(Machine* const* handle) {
    return reinterpret_cast<unsigned char*>(const_cast<Machine**>(handle)) - kListCountBytes;
}

} // namespace

// Zeroing comes first because the failure paths and later cleanup rely on null pointers and zero
// counts. On false, whatever was acquired has been released again, so the caller must not unmake
// this machine.
bool makeMachine(Machine* m, const BuiltinEntry* table) {
    std::memset(m, 0, sizeof *m);
    m->slotCapacity = kSlotCapacity;
    m->frameCapacity = kInitialFrameCapacity;
    m->frameIndex = -1;
    m->indexTop = -1;
    m->slots = static_cast<Slot*>(heapCalloc(kSlotCapacity, sizeof(Slot)));
    if (!m->slots) {
        return false;
    }
    m->frames = static_cast<Frame*>(heapAlloc(sizeof(Frame) * kInitialFrameCapacity));
    if (!m->frames) {
        heapFree(m->slots);
        m->slots = nullptr;
        return false;
    }
    m->pool = poolCreate(0, kMachinePoolChunk);
    if (!m->pool) {
        heapFree(m->frames);
        heapFree(m->slots);
        m->frames = nullptr;
        m->slots = nullptr;
        return false;
    }
    if (table) {
        std::copy(table, table + kBuiltinCount, m->builtins);
    }
    return true;
}

// Order matters: views are released while the slots still exist, and the two lists go back to the
// pool before it is destroyed.
void unmakeMachine(Machine* m) {
    releaseGlobalViews(m);
    heapFree(m->slots);
    heapFree(m->frames);
    poolFree(m->pool, m->writtenOutputs);
    poolFree(m->pool, m->resetList);
    poolDestroy(m->pool);
    m->slots = nullptr;
    m->frames = nullptr;
    m->writtenOutputs = nullptr;
    m->writtenOutputCount = 0;
    m->resetList = nullptr;
    m->pool = nullptr;
}

void releaseGlobalViews(Machine* m) {
    if (!m) {
        return;
    }
    if (m->slots) {
        // The clamp keeps the loop inside the slot array if the count is larger than the capacity.
        const uint32_t n = std::min<uint32_t>(m->globalSlotCount, uint32_t(m->slotCapacity));
        for (uint32_t i = 0; i < n; ++i) {
            releaseView(&m->slots[i]);
        }
    }
    m->globalSlotCount = 0;
}

Machine** createMachines(const BuiltinEntry* const* table, int count) {
    if (count <= 0) {
        return nullptr;
    }
    const size_t n = size_t(count);
    // With 8-byte pointers and a count of 2, the pointers sit at offsets 8 and 16 and the machines
    // start at 24.
    const size_t bytes = kListCountBytes + n * (sizeof(Machine*) + sizeof(Machine));
    auto* base = static_cast<unsigned char*>(heapAlloc(bytes));
    if (!base) {
        return nullptr;
    }
    const uint32_t stored = uint32_t(count);
    std::memset(base, 0, kListCountBytes);
    std::memcpy(base, &stored, sizeof stored);
    auto** handle = reinterpret_cast<Machine**>(base + kListCountBytes);
    auto* machines = reinterpret_cast<Machine*>(base + kListCountBytes + n * sizeof(Machine*));
    const BuiltinEntry* entries = table ? *table : nullptr;
    for (size_t i = 0; i < n; ++i) {
        if (!makeMachine(&machines[i], entries)) {
            // Only the machines before i are unmade, as the failed one has already cleaned up
            // after itself.
            for (size_t j = 0; j < i; ++j) {
                unmakeMachine(&machines[j]);
            }
            heapFree(base);
            return nullptr;
        }
        handle[i] = &machines[i];
    }
    return handle;
}

uint32_t machineCount(Machine* const* handle) {
    if (!handle) {
        return 0;
    }
    uint32_t n;
    std::memcpy(&n, listBase(handle), sizeof n);
    return n;
}

void destroyMachines(Machine** handle) {
    if (!handle) {
        return;
    }
    const uint32_t n = machineCount(handle);
    for (uint32_t i = 0; i < n; ++i) {
        unmakeMachine(handle[i]);
    }
    heapFree(listBase(handle));
}

} // namespace glvm_detail

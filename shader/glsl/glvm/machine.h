// The interpreter's machines: one per render thread and ray-depth level, each with its slots,
// call frames, index stack, slot pool and copy of the builtin table.
#pragma once

#include "shader/glsl/glvm/image.h"
#include "shader/glsl/glvm/pool.h"
#include "shader/glsl/glvm/values.h"

#include <cstdint>
#include <cstring>

// The render sequence's record of one extension native, in its layout: the name and prototype
// the program calls (not read here), the function, called with a NativeCallRecord (run.h), and
// the user data handed back to it.
struct VmNativeFunctionInfo_t {
    const char* name;
    const char* prototype;
    void* function;
    void* userData;
};

namespace glvm_detail {

// A builtin-table entry; each index has its own signature, cast at the call.
using BuiltinEntry = void (*)();
constexpr int kBuiltinCount = 68;
constexpr int kInitialFrameCapacity = 256;
constexpr int kIndexStackSize = 256;
constexpr uint32_t kMachinePoolChunk = 0x20000;

// One active call.
struct Frame {
    const FunctionRecord* function;
    const unsigned char* code; // the image's code base plus the function's code offset
    Slot* window;              // the slot of local 0
    uint32_t pc;               // offset from code of the next byte to read
    int32_t top;               // the topmost operand slot, relative to window
};

constexpr uint32_t kStartupContinue = 1u; // keep the globals, refresh the uniforms

// What the back end hands to each run.
struct StartupInfo {
    void* context; // the shade call record; becomes the machine's context word
    uint32_t lightCount;
    int32_t reserved; // always -1, not read
    uint32_t flags;
    uint32_t rayDepth;
    uint32_t diffuseRayDepth;
    uint32_t rayFlags;
    const VmNativeFunctionInfo_t* const* natives;
    uint16_t nativeCount;
    void* renderContext; // handed to extension natives
    uint32_t uniformGeneration;
    // Backward jumps of the current run, against the run's budget (run.h).
    uint32_t backwardJumps;
};

enum RunState : int32_t { kRunIdle = 0, kRunRunning = 1, kRunStop = 2 };

struct Machine {
    Slot* slots;
    int32_t slotCapacity;
    Frame* frames;
    int32_t frameCapacity;
    int32_t frameIndex;        // -1 idle, 0 the entry frame
    const ProgramImage* image; // of the current or last run
    uint64_t contextWord;
    uint32_t indexStack[kIndexStackSize];
    int32_t indexTop; // -1 empty
    int32_t runState;
    int32_t result;
    int32_t sameProgram;
    const StartupInfo* startup;
    SlotPool* pool;
    BuiltinEntry builtins[kBuiltinCount];
    // Pool memory of writtenOutputCount descriptor pointers, 4-aligned only: see writtenOutput.
    unsigned char* writtenOutputs;
    int32_t writtenOutputCount;
    int32_t globalsInitialised;
    // Pool memory: the capacity, then global indices ended by -1 (0xFFFFFFFF).
    uint32_t* resetList;
    uint32_t globalSlotCount;
    uint32_t uniformGeneration;
    // Backward jumps of the current run, against the run's budget (run.h).
    uint32_t backwardJumps;
};

inline const VariableDesc* writtenOutput(const Machine& m, int i) {
    const VariableDesc* d;
    std::memcpy(&d, m.writtenOutputs + size_t(i) * sizeof d, sizeof d);
    return d;
}
inline void setWrittenOutput(Machine& m, int i, const VariableDesc* d) {
    std::memcpy(m.writtenOutputs + size_t(i) * sizeof d, &d, sizeof d);
}

// The machine list: one allocation of the count (in the 8 bytes before the handle), count
// machine pointers (the handle addresses the first) and the machines. table points to the
// owner's pointer to the 68-entry builtin table; null, or a null pointer behind it, gives
// machines without built-ins. Null for count 0 or less and for any failed allocation, after
// everything made so far is freed.
Machine** createMachines(const BuiltinEntry* const* table, int count);
// Destroys every machine of the list and the list; null does nothing.
void destroyMachines(Machine** handle);
uint32_t machineCount(Machine* const* handle);

// Releases the view of every global slot of the last image; the global slot count becomes 0.
void releaseGlobalViews(Machine* m);

// Makes a machine in place (false, with nothing left allocated, on a failed allocation), and
// unmakes it: its global views released, its arrays freed, its tables back to the pool, the
// pool destroyed.
bool makeMachine(Machine* m, const BuiltinEntry* table);
void unmakeMachine(Machine* m);

} // namespace glvm_detail

// A run of a program image on one machine: the set-up, the globals and uniforms, the dispatch
// loop, calls and returns, and the delivery of the fragment outputs at its end.
#pragma once

#include "shader/glsl/glvm/machine.h"

#include <cstdint>

namespace glvm_detail {

// Handed to builtin entry 31 with the global index.
struct UniformFetchRecord {
    void* destination; // the global's buffer data, or its value area
    const VariableDesc* descriptor;
    uint32_t index;
    uint32_t arrayLength;
    uint32_t reserved; // always -1
    uint64_t contextWord;
};

// Handed to builtin entry 66 with the global index and the descriptor.
struct OutputRecord {
    const VariableDesc* descriptor;
    Slot* slot;
    uint64_t contextWord;
};

// Built for each call of an extension native.
struct NativeCallRecord {
    Slot* result;    // the slot below the first argument; null when nothing is returned
    Slot* arguments; // consecutive slots; null without parameters
    uint16_t paramCount;
    void* renderContext; // the startup info's
    void* userData;      // the native's own
    uint64_t reserved;   // always 0
};

// The builtin entries a run calls, by index.
using FragColorEntry = void (*)(const uint32_t* colour, uint64_t context);      // 0
using FragDepthEntry = void (*)(float depth, uint64_t context);                 // 1
using UniformFetchEntry = void (*)(UniformFetchRecord* record, uint32_t index); // 31
using WriteOutputEntry = void (*)(OutputRecord* record, uint32_t index,
                                  const VariableDesc* descriptor); // 66
using ExtensionNative = void (*)(NativeCallRecord* record);
constexpr int kEntryFragColor = 0;
constexpr int kEntryFragDepth = 1;
constexpr int kEntryUniformFetch = 31;
constexpr int kEntryWriteOutput = 66;

// A loop that never ends would hold a render thread: a run stops with code 11 after this many
// backward jumps.
constexpr uint32_t kBackwardJumpBudget = 1u << 26;
// Frames grow by 256 up to this many; a deeper call chain stops with code 10.
constexpr int32_t kFrameGrowth = 256;
constexpr int32_t kMaxFrames = 65536;

// setupRun then, on success, runLoop; the result code.
uint32_t runProgram(Machine* m, const ProgramImage* image, const StartupInfo* startup);
// 0, or the code that refuses the run (1, 16, 19 leave the machine untouched; 5 and 10 leave it
// idle; 9 when the pool cannot supply the reset list).
uint32_t setupRun(Machine* m, const ProgramImage* image, const StartupInfo* startup);
uint32_t runLoop(Machine* m);

// 0 when n more slots fit above the current top, 10 otherwise, 1 for a null machine.
int roomCheck(const Machine* m, int n);

// Releases the global views and clears the last image: the next run of any image is set up
// afresh. The back end calls it whenever it drops or replaces the program behind the image.
void forgetImage(Machine* m);

// The steps of a run, for the run and its tests.
int initGlobals(Machine* m);
void refreshUniforms(Machine* m);
int initLocals(Slot* window, uint32_t count, const VariableDesc* descriptors, SlotPool* pool);
int deliverFragmentOutputs(Machine* m);
void deliverWrittenOutputs(Machine* m, bool all);
void releaseOperandSlots(Machine* m);

} // namespace glvm_detail

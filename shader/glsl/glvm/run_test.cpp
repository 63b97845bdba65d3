/*
 * Runs small assembled shader programs on the glvm interpreter and checks the result code, the
 * globals, the calls into the host and the machine's state afterwards. A listing is assembled into
 * an image, the fixture runs it with a startup record and, where given, a table of host functions,
 * and set-up, the instruction loop and the delivery of outputs follow in that order. The recording
 * functions put into the table write to one shared record, cleared before each test, so a test
 * that compares two runs has to clear it in between. Several tests patch image bytes in place to
 * reach states the listings do not produce.
 */
#include "shader/glsl/glvm/run.h"

#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/opcodes.h"
#include "shader/glsl/glvm/result_codes.h"
#include "shader/glsl/glvm/testing/counting_heap.h"
#include "shader/glsl/glvm/testing/vm_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace glvm_detail {
namespace {

using testing::bits;
using testing::Vm;

// What the recording entries saw, in call order.
struct Recorded {
    // An output call also carries its index, as in "output 3", so one comparison of this list
    // checks both which entries ran and in what order.
    std::vector<std::string> calls;
    std::vector<float> colour;
    float depth = 0;
    uint64_t context = 0;
    std::vector<uint32_t> outputIndices;
    std::vector<UniformFetchRecord> fetches;
};
// The table holds plain function pointers, which cannot carry state of their own, so the recording
// functions share this global.
Recorded gSeen;

// The lanes arrive as raw 32-bit words and are copied bytewise, which avoids reading them through
// a pointer of another type. The list is cleared first, so it holds the four values of the last
// call and not a history.
void recordColour(const uint32_t* c, uint64_t context) {
    gSeen.calls.push_back("colour");
    gSeen.colour.clear();
    for (int i = 0; i < 4; ++i) {
        float f;
        std::memcpy(&f, &c[i], 4);
        gSeen.colour.push_back(f);
    }
    gSeen.context = context;
}
void recordDepth(float d, uint64_t) {
    gSeen.calls.push_back("depth");
    gSeen.depth = d;
}
void recordOutput(OutputRecord* r, uint32_t index, const VariableDesc* d) {
    EXPECT_EQ(r->descriptor, d);
    gSeen.calls.push_back("output " + std::to_string(index));
    gSeen.outputIndices.push_back(index);
}
// Keeps a copy of the record, so that a test can inspect each fetch after the run whatever becomes
// of the original.
void recordFetch(UniformFetchRecord* r, uint32_t index) {
    EXPECT_EQ(r->index, index);
    gSeen.fetches.push_back(*r);
    // The fetched value: 100 + the number of fetches so far, in lane 0.
    const float v = 100.0f + float(gSeen.fetches.size());
    // The count already includes this fetch: the first one writes 101 and the second 102.
    std::memcpy(r->destination, &v, 4);
}

// The entries start out null, so a test names only those it needs and the others count as absent.
// with() returns the table itself, which lets the calls be chained.
struct Table {
    BuiltinEntry e[kBuiltinCount] = {};
    Table& with(int i, BuiltinEntry f) {
        e[i] = f;
        return *this;
    }
};
// The host functions differ in signature but share one entry type. Calling through the cast
// pointer is defined only after casting back to the real signature, so a function placed at an
// index must have the parameters the interpreter passes for that index.
template <class F>
BuiltinEntry entry(F f) {
    return reinterpret_cast<BuiltinEntry>(f);
}

class Runs : public ::testing::Test {
protected:
    void SetUp() override { gSeen = {}; }
};

// --- Set-up and the end of a run.

TEST_F(Runs, ASecondRunWhileRunningIsRefusedAndChangesNothing) {
    // Static, because the native below must be a lambda without captures to convert to a function
    // pointer, and such a lambda can still reach static variables.
    static Machine* machine;
    static const ProgramImage* image;
    static uint32_t inner;
    static int32_t frameIndexInside;
    Vm vm(R"(
        global g float init 7.0
        function main
            PUSHE
            CALL nat
            DROP
            RET
        function nat
            native 0 result void
        entry main
    )");
    VmNativeFunctionInfo_t info{"nat", nullptr, nullptr, nullptr};
    info.function = reinterpret_cast<void*>(+[](NativeCallRecord*) {
        StartupInfo st{};
        // Starts a run on the machine that is in the middle of calling this very native, with a
        // blank startup record. Had it been accepted, set-up would have replaced the outer run's
        // state.
        inner = runProgram(machine, image, &st);
        frameIndexInside = machine->frameIndex;
    });
    const VmNativeFunctionInfo_t* natives[] = {&info};
    vm.startup.natives = natives;
    vm.startup.nativeCount = 1;
    machine = vm.m;
    image = vm.image();
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(inner, uint32_t(kResultAlreadyRunning));
    // A native gets no frame of its own, so during the call the index still names main's frame,
    // which is number 0.
    EXPECT_EQ(frameIndexInside, 0);
    EXPECT_EQ(vm.globalFloat("g"), 7.0f);
    EXPECT_EQ(vm.poolLeaks(), "");
}

// The null machine and the null startup record are each refused before any state is touched. The
// run state has to stay 0, or the good run at the end would be refused as already running.
TEST_F(Runs, RefusedRunsLeaveTheMachineAsItWas) {
    Vm vm("function main\n RET\n");
    EXPECT_EQ(runProgram(nullptr, vm.image(), &vm.startup), uint32_t(kResultInvalidHandle));
    EXPECT_EQ(runProgram(vm.m, vm.image(), nullptr), uint32_t(kResultNoStartupInfo));
    EXPECT_EQ(vm.m->image, nullptr);
    EXPECT_EQ(vm.m->runState, 0);
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(vm.m->image, vm.image());
}

TEST_F(Runs, ANullEntryGivesFiveAndTheNextRunIsAccepted) {
    Vm vm;
    auto none = testing::assemble("global g int init 3\n"); // no function: entry 0 is null
    EXPECT_EQ(runProgram(vm.m, none->image(), &vm.startup), uint32_t(kResultInvalidEntry));
    // Set-up had begun when the null entry was found, so the failure has to put back the idle
    // state: run state 0 and frame index -1, since 0 would mean one active frame.
    EXPECT_EQ(vm.m->runState, 0);
    EXPECT_EQ(vm.m->frameIndex, -1);
    EXPECT_EQ(std::string(resultMessage(5)), "Invalid shader entry point");
    vm.assembled = testing::assemble("global g int init 4\nfunction main\n RET\n");
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(vm.globalInt("g"), 4);
    // A native record as the entry has no bytecode to run either.
    auto native = testing::assemble("function n\n native 0 result void\n");
    EXPECT_EQ(runProgram(vm.m, native->image(), &vm.startup), uint32_t(kResultInvalidEntry));
}

// An output entry that is present demands its global. The same listing without a table ends with 0
// in the test of refused runs; here entry 0 is set but no global is marked as the colour, so the
// run gives 14 and the entry is not called.
TEST_F(Runs, NoColourGlobalWithEntryZeroGivesFourteen) {
    Table t;
    t.with(0, entry(recordColour));
    Vm vm("function main\n RET\n", t.e);
    EXPECT_EQ(vm.run(), uint32_t(kResultOutputFailed));
    EXPECT_TRUE(gSeen.calls.empty());
    // With the global, entry 0 gets its value area and the context word; entry 1 lane 0 of the
    // depth global.
    Table both;
    both.with(0, entry(recordColour)).with(1, entry(recordDepth));
    Vm ok(R"(
        global colour vec4 init 0.25,0.5,0.75,1.0
        global depth float init 0.125
        special fragcolor colour
        special fragdepth depth
        function main
            RET
    )",
          both.e);
    int context = 0;
    ok.startup.context = &context;
    EXPECT_EQ(ok.run(), 0u);
    EXPECT_EQ(gSeen.calls, (std::vector<std::string>{"colour", "depth"}));
    EXPECT_EQ(gSeen.colour, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_EQ(gSeen.depth, 0.125f);
    EXPECT_EQ(gSeen.context, reinterpret_cast<uintptr_t>(&context));
}

// Outputs are reported by the number of their global and not by the number after "output" in the
// listing. Counting from colour 0 and depth 1, a, b and c are 2, 3 and 4. Only b carries flag
// 0x80, which marks it for delivery on a discard. STOP is no instruction but a placeholder for
// withStop to replace.
constexpr const char* kOutputs = R"(
    global colour vec4 init 1.0,0.0,0.0,1.0
    global depth float
    global a float output 0
    global b float output 1 flags 0x80
    global c float output 2
    special fragcolor colour
    special fragdepth depth
    function main
        PUSHONE
        POPG a
        PUSHONE
        POPG b
        PUSHONE
        POPG c
        STOP
)";

// The replacement may hold several instructions separated by newlines. The search relies on STOP
// occurring in the listing exactly once.
std::string withStop(const char* stop) {
    std::string s = kOutputs;
    s.replace(s.find("STOP"), 4, stop);
    return s;
}

// The result is the halt code although every delivery succeeds. PUSHZ4 leaves a value on the
// stack, so the run also has to end cleanly with a stack that is not empty.
TEST_F(Runs, HaltDeliversBothOutputsAndEveryWrittenOutput) {
    Table t;
    t.with(0, entry(recordColour)).with(1, entry(recordDepth)).with(66, entry(recordOutput));
    Vm vm(withStop("PUSHZ4\n HALT"), t.e);
    EXPECT_EQ(vm.run(), uint32_t(kResultHalted));
    // The last table entry first.
    EXPECT_EQ(gSeen.calls,
              (std::vector<std::string>{"colour", "depth", "output 4", "output 3", "output 2"}));
    EXPECT_EQ(vm.poolLeaks(), "");
}

// Colour and depth are withheld although both entries and both globals exist, and of the three
// stored outputs just b, global 3, gets through.
TEST_F(Runs, DiscardDeliversOnlyTheOutputsMarkedForIt) {
    Table t;
    t.with(0, entry(recordColour)).with(1, entry(recordDepth)).with(66, entry(recordOutput));
    Vm vm(withStop("DISCARD"), t.e);
    EXPECT_EQ(vm.run(), uint32_t(kResultDiscarded));
    EXPECT_EQ(gSeen.calls, (std::vector<std::string>{"output 3"}));
}

// A missing table entry and a missing global are treated differently. The first run has a depth
// global but no entry 1, and the depth is skipped with result 0. The second has entry 1 but no
// depth global, and gives 14.
TEST_F(Runs, ANormalEndDeliversEverythingAndAMissingDepthIsFourteen) {
    Table t;
    t.with(0, entry(recordColour)).with(66, entry(recordOutput));
    Vm vm(withStop("RET"), t.e);
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(gSeen.calls,
              (std::vector<std::string>{"colour", "output 4", "output 3", "output 2"}));
    // The written-outputs table is cleared at each set-up: a run that stores nothing delivers
    // nothing through entry 66.
    gSeen = {};
    Table d;
    d.with(1, entry(recordDepth)).with(66, entry(recordOutput));
    Vm noDepth("global a float output 0\nfunction main\n PUSHONE\n POPG a\n RET\n", d.e);
    EXPECT_EQ(noDepth.run(), uint32_t(kResultOutputFailed));
    // The failed depth does not hold back the stored outputs: a is still delivered, as number 0
    // because it is the first global here.
    EXPECT_EQ(gSeen.calls, (std::vector<std::string>{"output 0"}));
    gSeen = {};
    noDepth.assembled = testing::assemble("global a float output 0\nfunction main\n RET\n");
    EXPECT_EQ(noDepth.run(), uint32_t(kResultOutputFailed));
    EXPECT_TRUE(gSeen.calls.empty());
}

// Entry 0 without a colour global would make a normal end return 14; the halt's 18 takes
// precedence over it.
TEST_F(Runs, HaltKeepsEighteenOverAFailedDelivery) {
    Table t;
    t.with(0, entry(recordColour));
    Vm vm("function main\n HALT\n", t.e);
    EXPECT_EQ(vm.run(), uint32_t(kResultHalted));
}

// Flag 8 puts a global on the reset list, and bit 0x40, set in 0x48, exempts it again. The first
// run overwrites every global with 9.0, or the array with 7.0 and 8.0, so that the second run
// shows which ones go back to their initial value.
TEST_F(Runs, TheResetListRestoresListedGlobalsAndKeepsTheOthers) {
    Vm vm;
    vm.assembled = testing::assemble(R"(
        global withInit float flags 8 init 1.5
        global zeroed vec2 flags 8
        global kept float flags 0x48 init 2.5
        global plain float init 3.5
        global uni float flags 9 uniform 4.5
        global arr float array 2 flags 8 init 5.0,6.0
        function main
            local vec2 init 9.0,9.0
            local float array 2 init 7.0,8.0
            PUSHL 0
            POPG withInit
            PUSHL 0
            POPG zeroed
            PUSHL 0
            POPG kept
            PUSHL 0
            POPG plain
            PUSHL 0
            POPG uni
            PUSHL 1
            POPG arr
            RET
        entry main
    )");
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(vm.globalFloat("withInit"), 9.0f);
    EXPECT_EQ(vm.globalFloat("zeroed", 1), 9.0f);
    EXPECT_EQ(vm.globalFloat("uni"), 9.0f);
    EXPECT_EQ(vm.poolLeaks(), "");
    // A second run starts with the listed globals reset; patch the code to store nothing.
    auto* code = const_cast<unsigned char*>(imageCodeBase(vm.image()) +
                                            functionCodeOffset(imageFunction(vm.image(), 0)));
    // Overwriting the first opcode keeps the image at its address, so the machine still takes it
    // for the one it has set up. A newly assembled listing would be set up afresh, and the values
    // left by the first run, which this test is about, would be gone.
    code[0] = uint8_t(Op::RET);
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(vm.globalFloat("withInit"), 1.5f);
    EXPECT_EQ(vm.globalFloat("zeroed", 0), 0.0f);
    EXPECT_EQ(vm.globalFloat("zeroed", 1), 0.0f);
    EXPECT_EQ(vm.globalFloat("kept"), 9.0f);  // bit 6
    EXPECT_EQ(vm.globalFloat("plain"), 9.0f); // not listed
    EXPECT_EQ(vm.globalFloat("uni"), 9.0f);   // uniforms are refreshed, not reset
    // Only inline globals are listed.
    const BufferView arr = slotView(vm.global("arr"));
    float a[2];
    std::memcpy(a, arr.data, 8);
    EXPECT_EQ(a[0], 7.0f);
    EXPECT_EQ(a[1], 8.0f);
    EXPECT_EQ(vm.poolLeaks(), "");
}

// Of the three globals u and ua are uniforms, so each refresh adds two fetches: over the five runs
// of the first machine the total goes 2, 2, 4, 4, 6.
TEST_F(Runs, UniformsAreFetchedThroughEntry31OrCopiedAndRefreshedOnAGenerationChange) {
    Table t;
    t.with(31, entry(recordFetch));
    constexpr const char* kListing = R"(
        global u float flags 9 uniform 4.5
        global ua float array 3 flags 10
        global g float
        function main
            RET
    )";
    Vm fetched(kListing, t.e);
    int context = 0;
    fetched.startup.context = &context;
    EXPECT_EQ(fetched.run(), 0u);
    ASSERT_EQ(gSeen.fetches.size(), 2u);
    // An inline uniform is fetched straight into the lanes of its slot and reports array length 0.
    // The array further down is fetched into its buffer and reports its length, 3.
    EXPECT_EQ(gSeen.fetches[0].destination, fetched.global("u").lanes);
    EXPECT_EQ(gSeen.fetches[0].index, 0u);
    EXPECT_EQ(gSeen.fetches[0].arrayLength, 0u);
    EXPECT_EQ(gSeen.fetches[0].reserved, 0xFFFFFFFFu);
    EXPECT_EQ(gSeen.fetches[0].contextWord, reinterpret_cast<uintptr_t>(&context));
    EXPECT_EQ(gSeen.fetches[1].destination, fetched.global("ua").buffer);
    EXPECT_EQ(gSeen.fetches[1].index, 1u);
    EXPECT_EQ(gSeen.fetches[1].arrayLength, 3u);
    // u was the first fetch, and recordFetch wrote 101 for it.
    EXPECT_EQ(fetched.globalFloat("u"), 101.0f);
    // The same generation: no refresh.
    EXPECT_EQ(fetched.run(), 0u);
    EXPECT_EQ(gSeen.fetches.size(), 2u);
    // The generation recorded after initGlobals is still 0: a changed one refreshes, once.
    fetched.startup.uniformGeneration = 5;
    EXPECT_EQ(fetched.run(), 0u);
    EXPECT_EQ(gSeen.fetches.size(), 4u);
    EXPECT_EQ(fetched.m->uniformGeneration, 5u);
    EXPECT_EQ(fetched.run(), 0u);
    EXPECT_EQ(gSeen.fetches.size(), 4u);
    // The continue bit refreshes whatever the generation.
    fetched.startup.flags = kStartupContinue;
    EXPECT_EQ(fetched.run(), 0u);
    EXPECT_EQ(gSeen.fetches.size(), 6u);

    // Without entry 31 the inline value is copied.
    Vm copied(kListing);
    EXPECT_EQ(copied.run(), 0u);
    EXPECT_EQ(copied.globalFloat("u"), 4.5f);
    EXPECT_EQ(copied.poolLeaks(), "");
}

// A mat4 is 16 floats, or 64 bytes. The listing supplies 17 values and the patched descriptor
// claims 68 bytes, so a copy that trusted the descriptor would write the 17th float past the lanes
// of u.
TEST_F(Runs, TheUniformCopyIsBoundedByTheDestination) {
    // An inline uniform whose descriptor claims more than the value area.
    Vm vm("global u mat4 flags 9 uniform 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\n"
          "global next float array 1\nfunction main\n RET\n");
    auto* d = const_cast<unsigned char*>(imageGlobals(vm.image())[0].bytes);
    const uint32_t size = 68;
    std::memcpy(d + layout::kVarByteSize, &size, 4);
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(vm.globalFloat("u", 15), 16.0f);
    EXPECT_NE(vm.global("next").buffer, nullptr); // the next slot's view is intact
    EXPECT_EQ(vm.poolLeaks(), "");
}

TEST_F(Runs, ForgettingTheImageSetsUpAnImageAtTheSameAddressAfresh) {
    // The back end frees a program and compiles another, which may land at the same address.
    alignas(16) static unsigned char arena[4096];
    // Copies an image into the arena and relocates it. Any aligned word whose value lies inside
    // the old image counts as a pointer and keeps its offset: one to byte 64 of the old image
    // becomes one to byte 64 of the arena. Null pointers and pointers to elsewhere fall outside
    // the range and stay as they are.
    auto place = [&](const AssembledImage& a) {
        EXPECT_LE(a.size(), sizeof arena);
        std::memcpy(arena, a.bytes(), a.size());
        // Move every pointer into the image along with it (pointers sit at 8-byte offsets).
        const auto from = reinterpret_cast<uintptr_t>(a.bytes());
        for (size_t at = 0; at + 8 <= a.size(); at += 8) {
            uintptr_t p;
            std::memcpy(&p, arena + at, 8);
            if (p >= from && p < from + a.size()) {
                p = p - from + reinterpret_cast<uintptr_t>(arena);
                std::memcpy(arena + at, &p, 8);
            }
        }
        return reinterpret_cast<const ProgramImage*>(arena);
    };
    // The two images differ in shape, so leftovers would show: the first has two inline globals,
    // the second three with an array in slot 0. Both get the same address, which therefore cannot
    // tell the machine that the program has changed.
    Vm vm;
    auto first = testing::assemble("global a float flags 8 init 1.0\nglobal b int init 2\n"
                                   "function main\n PUSHI 5\n POPG b\n RET\n");
    auto second = testing::assemble("global x float array 2 init 3.0,4.0\nglobal y float\n"
                                    "global z float init 6.0\nfunction main\n RET\n");
    EXPECT_EQ(runProgram(vm.m, place(*first), &vm.startup), 0u);
    EXPECT_EQ(laneInt(vm.m->slots[1], 0), 5);
    // Comes before the second image is placed, while the arena still holds the bytes of the first.
    forgetImage(vm.m);
    EXPECT_EQ(vm.m->image, nullptr);
    EXPECT_EQ(vm.m->slots[0].buffer, nullptr);
    EXPECT_EQ(runProgram(vm.m, place(*second), &vm.startup), 0u);
    ASSERT_NE(vm.m->slots[0].buffer, nullptr);
    float x[2];
    std::memcpy(x, vm.m->slots[0].buffer, 8);
    EXPECT_EQ(x[1], 4.0f);
    EXPECT_EQ(laneFloat(vm.m->slots[2], 0), 6.0f);
    EXPECT_EQ(vm.m->globalSlotCount, 3u);
}

// Slot 0 goes from an array with a buffer to an inline float, so a null buffer shows that the old
// global was let go.
TEST_F(Runs, AnotherImageReleasesTheOldGlobals) {
    Vm vm("global arr float array 4\nfunction main\n RET\n");
    EXPECT_EQ(vm.run(), 0u);
    auto other = testing::assemble("global f float\nfunction main\n RET\n");
    vm.startup.flags = kStartupContinue; // another image is set up afresh all the same
    EXPECT_EQ(runProgram(vm.m, other->image(), &vm.startup), 0u);
    EXPECT_EQ(vm.m->slots[0].buffer, nullptr);
    // The machine still points at the second image. As a local declared after the fixture it would
    // be destroyed first, so ownership moves into the fixture, which also makes the leak check
    // work with the image that ran last.
    vm.assembled = std::move(other);
    EXPECT_EQ(vm.poolLeaks(), "");
}

// --- Calls.

TEST_F(Runs, ACalleeWindowStartsAtItsPushedArgumentsAndRetvMovesTheResult) {
    Vm vm(R"(
        global r float
        global arr float array 2 init 1.0,2.0
        global count int
        function main
            PUSHE
            PUSHF 3.0
            PUSHF 4.0
            CALL second
            DROPN 2
            POPG r
            PUSHE
            PUSHG arr
            CALL same
            FREE
            POPG arr
            RET
        function second params 2
            local float
            local float
            local float init 10.0
            PUSHL 1
            RETV
        function same params 1
            local float array 2
            PUSHL 0
            RETV2
        entry main
    )");
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(vm.globalFloat("r"), 4.0f);
    // PUSHG retained (2), the callee's PUSHL (3), RETV2 moved it, the caller's FREE of the
    // argument (2), POPG released the global's (1) and took the only other over.
    EXPECT_EQ(bufferRefCount(&vm.global("arr")), 1u);
    EXPECT_EQ(vm.poolLeaks(), "");
}

// The probe runs twice and reads the reference count of the topmost slot: first inside make, just
// after the local was pushed, then in main, when the result has arrived. A return that retained
// the result without giving up the callee's reference would leave a higher second count.
TEST_F(Runs, RetvMovesTheReferenceWithoutARetain) {
    static uint32_t before, after;
    static Machine* machine;
    Vm vm(R"(
        function main
            local float array 2
            PUSHE
            CALL make
            CALL probe
            FREE
            RET
        function make
            local float array 2
            PUSHL 0
            CALL probe
            RETV
        function probe
            native 0 result void
        entry main
    )");
    VmNativeFunctionInfo_t info{"probe", nullptr, nullptr, nullptr};
    static int calls;
    // A static keeps its value when the test is repeated in one process, and the first call has to
    // be told from the second.
    calls = 0;
    info.function = reinterpret_cast<void*>(+[](NativeCallRecord* r) {
        // No parameters and no result: both pointers are null.
        EXPECT_EQ(r->arguments, nullptr);
        EXPECT_EQ(r->result, nullptr);
        // The native has no frame, so the current frame is its caller's and top is the index of
        // the last slot pushed there.
        const Frame& f = machine->frames[machine->frameIndex];
        (calls++ == 0 ? before : after) = bufferRefCount(&f.window[f.top]);
    });
    const VmNativeFunctionInfo_t* natives[] = {&info};
    vm.startup.natives = natives;
    vm.startup.nativeCount = 1;
    machine = vm.m;
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(before, 2u); // the local and the pushed copy
    EXPECT_EQ(after, 1u);  // the local released, the moved reference alone
    EXPECT_EQ(vm.poolLeaks(), "");
}

// Function number i runs in frame i and holds i in its only local, so after the growth each frame
// can be told by its value. f0 to f257 need 258 frames, which exceeds 256 and doubles the capacity
// to 512.
TEST_F(Runs, TheFramesGrowAtThe256thNestedCallAndKeepTheirContents) {
    static Machine* machine;
    static std::vector<uint32_t> pcs;
    static int32_t capacityInside;
    // depth: local 0 counts down; each level calls itself until it reaches 0... without
    // arithmetic, a chain of 257 functions, each calling the next.
    std::string listing = "function f0\n CALL f1\n RET\n";
    for (int i = 1; i < 257; ++i) {
        listing += "function f" + std::to_string(i) + "\n local int init " + std::to_string(i) +
                   "\n CALL f" + std::to_string(i + 1) + "\n RET\n";
    }
    listing += "function f257\n PUSHE\n CALL probe\n DROP\n RET\n";
    listing += "function probe\n native 0 result void\nentry f0\n";
    Vm vm(listing);
    VmNativeFunctionInfo_t info{"probe", nullptr, nullptr, nullptr};
    info.function = reinterpret_cast<void*>(+[](NativeCallRecord*) {
        capacityInside = machine->frameCapacity;
        pcs.clear();
        // Reads the frames through the machine on each pass, since growing may have moved the
        // array. Frame 0 is left out because f0 has no local.
        for (int i = 1; i <= machine->frameIndex; ++i) {
            pcs.push_back(uint32_t(laneInt(machine->frames[i].window[0], 0)));
        }
    });
    const VmNativeFunctionInfo_t* natives[] = {&info};
    vm.startup.natives = natives;
    vm.startup.nativeCount = 1;
    machine = vm.m;
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(capacityInside, 512);
    EXPECT_EQ(vm.m->frameCapacity, 512); // kept after the run
    ASSERT_EQ(pcs.size(), 257u);
    // Stops at f256. The last value collected belongs to f257, whose first slot is not a local
    // with a known number but the one reserved by PUSHE.
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(pcs[i], i + 1) << i; // each frame's own local
    }
}

// The chain of 301 functions needs more than 256 frames. A failed reallocation leaves the old
// block valid, so the machine must keep both its pointer and its capacity; storing the null result
// would lose the array.
TEST_F(Runs, AFailedFrameGrowthStopsWithNineAndKeepsTheFrames) {
    std::string listing;
    for (int i = 0; i < 300; ++i) {
        listing +=
            "function f" + std::to_string(i) + "\n CALL f" + std::to_string(i + 1) + "\n RET\n";
    }
    listing += "function f300\n RET\nentry f0\n";
    Vm vm(listing);
    Frame* frames = vm.m->frames;
    // Installed after the fixture is built, so number 0 is the first allocation made by the run.
    // The test relies on that being the growth of the frames, and the listing has no globals or
    // locals to allocate for.
    testing::CountingHeap heap;
    heap.failAt(0);
    EXPECT_EQ(vm.run(), uint32_t(kResultOutOfMemory));
    EXPECT_EQ(vm.m->frames, frames);
    EXPECT_EQ(vm.m->frameCapacity, 256);
}

// With no locals and no arguments the calls use up no value slots, so the number of frames is what
// ends the recursion. The result code is the same as for running out of slots.
TEST_F(Runs, RecursionWithoutLocalsStopsAtTheFrameLimit) {
    Vm vm("function f\n CALL f\n RET\n");
    EXPECT_EQ(vm.run(), uint32_t(kResultStackOverflow));
    EXPECT_EQ(vm.m->frameCapacity, kMaxFrames);
}

TEST_F(Runs, ACalleeWhoseLocalsPassSlot1999StopsWithTen) {
    // main's 1990 locals after 5 globals leave room for 5 more slots.
    std::string listing = "global g0 float\nglobal g1 float\nglobal g2 float\nglobal g3 "
                          "float\nglobal g4 float\nfunction main\n";
    for (int i = 0; i < 1990; ++i) {
        listing += " local float\n";
    }
    listing += " CALL fits\n CALL toobig\n RET\n";
    // The sums sit on either side of the limit: 5 globals, 1990 locals and 5 more make 2000 slots,
    // the last being number 1999. The sixth local of toobig would be number 2000.
    listing += "function fits\n";
    for (int i = 0; i < 5; ++i) {
        listing += " local float\n";
    }
    listing += " RET\nfunction toobig\n";
    for (int i = 0; i < 6; ++i) {
        listing += " local float\n";
    }
    listing += " RET\nentry main\n";
    Vm vm(listing);
    EXPECT_EQ(vm.run(), uint32_t(kResultStackOverflow));
    // The stop happened at the second call: fits ran and returned.
    EXPECT_EQ(vm.poolLeaks(), "");
    EXPECT_EQ(roomCheck(nullptr, 1), int(kResultInvalidHandle));
}

// The two cases differ: 7 lies past the end of the function table, while f has an entry in it but
// no body.
TEST_F(Runs, CallsOfMissingFunctionsGiveThree) {
    Vm past("function main\n CALL 7\n RET\n");
    EXPECT_EQ(past.run(), uint32_t(kResultInvalidFunction));
    Vm empty("function main\n CALL f\n RET\nfunction f\nentry main\n");
    EXPECT_EQ(empty.run(), uint32_t(kResultInvalidFunction));
}

// The native called is number 1, so it needs an array, a count above 1, a non-null entry and a
// function in that entry. Each failing case takes one of these away, and the leak check also
// covers the run that stopped halfway.
TEST_F(Runs, ExtensionNativesAndTheirCallRecord) {
    static NativeCallRecord seen;
    static std::vector<unsigned char> resultBytes;
    auto probe = +[](NativeCallRecord* r) {
        // Copied by value, so that the fields can be compared once the run is over.
        seen = *r;
        if (r->result && r->result->buffer) {
            const BufferView v = slotView(*r->result);
            resultBytes.assign(v.data, v.data + v.length);
            v.data[0] = 0x5A; // the native fills the struct
        }
    };
    constexpr const char* kListing = R"(
        type pair size 8
        member float at 0
        member float at 4
        global out pair
        global first float
        function main
            PUSHE
            PUSHF 1.0
            PUSHF 2.0
            CALL nat
            DROPN 2
            POPG out
            RET
        function nat params 2
            local float
            local float
            native 1 result pair
        entry main
    )";
    int userData = 0, renderContext = 0;
    VmNativeFunctionInfo_t none{"x", nullptr, nullptr, nullptr};
    VmNativeFunctionInfo_t info{"nat", nullptr, reinterpret_cast<void*>(probe), &userData};
    struct Case {
        const char* what;
        std::vector<const VmNativeFunctionInfo_t*> natives;
        uint16_t count;
        uint32_t code;
    };
    // The second case has two usable entries but a count of 1, which shows that the count decides
    // and not the array.
    const Case cases[] = {
        {"no array", {}, 2, kResultNoNative},
        {"index past the count", {&info, &info}, 1, kResultNoNative},
        {"null entry", {&info, nullptr}, 2, kResultNoNative},
        {"no function", {&info, &none}, 2, kResultUnresolvedNative},
        {"called", {&info, &info}, 2, kResultOk},
    };
    for (const Case& c : cases) {
        Vm vm(kListing);
        vm.startup.natives = c.natives.empty() ? nullptr : c.natives.data();
        vm.startup.nativeCount = c.count;
        vm.startup.renderContext = &renderContext;
        seen = {};
        resultBytes.clear();
        EXPECT_EQ(vm.run(), c.code) << c.what;
        EXPECT_EQ(vm.poolLeaks(), "") << c.what;
        if (c.code == kResultOk) {
            // The bytes were saved before the native wrote 0x5A, so they show that the struct
            // arrives zeroed at its full size of 8.
            EXPECT_EQ(resultBytes, std::vector<unsigned char>(8, 0));
            EXPECT_EQ(seen.paramCount, 2u);
            // The slot reserved by PUSHE lies directly below the first argument.
            EXPECT_EQ(seen.arguments, seen.result + 1);
            EXPECT_EQ(seen.renderContext, &renderContext);
            EXPECT_EQ(seen.userData, &userData);
            EXPECT_EQ(seen.reserved, 0u);
            EXPECT_EQ(vm.global("out").buffer[0], 0x5A);
        }
    }
    // A struct result type missing from the type table: 22.
    Vm vm(kListing);
    vm.startup.natives = cases[4].natives.data();
    vm.startup.nativeCount = 2;
    // Without a type table the struct result type has no record.
    auto* header = const_cast<unsigned char*>(vm.image()->bytes);
    const void* null = nullptr;
    // Nulls the type table's pointer in the image header. The natives are the ones from the case
    // that succeeded, so the missing type alone causes the stop.
    std::memcpy(header + layout::kTypes, &null, sizeof null);
    EXPECT_EQ(vm.run(), uint32_t(kResultUnknownType));
}

// --- The instruction set's stops.

TEST_F(Runs, BytesPastTheOpcodesAreIllegal) {
    for (int b = 225; b < 256; ++b) {
        Vm vm("function main\n NOP\n RET\n");
        auto* code = const_cast<unsigned char*>(imageCodeBase(vm.image()));
        code[0] = uint8_t(b);
        ASSERT_EQ(vm.run(), uint32_t(kResultIllegalInstruction)) << b;
    }
    EXPECT_EQ(std::string(resultMessage(6)), "Illegal instruction");
}

TEST_F(Runs, ALoopThatNeverEndsTimesOut) {
    Vm vm("function main\ntop: JMP top\n");
    EXPECT_EQ(vm.run(), uint32_t(kResultTimedOut));
    // The check fires once the count exceeds the budget, so the whole budget may be used and the
    // jump after it stops the run.
    EXPECT_EQ(vm.m->backwardJumps, kBackwardJumpBudget + 1);
    EXPECT_EQ(std::string(resultMessage(11)), "Shader execution timed out");
}

TEST_F(Runs, TheBudgetCountsBackwardJumpsOnly) {
    // Two backward jumps and a forward one: with the budget two short of its end the run
    // finishes, one short it stops.
    constexpr const char* kListing = R"(
        function main
            JMP l1
        l3: RET
        l2: JMP l3
        l1: PUSHZ
            JZ l2
    )";
    // The path is JMP l1 forward, JZ l2 back (taken, as the value is zero), JMP l3 back, RET.
    // Starting at the budget less 2, the count ends exactly on the budget; starting at the budget
    // less 1, it ends one above it.
    for (uint32_t used : {kBackwardJumpBudget - 2, kBackwardJumpBudget - 1}) {
        Vm vm(kListing);
        ASSERT_EQ(setupRun(vm.m, vm.image(), &vm.startup), 0u);
        // Set between set-up and the loop, which is why the test calls the two steps itself:
        // runProgram would leave no point at which to preset the counter.
        vm.m->backwardJumps = used;
        EXPECT_EQ(runLoop(vm.m), used == kBackwardJumpBudget - 2 ? 0u : uint32_t(kResultTimedOut));
    }
}

} // namespace
} // namespace glvm_detail

namespace glvm_detail {
namespace {

// Traces the count of the array: 1 for the global, 2 after PUSHG. The store turns the parameter
// into a plain float without releasing, and FREE then finds no view in the slot, so the count
// stays at 2.
TEST(RunsWithMistypedPrograms, AnInlineStoreIntoAParameterHoldingAViewDropsTheReference) {
    // The caller passes an array where the callee declares a float: the store into the
    // parameter writes lanes, so the slot must not keep the view (the caller's FREE would
    // release a view whose length and offset the store replaced).
    testing::Vm vm(R"(
        global arr float array 2
        function main
            PUSHG arr
            CALL f
            FREE
            RET
        function f params 1
            local float
            PUSHF 1.0
            POPL 0
            RET
        entry main
    )");
    EXPECT_EQ(vm.run(), 0u);
    EXPECT_EQ(bufferRefCount(&vm.global("arr")), 2u); // the parameter's reference is lost
}

} // namespace
} // namespace glvm_detail

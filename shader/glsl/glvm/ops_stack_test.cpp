// The stack, variable and constant instructions, the branches and the index stack, each case a
// listing run on a fresh machine; the probe native records the calling frame's slots.
#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/result_codes.h"
#include "shader/glsl/glvm/run.h"
#include "shader/glsl/glvm/testing/vm_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace glvm_detail {
namespace {

using testing::bits;
using testing::Vm;

// Values are copied at the moment of the call because the frame keeps changing after the probe
// returns. The buffer address is kept for comparing identity between slots and snapshots, so the
// reference count has to be read here as well.
struct SlotState {
    unsigned char* buffer;
    uint32_t count;
    uint32_t lanes[kSlotLanes];
};
using Snapshot = std::vector<SlotState>; // window slot 0 to the top

// The probe makes no use of its call record, so it reaches the machine through this pointer.
// runCases sets it before each run.
Machine* gMachine;
// One entry for each executed CALL p, in execution order, so index 1 is the second call that was
// reached and not the second one in the listing.
std::vector<Snapshot> gSnapshots;

void probe(NativeCallRecord*) {
    const Frame& f = gMachine->frames[gMachine->frameIndex];
    Snapshot s;
    // top is the index of the highest used slot, hence the inclusive bound. It is -1 for a frame
    // with no locals and no operands, which yields an empty snapshot.
    for (int i = 0; i <= f.top; ++i) {
        SlotState st{f.window[i].buffer, bufferRefCount(&f.window[i]), {}};
        std::memcpy(st.lanes, f.window[i].lanes, sizeof st.lanes);
        s.push_back(st);
    }
    gSnapshots.push_back(s);
}

// One listing with its expected outcome. The body is spliced into main, so its local lines must
// come before its instructions.
struct Case {
    const char* name;
    std::string body; // main's locals and code; CALL p records the frame
    // The expected return value of run: 0 for a normal end, otherwise the result code that stopped
    // the machine.
    uint32_t code;
    // Runs after the machine has stopped. It may be null when the result code alone decides the
    // case.
    std::function<void(Vm&)> check;
    bool leaks = false; // the case leaves an orphaned reference on purpose
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSnapshots.clear();
        // The declaration order matters to the checks: h is global 1, main is function 0, and the
        // four globals take up slots that the room test counts. Only h is given an output index.
        Vm vm("global g int\nglobal h float output 0\nglobal k float\n"
              "global arr float array 2 init 1.0,2.0\n"
              "function main\n" +
              c.body + "\nfunction p\n native 0 result void\nentry main\n");
        // The name has to match the function p declared in the listing. Both info and the natives
        // array are handed over by address, so they must live until run has finished.
        VmNativeFunctionInfo_t info{"p", nullptr, reinterpret_cast<void*>(&probe), nullptr};
        const VmNativeFunctionInfo_t* natives[] = {&info};
        vm.startup.natives = natives;
        vm.startup.nativeCount = 1;
        gMachine = vm.m;
        EXPECT_EQ(vm.run(), c.code);
        // The check reads globals, frames and the index stack out of vm, so it has to run before
        // vm leaves scope at the end of the iteration.
        if (c.check) {
            c.check(vm);
        }
        // An empty report means that no pool block was left over. Cases that discard a counted
        // reference with DROP or DROPN, which do not release it, cannot meet this and set leaks.
        if (!c.leaks) {
            EXPECT_EQ(vm.poolLeaks(), "");
        }
    }
}

// A missing slot records a failure and yields an empty state, so a listing that stopped early
// fails its case without indexing past a vector. The fallback is static because a reference to it
// is returned.
const SlotState& shot(size_t n, size_t slot) {
    static const SlotState none{};
    if (n >= gSnapshots.size() || slot >= gSnapshots[n].size()) {
        ADD_FAILURE() << "no slot " << slot << " in snapshot " << n;
        return none;
    }
    return gSnapshots[n][slot];
}
// Returns 0 for an empty frame and also for a snapshot that was never taken, so only the size of
// gSnapshots tells the two apart.
size_t depth(size_t n) {
    return n < gSnapshots.size() ? gSnapshots[n].size() : 0;
}

TEST(StackInstructions, Table) {
    // Locals fill the window from slot 0 and operands follow them. With two locals, for example,
    // the first pushed value is slot 2.
    const std::vector<Case> cases = {
        {"PUSHL and POPL of an array clone it",
         " local float array 2 init 1.0,2.0\n local float array 2\n PUSHL 0\n POPL 1\n CALL p\n"
         " RET",
         0,
         [](Vm&) {
             // PUSHL shares the buffer, which raises its count to 2, so POPL cannot take it over
             // and clones instead. The pushed reference is given up, and each local ends with its
             // own buffer at count 1.
             EXPECT_NE(shot(0, 0).buffer, shot(0, 1).buffer);
             EXPECT_EQ(shot(0, 0).count, 1u);
             EXPECT_EQ(shot(0, 1).count, 1u);
         }},
        {"POPL of a value with one reference moves it",
         " local float array 2 init 1.0,2.0\n local float array 2\n PUSHL 0\n UNIQUE\n CALL p\n"
         " POPL 1\n CALL p\n RET",
         0,
         [](Vm&) {
             // Two locals and the pushed value. The assertion ends the check early because the
             // comparisons below all depend on slot 2.
             ASSERT_EQ(depth(0), 3u);
             EXPECT_NE(shot(0, 2).buffer, shot(0, 0).buffer);
             EXPECT_EQ(shot(0, 2).count, 1u);
             EXPECT_EQ(shot(0, 0).count, 1u);
             // The address seen in slot 2 before POPL is now in local 1. UNIQUE had brought the
             // count to 1, so the buffer could be moved without a copy.
             EXPECT_EQ(shot(1, 1).buffer, shot(0, 2).buffer);
             EXPECT_EQ(shot(1, 1).count, 1u);
             EXPECT_EQ(depth(1), 2u);
         }},
        {"STL keeps T, DROP leaves the count at 2",
         " local float array 2 init 1.0,2.0\n local float array 2\n PUSHL 0\n UNIQUE\n STL 1\n"
         " CALL p\n DROP\n CALL p\n RET",
         0,
         [](Vm&) {
             // UNIQUE gives T a buffer of its own at count 1, and STL then shares it with local 1,
             // making 2. DROP removes the slot but not its reference, so the second snapshot still
             // shows 2 with only the locals left.
             EXPECT_EQ(shot(0, 2).buffer, shot(0, 1).buffer);
             EXPECT_EQ(shot(0, 1).count, 2u);
             EXPECT_EQ(shot(1, 1).count, 2u);
             EXPECT_EQ(depth(1), 2u);
         },
         true},
        {"STL of an inline value copies it and keeps T",
         " local vec2\n PUSHF 3.0\n STL 0\n CALL p\n DROP\n RET", 0,
         [](Vm&) {
             EXPECT_EQ(shot(0, 0).lanes[0], bits(3.0f));
             EXPECT_EQ(shot(0, 1).lanes[0], bits(3.0f));
         }},
        {"DUP copies the reference without a retain",
         " local float array 2\n PUSHL 0\n DUP\n CALL p\n FREE\n DROP\n RET", 0,
         [](Vm&) {
             // The local and PUSHL account for the count of 2, although three slots now hold the
             // address. The listing balances this by ending with one FREE, which releases, and one
             // DROP, which does not.
             EXPECT_EQ(shot(0, 1).buffer, shot(0, 2).buffer);
             EXPECT_EQ(shot(0, 1).count, 2u);
         }},
        {"SWAP exchanges lanes and references",
         " local float array 2\n PUSHL 0\n PUSHI 7\n SWAP\n CALL p\n FREE\n DROP\n RET", 0,
         [](Vm&) {
             // Before SWAP the array was in slot 1 and the 7 in slot 2. Afterwards the array is on
             // top, so FREE has to come before DROP in the listing.
             EXPECT_EQ(shot(0, 1).lanes[0], 7u);
             EXPECT_EQ(shot(0, 1).buffer, nullptr);
             EXPECT_EQ(shot(0, 2).buffer, shot(0, 0).buffer);
         }},
        {"UNIQUE copies a shared buffer and leaves a sole or absent reference alone",
         " local float array 2\n PUSHI 5\n UNIQUE\n PUSHL 0\n UNIQUE\n CALL p\n UNIQUE\n"
         " CALL p\n FREE\n DROP\n RET",
         0,
         [](Vm&) {
             // Slot 1 is the inline 5, which the first UNIQUE left as it was. Slot 2 was shared
             // with the local until the second UNIQUE copied it, bringing both counts to 1. The
             // third finds a sole reference and keeps the address.
             EXPECT_EQ(shot(0, 1).lanes[0], 5u);
             EXPECT_EQ(shot(0, 1).buffer, nullptr);
             EXPECT_NE(shot(0, 2).buffer, shot(0, 0).buffer);
             EXPECT_EQ(shot(0, 2).count, 1u);
             EXPECT_EQ(shot(0, 0).count, 1u);
             EXPECT_EQ(shot(1, 2).buffer, shot(0, 2).buffer);
         }},
        {"FREE releases, DROPN 0 does nothing, DROPN 2 drops two",
         " local float array 2\n PUSHL 0\n PUSHL 0\n FREE\n DROPN 0\n CALL p\n PUSHI 1\n"
         " DROPN 2\n CALL p\n RET",
         0,
         [](Vm&) {
             // The local and two PUSHL make 3, and FREE takes it to 2. The later DROPN 2 removes
             // the PUSHI value and the remaining array reference without releasing the latter,
             // hence the leak flag.
             EXPECT_EQ(shot(0, 0).count, 2u);
             EXPECT_EQ(depth(0), 2u);
             EXPECT_EQ(depth(1), 1u);
         },
         true},
        {"constants",
         " PUSHB 255\n PUSHI -1\n PUSHF 1.5\n PUSHI0\n PUSHI9\n PUSHZ\n PUSHONE\n PUSHZ4\n"
         " CALL p\n DROPN 8\n RET",
         0,
         [](Vm&) {
             // There are no locals, so slot n holds the result of the nth push, counted from 0.
             ASSERT_EQ(depth(0), 8u);
             // The byte operand is zero-extended: 255 stays 255 and does not turn into -1.
             EXPECT_EQ(shot(0, 0).lanes[0], 255u);
             EXPECT_EQ(shot(0, 1).lanes[0], 0xFFFFFFFFu);
             EXPECT_EQ(shot(0, 2).lanes[0], bits(1.5f));
             EXPECT_EQ(shot(0, 3).lanes[0], 0u);
             EXPECT_EQ(shot(0, 4).lanes[0], 9u);
             EXPECT_EQ(shot(0, 5).lanes[0], 0u);
             EXPECT_EQ(shot(0, 6).lanes[0], bits(1.0f));
             for (int i = 0; i < 4; ++i) {
                 EXPECT_EQ(shot(0, 7).lanes[i], 0u);
             }
         }},
        {"PUSHONE4 writes four lanes and leaves the others",
         " local mat4 init 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n PUSHL 0\n DROP\n PUSHONE4\n"
         " CALL p\n DROP\n PUSHE\n CALL p\n DROP\n RET",
         0,
         [](Vm&) {
             for (int i = 0; i < 4; ++i) {
                 EXPECT_EQ(shot(0, 1).lanes[i], bits(1.0f));
             }
             // DROP lowers top without clearing the slot, so PUSHONE4 lands on the lanes PUSHL
             // left there. Lane 4 still holds 5.0 and lane 15 holds 16.0.
             for (int i = 4; i < 16; ++i) {
                 EXPECT_EQ(shot(0, 1).lanes[i], bits(float(i + 1))) << i;
             }
             EXPECT_EQ(shot(1, 1).lanes[0], bits(1.0f)); // PUSHE keeps what the slot held
         }},
        {"PUSHLC reads one lane of a local",
         " local vec4 init 1.0,2.0,3.0,4.0\n PUSHLC 4 2 0\n CALL p\n DROP\n RET", 0,
         [](Vm&) { EXPECT_EQ(shot(0, 1).lanes[0], bits(3.0f)); }},
        {"PUSHLC with c = n stops with 12", " local vec3\n PUSHLC 3 3 0\n RET",
         kResultIndexOutOfBounds, nullptr},
        {"PUSHG copies an inline global, POPG stores and records it",
         " PUSHF 2.5\n POPG h\n PUSHG h\n POPG k\n PUSHI 4\n POPG g\n RET", 0,
         [](Vm& vm) {
             EXPECT_EQ(vm.globalFloat("k"), 2.5f);
             EXPECT_EQ(vm.globalInt("g"), 4);
             // Three POPG ran, but only the one to h has an output index to record, so the count
             // is 1.
             ASSERT_EQ(vm.m->writtenOutputCount, 1);
             EXPECT_EQ(writtenOutput(*vm.m, 0), &imageGlobals(vm.image())[1]);
         }},
        {"POPG of a global whose output index is -1 records nothing", " PUSHI 4\n POPG g\n RET", 0,
         [](Vm& vm) { EXPECT_EQ(writtenOutput(*vm.m, 0), nullptr); }},
        {"POPG of an array global clones a shared value", " PUSHG arr\n POPG arr\n RET", 0,
         [](Vm& vm) { EXPECT_EQ(bufferRefCount(&vm.global("arr")), 1u); }},
        {"the 11-byte example adds two vec3 locals into a third",
         " local vec3 init 1.0,2.0,3.0\n local vec3 init 0.5,0.25,-4.0\n local vec3\n"
         " PUSHL 0\n PUSHL 1\n FADD 3\n POPL 2\n CALL p\n RET",
         0,
         [](Vm& vm) {
             // FADD and POPL consumed both operands, leaving just the three locals.
             ASSERT_EQ(depth(0), 3u);
             // Lane by lane: 1.0 + 0.5, 2.0 + 0.25 and 3.0 - 4.0. Each sum is exact in a float, so
             // the bits can be compared.
             EXPECT_EQ(shot(0, 2).lanes[0], bits(1.5f));
             EXPECT_EQ(shot(0, 2).lanes[1], bits(2.25f));
             EXPECT_EQ(shot(0, 2).lanes[2], bits(-1.0f));
             // The four arithmetic and variable instructions take 11 bytes, CALL p takes 3 and RET
             // takes 1, which makes 15.
             EXPECT_EQ(functionCodeSize(imageFunction(vm.image(), 0)), 11u + 3 + 1);
         }},
    };
    runCases(cases);
}

TEST(StackInstructions, TheRoomCheckRefusesThePushPastTheLastSlot) {
    std::string body;
    for (int i = 0; i < 1994; ++i) {
        body += " local float\n";
    }
    // 4 globals and 1994 locals: slots 1998 and 1999 remain.
    runCases(
        {{"", body + " PUSHZ\n PUSHZ\n CALL p\n PUSHZ\n RET", kResultStackOverflow, [](Vm& vm) {
              // 1994 locals and two pushes make 1996 slots; with the 4 globals that fills all
              // 2000. The refused third PUSHZ leaves top at 1995.
              EXPECT_EQ(depth(0), 1996u);
              EXPECT_EQ(vm.m->frames[0].top, 1995);
          }}});
}

TEST(BranchInstructions, Table) {
    // JZ compares raw lane bits, so 0x80000000 counts as nonzero although it equals zero as a
    // float. The UNIMP cases check pc after the stop, which shows that operands are skipped first:
    // one opcode byte and a two-byte word give 3 for UNIMP10.
    const std::vector<Case> cases = {
        {"JZ on 1 falls through and drops", " PUSHI 1\n JZ out\n CALL p\nout: RET", 0,
         [](Vm&) { EXPECT_EQ(depth(0), 0u); }},
        {"JZ on 0 branches and drops", " PUSHI 0\n JZ out\n CALL p\nout: CALL p\n RET", 0,
         [](Vm&) {
             // A single snapshot shows that the branch skipped the first CALL p; its depth of 0
             // shows that the condition was popped.
             EXPECT_EQ(gSnapshots.size(), 1u);
             EXPECT_EQ(depth(0), 0u);
         }},
        {"JZ on -0.0 does not branch", " PUSHF 0x80000000\n JZ out\n CALL p\nout: RET", 0,
         [](Vm&) { EXPECT_EQ(gSnapshots.size(), 1u); }},
        {"JMP 0 continues with the next instruction", " JMP 0\n PUSHI 3\n POPG g\n RET", 0,
         [](Vm& vm) { EXPECT_EQ(vm.globalInt("g"), 3); }},
        // JMP at 0 lands at 16 (0 + 5 + 11); JMP at 16 with 0xFFFFFFF0 lands at 5 (16 + 5 - 16).
        {"a backward displacement continues at a + 5 + d",
         " JMP 11\n PUSHI 7\n POPG g\n RET\n NOP\n NOP\n JMP 0xFFFFFFF0", 0,
         [](Vm& vm) { EXPECT_EQ(vm.globalInt("g"), 7); }},
        {"IXPUSH keeps a negative index and drops T", " PUSHI -5\n IXPUSH\n CALL p\n RET", 0,
         [](Vm& vm) {
             // The index is stored as its raw 32 bits with no range check, so -5 becomes
             // 0xFFFFFFFB. indexTop names the top entry, so one push leaves it at 0.
             EXPECT_EQ(depth(0), 0u);
             EXPECT_EQ(vm.m->indexTop, 0);
             EXPECT_EQ(vm.m->indexStack[0], 0xFFFFFFFBu);
         }},
        {"NOP45 steps one byte",
         " NOP45\n PUSHI 3\n POPG g\n NOP\n NOP46\n NOP49\n NOP50\n"
         " NOP51\n RET",
         0, [](Vm& vm) { EXPECT_EQ(vm.globalInt("g"), 3); }},
        {"UNIMP10 steps over its word", " UNIMP10 0xFFFF\n RET", kResultNotImplemented,
         [](Vm& vm) { EXPECT_EQ(vm.m->frames[0].pc, 3u); }},
        {"UNIMP197 steps over its byte", " UNIMP197 9\n RET", kResultNotImplemented,
         [](Vm& vm) { EXPECT_EQ(vm.m->frames[0].pc, 2u); }},
        {"UNIMP198", " UNIMP198\n RET", kResultNotImplemented,
         [](Vm& vm) { EXPECT_EQ(vm.m->frames[0].pc, 2u); }},
        {"UNIMP199", " UNIMP199\n RET", kResultNotImplemented,
         [](Vm& vm) { EXPECT_EQ(vm.m->frames[0].pc, 2u); }},
        {"UNIMP196", " UNIMP196\n RET", kResultNotImplemented,
         [](Vm& vm) { EXPECT_EQ(vm.m->frames[0].pc, 1u); }},
        {"UNIMP200", " UNIMP200\n RET", kResultNotImplemented, nullptr},
        {"UNIMP201", " UNIMP201\n RET", kResultNotImplemented, nullptr},
    };
    runCases(cases);

    // Fills all 256 entries, each with its own position, so that an overwritten last entry would
    // show.
    std::string full;
    for (int i = 0; i < 256; ++i) {
        full += " IXPUSHB " + std::to_string(i) + "\n";
    }
    const std::string body = full + " IXPUSHB 0\n";
    runCases({{"the 257th IXPUSHB stops with 15 without consuming its byte", body + " RET",
               kResultIndexStackOverflow, [](Vm& vm) {
                   // The last entry is 255, yet indexTop reads 256: the refused push has already
                   // advanced it, but has written nothing.
                   EXPECT_EQ(vm.m->indexTop, 256);
                   EXPECT_EQ(vm.m->indexStack[255], 255u);
                   // 256 complete instructions of two bytes each, then the opcode of the refused
                   // one: 513.
                   EXPECT_EQ(vm.m->frames[0].pc, 256u * 2 + 1);
               }}});
    runCases({{"the 257th IXPUSH keeps T", full + " PUSHI 9\n IXPUSH\n RET",
               kResultIndexStackOverflow, [](Vm& vm) {
                   EXPECT_EQ(vm.m->indexTop, 256);
                   // Slot 0 still holds the 9, because the overflow is detected before T is
                   // popped.
                   EXPECT_EQ(vm.m->frames[0].top, 0);
               }}});
}

} // namespace
} // namespace glvm_detail

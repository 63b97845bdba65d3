/*
 * Checks the life of a machine list against a heap that counts allocations and can be made to fail
 * one of them, and then some value and layout rules the interpreter rests on. The machine tests
 * create a list, look at the fields of its machines, destroy the list and expect no live
 * allocation. One of them fills global slots and pool tables by hand, as a run would leave them,
 * to see that releasing and destroying give everything back. The remaining tests compare type
 * sizes, result messages, lane bits and field order with literal expectations.
 */
#include "shader/glsl/glvm/machine.h"

#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/result_codes.h"
#include "shader/glsl/glvm/testing/counting_heap.h"
#include "shader/glsl/glvm/testing/pool_check.h"

#include <gtest/gtest.h>

#include <string>

namespace glvm_detail {
namespace {

using testing::CountingHeap;
using testing::walkPool;

// Two functions with nothing to do but lend recognisable addresses to the builtin table; no test
// calls them.
void entryA() {}
void entryB() {}

// A count of 0 or less must return before the first allocation, so the heap's count stays 0, and
// the null handle that comes back must be acceptable to destroyMachines.
TEST(Machines, NoCountMakesNothing) {
    CountingHeap heap;
    EXPECT_EQ(createMachines(nullptr, 0), nullptr);
    EXPECT_EQ(createMachines(nullptr, -1), nullptr);
    EXPECT_EQ(heap.allocations(), 0);
    destroyMachines(nullptr);
}

// A null table is allowed here and leaves all 68 builtin entries null.
TEST(Machines, AMachineStartsIdleAndEmpty) {
    CountingHeap heap;
    Machine** list = createMachines(nullptr, 3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(machineCount(list), 3u);
    // The handle points 8 bytes into its allocation, behind the count, so its alignment for
    // machine pointers is worth checking separately.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % alignof(Machine*), 0u);
    // One allocation for the list and its machines, then three for each machine: 1 + 3 * 3 = 10.
    EXPECT_EQ(heap.allocations(), 1 + 3 * 3);
    for (int i = 0; i < 3; ++i) {
        const Machine& m = *list[i];
        EXPECT_EQ(m.slotCapacity, 2000);
        EXPECT_EQ(m.frameCapacity, 256);
        EXPECT_EQ(m.frameIndex, -1);
        EXPECT_EQ(m.indexTop, -1);
        EXPECT_EQ(m.image, nullptr);
        EXPECT_EQ(m.contextWord, 0u);
        EXPECT_EQ(m.runState, 0);
        EXPECT_EQ(m.result, 0);
        EXPECT_EQ(m.writtenOutputs, nullptr);
        EXPECT_EQ(m.writtenOutputCount, 0);
        EXPECT_EQ(m.resetList, nullptr);
        EXPECT_EQ(m.globalsInitialised, 0);
        EXPECT_EQ(m.globalSlotCount, 0u);
        EXPECT_EQ(m.uniformGeneration, 0u);
        for (int e = 0; e < kBuiltinCount; ++e) {
            EXPECT_EQ(m.builtins[e], nullptr);
        }
        // A null buffer means that the slot holds no reference. A stray pointer in a fresh slot
        // would later be taken for a view to release. The assertion ends the test at the first bad
        // slot instead of reporting up to 2000.
        for (int s = 0; s < 2000; ++s) {
            ASSERT_EQ(m.slots[s].buffer, nullptr);
        }
        // The pool's first chunk holds one free block of 0x20000 bytes.
        const auto walk = walkPool(m.pool);
        EXPECT_EQ(walk.error, "");
        ASSERT_EQ(walk.chunks.size(), 1u);
        ASSERT_EQ(walk.chunks[0].size(), 1u);
        EXPECT_EQ(walk.chunks[0][0].size, 0x20000u);
        EXPECT_EQ(m.pool->flags, 0u);
    }
    EXPECT_NE(list[0], list[1]);
    destroyMachines(list);
    EXPECT_EQ(heap.live(), 0);
}

// createMachines takes the address of the owner's table pointer, so there are two ways to have no
// built-ins: no address at all, or an address with a null pointer behind it. The second half
// covers the latter.
TEST(Machines, TheBuiltinTableIsCopied) {
    BuiltinEntry table[kBuiltinCount] = {};
    // The first and the last index of the 68 entries are set, so a copy that stops short or is
    // shifted shows up; entry 31 stays null and must arrive null.
    table[0] = entryA;
    table[67] = entryB;
    const BuiltinEntry* owner = table;
    Machine** list = createMachines(&owner, 2);
    ASSERT_NE(list, nullptr);
    table[0] = nullptr; // a copy, not the owner's table
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(list[i]->builtins[0], entryA);
        EXPECT_EQ(list[i]->builtins[67], entryB);
        EXPECT_EQ(list[i]->builtins[31], nullptr);
    }
    destroyMachines(list);
    const BuiltinEntry* none = nullptr;
    list = createMachines(&none, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0]->builtins[0], nullptr);
    destroyMachines(list);
}

// Four machines need 1 + 4 * 3 = 13 allocations, so failing numbers 0 to 12 in turn reaches each
// point of the construction. With number 5, the list, the whole first machine and the second
// machine's slots exist already and must all be freed.
TEST(Machines, AFailedAllocationAnywhereFreesEverything) {
    // The list, then per machine its slots, its frames and its pool.
    for (int at = 0; at < 1 + 4 * 3; ++at) {
        CountingHeap heap;
        heap.failAt(at);
        EXPECT_EQ(createMachines(nullptr, 4), nullptr) << "allocation " << at;
        EXPECT_EQ(heap.live(), 0) << "allocation " << at;
        // The failed attempt is counted too, so at + 1 means that nothing more was requested after
        // the failure.
        EXPECT_EQ(heap.allocations(), at + 1);
    }
}

// Builds by hand the state a run leaves: a shared pool buffer in slot 0, an inline value in slot
// 1, a heap buffer in slot 2 and two tables in the pool.
TEST(Machines, DestroyingReleasesGlobalsAndReturnsTheTables) {
    CountingHeap heap;
    Machine** list = createMachines(nullptr, 1);
    ASSERT_NE(list, nullptr);
    Machine& m = *list[0];
    Slot held{};
    ASSERT_EQ(createBuffer(&m.slots[0], 16, nullptr, m.pool), 1);
    // A second view of the same buffer, outside the globals, keeps it alive when slot 0 lets go;
    // the count of 1 further down proves that exactly one reference was given up.
    ASSERT_EQ(retainView(&held, &m.slots[0]), 1);
    ASSERT_EQ(createBuffer(&m.slots[2], 8, nullptr, nullptr), 1); // a heap buffer
    m.slots[1].lanes[0] = 7;                                      // inline
    // The release walks this many slots from slot 0, so 3 takes in both buffers and the inline
    // slot between them.
    m.globalSlotCount = 3;
    m.writtenOutputs = static_cast<unsigned char*>(poolAllocZeroed(m.pool, 3, sizeof(void*)));
    m.writtenOutputCount = 3;
    // The address of held serves as a recognisable pointer value and is never read as a
    // descriptor. Entry 2 is left alone and must read null, since the table was allocated zeroed.
    setWrittenOutput(m, 1, reinterpret_cast<const VariableDesc*>(&held));
    EXPECT_EQ(writtenOutput(m, 1), reinterpret_cast<const VariableDesc*>(&held));
    EXPECT_EQ(writtenOutput(m, 2), nullptr);
    m.resetList = static_cast<uint32_t*>(poolAlloc(m.pool, 12));

    releaseGlobalViews(&m);
    EXPECT_EQ(m.globalSlotCount, 0u);
    EXPECT_EQ(m.slots[0].buffer, nullptr);
    EXPECT_EQ(m.slots[2].buffer, nullptr);
    EXPECT_EQ(bufferRefCount(&held), 1u);
    // Must come before the list is destroyed: the buffer behind held lives in the machine's pool,
    // which goes away with the machine.
    releaseView(&held);
    releaseGlobalViews(nullptr);

    destroyMachines(list);
    EXPECT_EQ(heap.live(), 0);
}

// The value column is the whole size in bytes, the element column the size of one component, or of
// one column for a matrix. For code -87 that is 36 bytes in columns of 12, whose own code is -96.
// Scalars are their own element, and codes outside the known range give 0 throughout.
TEST(TypeCodes, ValueAndElementSizes) {
    const struct {
        int code;
        uint32_t value, element;
        int elementCode;
    } cases[] = {
        {-100, 4, 4, -100}, {-99, 4, 4, -99},   {-98, 4, 4, -98},   {-97, 8, 4, -98},
        {-96, 12, 4, -98},  {-95, 16, 4, -98},  {-94, 8, 4, -99},   {-93, 12, 4, -99},
        {-92, 16, 4, -99},  {-91, 8, 4, -100},  {-90, 12, 4, -100}, {-89, 16, 4, -100},
        {-88, 16, 8, -97},  {-87, 36, 12, -96}, {-86, 64, 16, -95}, {-85, 8, 8, 0},
        {-78, 8, 8, 0},     {-77, 0, 0, 0},     {-101, 0, 0, 0},    {-1, 0, 0, 0},
        {0, 0, 0, 0},       {5, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(typeValueSize(c.code), c.value) << c.code;
        EXPECT_EQ(typeElementSize(c.code), c.element) << c.code;
        EXPECT_EQ(typeElementCode(c.code), c.elementCode) << c.code;
    }
}

// The messages are listed in code order, so the position in the array is the code. The static
// assertion makes a new result code fail to compile until its message is added here.
TEST(ResultCodes, EveryMessage) {
    const char* expected[] = {
        "No error",
        "Invalid VM handle",
        "The shader does not contain valid bytecode",
        "The function does not contain valid bytecode",
        "The bytecode is generated by newer compiler",
        "Invalid shader entry point",
        "Illegal instruction",
        "Built-in function do not exists",
        "Built-in variable do not exists",
        "Not enough memory or resources",
        "Stack overflow",
        "Shader execution timed out",
        "Array index out of bounds",
        "Fragment shader discarded",
        "Cannot write to fragment output",
        "Index stack overflow",
        "The machine is already running",
        "Not implemented",
        "Execution halted",
        "Missing startup info",
        "Native function do not exists",
        "Unresolved native function",
        "Unable to instantiate an object of an unknown type",
        "Integer division by zero",
        "Execution error.",
        "Initialization error.",
    };
    static_assert(sizeof(expected) / sizeof(expected[0]) == kResultCodeCount);
    for (int code = 0; code < kResultCodeCount; ++code) {
        EXPECT_EQ(std::string(resultMessage(code)), expected[code]) << code;
    }
    // 26 is the first code past the table and -1 the nearest below it.
    for (int code : {26, -1, 1000}) {
        EXPECT_EQ(std::string(resultMessage(code)), "Unknown error");
    }
}

// Buffer pointer first and value area at byte 8 is the slot layout that the lane helpers assume.
TEST(Layout, SlotsFramesAndStartupInfoKeepTheirFieldOrder) {
    Slot s{};
    auto* base = reinterpret_cast<unsigned char*>(&s);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&s.buffer), base);
    EXPECT_EQ(valueArea(s), base + 8);
    setLaneFloat(s, 3, -2.5f);
    // -2.5 is -1.25 * 2: sign bit set, exponent field 128 and fraction 0.25 give 0xC0200000, so
    // the lane holds the float's bits and not a converted number.
    EXPECT_EQ(s.lanes[3], 0xC0200000u);
    setLaneInt(s, 15, -1);
    EXPECT_EQ(s.lanes[15], 0xFFFFFFFFu);
    EXPECT_EQ(laneInt(s, 15), -1);
    EXPECT_LT(offsetof(Frame, function), offsetof(Frame, code));
    EXPECT_LT(offsetof(Frame, code), offsetof(Frame, window));
    EXPECT_LT(offsetof(Frame, window), offsetof(Frame, pc));
    EXPECT_LT(offsetof(Frame, pc), offsetof(Frame, top));
    EXPECT_LT(offsetof(StartupInfo, context), offsetof(StartupInfo, lightCount));
    EXPECT_LT(offsetof(StartupInfo, flags), offsetof(StartupInfo, rayDepth));
    EXPECT_LT(offsetof(StartupInfo, natives), offsetof(StartupInfo, nativeCount));
    EXPECT_LT(offsetof(StartupInfo, renderContext), offsetof(StartupInfo, uniformGeneration));
}

} // namespace
} // namespace glvm_detail

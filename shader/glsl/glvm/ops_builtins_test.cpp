// Built-in variables and functions through recording builtin tables.
#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/builtins.h"
#include "shader/glsl/glvm/native_records.h"
#include "shader/glsl/glvm/result_codes.h"
#include "shader/glsl/glvm/run.h"
#include "shader/glsl/glvm/testing/vm_fixture.h"
#include "shader/glsl/glvm/verify.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace glvm_detail {
namespace {

using testing::Vm;

// The arguments of one call to a state entry, with the table position it was called through.
struct StateCall {
    int entry;
    void* out;
    int32_t count;
    int32_t index;
    uint64_t context;
};
// Shared by the recording entries, so a test clears it before each run whose calls it counts.
std::vector<StateCall> gState;

// The signature carries no entry number, so each position gets an instantiation of its own that
// knows it. Writing the number to out as a float lets a test follow the value as well: entry 35
// leaves 35.0.
template <int E>
void recordState(void* out, int32_t count, int32_t index, uint64_t context) {
    gState.push_back({E, out, count, index, context});
    const float v = float(E);
    std::memcpy(out, &v, 4);
}

template <int... E>
void fillStateEntries(BuiltinEntry* table, std::integer_sequence<int, E...>) {
    ((table[E] = reinterpret_cast<BuiltinEntry>(&recordState<E>)), ...);
}

// Fills positions 0 to 52, which reach the highest entry in the variable table, then clears the
// first two. Later positions stay null.
struct StateTable {
    BuiltinEntry e[kBuiltinCount] = {};
    StateTable() {
        fillStateEntries(e, std::make_integer_sequence<int, 53>{});
        e[0] = e[1] = nullptr; // no fragment outputs to deliver
    }
};

// Binds the globals that the C and C1 rows look up. The three-element array makes form C report a
// count of 3, and the struct stands behind 306 and 497.
constexpr const char* kVariableGlobals = R"(
    type S size 8
    member float at 0
    member float at 4
    global st S
    global arr float array 3
    global g float
    special framedata st
    special depthrange st
    special clipplane arr
    special texmatrix0 arr
    special texmatrix1 arr
    special texmatrix2 arr
    special texmatrix3 arr
    special texcoord arr
    special texdu arr
    special texdv arr
    special vertexdata arr
)";

// Walks from the first id in the table to the last and runs a small program for each one found.
// What is expected follows from the row's form, so a new row is covered as long as its id lies
// within the loop.
TEST(BuiltinVariables, EveryRowReachesItsEntry) {
    StateTable table;
    int rows = 0;
    for (uint32_t id = 258; id <= 550; ++id) {
        const VariableRow* row = findVariableRow(id);
        if (!row) {
            continue;
        }
        ++rows;
        SCOPED_TRACE(id);
        // The index 1 is pushed for each id, also for those that must ignore it; form A and 306
        // still have to report -1.
        Vm vm(std::string(kVariableGlobals) + "function main\n IXPUSHB 1\n BVAR " +
                  std::to_string(id) + "\n POPG g\n RET\n",
              table.e);
        vm.startup.lightCount = 7;
        vm.startup.rayDepth = 3;
        vm.startup.diffuseRayDepth = 2;
        vm.startup.rayFlags = 0x11;
        int context = 0;
        vm.startup.context = &context;
        gState.clear();
        ASSERT_EQ(vm.run(), 0u);
        if (row->form == VariableForm::Direct) {
            EXPECT_TRUE(gState.empty());
            // The last alternative is id 285, which reads rayFlags.
            const int32_t expect = id == 258 ? 7 : id == 281 ? 3 : id == 282 ? 2 : 0x11;
            EXPECT_EQ(vm.globalInt("g"), expect);
            continue;
        }
        ASSERT_EQ(gState.size(), 1u);
        const StateCall& c = gState[0];
        EXPECT_EQ(c.entry, row->entry);
        EXPECT_EQ(c.context, reinterpret_cast<uintptr_t>(&context));
        switch (row->form) {
        case VariableForm::A:
            EXPECT_EQ(c.count, 1);
            EXPECT_EQ(c.index, -1);
            // The entry wrote into the pushed slot, and POPG carried that value on to g.
            EXPECT_EQ(vm.globalFloat("g"), float(row->entry));
            break;
        case VariableForm::B:
            EXPECT_EQ(c.count, 1);
            EXPECT_EQ(c.index, 1);
            break;
        case VariableForm::C:
            EXPECT_EQ(c.count, 3);
            EXPECT_EQ(c.index, 1);
            // The entry must get the global's own buffer, not a copy, or its write would be lost
            // to later reads of the global.
            EXPECT_EQ(c.out, vm.global("arr").buffer);
            EXPECT_EQ(vm.m->indexTop, 0); // kept for ELEM
            break;
        case VariableForm::C1:
            EXPECT_EQ(c.count, 1);
            EXPECT_EQ(c.index, id == 497 ? 1 : -1);
            EXPECT_EQ(c.out, vm.global("st").buffer);
            break;
        case VariableForm::Direct:
            break;
        }
    }
    // Guards the sort order too: a row out of place can be missed by the binary search, and the
    // count would drop.
    EXPECT_EQ(rows, 43);
}

// The failing cases must stop with the right code before an entry is called; the others must reach
// the expected entry with the expected index.
TEST(BuiltinVariables, ChecksAndRenumbering) {
    StateTable table;
    struct Case {
        const char* what;
        std::string listing;
        uint32_t code;
        int entry;     // the entry called, -1 none
        int32_t index; // its index
    };
    // Without a version line the listing is read with the current numbering, which is why 432 has
    // a row only in the version 3 case.
    const std::string arr2 = "global tc float array 2\nspecial texcoord tc\nfunction main\n";
    const Case cases[] = {
        {"550 with index 2 of 2", arr2 + " IXPUSHB 2\n BVAR 550\n FREE\n RET\n",
         kResultIndexOutOfBounds, -1, 0},
        {"550 with an empty index stack", arr2 + " BVAR 550\n FREE\n RET\n",
         kResultIndexOutOfBounds, -1, 0},
        {"550 with index 1", arr2 + " IXPUSHB 1\n BVAR 550\n FREE\n RET\n", 0, 21, 1},
        {"515 with an empty index stack", "function main\n BVAR 515\n DROP\n RET\n", 0, 22, -1},
        {"version 3 reads 432 as 532",
         "version 3\nglobal tm mat4 array 2\nspecial texmatrix0 tm\nfunction main\n IXPUSHB 0\n"
         " BVAR 432\n FREE\n RET\n",
         0, 14, 0},
        {"version 4 reads 432",
         "global tm mat4 array 2\nspecial texmatrix0 tm\nfunction main\n"
         " IXPUSHB 0\n BVAR 432\n FREE\n RET\n",
         kResultNoBuiltinVariable, -1, 0},
        {"a missing global", "function main\n IXPUSHB 0\n BVAR 550\n FREE\n RET\n",
         kResultNoBuiltinVariable, -1, 0},
        {"an id without a row", "function main\n BVAR 600\n DROP\n RET\n", kResultNoBuiltinVariable,
         -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Vm vm(c.listing, table.e);
        // The images pass verification even where the run is to fail, so these checks belong to
        // the handler at run time.
        EXPECT_EQ(verifyImage(vm.image()), "");
        gState.clear();
        EXPECT_EQ(vm.run(), c.code);
        if (c.entry < 0) {
            EXPECT_TRUE(gState.empty());
        } else {
            ASSERT_EQ(gState.size(), 1u);
            EXPECT_EQ(gState[0].entry, c.entry);
            EXPECT_EQ(gState[0].index, c.index);
        }
        // Checked after failed runs as well: a stop must not leave a buffer reference behind.
        EXPECT_EQ(vm.poolLeaks(), "");
    }
    // A null entry leaves S0 as the slot held it.
    Vm none("global g float\nfunction main\n PUSHF 5.0\n DROP\n BVAR 517\n POPG g\n RET\n");
    // The dropped 5.0 still lies in the slot that BVAR pushes again, and with no entry nothing
    // overwrites it.
    EXPECT_EQ(none.run(), 0u);
    EXPECT_EQ(none.globalFloat("g"), 5.0f);
}

// --- Functions.

std::vector<std::vector<float>> gFloats; // what a record's pointers showed
// Entries copy what they see into these containers while they run. The record and some arrays it
// points to are locals of the handler and are gone once it returns.
std::vector<int32_t> gInts;
std::vector<void*> gPointers;

// A null pointer gives an empty vector, so a field that was not set shows up as a failed
// comparison and not as a crash.
std::vector<float> read(const float* p, int n) {
    return p ? std::vector<float>(p, p + n) : std::vector<float>{};
}

void evalLight(void* record) {
    auto* r = static_cast<LightEvalRecord*>(record);
    gFloats = {read(r->position, 3), read(r->normal, 3)};
    gInts = {r->lightIndex};
    gPointers = {r->result};
}
// Each result lane gets a value of its own, 0.5 to 3.5, so a test can tell that the lanes arrive
// in order.
void trace(void* record) {
    auto* r = static_cast<TraceRecord*>(record);
    gFloats = {read(r->normal, 3), read(r->direction, 3), read(r->weight, 4), {r->ior}};
    gInts = {r->rayType, r->mode};
    for (int i = 0; i < 4; ++i) {
        r->result[i] = 0.5f + float(i);
    }
}
void irradiance(void* record) {
    auto* r = static_cast<IrradianceRecord*>(record);
    gFloats = {read(r->normal, 3), {r->weight}};
    r->result[0] = 9.0f;
}
// Records the count and scale ahead of the sampler, so the tests list them in that order.
void randomSample(TextureCallRecord* r) {
    gFloats = {read(r->coordinates, 3)};
    gInts = {r->coordinateCount, r->dimensionScale, int32_t(r->sampler)};
    r->result[0] = 0.25f;
}
void textureInfo(void* record) {
    auto* r = static_cast<TextureInfoRecord*>(record);
    gInts = {int32_t(r->sampler), r->count};
    r->result[0] = 64.0f;
}
void closure(void* block, uint64_t) {
    gPointers = {block};
}
float occlusion(void* block, uint64_t) {
    gPointers = {block};
    return 0.75f;
}
int32_t intersect(const float* direction, void* data, uint64_t) {
    gFloats = {read(direction, 3)};
    gPointers = {data};
    return 1;
}

// Only 297 among the closures has an entry here; the other closure ids would find null.
struct FunctionTable {
    BuiltinEntry e[kBuiltinCount] = {};
    FunctionTable() {
        e[33] = reinterpret_cast<BuiltinEntry>(evalLight);
        e[32] = reinterpret_cast<BuiltinEntry>(trace);
        e[34] = reinterpret_cast<BuiltinEntry>(irradiance);
        e[26] = reinterpret_cast<BuiltinEntry>(randomSample);
        e[29] = reinterpret_cast<BuiltinEntry>(textureInfo);
        e[53] = reinterpret_cast<BuiltinEntry>(closure);
        e[64] = reinterpret_cast<BuiltinEntry>(occlusion);
        e[65] = reinterpret_cast<BuiltinEntry>(intersect);
    }
};

// args is laid out for 317 as 4-byte words. Word 2, at byte 8, is the ray type 5 and word 3 the
// mode 22; words 4 to 7 are the weight, word 9 the ior 1.5, words 10 to 12 the direction and 13 to
// 15 the normal.
constexpr const char* kFunctionGlobals = R"(
    type Res size 16
    member vec4 at 0
    type Args size 64
    member float array 16 at 0
    global res Res
    global args Args init 0,0,5,22,1.0,1.0,1.0,1.0,0,1.5,0.0,0.0,-1.0,0.0,1.0,0.0
    global pos vec3 init 1.0,2.0,3.0
    global nrm vec3 init 0.0,0.0,1.0
    global idx int init 4
    global r4 vec4
    global rf float
    global ri int
)";

void clearSeen() {
    gFloats.clear();
    gInts.clear();
    gPointers.clear();
}

TEST(BuiltinFunctions, RecordsAndStackEffects) {
    FunctionTable table;
    // Runs one code fragment and checks what holds for all of them: the image verifies, the run
    // returns 0 and no buffer leaks. The machine is handed back so that its globals can still be
    // read.
    auto run = [&](const char* code, bool nullTable = false) {
        auto vm = std::make_unique<Vm>(std::string(kFunctionGlobals) + "function main\n" + code +
                                           "\n RET\n",
                                       nullTable ? nullptr : table.e);
        EXPECT_EQ(verifyImage(vm->image()), "") << code;
        clearSeen();
        EXPECT_EQ(vm->run(), 0u) << code;
        EXPECT_EQ(vm->poolLeaks(), "") << code;
        return vm;
    };
    {
        // Pushed first means deepest: idx ends up in S(3), pos in S(2), nrm in S(1) and res in
        // S(0).
        auto vm = run(" PUSHG idx\n PUSHG pos\n PUSHG nrm\n PUSHG res\n BFUNC 267");
        EXPECT_EQ(gFloats, (std::vector<std::vector<float>>{{1, 2, 3}, {0, 0, 1}}));
        EXPECT_EQ(gInts, (std::vector<int32_t>{4}));
        EXPECT_EQ(gPointers[0], vm->global("res").buffer);
        EXPECT_EQ(bufferRefCount(&vm->global("res")), 1u); // released, four popped
    }
    {
        auto vm = run(" PUSHI 3\n PUSHG nrm\n BFUNC 275\n POPG r4");
        EXPECT_EQ(gInts, (std::vector<int32_t>{3, 22}));
        EXPECT_EQ(gFloats,
                  (std::vector<std::vector<float>>{{0, 0, 1}, {0, 0, 0}, {1, 1, 1, 1}, {1.44f}}));
        EXPECT_EQ(vm->globalFloat("r4", 3), 3.5f); // the result in S1
    }
    {
        // The extra operand is the ior, recorded as the last of the four float groups, hence
        // gFloats[3].
        auto vm = run(" PUSHI 2\n PUSHG nrm\n PUSHF 1.25\n BFUNC 278\n POPG r4");
        EXPECT_EQ(gInts, (std::vector<int32_t>{2, 22}));
        EXPECT_EQ(gFloats[3], (std::vector<float>{1.25f}));
        EXPECT_EQ(vm->globalFloat("r4", 0), 0.5f); // the result in S2
    }
    {
        auto vm = run(" PUSHG args\n BFUNC 317\n POPG r4");
        EXPECT_EQ(gInts, (std::vector<int32_t>{5, 22}));
        EXPECT_EQ(gFloats,
                  (std::vector<std::vector<float>>{{0, 1, 0}, {0, 0, -1}, {1, 1, 1, 1}, {1.5f}}));
        EXPECT_EQ(vm->globalFloat("r4", 1), 1.5f); // S0 inline with the result
        EXPECT_EQ(bufferRefCount(&vm->global("args")), 1u);
    }
    {
        auto vm = run(" PUSHG nrm\n PUSHF 0.5\n BFUNC 276\n POPG r4");
        EXPECT_EQ(gFloats, (std::vector<std::vector<float>>{{0, 0, 1}, {0.5f}}));
        EXPECT_EQ(vm->globalFloat("r4", 0), 9.0f);
    }
    {
        // The 6 becomes the third coordinate and the 16 is passed on as the scale.
        auto vm = run(" PUSHI 6\n PUSHI 16\n BFUNC 277\n POPG r4");
        EXPECT_EQ(gFloats, (std::vector<std::vector<float>>{{0, 0, 6}}));
        EXPECT_EQ(gInts, (std::vector<int32_t>{3, 16, 0}));
        EXPECT_EQ(vm->globalFloat("r4", 0), 0.25f);
    }
    // The third character tells the two ids apart: 311 asks for a count of 1, 312 for 2.
    for (const char* id : {"311", "312"}) {
        auto vm = run((std::string(" PUSHI 77\n BFUNC ") + id + "\n POPG r4").c_str());
        EXPECT_EQ(gInts, (std::vector<int32_t>{77, id[2] == '1' ? 1 : 2}));
        EXPECT_EQ(vm->globalFloat("r4", 0), 64.0f);
    }
    {
        auto vm = run(" PUSHG res\n BFUNC 297");
        EXPECT_EQ(gPointers[0], vm->global("res").buffer);
    }
    {
        auto vm = run(" PUSHG res\n BFUNC 314\n POPG rf");
        EXPECT_EQ(vm->globalFloat("rf"), 0.75f);
        // A missing entry must still leave a defined value, so 0 has to replace the struct that
        // was in the slot.
        auto none = run(" PUSHG res\n BFUNC 314\n POPG rf", true);
        EXPECT_EQ(none->globalFloat("rf"), 0.0f);
    }
    {
        auto vm = run(" PUSHG nrm\n PUSHG res\n BFUNC 380\n POPG ri");
        EXPECT_EQ(gFloats, (std::vector<std::vector<float>>{{0, 0, 1}}));
        EXPECT_EQ(vm->globalInt("ri"), 1);
        auto none = run(" PUSHG nrm\n PUSHG res\n BFUNC 380\n POPG ri", true);
        EXPECT_EQ(none->globalInt("ri"), 0);
    }
    {
        // 317 without an entry: the struct released, S0 left inline.
        auto none = run(" PUSHG args\n BFUNC 317\n POPG r4", true);
        EXPECT_EQ(bufferRefCount(&none->global("args")), 1u);
    }
}

TEST(BuiltinFunctions, IdsWithoutARowAreNotImplemented) {
    // These ids fill the gap between the function rows 278 and 297. Some of them, such as 279, are
    // variable ids, which must not be accepted as functions.
    for (uint32_t id = 279; id <= 296; ++id) {
        Vm vm("function main\n BFUNC " + std::to_string(id) + "\n");
        EXPECT_EQ(vm.run(), uint32_t(kResultNotImplemented)) << id;
    }
    // Past the last row, so here the search runs off the end of the table.
    Vm outside("function main\n BFUNC 400\n");
    EXPECT_EQ(outside.run(), uint32_t(kResultNotImplemented));
}

} // namespace
} // namespace glvm_detail

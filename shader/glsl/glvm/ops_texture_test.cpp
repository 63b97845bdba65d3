// Texture lookups through recording entries, derivatives and noise.
#include "shader/glsl/glvm/native_records.h"
#include "shader/glsl/glvm/noise.h"
#include "shader/glsl/glvm/run.h"
#include "shader/glsl/glvm/testing/vm_fixture.h"
#include "shader/glsl/glvm/verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glvm_detail {
namespace {

using testing::Vm;

// What one lookup received. The coordinates are copied apart from the record, whose own pointer is
// only good for a null test once the entry has returned.
struct Call {
    int entry;
    TextureCallRecord record;
    std::vector<float> coordinates;
};
// Cleared before each run, so its size is the number of entries that one instruction called.
std::vector<Call> gCalls;

// An entry is not told its own number, so each number gets its own instantiation. The results
// identify the entry as well: 26 answers 26.0, 26.25, 26.5 and 26.75.
template <int E>
void recordLookup(TextureCallRecord* r) {
    Call c{E, *r, {}};
    // The fixed form passes a null pointer, which leaves the vector empty. Otherwise four floats
    // are read, whatever coordinateCount says.
    if (r->coordinates) {
        c.coordinates.assign(r->coordinates, r->coordinates + 4);
    }
    gCalls.push_back(c);
    for (int i = 0; i < 4; ++i) {
        r->result[i] = float(E) + 0.25f * float(i);
    }
}

struct Case {
    const char* name;
    const char* code; // after the sampler (0x1234, 0x5678) and the coordinates (0.5, 0.75)
    // Table indices that get a recording entry. The others stay null, which is how the fallback
    // and the no-call cases are set up.
    std::vector<int> bound;
    int calledEntry; // -1: no call
    int count;
    int scale;
    float extra;
    int flag;
    bool nullCoordinates;
    int depth; // operand slots left, the sampler's included
};

TEST(TextureLookups, Table) {
    // Depth separates two kinds of no-call. TEX 0x4C with a null entry still consumes the
    // coordinates and leaves 1 slot, while TEX 0x08 touches nothing and leaves 2. TEXAUX 0x68 also
    // leaves its extra float, making 3.
    const Case cases[] = {
        {"0x48: Texture with two coordinates", "TEX 0x48", {26}, 26, 2, 16, 0, 0, false, 1},
        {"0x4C with Texture null", "TEX 0x4C", {}, -1, 0, 0, 0, 0, false, 1},
        {"0xC8 with TextureFixed bound", "TEX 0xC8", {26, 27}, 27, 2, 16, 0, 0, true, 1},
        {"0xC8 with TextureFixed null", "TEX 0xC8", {26}, 26, 2, 16, 0, 0, false, 1},
        {"0x6C: the extra float and flag",
         "PUSHF 3.5\n TEX 0x6C",
         {26},
         26,
         3,
         16,
         3.5f,
         1,
         false,
         1},
        {"0x08 does nothing", "TEX 0x08", {26}, -1, 0, 0, 0, 0, false, 2},
        {"TEXCUBE 0x44 passes three", "TEXCUBE 0x44", {30}, 30, 3, 16, 0, 0, false, 1},
        {"TEXPROJ has scale 0", "TEXPROJ 0x4C", {28}, 28, 3, 0, 0, 0, false, 1},
        {"TEXAUX on entry 67", "TEXAUX 0x48", {67}, 67, 2, 16, 0, 0, false, 1},
        {"TEXAUX takes no three-operand form",
         "PUSHF 1.0\n TEXAUX 0x68",
         {67},
         -1,
         0,
         0,
         0,
         0,
         false,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltinEntry table[kBuiltinCount] = {};
        for (int e : c.bound) {
            // The template argument must be a compile-time constant, so the number is mapped by
            // hand. Anything not listed falls through to 67, so a new entry number needs its own
            // arm.
            const TextureEntry f = e == 26   ? recordLookup<26>
                                   : e == 27 ? recordLookup<27>
                                   : e == 28 ? recordLookup<28>
                                   : e == 30 ? recordLookup<30>
                                             : recordLookup<67>;
            table[e] = reinterpret_cast<BuiltinEntry>(f);
        }
        // The probe below must convert to a plain function pointer and so cannot capture; static
        // locals are reachable without a capture. They outlive the iteration and are overwritten
        // whenever the probe runs.
        static int32_t depth;
        static uint32_t lanes[4];
        static Machine* machine;
        // DROPN removes as many slots as the case expects to remain, so that main returns with an
        // empty operand stack.
        Vm vm(std::string("global s sampler2D init 0x1234,0x5678\nglobal uv vec2 init "
                          "0.5,0.75\nfunction main\n PUSHG s\n PUSHG uv\n") +
                  c.code + "\n CALL probe\n DROPN " + std::to_string(c.depth) +
                  "\n RET\nfunction probe\n native 0 result void\nentry main\n",
              table);
        EXPECT_EQ(verifyImage(vm.image()), "");
        VmNativeFunctionInfo_t info{"probe", nullptr, nullptr, nullptr};
        // The unary plus turns the lambda into a function pointer, which reinterpret_cast needs as
        // its source.
        info.function = reinterpret_cast<void*>(+[](NativeCallRecord*) {
            const Frame& f = machine->frames[machine->frameIndex];
            // main has no locals, so top + 1 counts operands only and window slot 0 is the
            // sampler's.
            depth = f.top + 1;
            std::memcpy(lanes, f.window[0].lanes, sizeof lanes);
        });
        const VmNativeFunctionInfo_t* natives[] = {&info};
        vm.startup.natives = natives;
        vm.startup.nativeCount = 1;
        // Only the address matters: it must come back unchanged in callRecord.
        int context = 0;
        vm.startup.context = &context;
        machine = vm.m;
        gCalls.clear();
        // A failing assertion leaves the whole test, so the remaining table rows do not run.
        ASSERT_EQ(vm.run(), 0u);
        EXPECT_EQ(depth, c.depth);
        if (c.calledEntry < 0) {
            EXPECT_TRUE(gCalls.empty());
            EXPECT_EQ(lanes[0], 0x1234u); // the sampler slot unchanged
            continue;
        }
        ASSERT_EQ(gCalls.size(), 1u);
        const Call& call = gCalls[0];
        EXPECT_EQ(call.entry, c.calledEntry);
        // The two sampler lanes form one 64-bit handle, with lane 0 in the low half: 0x5678
        // shifted up by 32 bits, plus 0x1234.
        EXPECT_EQ(call.record.sampler, 0x0000567800001234ull);
        EXPECT_EQ(call.record.coordinateCount, c.count);
        EXPECT_EQ(call.record.dimensionScale, c.scale);
        EXPECT_EQ(call.record.extra, c.extra);
        EXPECT_EQ(call.record.extraFlag, c.flag);
        EXPECT_EQ(call.record.callRecord, reinterpret_cast<uintptr_t>(&context));
        if (c.nullCoordinates) {
            EXPECT_EQ(call.record.coordinates, nullptr);
        } else {
            ASSERT_EQ(call.coordinates.size(), 4u);
            EXPECT_EQ(call.coordinates[0], 0.5f);
            EXPECT_EQ(call.coordinates[1], 0.75f);
        }
        // Lanes are raw 32-bit words, so the bits are copied into a float and not converted.
        float r0;
        std::memcpy(&r0, &lanes[0], 4);
        EXPECT_EQ(r0, float(c.calledEntry)); // the result in the sampler's slot
        EXPECT_EQ(vm.poolLeaks(), "");
    }
}

// Also checks the arguments for a scalar T: a count of 1 and an index of -1.
void writeDerivative(void* out, int32_t count, int32_t index, uint64_t) {
    EXPECT_EQ(count, 1);
    EXPECT_EQ(index, -1);
    const float v = 42.0f;
    std::memcpy(out, &v, 4);
}

TEST(Derivatives, AnEntryWritesTAndANullOneLeavesIt) {
    constexpr const char* kListing = "global g float\nfunction main\n PUSHF 3.0\n DFDX\n"
                                     " FWIDTH\n DFDY\n POPG g\n RET\n";
    BuiltinEntry table[kBuiltinCount] = {};
    // Only this entry is bound. An instruction with a null entry keeps T and a bound one writes
    // the same 42, so that value reaches g whichever of the three makes the call.
    table[24] = reinterpret_cast<BuiltinEntry>(writeDerivative);
    Vm with(kListing, table);
    EXPECT_EQ(with.run(), 0u);
    EXPECT_EQ(with.globalFloat("g"), 42.0f);
    // With no table every derivative entry is null, so the pushed 3.0 passes through all three
    // instructions.
    Vm without(kListing);
    EXPECT_EQ(without.run(), 0u);
    EXPECT_EQ(without.globalFloat("g"), 3.0f);
}

TEST(NoiseInstructions, EqualLanesFromTheKernels) {
    // The whole vec4 is pushed each time; the operand of the instruction sets how many of its
    // lanes feed the noise: 3, 2 and 4.
    Vm vm("global p vec4 init 0.3,1.7,-2.2,0.5\nglobal r3 vec3\nglobal r1 float\nglobal r4 vec4\n"
          "function main\n PUSHG p\n NOISE3 3\n POPG r3\n PUSHG p\n NOISE1 2\n POPG r1\n"
          " PUSHG p\n NOISE4 4\n POPG r4\n RET\n");
    EXPECT_EQ(vm.run(), 0u);
    // The listing only reads p, so after the run it still holds the inputs the instructions saw.
    const Lane p[4] = {vm.global("p").lanes[0], vm.global("p").lanes[1], vm.global("p").lanes[2],
                       vm.global("p").lanes[3]};
    Lane three[3];
    noise3Lanes(three, p, 3);
    for (int i = 0; i < 3; ++i) {
        // Each result lane is compared with lane 0 of the kernel's output, because the instruction
        // spreads one value over the vector. Exact equality is fair since the inputs are
        // identical.
        EXPECT_EQ(vm.global("r3").lanes[i], three[0]) << i;
    }
    EXPECT_EQ(vm.globalFloat("r1"), noise1Lanes(p, 2));
    Lane four[4];
    noise4Lanes(four, p, 4);
    for (int i = 0; i < 4; ++i) {
        // As with NOISE3, all four lanes must repeat the kernel's first one.
        EXPECT_EQ(vm.global("r4").lanes[i], four[0]) << i;
    }
}

} // namespace
} // namespace glvm_detail

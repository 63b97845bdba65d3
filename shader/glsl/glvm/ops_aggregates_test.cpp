// Constructors, access-path stores, element reads, swizzles and member reads, each case a
// listing whose results land in globals.
#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/result_codes.h"
#include "shader/glsl/glvm/run.h"
#include "shader/glsl/glvm/testing/counting_heap.h"
#include "shader/glsl/glvm/testing/vm_fixture.h"
#include "shader/glsl/glvm/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace glvm_detail {
namespace {

using testing::Vm;

// One row of a table test: a program listing, the code its run must return, and an optional look
// at the machine afterwards.
struct Case {
    const char* name;
    std::string listing;
    // Compared with what run() returns. Zero is a run that finished; the other rows use the
    // kResult constants.
    uint32_t code;
    // May be null when the result code is the whole expectation. Otherwise it runs after the
    // program has stopped, also on rows that expect an error code.
    std::function<void(Vm&)> check;
};

// Reads the first n lanes stored in the slot itself, which suits vectors and matrices. The caller
// supplies n to match the global's type, for instance 9 for a mat3. Arrays and structs go through
// bufferFloats instead.
std::vector<float> floats(const Slot& s, int n) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(laneFloat(s, i));
    }
    return v;
}
// Reads arrays and structs, whose contents sit behind a buffer view. The view's length is in
// bytes, so 24 bytes give six floats. A view without data yields zeros of the full length, since
// the vector is zeroed before the copy is attempted.
std::vector<float> bufferFloats(const Slot& s) {
    const BufferView v = slotView(s);
    std::vector<float> out(v.length / 4);
    if (v.data) {
        std::memcpy(out.data(), v.data, out.size() * 4);
    }
    return out;
}

// Gives each row its own Vm, so globals, reference counts and the index stack never carry over
// from one row to the next.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vm vm(c.listing);
        // A fatal assertion returns from this function, so a listing that produces no image also
        // ends the rows after it. The trace above tells which row it was.
        ASSERT_NE(vm.image(), nullptr);
        // Rows that expect an error code must pass verification too, which shows that their
        // failure arises while running and not from a malformed image.
        EXPECT_EQ(verifyImage(vm.image()), "");
        EXPECT_EQ(vm.run(), c.code);
        if (c.check) {
            c.check(vm);
        }
        // Checked for stopped runs as well: an early stop must leave the pool as balanced as a
        // normal return does.
        EXPECT_EQ(vm.poolLeaks(), "");
    }
}

// Declarations shared by the table tests. The initialised globals are inputs with distinct values,
// so a misplaced lane shows up in the result; those starting with r receive results. The store
// tests rely on an uninitialised global reading as zero in the lanes a program did not write.
constexpr const char* kGlobals = R"(
    global v2 vec2 init 1.0,2.0
    global v3 vec3 init 1.0,2.0,3.0
    global v4 vec4 init 1.0,2.0,3.0,4.0
    global m4 mat4 init 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16
    global fa float array 2 init 8.0,9.0
    global r2 vec2
    global r3 vec3
    global r4 vec4
    global rm2 mat2
    global rm3 mat3
    global rf float
    global ri int
)";

// Places extra declarations between the shared globals and main, so a non-empty `more` has to end
// in a newline or it would run into the function line. RET is appended here, and `code` must
// therefore not end with its own.
std::string program(const char* more, const char* code) {
    return std::string(kGlobals) + more + "function main\n" + code + "\n RET\n";
}

// The first number after a vector or matrix constructor is the argument count, and the rest are
// the lane widths of those arguments: VEC3 2 2 1 takes two arguments, one of two lanes and one of
// one.
TEST(Constructors, Table) {
    runCases({
        {"vec4 from one float", program("", " PUSHF 2.0\n VEC4 1 1\n POPG r4"), 0,
         [](Vm& vm) {
             // A single one-lane argument is repeated into every lane of a vector, whereas the
             // matrix case below puts it on the diagonal only.
             EXPECT_EQ(floats(vm.global("r4"), 4), (std::vector<float>{2, 2, 2, 2}));
         }},
        {"vec3 from a vec2 and a float",
         program("", " PUSHG v2\n PUSHF 3.0\n VEC3 2 2 1\n POPG r3"), 0,
         [](Vm& vm) {
             EXPECT_EQ(floats(vm.global("r3"), 3), (std::vector<float>{1, 2, 3}));
         }},
        {"vec2 from a vec4 pops nothing", program("", " PUSHG v4\n VEC2 1 4\n POPG r2"), 0,
         [](Vm& vm) {
             // The only argument already has more lanes than the result needs, so the first two
             // are kept and 3 and 4 are left out.
             EXPECT_EQ(floats(vm.global("r2"), 2), (std::vector<float>{1, 2}));
         }},
        {"mat3 diagonal", program("", " PUSHF 5.0\n MAT3 1 1\n POPG rm3"), 0,
         [](Vm& vm) {
             // Matrices are stored by column, so the diagonal of a mat3 is lanes 0, 4 and 8.
             EXPECT_EQ(floats(vm.global("rm3"), 9),
                       (std::vector<float>{5, 0, 0, 0, 5, 0, 0, 0, 5}));
         }},
        {"mat3 from a mat4's upper left", program("", " PUSHG m4\n MAT3 1 16\n POPG rm3"), 0,
         [](Vm& vm) {
             // The mat4 columns begin 1, 5 and 9. Keeping three rows of the first three columns
             // skips 4, 8 and 12, so this is not simply the first nine lanes.
             EXPECT_EQ(floats(vm.global("rm3"), 9),
                       (std::vector<float>{1, 2, 3, 5, 6, 7, 9, 10, 11}));
         }},
        {"mat2 from four floats",
         program("", " PUSHF 1.0\n PUSHF 2.0\n PUSHF 3.0\n PUSHF 4.0\n MAT2 4 1 1 1 1\n"
                     " POPG rm2"),
         0,
         [](Vm& vm) {
             EXPECT_EQ(floats(vm.global("rm2"), 4), (std::vector<float>{1, 2, 3, 4}));
         }},
        {"an array of three vec2",
         program("global arr vec2 array 3\n",
                 " PUSHG v2\n PUSHG v4\n PUSHF 6.0\n VEC2 1 1\n ARRAY vec2 3\n POPG arr"),
         0,
         [](Vm& vm) {
             // The second element is pushed as a vec4 and only its first two lanes enter the
             // array, which is why 1, 2 appears twice before the 6, 6.
             EXPECT_EQ(bufferFloats(vm.global("arr")), (std::vector<float>{1, 2, 1, 2, 6, 6}));
         }},
        {"a struct of a float, a vec3 and an array",
         program("type S size 24\nmember float at 0\nmember vec3 at 4\nmember float array 2 at "
                 "16\nglobal s S\n",
                 " PUSHF 0.5\n PUSHG v3\n PUSHG fa\n STRUCT S\n POPG s"),
         0,
         [](Vm& vm) {
             // The members are packed at bytes 0, 4 and 16, so the 24 bytes read back as six
             // consecutive floats without gaps.
             EXPECT_EQ(bufferFloats(vm.global("s")), (std::vector<float>{0.5f, 1, 2, 3, 8, 9}));
             EXPECT_EQ(bufferRefCount(&vm.global("fa")), 1u); // the member's view released
         }},
    });
}

// These cases drive the Vm directly instead of using runCases, because they alter the loaded image
// or the heap between loading and running.
TEST(Constructors, StructAndArrayFailuresStopTheRun) {
    constexpr const char* kStruct = "type S size 4\nmember float at 0\nglobal s S\n"
                                    "function main\n PUSHF 1.0\n STRUCT S\n POPG s\n RET\n";
    {
        Vm vm(kStruct);
        auto* header = const_cast<unsigned char*>(vm.image()->bytes);
        const void* null = nullptr;
        // Overwrites the pointer to the type table in the image header, so STRUCT finds no table
        // at all. The next block keeps the table and clears an entry, which has to give a
        // different result code.
        std::memcpy(header + layout::kTypes, &null, sizeof null);
        EXPECT_EQ(vm.run(), uint32_t(kResultInvalidProgram));
    }
    {
        Vm vm(kStruct);
        // The table's only entry cleared: no record for type 0.
        const unsigned char* table = readField<const unsigned char*>(vm.image(), layout::kTypes);
        const void* null = nullptr;
        std::memcpy(const_cast<unsigned char*>(table), &null, sizeof null);
        EXPECT_EQ(vm.run(), uint32_t(kResultUnknownType));
    }
    {
        // A struct larger than the pool's chunk needs a new chunk, which the heap refuses.
        Vm vm("type Big size 200000\nmember float at 0\n"
              "function main\n PUSHF 1.0\n STRUCT Big\n FREE\n RET\n");
        // Created after the Vm, so that the refusal falls on the run and not on loading the
        // listing.
        testing::CountingHeap heap;
        heap.failAt(0);
        EXPECT_EQ(vm.run(), uint32_t(kResultOutOfMemory));
        EXPECT_EQ(vm.poolLeaks(), "");
    }
}

// In STPGI the number after the target counts the steps, which follow as immediates; STPG takes
// its steps from the stack, pushed after the value. A step that is out of range drops the store
// but still ends the run with code 0.
TEST(PathStores, Table) {
    runCases({
        {"an index of A stores nothing and pops",
         program("global arr float array 4\n", " PUSHF 9.0\n STPGI arr 1 4"), 0,
         [](Vm& vm) { EXPECT_EQ(bufferFloats(vm.global("arr")), std::vector<float>(4, 0)); }},
        {"an index below A stores",
         program("global arr float array 4\n", " PUSHF 9.0\n STPGI arr 1 3"), 0,
         [](Vm& vm) {
             EXPECT_EQ(bufferFloats(vm.global("arr")), (std::vector<float>{0, 0, 0, 9}));
         }},
        {"the swizzle mask (2, 0)", program("", " PUSHG v2\n STPGI r4 1 -0x202"), 0,
         [](Vm& vm) {
             // The source lanes go to target lanes 2 and 0 in that order: 1 lands in lane 2 and 2
             // in lane 0, while lanes 1 and 3 keep their zeros.
             EXPECT_EQ(floats(vm.global("r4"), 4), (std::vector<float>{2, 0, 1, 0}));
         }},
        {"steps (2, 1) on a mat3 write lane 7", program("", " PUSHF 5.0\n STPGI rm3 2 2 1"), 0,
         [](Vm& vm) { EXPECT_EQ(laneFloat(vm.global("rm3"), 7), 5.0f); }},
        {"a stacked vector step of 4 on a vec4 stores nothing",
         program("", " PUSHF 5.0\n PUSHI 4\n STPG r4 1"), 0,
         [](Vm& vm) { EXPECT_EQ(floats(vm.global("r4"), 4), std::vector<float>(4, 0)); }},
        {"a stacked vector step of 3 on a vec3 stores nothing",
         program("", " PUSHF 5.0\n PUSHI 3\n STPG r3 1"), 0,
         [](Vm& vm) { EXPECT_EQ(floats(vm.global("r3"), 3), std::vector<float>(3, 0)); }},
        {"a stacked step of 2 on a vec3 stores", program("", " PUSHF 5.0\n PUSHI 2\n STPG r3 1"), 0,
         [](Vm& vm) {
             // Step 2 is the last lane of a vec3, the counterpart to the row above where step 3 is
             // rejected.
             EXPECT_EQ(floats(vm.global("r3"), 3), (std::vector<float>{0, 0, 5}));
         }},
        {"a stacked mask -0x202 on a vec4 as the immediate form",
         program("", " PUSHG v2\n PUSHI -514\n STPG r4 1"), 0,
         [](Vm& vm) {
             // -514 is -0x202 in decimal, so a mask taken from the stack has to act like the same
             // mask given as an immediate.
             EXPECT_EQ(floats(vm.global("r4"), 4), (std::vector<float>{2, 0, 1, 0}));
         }},
        {"a stacked column past a mat3's columns stores nothing",
         program("", " PUSHG v3\n PUSHI 3\n STPG rm3 1"), 0,
         [](Vm& vm) { EXPECT_EQ(floats(vm.global("rm3"), 9), std::vector<float>(9, 0)); }},
        {"a local array element through stacked steps",
         program("", " local float array 3\n PUSHF 4.0\n PUSHI 1\n STPL 0 1\n PUSHL 0\n"
                     " IXPUSHB 1\n ELEM float\n POPG rf"),
         0, [](Vm& vm) { EXPECT_EQ(vm.globalFloat("rf"), 4.0f); }},
        {"a vec4 global target is recorded, an array target is not",
         program("global o vec4 output 0\nglobal oa float array 2 output 1\n",
                 " PUSHF 1.0\n STPGI o 1 0\n PUSHG fa\n STPGI oa 0\n PUSHG fa\n FREE"),
         0,
         [](Vm& vm) {
             EXPECT_NE(writtenOutput(*vm.m, 0), nullptr);
             // The store to oa has zero steps and replaces the whole array, yet no written output
             // is recorded for it.
             EXPECT_EQ(writtenOutput(*vm.m, 1), nullptr);
         }},
        {"a struct member of an array element",
         program("type P size 8\nmember float at 0\nmember float at 4\nglobal ps P array 2\n",
                 " PUSHF 7.0\n STPGI ps 2 1 1"),
         0,
         [](Vm& vm) {
             // Element 1 starts at byte 8 and its member 1 lies 4 bytes further, so the store
             // reaches byte 12, which is float 3.
             EXPECT_EQ(bufferFloats(vm.global("ps")), (std::vector<float>{0, 0, 0, 7}));
         }},
    });
}

// ELEM takes its index from the separate index stack, filled by IXPUSHB. A successful read
// consumes the index; the out-of-bounds row expects it to be still there, with indexTop at 0.
TEST(ElementReads, Table) {
    runCases({
        {"element 2 of 5",
         program("global a5 float array 5 init 1,2,3,4,5\n",
                 " PUSHG a5\n IXPUSHB 2\n ELEM float\n POPG rf"),
         0,
         [](Vm& vm) {
             EXPECT_EQ(vm.globalFloat("rf"), 3.0f);
             // An indexTop of -1 means the index stack is empty.
             EXPECT_EQ(vm.m->indexTop, -1);
             // Pushing a5 shares its buffer, so a count of 1 shows that the read gave up the
             // pushed reference and only the global still holds one.
             EXPECT_EQ(bufferRefCount(&vm.global("a5")), 1u);
         }},
        {"element 5 of 5",
         program("global a5 float array 5\n", " PUSHG a5\n IXPUSHB 5\n ELEM float\n POPG rf"),
         kResultIndexOutOfBounds, [](Vm& vm) { EXPECT_EQ(vm.m->indexTop, 0); }},
        {"an empty index stack",
         program("global a5 float array 5\n", " PUSHG a5\n ELEM float\n POPG rf"),
         kResultIndexOutOfBounds, nullptr},
        {"a struct element is a counted slice",
         program("type P size 8\nmember float at 0\nmember float at 4\nglobal ps P array 2 init "
                 "1.0,2.0,3.0,4.0\nglobal p P\n",
                 " PUSHG ps\n IXPUSHB 1\n ELEM P\n POPG p"),
         0,
         [](Vm& vm) {
             // Elements are 8 bytes apart, so element 1 covers the third and fourth floats of ps.
             EXPECT_EQ(bufferFloats(vm.global("p")), (std::vector<float>{3, 4}));
             EXPECT_EQ(bufferRefCount(&vm.global("ps")), 1u);
         }},
    });
}

TEST(Swizzles, Table) {
    constexpr const char* kStruct = "type S size 12\nmember float at 0\nmember float array 2 at "
                                    "4\nglobal s S init 1.5,2.5,3.5\n";
    runCases({
        {"FSWZ n 3 mask 6", program("", " PUSHG v3\n FSWZ 3 6\n POPG r3"), 0,
         [](Vm& vm) {
             // The mask holds two bits per result lane, lowest bits first. 6 is binary 00 01 10,
             // which selects lanes 2, 1 and 0 and reverses the vector.
             EXPECT_EQ(floats(vm.global("r3"), 3), (std::vector<float>{3, 2, 1}));
         }},
        {"mask 0 spreads lane 0", program("", " PUSHG v4\n FSWZ 4 0\n POPG r4"), 0,
         [](Vm& vm) {
             EXPECT_EQ(floats(vm.global("r4"), 4), (std::vector<float>{1, 1, 1, 1}));
         }},
        {"ISWZ n 2 mask 0x0D", program("", " PUSHG v4\n ISWZ 9 2 0x0D\n POPG r2"), 0,
         [](Vm& vm) {
             // 0x0D is binary 11 01: result lane 0 takes source lane 1 and result lane 1 takes
             // source lane 3, giving 2 and 4.
             EXPECT_EQ(floats(vm.global("r2"), 2), (std::vector<float>{2, 4}));
         }},
        {"FEXT on an empty index stack", program("", " PUSHG v3\n FEXT 3\n POPG rf"),
         kResultIndexOutOfBounds, nullptr},
        {"FEXT index 3 of 3", program("", " PUSHG v3\n IXPUSHB 3\n FEXT 3\n POPG rf"),
         kResultIndexOutOfBounds, [](Vm& vm) { EXPECT_EQ(vm.m->indexTop, 0); }},
        {"FEXT index 2", program("", " PUSHG v3\n IXPUSHB 2\n FEXT 3\n POPG rf"), 0,
         [](Vm& vm) {
             EXPECT_EQ(vm.globalFloat("rf"), 3.0f);
             EXPECT_EQ(vm.m->indexTop, -1);
         }},
        {"a negative index reaches FEXT as 12",
         program("", " PUSHG v3\n PUSHI -1\n IXPUSH\n FEXT 3\n POPG rf"), kResultIndexOutOfBounds,
         nullptr},
        {"COLEXT index 2 of a mat3",
         program("global m3 mat3 init 1,2,3,4,5,6,7,8,9\n",
                 " PUSHG m3\n IXPUSHB 2\n COLEXT 3\n POPG r3"),
         0,
         [](Vm& vm) {
             // Column 2 of a three-row matrix begins at lane 2 * 3 = 6, so lanes 6 to 8 are read.
             EXPECT_EQ(floats(vm.global("r3"), 3), (std::vector<float>{7, 8, 9}));
         }},
        {"MEMBER of a float member releases the struct",
         program(kStruct, " PUSHG s\n MEMBER S 0\n POPG rf"), 0,
         [](Vm& vm) {
             EXPECT_EQ(vm.globalFloat("rf"), 1.5f);
             // The float is copied out of the struct, so nothing needs the pushed reference any
             // more and only the global's remains.
             EXPECT_EQ(bufferRefCount(&vm.global("s")), 1u);
         }},
        {"MEMBER of an array member keeps the count overall",
         program(kStruct, " PUSHG s\n MEMBER S 1\n FREE"), 0,
         [](Vm& vm) { EXPECT_EQ(bufferRefCount(&vm.global("s")), 1u); }},
    });
}

} // namespace
} // namespace glvm_detail

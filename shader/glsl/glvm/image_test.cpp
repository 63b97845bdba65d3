// The image accessors against an image laid out byte by byte here from the format's tables
// (offsets written as numbers, not taken from the code), and the assembler's image of the same
// program against it field by field.
#include "shader/glsl/glvm/image.h"

#include "shader/glsl/glvm/listing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace glvm_detail {
namespace {

// Takes an int so that -1 and 0xFFFF can both be passed; either one stores the bytes FF FF.
void put16(unsigned char* p, size_t at, int v) {
    const uint16_t w = uint16_t(v);
    std::memcpy(p + at, &w, 2);
}
// The int64_t parameter holds -1 as well as a full uint32_t such as the flags; the cast keeps the
// low 32 bits, so -1 becomes 0xFFFFFFFF.
void put32(unsigned char* p, size_t at, int64_t v) {
    const uint32_t w = uint32_t(v);
    std::memcpy(p + at, &w, 4);
}
void putPtr(unsigned char* p, size_t at, const void* v) {
    std::memcpy(p + at, &v, sizeof v);
}
int16_t get16(const unsigned char* p, size_t at) {
    int16_t v;
    std::memcpy(&v, p + at, 2);
    return v;
}
// Returns a byte pointer so that calls nest: getPtr(getPtr(a, 0x08), 8 * f) goes from the header
// to the function table and on to record f.
const unsigned char* getPtr(const unsigned char* p, size_t at) {
    const unsigned char* v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

// The four instructions take 11 bytes: PUSHL and POPL have a two-byte operand and FADD a one-byte
// one, so 3 + 3 + 2 + 3. Indices follow the order of appearance: color is global 0 and pair global
// 1, add is function 0 and ext function 1.
const char* const kListing = R"(# the hand-made image's program
version 3
type Pair size 16
member float at 0
member vec3 at 4
global color vec3 flags 0x8 init 1,2,3 output 1
global pair Pair flags 0x9 uniform 1.5,2.0
special fragcolor color
special vertexdata pair
function add params 2
local vec3
local vec3
local vec3
PUSHL 0
PUSHL 1
FADD 3
POPL 2
function ext
native 3 result Pair
entry ext
)";

// The same program, byte by byte, placed at an odd address so no field is aligned.
class HandMadeImage {
public:
    HandMadeImage() : storage(4096, 0) {
        // The blocks are spaced so that none runs into the next: the three 112-byte locals at
        // 0x300, for example, end at 0x450, before the members at 0x600. A longer listing needs
        // these distances checked again.
        unsigned char* base = storage.data() + 1;
        unsigned char* header = base;
        unsigned char* functionTable = base + 0x100;
        unsigned char* add = base + 0x120;
        unsigned char* ext = base + 0x150;
        unsigned char* typeTable = base + 0x180;
        unsigned char* pairType = base + 0x190;
        unsigned char* globals = base + 0x200;
        unsigned char* locals = base + 0x300;
        unsigned char* members = base + 0x600;
        unsigned char* init = base + 0x700;
        unsigned char* code = base + 0x800;

        put16(header, 0x00, 3);
        put16(header, 0x02, 1);
        put16(header, 0x04, 2);
        putPtr(header, 0x08, functionTable);
        putPtr(header, 0x18, typeTable);
        putPtr(header, 0x28, code);
        put16(header, 0x30, 2);
        putPtr(header, 0x38, globals);
        // The storage starts zeroed, and 0 in an index field would name global 0, so the absent
        // built-ins must be set to -1 before the ones in use are filled in.
        for (size_t at = 0x48; at <= 0x74; at += 4) {
            put32(header, at, -1);
        }
        put32(header, 0x64, 0);
        // The only output index is 1 and the count is 2: it is one past the highest index, not the
        // number of outputs. The reset capacity of 1 below matches the single global, color, whose
        // flags put it on the reset list.
        put32(header, 0x7C, 2);
        put32(header, 0x80, 1);
        put32(header, 0x84, 1);

        putPtr(functionTable, 0, add);
        // The second entry stands 8 bytes in, so this layout needs 64-bit pointers; imageFunction
        // steps by sizeof(void*).
        putPtr(functionTable, 8, ext);
        put16(add, 0x02, 2);
        put16(add, 0x04, 3);
        putPtr(add, 0x08, locals);
        put32(add, 0x18, 0);
        put32(add, 0x1C, 11);
        put16(add, 0x24, 0xFFFF);
        put16(add, 0x26, -1);
        // The fields of ext not set here stay zero: no parameters, no locals and a code size of 0,
        // which marks a function without bytecode.
        put16(ext, 0x24, 3);
        put16(ext, 0x26, 0);
        const unsigned char bytes[] = {0x01, 0x00, 0x00, 0x01, 0x01, 0x00,
                                       0x4C, 0x03, 0x04, 0x02, 0x00};
        std::memcpy(code, bytes, sizeof bytes);

        putPtr(typeTable, 0, pairType);
        put32(pairType, 0x08, 16);
        put32(pairType, 0x0C, 2);
        putPtr(pairType, 0x10, members);
        // The float fills bytes 0 to 3 and the vec3 bytes 4 to 15, which gives the 16 bytes of the
        // type record.
        variable(members, -98, 0, 0, 4, 0, nullptr, -1);
        variable(members + 112, -96, 0, 0, 12, 4, nullptr, -1);

        const float rgb[] = {1, 2, 3};
        std::memcpy(init, rgb, 12);
        variable(globals, -96, 0x8, 0, 12, 0, init, 1);
        variable(globals + 112, 0, 0x9, 0, 16, 0, nullptr, -1);
        const float uniform[] = {1.5f, 2.0f};
        // Two floats fill 8 of the value's 68 bytes; the rest stay zero, and the comparison with
        // the assembler's image covers them too.
        std::memcpy(globals + 112 + 0x2C, uniform, 8);
        for (int i = 0; i < 3; ++i) {
            variable(locals + 112 * i, -96, 0, 0, 12, 0, nullptr, -1);
        }
        image = reinterpret_cast<const ProgramImage*>(base);
    }

    // Points into storage, so it is valid only while storage keeps its buffer; a copy of this
    // object would still refer to the original's bytes.
    const ProgramImage* image;

private:
    static void variable(unsigned char* d, int type, uint32_t flags, uint32_t array, uint32_t size,
                         uint32_t offset, const void* init, int output) {
        put16(d, 0x00, type);
        put32(d, 0x04, flags);
        put32(d, 0x08, array);
        put32(d, 0x0C, size);
        put32(d, 0x10, offset);
        putPtr(d, 0x20, init);
        put16(d, 0x28, output);
    }
    std::vector<unsigned char> storage;
};

TEST(ImageAccessors, ReadEveryFieldAtItsOffset) {
    HandMadeImage hand;
    const ProgramImage* im = hand.image;
    EXPECT_EQ(imageVersion(im), 3);
    EXPECT_EQ(imageEntry(im), 1);
    EXPECT_EQ(imageFunctionCount(im), 2);
    EXPECT_EQ(imageGlobalCount(im), 2);
    EXPECT_TRUE(imageHasTypeTable(im));
    EXPECT_EQ(imageField(im, 0x48), -1);
    EXPECT_EQ(imageField(im, 0x64), 0);
    EXPECT_EQ(imageField(im, 0x68), -1);
    EXPECT_EQ(imageField(im, 0x7C), 2);
    EXPECT_EQ(imageField(im, 0x80), 1);
    EXPECT_EQ(imageField(im, 0x84), 1);

    const FunctionRecord* add = imageFunction(im, 0);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(functionParamCount(add), 2);
    EXPECT_EQ(functionLocalCount(add), 3);
    EXPECT_EQ(functionCodeOffset(add), 0u);
    EXPECT_EQ(functionCodeSize(add), 11u);
    EXPECT_EQ(functionNativeIndex(add), kBytecodeFunction);
    EXPECT_EQ(functionResultType(add), -1);
    // Byte 6 is the FADD opcode, which follows two three-byte PUSHL instructions.
    EXPECT_EQ(imageCodeBase(im)[6], 0x4C);
    EXPECT_EQ(variableType(&functionLocals(add)[2]), -96);
    const FunctionRecord* ext = imageFunction(im, 1);
    EXPECT_EQ(functionNativeIndex(ext), 3);
    EXPECT_EQ(functionResultType(ext), 0);
    // The index equal to the count is the first one refused.
    EXPECT_EQ(imageFunction(im, 2), nullptr);

    const VariableDesc* g = imageGlobals(im);
    EXPECT_EQ(variableType(&g[0]), -96);
    EXPECT_EQ(variableFlags(&g[0]), 0x8u);
    EXPECT_EQ(variableArrayLength(&g[0]), 0u);
    EXPECT_EQ(variableByteSize(&g[0]), 12u);
    EXPECT_EQ(variableOutputIndex(&g[0]), 1);
    float rgb[3];
    std::memcpy(rgb, variableInitial(&g[0]), 12);
    EXPECT_EQ(rgb[2], 3.0f);
    // A plain vec3 is held inline, while pair below is a struct (type code 0) and so lives in a
    // buffer.
    EXPECT_FALSE(variableInBuffer(&g[0]));
    EXPECT_TRUE(isResetFlags(variableFlags(&g[0])));
    EXPECT_TRUE(variableInBuffer(&g[1]));
    EXPECT_TRUE(isUniformFlags(variableFlags(&g[1])));
    EXPECT_EQ(variableInitial(&g[1]), nullptr);
    float u;
    std::memcpy(&u, variableUniformValue(&g[1]), 4);
    EXPECT_EQ(u, 1.5f);

    const TypeRecord* pair = imageType(im, 0);
    EXPECT_EQ(typeByteSize(pair), 16u);
    EXPECT_EQ(typeMemberCount(pair), 2u);
    EXPECT_EQ(variableOffset(&typeMembers(pair)[1]), 4u);
    // Code 0 takes its size from the type record; the negative code on the next line is sized as a
    // built-in type and never reaches the type table.
    EXPECT_EQ(valueSizeIn(im, 0), 16u);
    EXPECT_EQ(valueSizeIn(im, -87), 36u);
}

TEST(ImageAccessors, FlagRules) {
    // The rows cover the rules' edges: 0x1 lacks bit 3 and so is no uniform, 0x48 has bit 6, which
    // takes it off the reset list, and 0x88 shows that bit 7 leaves the reset rule alone.
    const struct {
        uint32_t flags;
        bool uniform, reset, discardOutput;
    } cases[] = {
        {0x0, false, false, false}, {0x8, false, true, false}, {0x9, true, false, false},
        {0xA, true, false, false},  {0xB, true, false, false}, {0x48, false, false, false},
        {0x1, false, false, false}, {0x88, false, true, true}, {0x80, false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUniformFlags(c.flags), c.uniform) << c.flags;
        EXPECT_EQ(isResetFlags(c.flags), c.reset) << c.flags;
        EXPECT_EQ(isDiscardOutputFlags(c.flags), c.discardOutput) << c.flags;
    }
}

// Every listed field of two variable descriptors, the pointed-to initial value by its bytes.
void expectSameVariables(const unsigned char* a, const unsigned char* b, size_t count) {
    for (size_t i = 0; i < count; ++i, a += 112, b += 112) {
        // The fields at 0x00 and 0x28 are 16 bits wide and the others 32; comparing four bytes at
        // the narrow ones would take in bytes outside the listed fields.
        for (size_t at : {0x00, 0x04, 0x08, 0x0C, 0x10, 0x28}) {
            EXPECT_EQ(std::memcmp(a + at, b + at, at == 0 || at == 0x28 ? 2 : 4), 0)
                << "variable " << i << " field " << at;
        }
        EXPECT_EQ(std::memcmp(a + 0x2C, b + 0x2C, 68), 0) << "variable " << i;
        const unsigned char* ia = getPtr(a, 0x20);
        const unsigned char* ib = getPtr(b, 0x20);
        // The two images keep their initial values at different addresses, so the pointers can
        // only be compared for being null. A mismatch leaves this helper, not the calling test,
        // before memcmp could be given a null pointer.
        ASSERT_EQ(ia == nullptr, ib == nullptr) << "variable " << i;
        uint32_t size;
        std::memcpy(&size, a + 0x0C, 4);
        if (ia) {
            EXPECT_EQ(std::memcmp(ia, ib, size), 0) << "variable " << i;
        }
    }
}

TEST(ImageAccessors, TheAssemblersImageHasTheSameFields) {
    HandMadeImage hand;
    const ListingResult r = assembleListing(kListing);
    // Has to stop the test on failure, since the image is dereferenced just below.
    ASSERT_NE(r.image, nullptr) << r.error;
    const auto* a = reinterpret_cast<const unsigned char*>(hand.image);
    const unsigned char* b = r.image->bytes();
    // Pointer fields are left out here because each image has its own addresses; the steps below
    // follow them and compare what they point to.
    const size_t header16[] = {0x00, 0x02, 0x04, 0x30};
    for (size_t at : header16) {
        EXPECT_EQ(std::memcmp(a + at, b + at, 2), 0) << "header field " << at;
    }
    for (size_t at = 0x48; at <= 0x84; at += 4) {
        // The format lists no field at 0x78, so its bytes are not compared.
        if (at != 0x78) {
            EXPECT_EQ(std::memcmp(a + at, b + at, 4), 0) << "header field " << at;
        }
    }
    const int functions = get16(a, 0x04);
    for (int f = 0; f < functions; ++f) {
        const unsigned char* fa = getPtr(getPtr(a, 0x08), 8 * f);
        const unsigned char* fb = getPtr(getPtr(b, 0x08), 8 * f);
        for (size_t at : {0x02, 0x04, 0x24, 0x26}) {
            EXPECT_EQ(std::memcmp(fa + at, fb + at, 2), 0) << "function " << f << " " << at;
        }
        for (size_t at : {0x18, 0x1C}) {
            EXPECT_EQ(std::memcmp(fa + at, fb + at, 4), 0) << "function " << f << " " << at;
        }
        uint32_t offset, size;
        std::memcpy(&offset, fa + 0x18, 4);
        std::memcpy(&size, fa + 0x1C, 4);
        // ext has no bytecode, so there is nothing to compare for it.
        if (size) {
            EXPECT_EQ(std::memcmp(getPtr(a, 0x28) + offset, getPtr(b, 0x28) + offset, size), 0);
        }
        // The local count includes the parameters: 3 descriptors for add, and 0 for ext, whose
        // null table is then never read.
        expectSameVariables(getPtr(fa, 0x08), getPtr(fb, 0x08), size_t(get16(fa, 0x04)));
    }
    expectSameVariables(getPtr(a, 0x38), getPtr(b, 0x38), size_t(get16(a, 0x30)));
    const unsigned char* ta = getPtr(getPtr(a, 0x18), 0);
    const unsigned char* tb = getPtr(getPtr(b, 0x18), 0);
    // Eight bytes cover two adjacent u32 fields, the byte size and the member count.
    EXPECT_EQ(std::memcmp(ta + 0x08, tb + 0x08, 8), 0);
    expectSameVariables(getPtr(ta, 0x10), getPtr(tb, 0x10), 2);
}

} // namespace
} // namespace glvm_detail

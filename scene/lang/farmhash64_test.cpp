#include "scene/lang/farmhash64.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#ifdef KOVA_HAVE_FARMHASH
// Exported by libfarmhash but not declared in its header. Its public util::Hash64 is built
// with a debug tweak on Debian, so the variant's own entry is the one to compare with.
namespace farmhashxo {
uint64_t Hash64(const char* s, size_t len);
}
#endif

using KUtils::hashString64;

namespace {

// FarmHash's own self-test input: 1 MiB of pseudo-random bytes.
const std::vector<unsigned char>& testData() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(size_t(1) << 20);
        uint64_t a = 9;
        uint64_t b = 777;
        for (size_t i = 0; i < d.size(); ++i) {
            a += b;
            b += a;
            a = (a ^ (a >> 41)) * 0xc3a5c85c97cb3127ULL;
            b = (b ^ (b >> 41)) * 0xc3a5c85c97cb3127ULL + i;
            d[i] = (unsigned char)(b >> 37);
        }
        return d;
    }();
    return data;
}

} // namespace

TEST(HashString64, EmptyInputIsTheSecondConstant) {
    EXPECT_EQ(hashString64(nullptr, 0), 0x9ae16a3b2f90404fULL);
    EXPECT_EQ(hashString64("x", 0), 0x9ae16a3b2f90404fULL);
}

// Values of FarmHash's SSE4.1 Hash64 built for x86-64 with SSE4.2; the last line is also in
// FarmHash's published self-test table. Each length sits on one side of a branch.
TEST(HashString64, MatchesTheReferenceAtEveryBranchLength) {
    struct Case {
        size_t offset;
        size_t length;
        uint64_t hash;
    };
    const Case cases[] = {
        {0, 0, 0x9ae16a3b2f90404fULL},    {0, 1, 0xf592025a96e41782ULL},
        {0, 3, 0x87cbba12f9cfba24ULL},    {0, 4, 0x0bbd10179d5f1bb5ULL},
        {0, 8, 0xec8e16f499899345ULL},    {0, 16, 0xb16cbeb13d01a441ULL},
        {0, 17, 0xc5aa7ea87bfee0c4ULL},   {0, 32, 0xdfd34f271d38b837ULL},
        {0, 33, 0xc57158fec5f502beULL},   {0, 64, 0x8c07a3413e2f8188ULL},
        {0, 65, 0xff36587638d3482bULL},   {0, 96, 0x4fba6bc683a18607ULL},
        {0, 97, 0x5473e4a437040d18ULL},   {0, 256, 0xad3a9ea5a6d95b31ULL},
        {0, 257, 0xb53a97f5206beb4cULL},  {0, 511, 0xca93b5d7397bec13ULL},
        {0, 512, 0x44ede89672e9432aULL},  {0, 513, 0x3928b2b469b290ebULL},
        {0, 579, 0x29b13b3adb9bc295ULL},  {0, 768, 0x8709cb69fca08f23ULL},
        {0, 1000, 0x761139a041fd6808ULL}, {3, 512, 0x713e26e3b0e4f37fULL},
        {5, 2047, 0x9b4eea9ba9177031ULL}, {0, size_t(1) << 20, 0x9f9a14c736bc6038ULL},
    };
    const std::vector<unsigned char>& data = testData();
    for (const Case& c : cases) {
        EXPECT_EQ(hashString64(data.data() + c.offset, c.length), c.hash)
            << "offset " << c.offset << ", length " << c.length;
    }
}

TEST(HashString64, AgreesWithTheLibraryBelow512Bytes) {
#ifdef KOVA_HAVE_FARMHASH
    const std::vector<unsigned char>& data = testData();
    // Every length, at an aligned and at an odd start.
    for (size_t offset : {size_t(0), size_t(7)}) {
        for (size_t length = 0; length < 512; ++length) {
            const unsigned char* p = data.data() + offset + length * 3;
            ASSERT_EQ(hashString64(p, length),
                      farmhashxo::Hash64(reinterpret_cast<const char*>(p), length))
                << "offset " << offset << ", length " << length;
        }
    }
#else
    GTEST_SKIP() << "libfarmhash is not installed";
#endif
}

TEST(HashString64, ReadsOnlyTheGivenBytes) {
    // A copy in a buffer of exactly the length: ASan reports any read past its end.
    const std::vector<unsigned char>& data = testData();
    for (size_t length : {size_t(1), size_t(15), size_t(95), size_t(300), size_t(600)}) {
        std::vector<unsigned char> exact(data.begin(), data.begin() + std::ptrdiff_t(length));
        EXPECT_EQ(hashString64(exact.data(), length), hashString64(data.data(), length));
    }
}

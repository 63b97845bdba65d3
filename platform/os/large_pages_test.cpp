#include "platform/os/large_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The advice must never discard or move data (as MADV_DONTNEED or MADV_FREE would): blocks
// already written keep their bytes, whatever their size and alignment, and stay writable.
TEST(LargePages, AdviceKeepsContents) {
    struct Case {
        size_t offset; // from a large-page boundary
        size_t bytes;
    };
    const size_t page = KovaOS::kLargePageBytes;
    const std::vector<Case> cases = {
        {0, 0},
        {0, 100},
        {0, 2 * page - 1},
        {0, 2 * page},
        {17, 2 * page},
        {4096, 3 * page + 5},
        {page - 4, 2 * page + 8},
    };
    const size_t span = 4 * page;
    auto* raw = static_cast<unsigned char*>(std::aligned_alloc(page, span + page));
    ASSERT_NE(raw, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.bytes);
        unsigned char* block = raw + c.offset;
        for (size_t i = 0; i < c.bytes; ++i) {
            block[i] = static_cast<unsigned char>(i * 31 + 7);
        }
        KovaOS::adviseLargePages(block, c.bytes);
        size_t wrong = 0;
        for (size_t i = 0; i < c.bytes; ++i) {
            wrong += block[i] != static_cast<unsigned char>(i * 31 + 7);
        }
        EXPECT_EQ(wrong, 0u);
        if (c.bytes > 0) {
            block[c.bytes - 1] = 0xA5;
            EXPECT_EQ(block[c.bytes - 1], 0xA5);
        }
    }
    std::free(raw);
    KovaOS::adviseLargePages(nullptr, 5 * page); // no block: nothing happens
}

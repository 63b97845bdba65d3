/*
 * Checks the double-NUL-terminated filter list and the entry codes that go with it. A scoped
 * helper switches the process-wide importer flags on for one block, the list is built into a local
 * buffer, and a small parser splits it back into strings to compare with the codes. The second
 * test repeats the build for each buffer size from 0 to the full length, to pin down truncation.
 */
#include "fluid/util/cache_file_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The entries of a double-NUL-terminated list.
std::vector<std::u16string> entries(const char16_t* b, int used) {
    std::vector<std::u16string> out;
    int i = 0;
    // An empty string ends the list, so the second of the two closing NULs stops the walk even
    // before used is reached.
    while (i < used && b[i]) {
        std::u16string s(b + i);
        out.push_back(s);
        i += int(s.size()) + 1;
    }
    return out;
}

struct Importers {
    Importers(bool f3d, bool vdb) {
        TRNUtils::setImporterLoaded(TRNUtils::kCacheField3D, f3d);
        TRNUtils::setImporterLoaded(TRNUtils::kCacheOpenVDB, vdb);
    }
    // Resets both flags to false, the state the first expectations below start from, so no
    // importer stays loaded for the next block or test.
    ~Importers() {
        TRNUtils::setImporterLoaded(TRNUtils::kCacheField3D, false);
        TRNUtils::setImporterLoaded(TRNUtils::kCacheOpenVDB, false);
    }
};

} // namespace

TEST(CacheFileFilter, EntriesAndCodes) {
    EXPECT_FALSE(TRNUtils::isField3DImporterLoaded());
    EXPECT_FALSE(TRNUtils::isOpenVDBImporterLoaded());
    char16_t buffer[512];
    {
        Importers both(true, true);
        TRNUtils::TrnArray<int> codes;
        const int used = TRNUtils::buildCacheFileFilter(7, codes, buffer, 512);
        ASSERT_EQ(codes.count, 4);
        EXPECT_EQ(codes[0], 7);
        EXPECT_EQ(codes[1], 1);
        EXPECT_EQ(codes[2], 2);
        EXPECT_EQ(codes[3], 4);
        const auto e = entries(buffer, used);
        // Four entries, each a label followed by its pattern, make eight strings.
        ASSERT_EQ(e.size(), 8u);
        EXPECT_EQ(e[0], u"All supported (*.ixt, *.f3d, *.vdb)");
        EXPECT_EQ(e[1], u"*.ixt;*.f3d;*.vdb");
        EXPECT_EQ(e[2], u"Torvane FD (*.ixt)");
        EXPECT_EQ(e[5], u"*.f3d");
        EXPECT_EQ(e[6], u"OpenVDB (*.vdb)");
        EXPECT_EQ(buffer[used - 1], 0);
        EXPECT_EQ(buffer[used - 2], 0);
    }
    {
        Importers f3dOnly(true, false);
        TRNUtils::TrnArray<int> codes;
        TRNUtils::buildCacheFileFilter(7, codes, buffer, 512);
        // With OpenVDB not loaded, flags 7 yields just codes 1 and 2, without a combined entry.
        ASSERT_EQ(codes.count, 2);
        EXPECT_EQ(codes[0], 1);
        EXPECT_EQ(codes[1], 2);
    }
}

TEST(CacheFileFilter, EveryBufferSizeEndsInTwoNuls) {
    Importers both(true, true);
    char16_t full[512];
    TRNUtils::TrnArray<int> all;
    const int length = TRNUtils::buildCacheFileFilter(7, all, full, 512);
    for (int size = 0; size <= length; ++size) {
        // One extra unit holds a marker that shows a write past size.
        std::vector<char16_t> b(size_t(size) + 1, u'#');
        TRNUtils::TrnArray<int> codes;
        const int used = TRNUtils::buildCacheFileFilter(7, codes, b.data(), size);
        EXPECT_EQ(b[size_t(size)], u'#') << size; // nothing past the buffer
        if (size == 0) {
            EXPECT_EQ(used, 0);
            continue;
        }
        ASSERT_LE(used, size);
        EXPECT_EQ(b[size_t(used) - 1], 0) << size;
        if (size >= 2) {
            EXPECT_EQ(b[size_t(used) - 2], 0) << size;
        }
        EXPECT_EQ(int(entries(b.data(), used).size()), 2 * codes.count) << size;
    }
}

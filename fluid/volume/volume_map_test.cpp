#include "fluid/volume/volume_map.h"

#include "fluid/cache/vdb_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TrnVolume::VolumeMap;
using TrnVolume::VolumeMapRef;

std::vector<std::string> g_deleted;

void deleteGrid(void* handle, int32_t id) {
    g_deleted.push_back(std::to_string(reinterpret_cast<uintptr_t>(handle)) + " " +
                        std::to_string(id));
}

// A map whose grid the importer holds gives it back when its contents go, once; a dense map
// asks the importer nothing.
TEST(VolumeMap, ClearingAnImporterHeldMapDeletesItsGrid) {
    CacheIO::VdbEntryTable saved = CacheIO::vdbEntries();
    CacheIO::vdbEntries().deleteGridData = deleteGrid;
    g_deleted.clear();
    const int size[3] = {2, 2, 2};
    VolumeMapRef held;
    ASSERT_TRUE(held.allocate(size));
    held.map->storageKind = 1;
    held.map->gridHandle = reinterpret_cast<void*>(uintptr_t(0x30));
    held.map->gridId = 7;
    held.map->clearData();
    EXPECT_EQ(g_deleted, std::vector<std::string>{"48 7"});
    EXPECT_EQ(held.map->gridHandle, nullptr);
    EXPECT_EQ(held.map->gridId, 0);
    EXPECT_EQ(held.map->elements.count, 0);
    EXPECT_GT(held.map->boxMin.x, held.map->boxMax.x) << "the box is empty";

    // The last reference's drop clears the contents of a map still holding its grid.
    held.map->gridHandle = reinterpret_cast<void*>(uintptr_t(0x31));
    held.map->gridId = 8;
    held.drop();
    EXPECT_EQ(g_deleted, (std::vector<std::string>{"48 7", "49 8"}));

    VolumeMapRef dense;
    ASSERT_TRUE(dense.allocate(size));
    dense.drop();
    EXPECT_EQ(g_deleted.size(), 2u);
    CacheIO::vdbEntries() = saved;
}

} // namespace

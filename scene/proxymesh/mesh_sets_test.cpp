/*
 * Compares the byte forms of name tables, set tables and name lists with expected bytes built by
 * hand, and checks name lookups and the string order. Since words and ByteWriter make the expected
 * bytes without the code under test, a mistake shared by writing and reading still shows. The
 * serialized helper makes the two calls that serialize needs, one for the size and one for the
 * bytes. The sort is also run on random lists and compared with std::stable_sort.
 */
#include "scene/proxymesh/mesh_sets.h"

#include "scene/proxymesh/mesh_voxel.h"
#include "scene/proxymesh/testing/kvmesh_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace KUtils;
using kvmeshTesting::Bytes;
using kvmeshTesting::ByteWriter;

Bytes serialized(const MeshSetsData& sets) {
    uint32_t size = 0;
    sets.serialize(nullptr, size);
    Bytes out(size);
    sets.serialize(out.data(), size);
    return out;
}

Bytes words(std::initializer_list<uint32_t> values) {
    ByteWriter w;
    for (uint32_t v : values) {
        w.u32(v);
    }
    return w.bytes;
}

TEST(MeshSetsData, Serialisation) {
    DefaultMeshSetsData empty;
    EXPECT_EQ(serialized(empty), words({0, 0, 1, 0}));

    DefaultMeshSetsData sets;
    sets.setCount(0, 1);
    // Longer than kMaxStoredName, so 1024 bytes of it are stored and read back.
    const std::string longName(2000, 'n');
    sets.setName(0, 0, longName.c_str());
    sets.setCount(1, 2);
    sets.setName(1, 1, "w");
    sets.addSet(0, "body");
    sets.addSet(1, nullptr);
    const Bytes bytes = serialized(sets);
    // Four fixed words, the cut name, kind 1 with a nameless slot (4) and "w" (5), then the ids
    // "body" (8) and a null name (4): 1065 bytes.
    EXPECT_EQ(bytes.size(), 16u + (4 + 1024) + 4 + (4 + 1) + 4 + (4 + 4));
    DefaultMeshSetsData back;
    ASSERT_TRUE(back.deserialize(bytes.data(), bytes.size()).isSuccess());
    EXPECT_EQ(std::string(back.getName(0, 0)), longName.substr(0, 1024));
    EXPECT_STREQ(back.getName(1, 0), ""); // a slot without name reads back empty
    EXPECT_STREQ(back.getName(1, 1), "w");
    EXPECT_STREQ(back.getName(2, 0), "body");
    EXPECT_STREQ(back.getName(2, 1), "");
    EXPECT_EQ(back.getCount(2), 2);
    EXPECT_EQ(back.findIndex("w"), 1);

    // Presence word 0: kind 2 stays empty.
    DefaultMeshSetsData none;
    // Reading ends at the presence word 0, so the trailing 5 is never taken as a count.
    const Bytes absent = words({0, 0, 0, 5});
    EXPECT_TRUE(none.deserialize(absent.data(), absent.size()).isSuccess());
    EXPECT_EQ(none.getCount(2), 0);
}

TEST(MeshSetsData, EveryCutKeepsWhatItHolds) {
    DefaultMeshSetsData sets;
    sets.addUVSets(3);
    sets.setCount(1, 1);
    sets.setName(1, 0, "extra");
    sets.addSet(0, "a");
    sets.addSet(1, "bb");
    const Bytes bytes = serialized(sets);
    // Every shorter prefix ends before or inside a word or name that must be there, so each one
    // has to give an error.
    for (size_t n = 0; n < bytes.size(); ++n) {
        DefaultMeshSetsData back;
        const Bytes cut(bytes.begin(), bytes.begin() + long(n));
        EXPECT_TRUE(back.deserialize(cut.data(), cut.size()).isError()) << n;
        EXPECT_LE(back.getCount(0), 3);
        for (int i = 0; i < back.getCount(0); ++i) {
            const char* name = back.getName(0, i);
            // Slots not reached before the cut may have no name. A name that was cut is refused
            // whole, so no partial "uvm" can turn up.
            EXPECT_TRUE(!name || !std::strncmp(name, "uvmap", 5));
        }
    }
    // Counts larger than the bytes left are refused before anything is sized.
    DefaultMeshSetsData back;
    // The count would need about 17 billion bytes for its length words alone, and 4 are left.
    const Bytes hostile = words({0xFFFFFFFF, 0});
    EXPECT_TRUE(back.deserialize(hostile.data(), hostile.size()).isError());
    EXPECT_EQ(back.getCount(0), 0);
}

TEST(MeshSetsData, NamesAndLookups) {
    DefaultMeshSetsData sets;
    sets.addSet(3, "a");
    // The id is taken, so "a" stays.
    sets.addSet(3, "b");
    EXPECT_STREQ(sets.getName(2, 3), "a");
    sets.setName(2, 4, "c");
    EXPECT_STREQ(sets.getName(2, 4), "c");
    sets.addUVSets(3);
    EXPECT_EQ(sets.getCount(0), 3);
    EXPECT_STREQ(sets.getName(0, 2), "uvmap3");
    sets.setCount(0, 5);
    // With five slots index 5 is one past the end, and setName must neither write nor grow the
    // list.
    sets.setName(0, 5, "past");
    EXPECT_EQ(sets.getName(0, 5), nullptr);
    EXPECT_EQ(sets.findIndex(""), -1);
    EXPECT_EQ(sets.findIndex(nullptr), -1);
    EXPECT_EQ(sets.getIndex(0, "uvmap2"), 1);
    sets.setName(0, 4, "uvmap2"); // a second holder: the lower index stays
    EXPECT_EQ(sets.getIndex(0, "uvmap2"), 1);
    // Slot 1 was the lowest holder of "uvmap2"; renaming it has to pass the entry on to slot 4.
    sets.setName(0, 1, "renamed");
    EXPECT_EQ(sets.getIndex(0, "uvmap2"), 4);
    EXPECT_EQ(sets.getIndex(0, "renamed"), 1);
    // Now the last holder is gone, so the entry itself must go too.
    sets.setName(0, 4, nullptr);
    EXPECT_EQ(sets.getIndex(0, "uvmap2"), -1);
    sets.setCount(1, 1);
    sets.setName(1, 0, "uvmap1"); // kind 0 is asked first
    EXPECT_EQ(sets.findIndex("uvmap1"), 0);
    EXPECT_EQ(sets.getIndex(1, "uvmap1"), 0);
    // Shrinking the list must also remove the lookups of the dropped names.
    sets.setCount(0, 0);
    EXPECT_EQ(sets.getIndex(0, "renamed"), -1);
    EXPECT_EQ(sets.getCount(7), 0);
    sets.setName(7, 0, "x");
    EXPECT_EQ(sets.getIndex(7, "x"), -1);
    sets.clear();
    EXPECT_EQ(sets.getCount(2), 0);
    EXPECT_EQ(sets.findIndex("uvmap1"), -1);
}

TEST(MeshSetList, TableBytes) {
    MeshSetList empty;
    empty.voxelVertices = 7;
    empty.voxelElements = 9;
    uint32_t size = 0;
    empty.serialize(nullptr, size);
    Bytes out(size);
    empty.serialize(out.data(), size);
    // The totals are computed from no sets, while 7 and 9 come through as they were set.
    EXPECT_EQ(out, words({0, 0, 7, 9, 0, 0}));

    MeshSetList list;
    MeshSet a;
    a.id = 4;
    a.name = CharString("ab");
    a.addCounts(10, 3);
    a.setRange(0, 3);
    a.setObjectRange(2, 3);
    list.append(a);
    // Appending takes the name away from the source set.
    EXPECT_EQ(a.name.ptr(), nullptr);
    MeshSet b;
    b.id = 5;
    b.addCounts(1, 2);
    b.addCounts(1, 2);
    list.append(b);
    list.serialize(nullptr, size);
    EXPECT_EQ(size, 24u + 32 + 2 + 32);
    out.assign(size, 0);
    list.serialize(out.data(), size);
    ByteWriter w;
    // Totals 10 + 1 + 1 = 12 vertices and 3 + 2 + 2 = 7 elements, three words left at 0 and the
    // count 2, then id 4 and the length of "ab".
    for (uint32_t v : {12u, 7u, 0u, 0u, 0u, 2u, 4u, 2u}) {
        w.u32(v);
    }
    w.text("ab");
    // The six numbers of the first set, then the second: id 5, an empty name, the summed counts 2
    // and 4, and four range words at 0.
    for (uint32_t v : {10u, 3u, 0u, 3u, 2u, 3u, 5u, 0u, 2u, 4u, 0u, 0u, 0u, 0u}) {
        w.u32(v);
    }
    EXPECT_EQ(out, w.bytes);
    EXPECT_EQ(list.totalVertices, 12u);
}

TEST(MeshSetNames, Channel54) {
    MeshSetNames names;
    names.resize(2);
    PtrArray<CharString> first = PtrArray<CharString>::make(2);
    first[0] = CharString("mat");
    PtrArray<CharString> second = PtrArray<CharString>::make(0);
    names.set(0, first);
    names.set(1, second);
    MeshChannel c;
    names.writeChannel(c);
    ByteWriter w;
    // After the leading 1 come two lists; the first opens with 1, 1, its two names and the length
    // 3 of "mat".
    for (uint32_t v : {1u, 2u, 1u, 1u, 2u, 3u}) {
        w.u32(v);
    }
    w.text("mat");
    // The first 0 is the length of the missing second name; 1, 1, 0 is the empty second list.
    for (uint32_t v : {0u, 1u, 1u, 0u}) {
        w.u32(v);
    }
    EXPECT_EQ(c.id, kChannelSetNames);
    EXPECT_EQ(c.flags, kChannelWholeObject | kChannelOwned);
    EXPECT_EQ(c.elementSize, 1u);
    ASSERT_EQ(c.elementCount, w.bytes.size());
    EXPECT_EQ(0, std::memcmp(c.data, w.bytes.data(), w.bytes.size()));
    c.freeData();
}

TEST(SortCharStrings, OrderAndAgreement) {
    CharString b("b"), a("a"), empty(""), high("\x80"), missing;
    std::vector<CharString*> list = {&missing, &b, &a, &empty};
    sortCharStrings(list.data(), 0, 3);
    EXPECT_EQ(list, (std::vector<CharString*>{&missing, &empty, &a, &b}));
    // Bytes compare as signed values, so 0x80 is -128 and comes before 'a'.
    EXPECT_LT(compareCharStrings(&high, &a), 0);
    CharString ab("ab"), abHigh("a\x80");
    EXPECT_LT(compareCharStrings(&a, &abHigh), 0); // a prefix first, whatever follows
    EXPECT_LT(compareCharStrings(nullptr, &empty), 0);

    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        // Sizes from 1 to 40 reach both the selection sort and the partitioning, which begins at
        // 11 elements.
        const int n = 1 + int(rng() % 40);
        std::vector<CharString> storage;
        // Sized in full before pointers into it are taken, since growing the vector later would
        // leave them dangling.
        storage.resize(size_t(n));
        for (CharString& s : storage) {
            const int len = int(rng() % 4);
            if (rng() % 6 == 0) {
                continue; // missing
            }
            std::string text;
            for (int k = 0; k < len; ++k) {
                // Up to three characters from a pool of five give many equal strings and prefixes,
                // and the two high bytes test the signed order.
                const char pool[] = {'a', 'b', 'c', '\x80', '\xff'};
                text += pool[rng() % 5];
            }
            s = CharString(text.c_str());
        }
        std::vector<CharString*> sorted;
        for (CharString& s : storage) {
            sorted.push_back(&s);
        }
        std::vector<CharString*> expected = sorted;
        sortCharStrings(sorted.data(), 0, n - 1);
        std::stable_sort(expected.begin(), expected.end(),
                         [](CharString* x, CharString* y) { return compareCharStrings(x, y) < 0; });
        for (int i = 0; i < n; ++i) {
            // Compares by order and not by pointer, because sortCharStrings may swap equal strings
            // where stable_sort does not.
            ASSERT_EQ(compareCharStrings(sorted[size_t(i)], expected[size_t(i)]), 0)
                << round << " at " << i;
        }
    }
}

} // namespace

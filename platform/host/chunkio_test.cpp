/*
 * Checks the chunk reader against hand-built bytes, the writer through a round trip, and the
 * running order of post-load callbacks. Bytes writes whatever length it is told, whether or not
 * the data agrees, which lets the tests make headers that ISave would not produce. The callback
 * test records its calls in a list shared at namespace scope.
 */
#include "platform/host/chunkio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Chunks written byte by byte, independently of ISave.
struct Bytes {
    std::vector<uint8_t> b;
    // length must already include the 6 header bytes. Returning the object lets a header and its
    // data be chained in file order.
    Bytes& header(uint16_t id, uint32_t length, bool container) {
        const uint32_t word = length | (container ? 0x80000000u : 0u);
        b.push_back(uint8_t(id));
        b.push_back(uint8_t(id >> 8));
        for (int i = 0; i < 4; ++i) {
            b.push_back(uint8_t(word >> (8 * i)));
        }
        return *this;
    }
    Bytes& data(std::initializer_list<uint8_t> d) {
        b.insert(b.end(), d);
        return *this;
    }
};

TEST(ChunkReader, DataContainersAndOverruns) {
    Bytes f;
    f.header(1, 6 + 3, false).data({7, 8, 9}); // one data chunk
    // The container's 21 bytes are its own header (6), a child with one data byte (7) and a child
    // with two (8).
    f.header(2, 6 + 7 + 8, true).header(3, 7, false).data({1}).header(4, 8, false).data({2, 3});
    f.header(5, 6 + 10, true).header(6, 12, false).data({0, 0, 0, 0}); // child claims 12 of 10
    ILoad l(f.b, 0);
    ASSERT_EQ(l.OpenChunk(), IO_OK);
    EXPECT_EQ(l.CurChunkID(), 1);
    EXPECT_EQ(l.CurChunkLength(), 3u);
    uint8_t buf[8] = {};
    ULONG n = 99;
    EXPECT_EQ(l.Read(buf, 4, &n), IO_ERROR); // more than the chunk holds
    EXPECT_EQ(n, 0u);
    // The refused read did not move the position, so this one starts at the first data byte and
    // buf receives 7 and 8.
    EXPECT_EQ(l.Read(buf, 2, &n), IO_OK);
    EXPECT_EQ(buf[1], 8);
    EXPECT_EQ(l.CloseChunk(), IO_OK); // skips the rest
    ASSERT_EQ(l.OpenChunk(), IO_OK);
    EXPECT_TRUE(l.curChunkIsContainer());
    ASSERT_EQ(l.OpenChunk(), IO_OK);
    EXPECT_EQ(l.CurChunkID(), 3);
    EXPECT_EQ(l.CloseChunk(), IO_OK);
    ASSERT_EQ(l.OpenChunk(), IO_OK);
    EXPECT_EQ(l.CurChunkID(), 4);
    EXPECT_EQ(l.CloseChunk(), IO_OK);
    // IO_END does not close the container; the CloseChunk below is still needed to return to the
    // top level.
    EXPECT_EQ(l.OpenChunk(), IO_END);
    EXPECT_EQ(l.CloseChunk(), IO_OK);
    ASSERT_EQ(l.OpenChunk(), IO_OK);
    // The container itself fits the file and opens; the fault shows when its child is opened.
    EXPECT_EQ(l.OpenChunk(), IO_ERROR);
}

TEST(ChunkReader, HostileHeaders) {
    // The reader masks bit 31 off before checking, so 0xFFFFFFFF is judged as a length of
    // 0x7FFFFFFF, far above the 10 bytes present.
    const struct {
        uint32_t length;
        bool container;
        const char* error;
    } cases[] = {{0, false, "below 6"},
                 {5, false, "below 6"},
                 {0x7FFFFFFF, false, "longer than the file"},
                 {0xFFFFFFFF, false, "longer than the file"},
                 {0x7FFFFFFF, true, "longer than the file"}};
    for (const auto& c : cases) {
        Bytes f;
        f.header(1, c.length, c.container).data({1, 2, 3, 4});
        ILoad l(f.b, 0);
        EXPECT_EQ(l.OpenChunk(), IO_ERROR) << c.length;
        EXPECT_NE(l.error().find(c.error), std::string::npos) << l.error();
    }
    // Nesting deeper than 64.
    Bytes deep;
    const int levels = 70;
    for (int i = 0; i < levels; ++i) {
        // Each length covers its own header and all deeper ones, from 420 down to 6, so that depth
        // is the one limit broken.
        deep.header(1, uint32_t(6 * (levels - i)), true);
    }
    ILoad l(deep.b, 0);
    IOResult r = IO_OK;
    int opened = 0;
    while ((r = l.OpenChunk()) == IO_OK) {
        ++opened;
    }
    EXPECT_EQ(r, IO_ERROR);
    EXPECT_EQ(opened, 64);
    // A string that claims more units than its chunk has.
    Bytes s;
    // The count claims 100 units where 2 bytes, one unit, remain after it.
    s.header(1, 6 + 4 + 2, false).data({100, 0, 0, 0, 'a', 0});
    ILoad ls(s.b, 0);
    ASSERT_EQ(ls.OpenChunk(), IO_OK);
    MCHAR* text = nullptr;
    EXPECT_EQ(ls.ReadWStringChunk(&text), IO_ERROR);
}

TEST(ChunkWriter, RoundTripAndMixedChunksRefused) {
    ISave s;
    s.BeginChunk(0x10);
    s.BeginChunk(0x11);
    s.WriteWString(u"h\u00e9llo");
    s.WriteCString("abc");
    s.EndChunk();
    s.EndChunk();
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(s.finish(bytes, error)) << error;
    ILoad l(bytes, 0);
    ASSERT_EQ(l.OpenChunk(), IO_OK);
    EXPECT_TRUE(l.curChunkIsContainer());
    ASSERT_EQ(l.OpenChunk(), IO_OK);
    MCHAR* w = nullptr;
    char* c = nullptr;
    ASSERT_EQ(l.ReadWStringChunk(&w), IO_OK);
    EXPECT_EQ(std::u16string(w), u"h\u00e9llo");
    ASSERT_EQ(l.ReadCStringChunk(&c), IO_OK);
    EXPECT_EQ(std::string(c), "abc");
    ISave mixed;
    mixed.BeginChunk(1);
    // This byte makes chunk 1 a data chunk, so the BeginChunk after it is the error. Both chunks
    // are then closed, which rules out a chunk left open as the cause of the failure.
    mixed.WriteValue(uint8_t(1));
    mixed.BeginChunk(2);
    mixed.EndChunk();
    mixed.EndChunk();
    EXPECT_FALSE(mixed.finish(bytes, error));
}

std::vector<int> order;

struct Callback : PostLoadCallback {
    Callback(int id, bool selfDelete) : id(id), selfDelete(selfDelete) {}
    void proc(ILoad*) override {
        order.push_back(id);
        if (selfDelete) {
            delete this;
        }
    }
    int id;
    bool selfDelete;
};

TEST(PostLoadCallbacks, AscendingPriorityRegistrationOrderEachOnce) {
    std::vector<uint8_t> none;
    ILoad l(none, 0);
    Callback a(1, false), c(3, false);
    l.RegisterPostLoadCallback(&a, 7);
    // Made with new because its proc deletes it; a and c live on the stack and must not delete
    // themselves.
    l.RegisterPostLoadCallback(new Callback(2, true)); // priority 5, deletes itself
    l.RegisterPostLoadCallback(&c, 5);
    l.runPostLoadCallbacks();
    // 2 and 3 share priority 5 and keep their registration order; 1 was registered first but has
    // priority 7.
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
    l.runPostLoadCallbacks();
    EXPECT_EQ(order.size(), 3u);
}

} // namespace

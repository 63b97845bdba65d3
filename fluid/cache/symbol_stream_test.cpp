/*
 * Checks the bit reader and the code tree on streams made by the builder helpers or put together
 * bit by bit. For buffers, decodeAll copies the stream into an Exact block, expects init to
 * succeed, decodes a given number of values and reports damage. Expected values come from
 * literals, from the helpers' own reader or from the encoded input. Other tests cover file
 * reading, malformed streams, the size of the node pool and failed allocations.
 */
#include "fluid/cache/symbol_stream.h"

#include "fluid/cache/testing/stream_builder.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

using cacheTesting::BitSink;
using cacheTesting::Bytes;
using cacheTesting::TableEntry;
using TRNUtils::SymbolStream;

namespace {

// The stream copied into a block of exactly its size, so ASan sees any read past it.
struct Exact {
    // An empty stream still gets a one-byte block, so init receives a real pointer, while size
    // stays 0 and is what init is told.
    explicit Exact(const Bytes& b) : data(new uint8_t[b.empty() ? 1 : b.size()]), size(b.size()) {
        std::copy(b.begin(), b.end(), data.get());
    }
    std::unique_ptr<uint8_t[]> data;
    size_t size;
};

// init is expected to answer true even for malformed streams, since those show only in damaged().
// That is read after the last decode, because a stream can also run out of bits while decoding.
std::vector<int32_t> decodeAll(const Bytes& bytes, size_t count, bool* damaged) {
    Exact e(bytes);
    SymbolStream s;
    EXPECT_TRUE(s.init(e.data.get(), false, int64_t(e.size)));
    std::vector<int32_t> out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(s.decode());
    }
    *damaged = s.damaged();
    return out;
}

} // namespace

TEST(SymbolStream, RawWidthFivePlusBase) {
    const Bytes b = cacheTesting::rawSymbols(5, 100, {100, 131, 117, 104});
    bool damaged = true;
    EXPECT_EQ(decodeAll(b, 4, &damaged), (std::vector<int32_t>{100, 131, 117, 104}));
    EXPECT_FALSE(damaged);
}

TEST(SymbolStream, ThreeEntryTableReadsItsCodesBitByBit) {
    // Weights 1, 1, 2: entry 0 is bits 0,0; entry 1 bits 0,1; entry 2 the single bit 1.
    BitSink s;
    s.put(0, 8);
    s.put(3, 32);
    s.put(uint32_t(-7), 32); // base
    s.put(2, 6);             // weight width
    s.put(4, 6);             // value width
    s.put(1, 1), s.put(1, 2), s.put(10, 4);
    s.put(0, 1), s.put(11, 4); // weight 1 repeated
    s.put(1, 1), s.put(2, 2), s.put(12, 4);
    for (int bit : {1, 0, 0, 0, 1, 1, 0, 0}) { // 2, 0, 1, 2, 0
        s.put(uint32_t(bit), 1);
    }
    bool damaged = true;
    EXPECT_EQ(decodeAll(s.bytes, 5, &damaged), (std::vector<int32_t>{5, 3, 4, 5, 3}));
    EXPECT_FALSE(damaged);

    SymbolStream tree;
    SymbolStream::Code codes[3] = {};
    const SymbolStream::Entry entries[3] = {{0, 1}, {1, 1}, {2, 2}};
    ASSERT_TRUE(tree.buildTree(entries, 3, codes, 3));
    EXPECT_EQ(codes[0].bits, 0);
    EXPECT_EQ(codes[0].length, 2);
    // The path is 0 then 1, and the first step sits in bit 0, so the number is 2.
    EXPECT_EQ(codes[1].bits, 2);
    EXPECT_EQ(codes[1].length, 2);
    EXPECT_EQ(codes[2].bits, 1);
    EXPECT_EQ(codes[2].length, 1);
}

TEST(SymbolStream, OneEntryTableReadsNoBits) {
    // The stream ends right after its only entry: every decode answers without reading.
    const Bytes b = cacheTesting::tableSymbols(40, 3, 2, {{2, 5}}, {});
    bool damaged = true;
    EXPECT_EQ(decodeAll(b, 1000, &damaged), std::vector<int32_t>(1000, 42));
    EXPECT_FALSE(damaged);
}

TEST(SymbolStream, RepeatedWeightsAndSkewedTablesMatchThePlainReader) {
    const std::vector<std::vector<TableEntry>> tables = {
        {{5, 3}, {6, 3}, {7, 3}, {9, 1}},
        {{1, 9}, {0, 4}, {3, 4}, {2, 4}, {7, 1}, {6, 1}},
        {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1000}},
    };
    for (const auto& table : tables) {
        std::vector<int32_t> values;
        for (int i = 0; i < 60; ++i) {
            // A step of 7 shares no factor with the table sizes 4 and 6, so every entry is used.
            values.push_back(table[size_t(i * 7) % table.size()].value);
        }
        const Bytes b = cacheTesting::tableSymbols(-3, 10, 4, table, values);
        const auto expected = cacheTesting::readSymbols(b.data(), b.size(), values.size());
        bool damaged = true;
        EXPECT_EQ(decodeAll(b, values.size(), &damaged), expected);
        EXPECT_FALSE(damaged);
        // Comparing with the encoded values as well catches a mistake that both readers share.
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(expected[i], values[i] - 3);
        }
    }
}

TEST(SymbolStream, FileModeReadsWhatBufferModeReads) {
    const std::vector<TableEntry> table = {{3, 7}, {1, 5}, {2, 5}, {0, 1}};
    std::vector<int32_t> values;
    for (int i = 0; i < 200; ++i) {
        values.push_back(int32_t((i * 13) % 4));
    }
    const Bytes b = cacheTesting::tableSymbols(100, 3, 2, table, values);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("xy", f); // the stream starts inside the file
    std::fwrite(b.data(), 1, b.size(), f);
    // Besides skipping the two lead bytes, this is the repositioning that C requires between
    // writing to a FILE and reading from it.
    std::fseek(f, 2, SEEK_SET);
    SymbolStream s;
    ASSERT_TRUE(s.init(f, true, int64_t(b.size())));
    bool damaged = true;
    const auto fromBuffer = decodeAll(b, values.size(), &damaged);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(s.decode(), fromBuffer[i]) << i;
    }
    EXPECT_FALSE(s.damaged());
    // The file holds no more stream bytes than it was given: one more value past them fails.
    SymbolStream raw;
    // The short raw stream overwrites only the start of the file, so older bytes follow it. The
    // third decode must therefore fail on the byte budget, not at the end of the file.
    std::fseek(f, 0, SEEK_SET);
    const Bytes r = cacheTesting::rawSymbols(8, 0, {1, 2});
    std::fwrite(r.data(), 1, r.size(), f);
    std::fseek(f, 0, SEEK_SET);
    ASSERT_TRUE(raw.init(f, true, int64_t(r.size())));
    EXPECT_EQ(raw.decode(), 1);
    EXPECT_EQ(raw.decode(), 2);
    EXPECT_FALSE(raw.damaged());
    raw.decode();
    EXPECT_TRUE(raw.damaged());
    std::fclose(f);
}

TEST(SymbolStream, DamagedStreamsAreRefusedWithinTheirBytes) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t decodes;
    };
    auto header = [](uint32_t n, int c, int v) {
        BitSink s;
        s.put(0, 8);
        s.put(n, 32);
        s.put(0, 32);
        s.put(uint32_t(c), 6);
        s.put(uint32_t(v), 6);
        return s;
    };
    // Forty header bits and ten 7-bit values take 110 bits, or 14 bytes. With 13 bytes there are
    // 64 value bits, enough for nine values, so only the tenth decode fails.
    Bytes cut = cacheTesting::rawSymbols(7, 0, std::vector<int32_t>(10, 100));
    cut.pop_back();
    BitSink w33;
    // The trailing zeros supply 64 bits after the base, so the width is refused for itself and not
    // for lack of data.
    w33.put(33, 8), w33.put(0, 32), w33.put(0, 32), w33.put(0, 32);
    BitSink w63;
    w63.put(63, 8), w63.put(0, 32), w63.put(0, 32), w63.put(0, 32);
    BitSink negative = header(uint32_t(-1), 4, 4);
    negative.put(0, 64);
    BitSink huge = header(0x7fffffffu, 4, 4);
    huge.put(0, 64);
    BitSink valueWidth = header(2, 4, 40);
    valueWidth.put(0, 64);
    const Bytes zeroFour = cacheTesting::tableSymbols(0, 3, 2, {{0, 0}, {1, 0}, {2, 4}}, {2, 2});
    const Bytes allZero = cacheTesting::tableSymbols(0, 3, 2, {{0, 0}, {1, 0}, {2, 0}}, {});
    // init accepts a table without entries; the damage appears at the first decode, so this case
    // needs at least one.
    const Bytes empty = cacheTesting::tableSymbols(0, 3, 2, {}, {});
    Bytes cutTable = cacheTesting::tableSymbols(0, 8, 8, {{0, 3}, {1, 2}, {2, 1}}, {});
    // Thirty-six bits remain for the entries. That passes the count check, which asks for 9 bits
    // each, but an entry takes 17 with its weight, so the third is cut off.
    cutTable.resize(cutTable.size() - 2);
    const std::vector<Case> cases = {
        {"cut one byte short", cut, 10},
        {"raw width 33", w33.bytes, 1},
        {"raw width 63", w63.bytes, 1},
        {"entry count -1", negative.bytes, 1},
        {"entry count 2^31 - 1", huge.bytes, 1},
        {"value width 40", valueWidth.bytes, 1},
        {"weights 0, 0, 4", zeroFour, 1},
        {"all weights zero", allZero, 1},
        {"no entries", empty, 1},
        {"table cut short", cutTable, 1},
        {"no bytes", {}, 1},
    };
    for (const Case& c : cases) {
        bool damaged = false;
        decodeAll(c.bytes, c.decodes, &damaged);
        EXPECT_TRUE(damaged) << c.name;
    }
}

TEST(SymbolStream, TreeBuildClampsDegenerateSplits) {
    // Weights 0, 0, 4 would split all entries to one side; each split keeps one on each.
    const SymbolStream::Entry entries[3] = {{0, 0}, {1, 0}, {2, 4}};
    SymbolStream::Code codes[3] = {};
    SymbolStream tree;
    ASSERT_TRUE(tree.buildTree(entries, 3, codes, 3));
    // Three leaves need two inner nodes, hence 2 * 3 - 1 = 5.
    EXPECT_EQ(tree.nextNode - tree.nodes, 5);
    EXPECT_EQ(codes[0].length, 2);
    EXPECT_EQ(codes[1].length, 2);
    EXPECT_EQ(codes[2].length, 1);
    // A long skewed table builds in the pool and its codes are distinct prefixes.
    std::vector<SymbolStream::Entry> skewed;
    for (int i = 0; i < 5000; ++i) {
        skewed.push_back({i, i == 4999 ? 1 << 20 : 1});
    }
    std::vector<SymbolStream::Code> many(skewed.size());
    // Half of the total 1053575 is 526787. Stopping before the last entry misses it by 521788 and
    // including it by 526788, so the last entry is split off first and gets a one-bit code.
    ASSERT_TRUE(tree.buildTree(skewed.data(), 5000, many.data(), 5000));
    EXPECT_LE(tree.nextNode - tree.nodes, 2 * 5000 - 1);
    EXPECT_EQ(many[4999].length, 1);
}

TEST(SymbolStream, AllocationFailuresAreLoggedAndAnswerFalse) {
    const Bytes b = cacheTesting::tableSymbols(0, 3, 2, {{0, 3}, {1, 2}, {2, 1}}, {0, 1, 2});
    Exact e(b);
    // With 0 the entry table itself cannot be allocated; with 1 the table succeeds and the node
    // pool fails, which selects the other message.
    for (int successes : {0, 1}) {
        fluidTesting::LogCapture log(false);
        SymbolStream s;
        KUtils::vallocTesting::failAfter(successes);
        const bool ok = s.init(e.data.get(), false, int64_t(e.size));
        KUtils::vallocTesting::reset();
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.occurrences("[ERROR] newArray failed to allocate"), 1);
        EXPECT_EQ(log.occurrences(successes == 0 ? "Encode InitDecoder srt failed!\n"
                                                 : "Encode InitDecoder tree failed!\n"),
                  1);
    }
}

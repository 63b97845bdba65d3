/*
 * Feeds hand-built byte streams to the decompressor and checks the return code, the floats and the
 * log text, then checks the compressor against a separate model of the format. The decode tests go
 * through one helper that copies the stream into a tight heap block, except the symbol table test,
 * which calls the zone decoder directly. Allocation tests arm a failure hook, make the call, and
 * reset the hook before checking the log, so that later allocations are not refused. The encode
 * tests parse the compressed bytes back into fields, compare them with the model, and also decode
 * them.
 */
#include "fluid/cache/sg_compressor.h"

#include "fluid/cache/testing/stream_builder.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace cacheTesting;
using TRNUtils::SGCompressor;
using TRNUtils::TrnArray;

namespace {

// The whole line is needed here because several cases share it: a bad order, a bad bound and a
// table that does not fit must be reported alike.
constexpr const char* kOffsets =
    "[ERROR] Decompression aborted, because not all compression offsets are within the limits "
    "of input/output buffers! \n";

// Decodes a copy of the stream held in a block of exactly its size (ASan sees overreads).
template <int D>
int decode(const Bytes& stream, std::vector<float>& out, SGCompressor<D>* compressor = nullptr) {
    // An empty stream still gets a one-byte block, while decompress is told the true size of 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[stream.empty() ? 1 : stream.size()]);
    std::copy(stream.begin(), stream.end(), exact.get());
    SGCompressor<D> local;
    // Passing a compressor keeps its jobs and scratch from one call to the next, which the
    // allocation tests rely on; otherwise every call starts with a fresh object.
    SGCompressor<D>& c = compressor ? *compressor : local;
    return c.decompress(exact.get(), int64_t(stream.size()), out.data(), int64_t(out.size()));
}

// Marks the cases where a bare zone serves as the whole stream. No head has to be added, because
// decompress takes the zone from offset 2 in that form.
Bytes single(const Bytes& zone) {
    return zone; // a zone starts with 0xFC01, which is also the single-zone head marker
}

} // namespace

TEST(SGCompressorDecode, StreamTable) {
    struct Case {
        const char* name;
        Bytes stream;
        size_t outputs;
        int result;
        std::vector<float> expected; // empty: the output is not checked
        std::string message;
    };
    // No case decodes to this value, so finding it afterwards proves that a slot was not written.
    // The first case has 4 slots and a zone of 3, and its last slot must still hold it.
    const float sentinel = -99.0f;
    Bytes fc04 = constantZone(3, 1.0f);
    // The marker is little-endian, so byte 0 is its low half: this turns 0xFC01 into 0xFC04 and
    // leaves the rest of the zone valid.
    fc04[0] = 0x04;
    // Two zones of 4 values; the last inStart moved to the remaining size.
    Bytes lastAtEnd = zonedStream({constantZone(4, 1.0f), constantZone(4, 2.0f)}, {0, 4});
    {
        // With n = 2 the zones begin at 4 + 8n = 20. Two constant zones of 11 bytes leave 22,
        // while the highest usable inStart is below that.
        const size_t remaining = lastAtEnd.size() - (4 + 16);
        // Skips the 4-byte head, two outStart values and inStart[0], and so lands on the low byte
        // of inStart[1]. Both the old value 11 and the new value 22 fit in that byte.
        lastAtEnd[4 + 8 + 4] = uint8_t(remaining);
    }
    // Each of 0, 4 and 2 lies inside the 6 outputs, so the order of the offsets is the sole reason
    // to refuse the stream.
    const Bytes decreasing = zonedStream(
        {constantZone(2, 1.0f), constantZone(2, 2.0f), constantZone(2, 3.0f)}, {0, 4, 2});
    const Bytes beyond = zonedStream({constantZone(2, 1.0f), constantZone(2, 2.0f)}, {0, 8});
    // A table for 65535 zones would take 4 + 8 * 65535 = 524284 bytes. The size must be compared
    // with the zone count before any offset is read.
    const Bytes shortTable = ByteSink().u16(0xFC02).u16(65535).u32(0).u16(0).bytes;
    Bytes zonedTwo = zonedStream({constantZone(4, 1.0f), constantZone(4, 2.0f)}, {0, 4});
    const Bytes fc03 =
        zonedStream({constantZone(4, 1.0f), storedZone({5, 6, 7, 8})}, {0, 4}, 0xFC03);

    // q = 3, 5, 9, 14, 20; pass 0 gives 3, 2, 4, 5, 6, pass 1 (from index 2) 3, 2, 2, 1, 1;
    // zone base 1 leaves 2, 1, 1, 0, 0. Output q / 4 + 1.
    const Bytes levels2 = quantisedZone1(5, 4.0f, 1.0f, 1, 2, rawSymbols(2, 0, {2, 1, 1, 0, 0}));
    // The zone base is added before scaling: 0, 7, 3, 1 become 10, 17, 13, 11, and dividing by 2
    // and adding -1 gives 4, 7.5, 5.5, 4.5.
    const Bytes levels0 = quantisedZone1(4, 2.0f, -1.0f, 10, 0, rawSymbols(3, 0, {0, 7, 3, 1}));
    // 7 then a run mark -4, then 2: base -4 so that the mark fits the raw width.
    const Bytes run = quantisedZone1(6, 1.0f, 0.0f, 0, 0, rawSymbols(4, -4, {7, -4, 2}));
    // After the 5 there are three slots left, but the mark asks for six copies. The run is cut to
    // three, the symbol 1 is never placed, and the call still succeeds with a log line.
    const Bytes overlong = quantisedZone1(4, 1.0f, 0.0f, 0, 0, rawSymbols(4, -6, {5, -6, 1}));
    // A run mark copies the previous value and here there is none, so the zone is refused and its
    // output stays untouched.
    const Bytes markFirst = quantisedZone1(3, 1.0f, 0.0f, 0, 0, rawSymbols(4, -4, {-2, 1, 1}));
    // 1e-25 is an ordinary nonzero float, so adding it to 0 would not compare equal to 0.0f. The
    // case passes because the decoder treats so small an offset as zero.
    const Bytes tinyOffset = quantisedZone1(2, 1.0f, 1e-25f, 0, 0, rawSymbols(2, 0, {0, 2}));
    // The pairs are a symbol and its frequency: 2 occurs three times, 0 and 3 once each. With base
    // 100 and offset 0.5 the symbol 2 decodes to 102.5.
    const Bytes tableZone = quantisedZone1(
        5, 1.0f, 0.5f, 100, 0, tableSymbols(0, 3, 2, {{2, 3}, {0, 1}, {3, 1}}, {2, 2, 0, 3, 2}));
    Bytes cutSymbols =
        quantisedZone1(8, 1.0f, 0.0f, 0, 0, rawSymbols(8, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
    cutSymbols.pop_back();
    Bytes mode3 = constantZone(2, 1.0f);
    // The mode byte follows the two-byte marker, hence index 2.
    mode3[2] = 3;
    const Bytes negativeStored = ByteSink().u16(0xFC01).u8(0).i32(-1).bytes;
    const Bytes negativeConstant = ByteSink().u16(0xFC01).u8(1).i32(-5).f32(1.0f).bytes;
    // The count is complete, but two of the float's four bytes are absent, so checking for the
    // count alone would read past the end.
    const Bytes shortConstant = ByteSink().u16(0xFC01).u8(1).i32(2).u16(0).bytes;
    const Bytes storedTooMany = storedZone({1, 2, 3, 4, 5});
    Bytes storedCut = storedZone({1, 2, 3});
    // The count still says 3 and the output has room for 4, so it is the input bound that must
    // catch the missing last byte.
    storedCut.pop_back();
    // Ends after the offset, before the zone base and the levels byte.
    const Bytes headerCut = ByteSink().u16(0xFC01).u8(2).u32(2).f32(1.0f).f32(0.0f).bytes;
    // The symbols are empty as well, yet the expected message is the one about the count: 9 values
    // against 4 outputs must be noticed before the symbols are read.
    const Bytes quantisedTooMany = quantisedZone1(9, 1.0f, 0.0f, 0, 0, rawSymbols(1, 0, {}));

    const std::vector<Case> cases = {
        {"single constant zone",
         single(constantZone(3, 2.5f)),
         4,
         0,
         {2.5f, 2.5f, 2.5f, sentinel},
         ""},
        {"stored zone", storedZone({1.5f, -2.0f}), 2, 0, {1.5f, -2.0f}, ""},
        {"unknown marker 0xFC04", fc04, 4, 2, {}, "[ERROR] Unknown compressor version!\n"},
        {"last inStart at the remaining size", lastAtEnd, 8, 2, {}, kOffsets},
        {"decreasing outStart", decreasing, 6, 2, {}, kOffsets},
        {"outStart beyond the count", beyond, 6, 2, {}, kOffsets},
        {"65535 zones in 10 bytes", shortTable, 8, 2, {}, kOffsets},
        {"two zones", zonedTwo, 8, 0, {1, 1, 1, 1, 2, 2, 2, 2}, ""},
        {"0xFC03 reads as 0xFC02", fc03, 8, 0, {1, 1, 1, 1, 5, 6, 7, 8}, ""},
        {"levels 2 summed from 2 then 1", levels2, 5, 0, {1.75f, 2.25f, 3.25f, 4.5f, 6.0f}, ""},
        {"levels 0", levels0, 4, 0, {4.0f, 7.5f, 5.5f, 4.5f}, ""},
        {"-4 after 7", run, 6, 0, {7, 7, 7, 7, 7, 2}, ""},
        {"overlong run",
         overlong,
         4,
         0,
         {5, 5, 5, 5},
         "DecodeAndExpand - constant sequence longer than expected\n"},
        {"run mark first", markFirst, 3, 2, {sentinel, sentinel, sentinel}, ""},
        {"offset 1e-25 is 0", tinyOffset, 2, 0, {0.0f, 2.0f}, ""},
        {"table symbols", tableZone, 5, 0, {102.5f, 102.5f, 100.5f, 103.5f, 102.5f}, ""},
        {"symbols cut short", cutSymbols, 8, 2, {}, "[ERROR] Damaged symbol stream"},
        {"mode 3",
         mode3,
         2,
         2,
         {},
         "[ERROR] Invalid block compression mode detected during cache decompression!\n"},
        {"negative stored count",
         negativeStored,
         2,
         2,
         {},
         "written with maximum storage quality!"},
        {"negative constant count", negativeConstant, 2, 2, {}, "constant value data blocks!"},
        {"short constant header", shortConstant, 2, 2, {}, "constant value data blocks!"},
        {"stored count above the output", storedTooMany, 4, 2, {}, "maximum storage quality!"},
        {"stored floats cut", storedCut, 4, 2, {}, "maximum storage quality!"},
        {"quantised header cut",
         headerCut,
         4,
         2,
         {},
         "[ERROR] Invalid quantized block header during cache decompression!\n"},
        {"quantised count above the output",
         quantisedTooMany,
         4,
         2,
         {},
         "less than maximum storage quality!"},
        {"one byte", {0x01}, 4, 2, {}, "[ERROR] Unknown compressor version!\n"},
    };
    for (const Case& c : cases) {
        fluidTesting::LogCapture log(false);
        std::vector<float> out(c.outputs, sentinel);
        EXPECT_EQ(decode<1>(c.stream, out), c.result) << c.name;
        // Cases that fail on the head or a zone header list no floats and are judged by result and
        // message.
        if (!c.expected.empty()) {
            // Exact comparison works because the expected values come from small integers, halves
            // and quarters, which floats hold without rounding.
            EXPECT_EQ(out, c.expected) << c.name;
        }
        if (!c.message.empty()) {
            // A substring search, so a case may give just the part of the message that tells it
            // apart.
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << "\n"
                                                                     << log.text();
        }
    }
}

TEST(SGCompressorDecode, BlockZoneSumsAlongXThenYThenZ) {
    // q(x, y, z) = 1 + x + 10 y + 100 z over 4 x 3 x 2; the stored values are its differences
    // along z, then y, then x, taken here by plain loops.
    const int dx = 4, dy = 3, dz = 2;
    auto at = [&](int x, int y, int z) { return (z * dy + y) * dx + x; };
    std::vector<int32_t> q(dx * dy * dz);
    for (int z = 0; z < dz; ++z)
        for (int y = 0; y < dy; ++y)
            for (int x = 0; x < dx; ++x)
                q[at(x, y, z)] = 1 + x + 10 * y + 100 * z;
    std::vector<int32_t> s = q;
    // Each pass runs downwards so that the neighbour it subtracts has not been differenced yet.
    // Going upwards would subtract an already reduced value.
    for (int x = 0; x < dx; ++x)
        for (int y = 0; y < dy; ++y)
            for (int z = dz - 1; z >= 1; --z)
                s[at(x, y, z)] -= s[at(x, y, z - 1)];
    for (int x = 0; x < dx; ++x)
        for (int z = 0; z < dz; ++z)
            for (int y = dy - 1; y >= 1; --y)
                s[at(x, y, z)] -= s[at(x, y - 1, z)];
    for (int y = 0; y < dy; ++y)
        for (int z = 0; z < dz; ++z)
            for (int x = dx - 1; x >= 1; --x)
                s[at(x, y, z)] -= s[at(x - 1, y, z)];
    // The field is linear, so few stored values are nonzero: 1 for x = 0 to 3 on the first row, 10
    // at x = 0 of the next two rows, and 100 at the start of the second layer. They all fit in 8
    // bits.
    const Bytes zone = quantisedZone3(dx, dy, dz, 2.0f, 0.0f, 0, 1, rawSymbols(8, 0, s));
    std::vector<float> out(24, -1.0f);
    ASSERT_EQ(decode<3>(zone, out), 0);
    for (size_t i = 0; i < q.size(); ++i) {
        // The scale 2 makes the factor exactly 0.5. The last element is q = 1 + 3 + 20 + 100 = 124
        // and must come out as 62.
        EXPECT_EQ(out[i], float(q[i]) * 0.5f) << i;
    }
}

TEST(SGCompressorDecode, HostileBlockSizeIsRefusedBeforeAnyAllocation) {
    fluidTesting::LogCapture log(false);
    // The product is 8,000,000,000, which does not fit in 32 bits, so the size has to be computed
    // wider before it is compared with the 64 outputs.
    const Bytes zone =
        quantisedZone3(2000, 2000, 2000, 1.0f, 0.0f, 0, 0, tableSymbols(0, 1, 1, {{0, 1}}, {}));
    // The product of -2, -2 and 4 is 16, which would fit in the output. The dimensions must
    // therefore be checked for sign one by one, and the message is the header one.
    const Bytes negative = quantisedZone3(-2, -2, 4, 1.0f, 0.0f, 0, 0, rawSymbols(1, 0, {}));
    std::vector<float> out(64, 3.0f);
    SGCompressor<3> c;
    decode<3>(constantZone(1, 0.0f), out, &c); // the jobs and scratch exist already
    // Anything above the scratch size would now be a large request: refuse them.
    KUtils::vallocTesting::failAbove(1 << 20);
    // Taking the difference keeps failures counted earlier out of the result.
    const int64_t before = KUtils::vallocTesting::figures().failedAllocations;
    EXPECT_EQ(decode<3>(zone, out, &c), 2);
    EXPECT_EQ(decode<3>(negative, out, &c), 2);
    const int64_t failed = KUtils::vallocTesting::figures().failedAllocations - before;
    KUtils::vallocTesting::reset();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(log.occurrences("less than maximum storage quality!"), 1);
    EXPECT_EQ(log.occurrences("[ERROR] Invalid quantized block header"), 1);
    // Starts at 1 because the warm-up call wrote 0 into out[0].
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(out[i], 3.0f);
    }
}

TEST(SGCompressorDecode, AllocationFailures) {
    // The job scratch of 100,000 ints.
    {
        fluidTesting::LogCapture log(false);
        std::vector<float> out(4, 0.0f);
        // 100,000 ints take 400,000 bytes, one more than this limit, so smaller requests still
        // succeed.
        KUtils::vallocTesting::failAbove(399999);
        EXPECT_EQ(decode<1>(constantZone(4, 1.0f), out), 3);
        KUtils::vallocTesting::reset();
        EXPECT_EQ(log.occurrences("[ERROR] newArray failed to allocate 100000\n"), 1);
    }
    // A zone larger than the job scratch: a one-entry table gives its 200,000 values.
    {
        fluidTesting::LogCapture log(false);
        const Bytes zone =
            quantisedZone1(200000, 1.0f, 0.0f, 0, 0, tableSymbols(0, 1, 1, {{1, 1}}, {}));
        std::vector<float> out(200000, 0.0f);
        SGCompressor<1> c;
        // Lies between the job scratch of 400,000 bytes, which must succeed, and the 800,000 bytes
        // for this zone's values, which must fail.
        KUtils::vallocTesting::failAbove(500000);
        EXPECT_EQ(decode<1>(zone, out, &c), 3);
        KUtils::vallocTesting::reset();
        // 800,000 bytes is less than one megabyte, so the whole number printed is 0.
        EXPECT_EQ(log.occurrences("[ERROR] Can't allocate 0 MB for decompression\n"), 1);
        // The same object must recover once memory is available again, so a failed call may not
        // leave it in a broken state.
        EXPECT_EQ(decode<1>(zone, out, &c), 0);
        EXPECT_EQ(out[199999], 1.0f);
    }
    // The symbol table, then the node pool.
    const Bytes zone = quantisedZone1(3, 1.0f, 0.0f, 0, 0,
                                      tableSymbols(0, 2, 2, {{0, 2}, {1, 1}, {2, 1}}, {0, 1, 2}));
    // With 0 successes the first request fails, which is the symbol table; with 1 the table is
    // granted and the node pool fails.
    for (int successes : {0, 1}) {
        fluidTesting::LogCapture log(false);
        SGCompressor<1> c;
        SGCompressor<1>::Zone z;
        TrnArray<int32_t> s;
        // Reserved before the failure hook is armed and large enough for the three values, so the
        // first request counted is the decoder's own.
        ASSERT_TRUE(s.reserveExact(16));
        std::vector<float> out(3, 0.0f);
        // decodeZone expects the mode byte first, so the two marker bytes are skipped here and
        // taken off inputSize.
        z.input = zone.data() + 2;
        z.inputSize = int64_t(zone.size()) - 2;
        z.output = out.data();
        z.outputCount = 3;
        KUtils::vallocTesting::failAfter(successes);
        EXPECT_EQ(c.decodeZone(z, s), 3);
        KUtils::vallocTesting::reset();
        EXPECT_EQ(log.occurrences(successes == 0 ? "Encode InitDecoder srt failed!\n"
                                                 : "Encode InitDecoder tree failed!\n"),
                  1);
    }
}

TEST(SGCompressorDecode, ZeroedArrayRetriesThroughPlainAllocation) {
    fluidTesting::LogCapture log(false);
    // Refuses the first request alone, so the zeroing allocation fails and the plain one succeeds.
    KUtils::vallocTesting::failNext(1);
    int* block = TRNUtils::newZeroedArray<int>(1000);
    KUtils::vallocTesting::reset();
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 1000; ++i) {
        // The retry hands out memory that is not zeroed by itself, so this would catch a missing
        // memset.
        ASSERT_EQ(block[i], 0);
    }
    TRNUtils::freeZeroedArray(block);
    EXPECT_EQ(log.text(), "[ERROR] newZeroedArray failed to allocate ENOMEM 1000\n"
                          "Retry newZeroedArray with newArray and memset\n"
                          "Retry newZeroedArray with newArray and memset result = 1\n");
    // With both requests refused the caller gets null, and the log must report the retry as result
    // = 0.
    fluidTesting::LogCapture both(false);
    KUtils::vallocTesting::failNext(2);
    EXPECT_EQ(TRNUtils::newZeroedArray<int>(10), nullptr);
    KUtils::vallocTesting::reset();
    EXPECT_EQ(both.occurrences("Retry newZeroedArray with newArray and memset result = 0\n"), 1);
}

namespace {

// What the compression direction must store for one zone: the quantised values, differenced,
// less their minimum, with runs of 4 or more repeats replaced, from the formula.
struct Expected {
    float scale;
    int32_t zoneBase;
    std::vector<int32_t> symbols;
    // What decoding must return: the values after rounding to steps, not the original floats.
    std::vector<float> decoded;
};

// Needs at least one value and a nonzero range, as it reads v[0] and divides by hi - lo. Constant
// fields are tested apart from it.
Expected expectedZone(const std::vector<float>& v, int rate, int levels) {
    float lo = v[0], hi = v[0];
    for (float x : v) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    Expected e;
    // Maps the range onto 0 to 2^rate. For values 0 to 7 at rate 3 the scale is 8 / 7, so 4
    // becomes 4.57 and rounds to 5, and 7 becomes 8.
    e.scale = float(1 << rate) / (hi - lo);
    std::vector<int32_t> q;
    for (float x : v) {
        q.push_back(int32_t(std::roundf((x - lo) * e.scale)));
    }
    // Multiplying by the rounded inverse can differ from a division in the last bit. The test
    // compares floats exactly, so the order of operations matters.
    const float inverse = 1.0f / e.scale;
    // Must come before the differencing, which overwrites q in place.
    for (int32_t x : q) {
        e.decoded.push_back(float(x) * inverse + lo);
    }
    for (int pass = 0; pass < levels; ++pass) {
        // Pass p leaves the first p + 1 entries alone. The decoder undoes the passes in reverse
        // order, so a changed start index here would break every later value.
        for (size_t i = q.size() - 1; i >= size_t(pass) + 1; --i) {
            q[i] -= q[i - 1];
        }
    }
    // Taking off the minimum makes every symbol zero or more, which leaves the negative numbers
    // free for run marks.
    e.zoneBase = *std::min_element(q.begin(), q.end());
    for (int32_t& x : q) {
        x -= e.zoneBase;
    }
    for (size_t i = 0; i < q.size();) {
        size_t j = i + 1;
        while (j < q.size() && q[j] == q[i]) {
            ++j;
        }
        // The first value of a run is written itself and is not counted: ten equal values give j -
        // i = 10 and 9 repeats, stored as the value and then -9.
        const int32_t repeats = int32_t(j - i - 1);
        e.symbols.push_back(q[i]);
        if (repeats >= 4) {
            e.symbols.push_back(-repeats);
        } else {
            e.symbols.insert(e.symbols.end(), size_t(repeats), q[i]);
        }
        i = j;
    }
    return e;
}

Bytes compressed(const std::vector<float>& v, int rate, int levels) {
    SGCompressor<1> c;
    TrnArray<uint8_t> out;
    // The range 1 to 0 is inverted, which means not set, so the compressor finds it from the
    // values. EXPECT is used because a gtest ASSERT cannot return from a function with a result.
    EXPECT_TRUE(c.compress(v.data(), int32_t(v.size()), rate, 0.0f, levels, 1.0f, 0.0f, out));
    return Bytes(out.data, out.data + out.count);
}

} // namespace

TEST(SGCompressorEncode, ZoneTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct ModeCase {
        const char* name;
        std::vector<float> values;
        int rate;
        int mode;
        float value; // mode 1
    };
    const std::vector<ModeCase> modes = {
        {"constant", {2.5f, 2.5f, 2.5f}, 8, 1, 2.5f},
        {"NaN makes a constant 0", {1.0f, nan, 5.0f}, 8, 1, 0.0f},
        {"rate 20 stores raw", {1.0f, 2.0f, -3.0f}, 20, 0, 0.0f},
    };
    for (const ModeCase& m : modes) {
        const Bytes b = compressed(m.values, m.rate, 0);
        const ZoneContents z = readZone1(b, 0);
        EXPECT_EQ(z.mode, m.mode) << m.name;
        EXPECT_EQ(z.count, int32_t(m.values.size())) << m.name;
        if (m.mode == 1) {
            EXPECT_EQ(z.value, m.value) << m.name;
        } else {
            EXPECT_EQ(z.stored, m.values) << m.name;
        }
    }

    // A smooth ramp, a field with runs of 3, 4 and 9 repeats, a spread of many distinct values
    // (the table form would exceed fixed-width packing and is cut back to it).
    std::vector<float> ramp, runs, spread;
    for (int i = 0; i < 300; ++i) {
        ramp.push_back(std::sin(float(i) * 0.05f) * 3.0f + float(i % 7) * 0.01f);
    }
    for (float v : {1.0f, 4.0f, 4.0f, 4.0f, 4.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 7.0f}) {
        runs.push_back(v);
    }
    runs.insert(runs.end(), 10, 3.0f);
    runs.push_back(0.0f);
    // At rate 17 the scale is 131072 / 65025, about 2.02, so even the neighbours 0 and 1 become 0
    // and 2. All 256 values stay distinct and no run forms.
    for (int i = 0; i < 256; ++i) {
        spread.push_back(float(i * i));
    }
    struct QuantCase {
        const char* name;
        const std::vector<float>* values;
        int rate;
        int levels;
        int tableForm; // -1: either
    };
    const std::vector<QuantCase> quant = {
        {"ramp levels 0", &ramp, 8, 0, -1},
        {"ramp levels 1", &ramp, 8, 1, -1},
        {"ramp levels 2", &ramp, 8, 2, -1},
        {"runs 3, 4 and 9", &runs, 3, 0, -1},
        {"spread cut back to raw", &spread, 17, 0, 0},
    };
    for (const QuantCase& c : quant) {
        const Expected e = expectedZone(*c.values, c.rate, c.levels);
        const Bytes b = compressed(*c.values, c.rate, c.levels);
        // The zone stores the number of values, not of symbols, and runs make the two differ, so
        // the reader is given the symbol count from the model.
        const ZoneContents z = readZone1(b, e.symbols.size());
        EXPECT_EQ(z.mode, 2) << c.name;
        EXPECT_EQ(z.count, int32_t(c.values->size())) << c.name;
        EXPECT_EQ(z.scale, e.scale) << c.name;
        EXPECT_EQ(z.zoneBase, e.zoneBase) << c.name;
        EXPECT_EQ(z.levels, c.levels) << c.name;
        EXPECT_EQ(z.symbols, e.symbols) << c.name;
        if (c.tableForm >= 0) {
            EXPECT_EQ(z.tableForm, c.tableForm != 0) << c.name;
        }
        std::vector<float> out(c.values->size(), 0.0f);
        EXPECT_EQ(decode<1>(b, out), 0) << c.name;
        EXPECT_EQ(out, e.decoded) << c.name;
    }
    // The runs appear as marks: 4 repeats of 4 as -4, 9 repeats of 3 as -9.
    const Expected r = expectedZone(runs, 3, 0);
    EXPECT_EQ(std::count_if(r.symbols.begin(), r.symbols.end(), [](int32_t s) { return s < 0; }),
              2);
}

TEST(SGCompressorEncode, ZonedStreamsRoundTrip) {
    std::vector<float> field(10000);
    for (size_t i = 0; i < field.size(); ++i) {
        // The flat stretches keep equal differences and so form runs, while the cosine parts vary
        // from value to value.
        field[i] = i % 1000 < 300 ? 0.0f : std::cos(float(i) * 0.001f) + 1.5f;
    }
    SGCompressor<1> c;
    TrnArray<uint8_t> out;
    ASSERT_TRUE(
        c.compressZoned(field.data(), int64_t(field.size()), 16, 12, 0.0f, 1, 1.0f, 0.0f, out));
    const Bytes stream(out.data, out.data + out.count);
    ASSERT_EQ(stream[0] | stream[1] << 8, 0xFC02);
    ASSERT_EQ(stream[2] | stream[3] << 8, 16);
    std::vector<float> back(field.size(), -1.0f);
    ASSERT_EQ(decode<1>(stream, back), 0);
    // Each zone is quantised over its own range at 2^12 steps.
    for (size_t i = 0; i < field.size(); ++i) {
        // A zone's range is at most 2.5, so a step is at most 2.5 / 4096 and rounding loses half
        // of that. The differences are integers, so their sums add no further error.
        ASSERT_NEAR(back[i], field[i], 2.0f / 4096.0f) << i;
    }
    // Fewer values than zones: one zone per value at most.
    TrnArray<uint8_t> tiny;
    const float three[3] = {1.0f, 2.0f, 4.0f};
    // 50 is clamped to 3, which leaves one value per zone and an exact round trip. As one zone at
    // rate 8, the value 2 would round to step 85 of 256 and return about 1.996.
    ASSERT_TRUE(c.compressZoned(three, 3, 50, 8, 0.0f, 0, 1.0f, 0.0f, tiny));
    std::vector<float> t(3, 0.0f);
    ASSERT_EQ(decode<1>(Bytes(tiny.data, tiny.data + tiny.count), t), 0);
    EXPECT_EQ(t, (std::vector<float>{1.0f, 2.0f, 4.0f}));
}

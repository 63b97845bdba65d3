/*
 * Runs the zone decoder and compressor on a real thread pool and checks that the thread count
 * changes neither the output nor the error result. Decoding uses a 64-zone stream that mixes the
 * storage modes, once intact and once with a single damaged zone. Compression is compared byte for
 * byte between one job and eight. Each test installs the pool before it creates a compressor, so
 * the pool is destroyed last.
 */
#include "fluid/cache/sg_compressor.h"

#include "fluid/cache/testing/stream_builder.h"
#include "fluid/util/testing/log_capture.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <gtest/gtest.h>

#include <vector>

using namespace cacheTesting;
using TRNUtils::SGCompressor;

namespace {

// The manager member is built before the constructor body publishes it, and the destructor body
// withdraws it before the member is destroyed, so the global pointer does not outlive the pool.
struct GlobalPool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    GlobalPool() { TRNUtils::setGlobalThreadManager(&manager); }
    ~GlobalPool() { TRNUtils::releaseGlobalThreadManager(); }
};

// 64 zones of 50 values; zone i holds i + 0.25 * (j % 4) at its j-th value, as quantised,
// constant and stored zones in turn.
std::vector<Bytes> zonesOf64(std::vector<int32_t>& outStarts, std::vector<float>& expected) {
    std::vector<Bytes> zones;
    for (int i = 0; i < 64; ++i) {
        outStarts.push_back(i * 50);
        std::vector<float> values;
        for (int j = 0; j < 50; ++j) {
            values.push_back(i % 3 == 1 ? float(i) : float(i) + 0.25f * float(j % 4));
        }
        if (i % 3 == 0) {
            std::vector<int32_t> q;
            for (int j = 0; j < 50; ++j) {
                q.push_back(j % 4);
            }
            // Symbols 0 to 3 fit in two bits, and q / 4 + i gives exactly the quarter steps listed
            // in values.
            zones.push_back(quantisedZone1(50, 4.0f, float(i), 0, 0, rawSymbols(2, 0, q)));
        } else if (i % 3 == 1) {
            zones.push_back(constantZone(50, float(i)));
        } else {
            zones.push_back(storedZone(values));
        }
        expected.insert(expected.end(), values.begin(), values.end());
    }
    return zones;
}

} // namespace

TEST(SGCompressorThreads, ZonesDecodeAlikeWithAnyThreadCount) {
    GlobalPool pool;
    fluidTesting::LogCapture log(false);
    std::vector<int32_t> outStarts;
    std::vector<float> expected;
    const Bytes stream = zonedStream(zonesOf64(outStarts, expected), outStarts);
    // Three does not divide 64, so with three jobs the first takes 22 zones and the others 21;
    // eight jobs take 8 each.
    for (int threads : {1, 3, 8}) {
        SGCompressor<1> c;
        c.threadCount = threads;
        std::vector<float> out(expected.size(), -1.0f);
        // Twice on one object: its zones and scratch arrays are reused.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(c.decompress(stream.data(), int64_t(stream.size()), out.data(),
                                   int64_t(out.size())),
                      0)
                << threads;
            EXPECT_EQ(out, expected) << threads;
        }
        EXPECT_EQ(c.jobCount, threads);
    }
}

TEST(SGCompressorThreads, ADamagedZoneFailsTheCallWhateverTheThreadCount) {
    GlobalPool pool;
    std::vector<int32_t> outStarts;
    std::vector<float> expected;
    std::vector<Bytes> zones = zonesOf64(outStarts, expected);
    // Zone 37 is a constant zone (37 % 3 = 1) and byte 2 is its mode. The offsets stay valid, so
    // the fault appears when a job reaches the zone.
    zones[37][2] = 9; // an unknown mode
    const Bytes stream = zonedStream(zones, outStarts);
    for (int threads : {1, 3, 8}) {
        fluidTesting::LogCapture log(false);
        SGCompressor<1> c;
        c.threadCount = threads;
        std::vector<float> out(expected.size(), -1.0f);
        EXPECT_EQ(
            c.decompress(stream.data(), int64_t(stream.size()), out.data(), int64_t(out.size())), 2)
            << threads;
        // Every zone is either decoded whole or untouched; the damaged one is untouched.
        for (int z = 0; z < 64; ++z) {
            // Expected values are zero or more, so -1 in the first slot shows that the zone was
            // not written, and the other 49 slots must agree with it.
            const bool untouched = out[size_t(z) * 50] == -1.0f;
            for (int j = 0; j < 50; ++j) {
                const size_t i = size_t(z) * 50 + size_t(j);
                ASSERT_EQ(out[i], untouched ? -1.0f : expected[i]) << threads << " zone " << z;
            }
            if (z == 37) {
                EXPECT_TRUE(untouched);
            }
        }
        // With one job the zones before the damaged one were all decoded.
        if (threads == 1) {
            // One job takes the zones in order and stops at the first failure, so 36 is complete
            // and 38 is never started. With more jobs, which zones finish depends on timing.
            EXPECT_EQ(out[36 * 50 + 49], expected[36 * 50 + 49]);
            EXPECT_EQ(out[38 * 50], -1.0f);
        }
        // The log is captured anew for each thread count, and one bad zone must give one line
        // however many jobs run.
        EXPECT_EQ(log.occurrences("[ERROR] Invalid block compression mode"), 1);
    }
}

TEST(SGCompressorThreads, CompressionInParallelMatchesOneJob) {
    GlobalPool pool;
    std::vector<float> field(20000);
    for (size_t i = 0; i < field.size(); ++i) {
        // 7919 and 1000 have no common factor, so the field steps through all thousand values from
        // 0 to 0.999 in a scattered order before it repeats.
        field[i] = float((i * 7919) % 1000) * 0.001f;
    }
    TRNUtils::TrnArray<uint8_t> one, eight;
    SGCompressor<1> a, b;
    a.threadCount = 1;
    b.threadCount = 8;
    ASSERT_TRUE(a.compressZoned(field.data(), 20000, 40, 10, 0.0f, 1, 1.0f, 0.0f, one));
    ASSERT_TRUE(b.compressZoned(field.data(), 20000, 40, 10, 0.0f, 1, 1.0f, 0.0f, eight));
    // The zones must be joined in zone order, not in the order in which the jobs finish, or the
    // two streams would differ.
    EXPECT_EQ(Bytes(one.data, one.data + one.count), Bytes(eight.data, eight.data + eight.count));
}

/*
 * Sends one block of random values through a forward transform, the table filter and the inverse
 * transform, first with one job and then with eight, and requires equal results.
 */
#include "fluid/volume/cos_spectrum.h"

#include "fluid/volume/testing/global_pool.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace TRNUtils;

TEST(CosSpectrumThreads, EightJobsEqualOneBitForBit) {
    volumeTesting::GlobalPool pool;
    const int size[3] = {16, 32, 8};
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(16 * 32 * 8);
    for (float& x : v) {
        x = u(rng);
    }
    std::vector<float> results[2];
    const int threads[2] = {1, 8};
    for (int k = 0; k < 2; ++k) {
        CosSpectrum<3> s;
        ASSERT_TRUE(sizeSpectrum(s, size));
        for (int64_t i = 0; i < s.count; ++i) {
            s.set(i, v[size_t(i)]);
        }
        ASSERT_TRUE(transformSpectrum(s, 1, threads[k]));
        filterTable(s);
        ASSERT_TRUE(transformSpectrum(s, -1, threads[k]));
        // The values are copied out because the spectrum lives for only one turn of the loop.
        results[k].assign(s.data, s.data + s.count);
    }
    EXPECT_EQ(results[0], results[1]);
}

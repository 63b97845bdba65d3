/*
 * Lets eight threads ask for the colour table at once and checks that they get one pointer and a
 * finished last entry.
 */
#include "fluid/util/color_converter.h"

#include "core/colour_science.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(ColorConverterThreads, EightFirstCallersSeeOneFilledRecord) {
    std::vector<const TRNUtils::ColorConverter*> seen(8);
    std::vector<float> entry(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Threads write to separate elements, so the vectors need no lock; join comes before
            // the reads.
            seen[size_t(i)] = TRNUtils::getColorConverter();
            entry[size_t(i)] = seen[size_t(i)]->xyz[9999][1];
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const float expected = KUtils::blackBodyXYZ(9999.0f).y * 3.1471528e-10f;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[size_t(i)], seen[0]);
        EXPECT_EQ(entry[size_t(i)], expected);
    }
}

#include "texture/texels/level_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

// A colour per texel whose extremes lie in different rows, channel by channel.
void colourOf(int x, int y, int w, int h, float* c) {
    c[0] = float(x * 31 + y * 17) / float(w * 31 + h * 17);
    c[1] = float((x * 7 + y * 13) % 101) / 50.0f - 1.0f;
    c[2] = float(y) - float(h) * 0.5f;
    c[3] = float((x + 3 * y) % 17) * 0.125f;
}

} // namespace

// The flake map fills one image from several threads in bands: no widening may be lost.
TEST(Array2DThreads, ConcurrentWritersGiveTheSerialRange) {
    const int w = 97, h = 256, threads = 8;
    Array2D<AColorBmp> serial, parallel;
    for (auto* image : {&serial, &parallel}) {
        image->setSize(w, h);
        ASSERT_EQ(image->allocMem(), 1);
    }
    float c[4];
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            colourOf(x, y, w, h, c);
            serial.setPixelFloat(unsigned(x), unsigned(y), c);
        }
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // Interleaved rows, so every thread keeps extending the shared range.
        pool.emplace_back([&, t] {
            float col[4];
            for (int y = t; y < h; y += threads) {
                for (int x = 0; x < w; ++x) {
                    colourOf(x, y, w, h, col);
                    parallel.setPixelFloat(unsigned(x), unsigned(y), col);
                }
            }
        });
    }
    for (auto& t : pool) {
        t.join();
    }
    float lo[4], hi[4], plo[4], phi[4];
    serial.getMinMax(lo, hi);
    parallel.getMinMax(plo, phi);
    EXPECT_EQ(std::memcmp(lo, plo, 16), 0);
    EXPECT_EQ(std::memcmp(hi, phi, 16), 0);
    EXPECT_EQ(std::memcmp(serial.chunk(0), parallel.chunk(0), sizeof(AColorBmp) * w * h), 0);
}

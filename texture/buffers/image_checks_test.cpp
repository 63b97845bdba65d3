/*
 * Checks the opacity and grey scans and the alpha-from-luminance pass through the buffer methods
 * that run them. Small buffers of several pixel types are filled by hand, then scanned or
 * rewritten, and the stored texels are read back through level0Image. The alpha pass depends on
 * the opacity scan: it rewrites a buffer only when all its texels are opaque, so its inputs start
 * with full alpha except in the case that must be refused.
 */
#include "texture/buffers/image_checks.h"

#include "texture/buffers/mip_map_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace KUtils;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// An AColorBmp of w x h opaque mid-grey texels with one texel replaced.
std::unique_ptr<MipMapBmpBuf<AColorBmp>> withTexel(int w, int h, int x, int y, const float* c) {
    // Built with no thread manager and no gamma converter, so the scans see the colours as set.
    auto b = std::make_unique<MipMapBmpBuf<AColorBmp>>(nullptr, nullptr);
    b->setSize(w, h);
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            b->setPixel(unsigned(i), unsigned(j), i == x && j == y ? c : grey);
        }
    }
    return b;
}

} // namespace

// The cases sit close to both sides of the thresholds. Alpha 1 - 5e-7 passes 0.999999, while the
// next float below 0.999999 fails. Channels 5e-7 apart count as grey and 2e-6 apart do not. NaN
// makes a comparison false, so it fails whichever test reads it.
TEST(ImageChecks, OpacityAndGreyOfOneTexel) {
    const struct {
        float texel[4];
        int opaque, grey;
    } cases[] = {
        {{0.5f, 0.5f, 0.5f, 1 - 5e-7f}, 1, 1},
        {{0.5f, 0.5f, 0.5f, 0.99999f}, 0, 1},
        {{0.5f, 0.5f, 0.5f, 1.0000001f}, 1, 1},
        {{0.5f, 0.5f, 0.5f, std::nextafter(0.999999f, 0.0f)}, 0, 1},
        {{0.5f, 0.5f, 0.5f, kNaN}, 0, 1},
        {{0.5f, 0.5f + 5e-7f, 0.5f, 1}, 1, 1},
        {{0.5f, 0.5f + 2e-6f, 0.5f, 1}, 1, 0},
        {{1, 1, kNaN, 1}, 1, 0}, // a NaN channel is not known to be grey
    };
    for (const auto& c : cases) {
        // The texel alone in the last row of an image cut into more bands than rows.
        auto b = withTexel(7, 3, 6, 2, c.texel);
        EXPECT_EQ(b->checkOpacity(), c.opaque) << c.texel[1] << " " << c.texel[3];
        // The grey check is called here through the base class.
        BmpFloatBufCheckPixels* part = b.get();
        EXPECT_EQ(part->checkIfMonochrome(), c.grey) << c.texel[1] << " " << c.texel[2];
    }
    MipMapBmpBuf<RGB32Bmp> rgb(nullptr, nullptr);
    rgb.setSize(3, 1);
    rgb.level0Image->setPixel(0, 0, 0xffffffffu);
    rgb.level0Image->setPixel(1, 0, 0xfe808080u);
    rgb.level0Image->setPixel(2, 0, 0xff0a0a0au);
    EXPECT_EQ(rgb.checkOpacity(), 0); // alpha 254
    EXPECT_EQ(rgb.checkIfMonochrome(), 1);
    MipMapBmpBuf<RGB24Bmp> rgb24(nullptr, nullptr);
    rgb24.setSize(1, 1);
    // Blue is one code above red and green, a gap of 1/255, far over the 1e-6 allowed. The type
    // still reports opaque, as it does when empty.
    rgb24.level0Image->setPixel(0, 0, 0xff0a0a0bu);
    EXPECT_EQ(rgb24.checkIfMonochrome(), 0);
    EXPECT_EQ(rgb24.checkOpacity(), 1);
    MipMapBmpBuf<RGBE32Bmp<0>> rgbe(nullptr, nullptr);
    rgbe.setSize(1, 1);
    *rgbe.level0Image->texelPtr(0, 0) = RGBE32Bmp<0>{{9, 50, 200, 0}}; // exponent 0: black
    EXPECT_EQ(rgbe.checkIfMonochrome(), 1);
}

// With no level 0 there is nothing to scan, so the answer comes from the pixel type: RGB24Bmp and
// MonoU8Bmp count as opaque, MonoU8Bmp also as grey, and RGB32Bmp as neither.
TEST(ImageChecks, EmptyBuffers) {
    MipMapBmpBuf<RGB32Bmp> rgb(nullptr, nullptr);
    EXPECT_EQ(rgb.checkOpacity(), 0);
    EXPECT_EQ(rgb.checkIfMonochrome(), 0);
    MipMapBmpBuf<RGB24Bmp> rgb24(nullptr, nullptr);
    EXPECT_EQ(rgb24.checkOpacity(), 1);
    EXPECT_EQ(rgb24.checkIfMonochrome(), 0);
    MipMapBmpBuf<MonoU8Bmp> mono(nullptr, nullptr);
    EXPECT_EQ(mono.checkOpacity(), 1);
    EXPECT_EQ(mono.checkIfMonochrome(), 1);
    rgb.alphaFromLuminance(); // nothing to do
    EXPECT_EQ(rgb.level0Image, nullptr);
}

TEST(ImageChecks, AlphaFromLuminance) {
    MipMapBmpBuf<RGB32Bmp> rgb(nullptr, nullptr);
    rgb.setSize(4, 1);
    const uint32_t texels[4] = {0xffff0000u, 0xffffffffu, 0xff000000u, 0xff808080u};
    // Red weighs 0.3 in the luminance, so pure red gets alpha 76; white, black and grey get their
    // own code back as alpha.
    const uint8_t alphas[4] = {76, 255, 0, 128};
    for (unsigned x = 0; x < 4; ++x) {
        rgb.level0Image->setPixel(x, 0, texels[x]);
    }
    float lo[4], hi[4];
    // Taken before the pass, which writes through texelPtr and so leaves the recorded range alone
    // although alphas 0 and 76 now occur.
    rgb.level0Image->getMinMax(lo, hi);
    rgb.alphaFromLuminance();
    for (unsigned x = 0; x < 4; ++x) {
        uint32_t stored;
        // Reads the four bytes as one little-endian word, with alpha in the top byte.
        std::memcpy(&stored, rgb.level0Image->texelPtr(x, 0), 4);
        EXPECT_EQ(stored & 0xffffffu, texels[x] & 0xffffffu) << x; // colours unchanged
        EXPECT_EQ(stored >> 24, alphas[x]) << x;
    }
    float lo2[4], hi2[4];
    rgb.level0Image->getMinMax(lo2, hi2);
    EXPECT_EQ(std::memcmp(lo, lo2, 16), 0); // the range stays

    MipMapBmpBuf<AColorBmp> fp(nullptr, nullptr);
    fp.setSize(3, 1);
    const float cs[3][4] = {{1, 1, 1, 1}, {0.5f, 0.5f, 0.5f, 1}, {1, 0, 0, 1}};
    for (unsigned x = 0; x < 3; ++x) {
        fp.setPixel(x, 0, cs[x]);
    }
    fp.alphaFromLuminance();
    EXPECT_EQ(fp.level0Image->texelPtr(0, 0)->c[3], 1.0f);
    EXPECT_EQ(fp.level0Image->texelPtr(1, 0)->c[3], 0.5f);
    EXPECT_FLOAT_EQ(fp.level0Image->texelPtr(2, 0)->c[3], 0.3f);

    // The unsigned 16-bit colour codes stay as stored (re-encoding would raise 65408..65534).
    MipMapBmpBuf<RGB64Bmp> wide(nullptr, nullptr);
    wide.setSize(1, 1);
    *wide.level0Image->texelPtr(0, 0) = RGB64Bmp{{65408, 65534, 7, 65535}};
    wide.alphaFromLuminance();
    const RGB64Bmp* w = wide.level0Image->texelPtr(0, 0);
    EXPECT_EQ(w->c[0], 65408);
    EXPECT_EQ(w->c[1], 65534);
    EXPECT_EQ(w->c[2], 7);

    // Signed colours drift through their own encoding: -1 becomes -2.
    MipMapBmpBuf<RGB32BmpSigned> s8(nullptr, nullptr);
    s8.setSize(1, 1);
    *s8.level0Image->texelPtr(0, 0) = RGB32BmpSigned{{1, 0, -1, 127}}; // B, G, R, A
    // Alpha 127 is the highest signed code and counts as opaque, so the pass goes ahead.
    s8.alphaFromLuminance();
    const RGB32BmpSigned* t = s8.level0Image->texelPtr(0, 0);
    EXPECT_EQ(t->c[2], -2);
    EXPECT_EQ(t->c[1], 0);
    EXPECT_EQ(t->c[0], 1);

    // One texel below 0.999999: not opaque, nothing changes.
    const float translucent[4] = {0.2f, 0.4f, 0.6f, 0.5f};
    auto b = withTexel(5, 5, 2, 2, translucent);
    b->alphaFromLuminance();
    // A grey of 0.5 would have received alpha 0.5, so an alpha still at 1 shows that the one
    // translucent texel held back the whole buffer.
    EXPECT_EQ(b->level0Image->texelPtr(0, 0)->c[3], 1.0f);
    EXPECT_EQ(b->level0Image->texelPtr(2, 2)->c[3], 0.5f);
}

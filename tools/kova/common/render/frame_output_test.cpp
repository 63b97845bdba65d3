/*
 * Writes small frames to the test directory and reads them back by means apart from the writers:
 * libpng for PNG, OpenEXR for EXR and plain byte decoding for PFM. The three file tests start from
 * one gradient and recompute the expected values from x and y, so a change to gradient must be
 * repeated in their loops. The float formats are compared exactly, PNG after encoding to bytes.
 * The last test stays in memory and checks how channelPicture chooses planes.
 */
#include "tools/kova/common/render/frame_output.h"

#include "platform/kova/render/frame_buffer.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using KUtils::FrameBuffer;

// Unequal sides make a picture written with width and height exchanged fail the size checks.
constexpr int kW = 4, kH = 3;

// A gradient whose every pixel differs, so a swapped row, column or channel shows: red along x,
// green along y, blue both ways, alpha falling; one plane "depth" = 10 x + y.
FrameBuffer gradient() {
    FrameBuffer f(kW, kH);
    // Has to be a reference: the values written through it must land in the frame's own plane, not
    // in a copy.
    auto& depth = f.channel("depth");
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Alpha is 1, 0.75 and 0.5 for the three rows, so the lower two exercise the division
            // by alpha.
            f.setPixel(x, y, {x / 3.0f, y / 2.0f, (x + y) / 5.0f}, 1.0f - 0.25f * y);
            depth[size_t(y * kW + x)] = float(10 * x + y);
        }
    }
    return f;
}

// The name is appended directly, relying on TempDir to end in a path separator.
std::string tempPath(const char* name) {
    return ::testing::TempDir() + name;
}

// The sRGB encoding, written out here apart from the writer's.
int srgbByte(float v) {
    float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    // Colours divided by alpha can exceed 1 and must then expect 255: red at x = 3, y = 1 is 1 /
    // 0.75.
    return int(std::lround(std::min(std::max(e, 0.0f), 1.0f) * 255.0f));
}

// The frame's colour is premultiplied by its coverage (over black): the PNG holds straight
// alpha with the colour divided by it (a pixel no sample covered black and clear), or, for a
// scene with a background colour, the colour as rendered and opaque.
TEST(FrameOutput, PngReadsBackThroughLibpng) {
    for (bool opaque : {false, true}) {
        const std::string path = tempPath("gradient.png");
        FrameBuffer frame = gradient();
        // The gradient never reaches alpha 0, so this pixel is cleared by hand to cover the case
        // without coverage.
        frame.setPixel(3, 2, {0.0f, 0.0f, 0.0f}, 0.0f);
        ASSERT_EQ(kovatool::writeFrame(path, kovatool::OutputKind::kPng, frame, opaque), "");
        png_image image;
        // libpng's simplified reader expects a zeroed struct with its version set before the read
        // begins.
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
        // Set between begin and finish, this asks for four bytes per pixel, which PNG_IMAGE_SIZE
        // then counts: 4 * 3 * 4 = 48.
        image.format = PNG_FORMAT_RGBA;
        std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
        ASSERT_EQ(int(image.width), kW);
        ASSERT_EQ(int(image.height), kH);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const png_byte* p = &pixels[size_t(y * kW + x) * 4];
                const bool bare = x == 3 && y == 2;
                const float alpha = bare ? 0.0f : 1.0f - 0.25f * y;
                // For the straight-alpha pass, y = 2 has alpha 0.5 and k = 2, so blue at x = 1 is
                // 0.6 * 2 = 1.2 and expects 255.
                const float k = opaque ? 1.0f : (alpha > 0.0f ? 1.0f / alpha : 0.0f);
                const float rgb[3] = {bare ? 0.0f : x / 3.0f, bare ? 0.0f : y / 2.0f,
                                      bare ? 0.0f : (x + y) / 5.0f};
                for (int c = 0; c < 3; ++c) {
                    EXPECT_EQ(p[c], srgbByte(rgb[c] * k)) << x << "," << y << " opaque " << opaque;
                }
                EXPECT_EQ(p[3], opaque ? 255 : int(std::lround(alpha * 255.0f))) << x << "," << y;
            }
        }
    }
}

TEST(FrameOutput, ExrReadsBackThroughOpenExrWithItsChannelPlanes) {
    const std::string path = tempPath("gradient.exr");
    const FrameBuffer f = gradient();
    ASSERT_EQ(kovatool::writeFrame(path, kovatool::OutputKind::kExr, f), "");
    Imf::InputFile file(path.c_str());
    const Imath::Box2i dw = file.header().dataWindow();
    // The data window includes both its ends, hence the + 1: columns 0 to 3 are 4 wide.
    ASSERT_EQ(dw.max.x - dw.min.x + 1, kW);
    ASSERT_EQ(dw.max.y - dw.min.y + 1, kH);
    std::vector<std::string> names;
    for (auto it = file.header().channels().begin(); it != file.header().channels().end(); ++it) {
        names.push_back(it.name());
    }
    // OpenEXR lists channels sorted by name, not in the order the writer inserted them, and
    // capitals sort before "depth".
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "G", "R", "depth"}));
    const char* read[5] = {"R", "G", "B", "A", "depth"};
    std::vector<float> planes[5];
    Imf::FrameBuffer fb;
    for (int c = 0; c < 5; ++c) {
        // The gradient holds no -1, so a pixel that readPixels left untouched would show.
        planes[c].assign(kW * kH, -1.0f);
        // Each channel is read into a plane of its own, with a step of one float, so a wrong
        // stride in the writer's interleaved slices cannot cancel out here.
        fb.insert(read[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(planes[c].data()),
                                      sizeof(float), sizeof(float) * kW));
    }
    file.setFrameBuffer(fb);
    file.readPixels(dw.min.y, dw.max.y);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const size_t i = size_t(y * kW + x);
            // Exact equality is right because the channels are 32-bit floats and the expected
            // values use the same expressions as gradient.
            EXPECT_EQ(planes[0][i], x / 3.0f);
            EXPECT_EQ(planes[1][i], y / 2.0f);
            EXPECT_EQ(planes[2][i], (x + y) / 5.0f);
            EXPECT_EQ(planes[3][i], 1.0f - 0.25f * y);
            EXPECT_EQ(planes[4][i], float(10 * x + y));
        }
    }
}

TEST(FrameOutput, PfmHoldsRgbBottomRowFirstLittleEndian) {
    const std::string path = tempPath("gradient.pfm");
    ASSERT_EQ(kovatool::writeFrame(path, kovatool::OutputKind::kPfm, gradient()), "");
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    const std::string header = "PF\n4 3\n-1.0\n";
    // The header takes 12 bytes and the pixels 4 * 3 * 3 * 4 = 144, so a stray alpha channel or
    // missing row shows in the size alone.
    ASSERT_EQ(bytes.size(), header.size() + size_t(kW * kH * 3 * 4));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + long(header.size())), header);
    // Builds the k-th float after the header from its bytes by shifts, so the check of the file's
    // byte order does not depend on the machine running it.
    auto floatAt = [&](size_t k) {
        const unsigned char* b = &bytes[header.size() + 4 * k];
        uint32_t u =
            uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        float v;
        std::memcpy(&v, &u, 4);
        return v;
    };
    for (int row = 0; row < kH; ++row) {
        // Row 0 of the file is the bottom of the picture, y = 2.
        const int y = kH - 1 - row;
        for (int x = 0; x < kW; ++x) {
            const size_t k = size_t(row * kW + x) * 3;
            EXPECT_EQ(floatAt(k), x / 3.0f);
            EXPECT_EQ(floatAt(k + 1), y / 2.0f);
            EXPECT_EQ(floatAt(k + 2), (x + y) / 5.0f);
        }
    }
}

TEST(FrameOutput, ChannelPictureTakesThreePlanesOrOneAsGrey) {
    FrameBuffer f(2, 1);
    f.channel("normal.R") = {0.1f, 0.2f};
    f.channel("normal.G") = {0.3f, 0.4f};
    f.channel("normal.B") = {0.5f, 0.6f};
    f.channel("zdepth") = {7.0f, 8.0f};
    // Starts at a different size from f, so reading pixel (1, 0) below relies on channelPicture
    // having replaced the whole frame.
    FrameBuffer out(1, 1);
    std::string error;
    ASSERT_TRUE(kovatool::channelPicture(f, "normal", out, error));
    EXPECT_EQ(out.pixel(1, 0).r, 0.2f);
    EXPECT_EQ(out.pixel(1, 0).g, 0.4f);
    EXPECT_EQ(out.pixel(1, 0).b, 0.6f);
    EXPECT_EQ(out.pixel(1, 0).a, 1.0f);
    // Reuses out, so the values of the first call must be gone. The plane's 7 has to arrive
    // unscaled and unclamped in the colour.
    ASSERT_TRUE(kovatool::channelPicture(f, "zdepth", out, error));
    EXPECT_EQ(out.pixel(0, 0).r, 7.0f);
    EXPECT_EQ(out.pixel(0, 0).b, 7.0f);
    EXPECT_FALSE(kovatool::channelPicture(f, "velocity", out, error));
    // The error must list the planes the frame does have, so that a mistyped name can be corrected
    // from the message.
    EXPECT_NE(error.find("normal.R"), std::string::npos) << error;
}

} // namespace

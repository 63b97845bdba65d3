/*
 * Checks the RGBE header, line and pixel readers on byte strings built in the tests. Small helpers
 * wrap a string in a memory stream, run one reader while capturing the standard error stream, and
 * return the status together with the printed text. Pixel tests size and allocate a recording sink
 * first, then compare the floats it received and how often each pixel was written. Most inputs sit
 * on a boundary of the format: line length, image width, packet count or end of data.
 */
#include "core/image/rgbe_reader.h"

#include "core/image/testing/image_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// A stream over a copy of the bytes.
struct MemoryStream {
    // SetBuffer gets a pointer into data, so the string is a member that lives as long as the
    // stream beside it.
    explicit MemoryStream(std::string bytes) : data(std::move(bytes)) {
        stream.SetBuffer(data.data(), int(data.size()));
    }
    std::string data;
    PBufStream stream;
};

std::string pixels(const std::vector<std::vector<uint8_t>>& list) {
    std::string out;
    for (const auto& p : list) {
        out.append(p.begin(), p.end());
    }
    return out;
}

struct HeaderResult {
    int status = 0;
    // No case expects a size of -1, so a size the reader failed to store shows up in the
    // comparison.
    int width = -1;
    int height = -1;
    RGBEHeaderInfo info;
    std::string error;
};

// The capture must enclose just the call under test, since the reader reports its reason on the
// standard error stream and returns only -1.
HeaderResult readHeader(const std::string& text) {
    MemoryStream s(text);
    HeaderResult r;
    testing::internal::CaptureStderr();
    r.status = readRGBEHeader(s.stream, &r.width, &r.height, &r.info);
    r.error = testing::internal::GetCapturedStderr();
    return r;
}

struct PixelResult {
    int status = 0;
    std::string error;
};

PixelResult readPixels(RecordingSink& sink, int width, int height, const std::string& data) {
    MemoryStream s(data);
    sink.setSize(width, height);
    // EXPECT is used because a fatal ASSERT needs a function that returns void.
    EXPECT_TRUE(sink.allocMem());
    PixelResult r;
    testing::internal::CaptureStderr();
    r.status = readRGBEPixelsRLE(s.stream, sink, width, height);
    r.error = testing::internal::GetCapturedStderr();
    return r;
}

// One run-length scan line of width w: the marker, then each component as a run.
std::string encodedLine(int w, uint8_t r, uint8_t g, uint8_t b, uint8_t e) {
    // w must be 8 to 127: below 8 the reader expects no marker, and above 127 the run byte 128 + w
    // no longer fits. For w = 8 the line is 2, 2, 0, 8 and then four pairs that start with 136, 12
    // bytes in all.
    std::string line = {2, 2, char(w >> 8), char(w & 0xFF)};
    for (uint8_t v : {r, g, b, e}) {
        line += char(128 + w);
        line += char(v);
    }
    return line;
}

} // namespace

// valid adds up the flags 1 for the program type, 2 for gamma and 4 for exposure, so 5 means type
// and exposure without gamma. In the two long-line cases, 125 filler characters pull the G into
// the cut line and leave "AMMA=3", which matches nothing; 126 leave "GAMMA=3" whole at the start
// of the next line.
TEST(RGBEHeader, ReadsSizeProgramTypeGammaAndExposure) {
    const struct {
        std::string text;
        int status, width, height, valid;
        const char* program;
        float gamma, exposure;
    } cases[] = {
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n", 0, 3, 2, 1, "RADIANCE", 1, 1},
        // Either order: the first number is the scan-line count.
        {"#?RADIANCE\n\n+X 3 -Y 2\n", 0, 2, 3, 1, "RADIANCE", 1, 1},
        {"#?RGBE\nGAMMA=2.2\n\n-Y 1 +X 1\n", 0, 1, 1, 3, "RGBE", 2.2f, 1},
        {"#?RGBE\nEXPOSURE=0.5\n\n-Y 1 +X 1\n", 0, 1, 1, 5, "RGBE", 1, 0.5f},
        {"#?A B\nGAMMA=2\nEXPOSURE=4\n\n+Y 5 -X 6\n", 0, 6, 5, 7, "A", 2, 4},
        // The program type ends at a blank or tab and keeps at most 15 characters.
        {"#?RAD\tIANCE\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "RAD", 1, 1},
        {"#?ABCDEFGHIJKLMNOPQRST\n\n-Y 1 +X 1\n", 0, 1, 1, 1, "ABCDEFGHIJKLMNO", 1, 1},
        // Without "#?" the first line is an ordinary header line.
        {"FORMAT=32-bit_rle_rgbe\n\n-Y 4 +X 9\n", 0, 9, 4, 0, "", 1, 1},
        {"\n-Y 4 +X 9\n", 0, 9, 4, 0, "", 1, 1},
        // A CR LF line is no empty line: the header goes on to GAMMA and the real end.
        {"#?RADIANCE\r\n\r\nGAMMA=2.2\n\n-Y 1 +X 1\n", 0, 1, 1, 3, "RADIANCE", 2.2f, 1},
        // A line is cut after 126 characters; its rest is read as another header line.
        {("#?R\n" + std::string(125, 'x') + "GAMMA=3\n\n-Y 1 +X 1\n"), 0, 1, 1, 1, "R", 1, 1},
        {("#?R\n" + std::string(126, 'x') + "GAMMA=3\n\n-Y 1 +X 1\n"), 0, 1, 1, 3, "R", 3, 1},
    };
    for (const auto& c : cases) {
        const HeaderResult r = readHeader(c.text);
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.width, c.width) << c.text;
        EXPECT_EQ(r.height, c.height) << c.text;
        EXPECT_EQ(r.info.valid, c.valid) << c.text;
        EXPECT_STREQ(r.info.programType, c.program) << c.text;
        EXPECT_FLOAT_EQ(r.info.gamma, c.gamma) << c.text;
        EXPECT_FLOAT_EQ(r.info.exposure, c.exposure) << c.text;
    }
}

// The case with a zero byte passes its length, 13, because a string built from the bare literal
// would end at that byte. The last case satisfies only two of the four conversions of the
// resolution line.
TEST(RGBEHeader, FailuresPrintTheirReason) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "RGBE read error"},
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", "RGBE read error"},
        // Lines of CR LF never end the header, so it runs to the end of the data.
        {"#?RADIANCE\r\n\r\n-Y 2 +X 3\r\n", "RGBE read error"},
        {std::string("#?RADIANCE\n\0\n", 13), "RGBE bad file format: no FORMAT specifier found\n"},
        {"#?RADIANCE\n\nY 2 X 3\n", "RGBE bad file format: missing image size specifier\n"},
        {"#?RADIANCE\n\n-Y 2 +Z 3\n", "RGBE bad file format: missing image size specifier\n"},
        {"#?RADIANCE\n\n-Y 2\n", "RGBE bad file format: missing image size specifier\n"},
    };
    for (const auto& c : cases) {
        const HeaderResult r = readHeader(c.text);
        EXPECT_EQ(r.status, -1) << c.text;
        // The text is searched for, not compared whole, because perror appends the system's own
        // message to the prefix.
        EXPECT_NE(r.error.find(c.message), std::string::npos) << c.text << " printed " << r.error;
    }
}

// Without info the GAMMA line is passed over unparsed, and the size is still found after the blank
// line.
TEST(RGBEHeader, InfoIsOptional) {
    MemoryStream s("#?RADIANCE\nGAMMA=2.2\n\n-Y 2 +X 3\n");
    int width = 0, height = 0;
    EXPECT_EQ(readRGBEHeader(s.stream, &width, &height, nullptr), 0);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
}

// After "b\r" the reader has already taken the c to look for a line feed and must put it back, or
// the third line would be a bare "\n". The final "\r" has no byte after it and is still returned
// as a line.
TEST(RGBELine, CarriageReturnEndsALineAndSwallowsOneLineFeed) {
    MemoryStream s("a\r\nb\rc\n\r");
    char line[kRGBELineSize];
    const char* expected[] = {"a\r", "b\r", "c\n", "\r"};
    for (const char* e : expected) {
        ASSERT_NE(readRGBELine(line, kRGBELineSize, s.stream), nullptr) << e;
        EXPECT_STREQ(line, e);
    }
    // With no byte left there is no line, not even an empty one.
    EXPECT_EQ(readRGBELine(line, kRGBELineSize, s.stream), nullptr);
}

// The factor is a power of two, 1 at exponent byte 136 and doubling with each step, so the
// products are exact and can be compared with EXPECT_EQ. Exponent byte 0 gives black whatever the
// mantissas are.
TEST(RGBEPixels, ExponentScalesTheMantissas) {
    const struct {
        std::vector<uint8_t> rgbe;
        float r, g, b;
    } cases[] = {
        {{200, 100, 50, 0}, 0, 0, 0},
        {{1, 2, 3, 136}, 1, 2, 3},
        {{128, 128, 128, 128}, 0.5f, 0.5f, 0.5f},
        {{255, 0, 64, 137}, 510, 0, 128},
        {{128, 64, 32, 129}, 1, 0.5f, 0.25f},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        ASSERT_EQ(readPixels(sink, 1, 1, pixels({c.rgbe})).status, 0);
        const auto f = sink.floatAt(0, 0);
        EXPECT_EQ(f[0], c.r);
        EXPECT_EQ(f[1], c.g);
        EXPECT_EQ(f[2], c.b);
        EXPECT_EQ(f[3], 1.0f);
    }
}

TEST(RGBEPixels, NarrowAndWideImagesAreReadFlat) {
    // Width 7: the first pixel looks like the marker of a run-length line of width 7.
    RecordingSink narrow;
    const std::string data7 = pixels({{2, 2, 0, 7},
                                      {128, 64, 32, 136},
                                      {1, 1, 1, 136},
                                      {1, 1, 1, 136},
                                      {1, 1, 1, 136},
                                      {1, 1, 1, 136},
                                      {9, 8, 7, 136}});
    ASSERT_EQ(readPixels(narrow, 7, 1, data7).status, 0);
    EXPECT_TRUE(narrow.allWrittenOnce());
    // Exponent byte 7 means a factor of 2 to the power -129, so the expected value is tiny but not
    // zero; had the bytes been taken as a marker, this pixel would be missing.
    EXPECT_EQ(narrow.floatAt(0, 0)[0], 2.0f * std::ldexp(1.0f, 7 - 136));
    EXPECT_EQ(narrow.floatAt(1, 0)[0], 128.0f);
    EXPECT_EQ(narrow.floatAt(6, 0)[2], 7.0f);

    RecordingSink wide;
    std::string data40000;
    // Red and green hold the low and high byte of x, which makes each pixel distinct. The last
    // one, 39999 = 156 * 256 + 63, has red 63 and green 156. The row also takes many chunks of the
    // flat reader, the last of them only 64 pixels long.
    for (int x = 0; x < 40000; ++x) {
        data40000 += std::string{char(x % 256), char(x / 256 % 256), 1, char(136)};
    }
    ASSERT_EQ(readPixels(wide, 40000, 1, data40000).status, 0);
    EXPECT_TRUE(wide.allWrittenOnce());
    EXPECT_EQ(wide.floatAt(39999, 0)[0], float(39999 % 256));
    EXPECT_EQ(wide.floatAt(39999, 0)[1], float(39999 / 256));
}

TEST(RGBEPixels, RunLengthLinesAndFlatFallback) {
    // Two encoded lines: runs for one, literals for the other.
    std::string data = encodedLine(8, 1, 2, 3, 136);
    data += std::string{2, 2, 0, 8};
    // A count of 8 is below 129 and so announces literals. The value 10 * c + x tells component
    // and column apart: column 5 must give 5, 15, 25.
    for (int c = 0; c < 4; ++c) {
        data += char(8);
        for (int x = 0; x < 8; ++x) {
            data += char(c == 3 ? 136 : 10 * c + x);
        }
    }
    RecordingSink sink;
    ASSERT_EQ(readPixels(sink, 8, 2, data).status, 0);
    EXPECT_TRUE(sink.allWrittenOnce());
    EXPECT_EQ(sink.floatAt(7, 0), (std::array<float, 4>{1, 2, 3, 1}));
    EXPECT_EQ(sink.floatAt(5, 1), (std::array<float, 4>{5, 15, 25, 1}));

    // A first pixel of 2, 2, 128 or more is flat, and so is everything after it.
    std::string flat;
    // The third byte runs from 128 to 143, so its top bit is set throughout. The first pixel
    // reaches the sink through the marker check and the other 15 through the flat reader, and the
    // write check shows that none is lost or doubled between them.
    for (int i = 0; i < 16; ++i) {
        flat += std::string{2, 2, char(128 + i), char(136)};
    }
    RecordingSink fallback;
    ASSERT_EQ(readPixels(fallback, 8, 2, flat).status, 0);
    EXPECT_TRUE(fallback.allWrittenOnce());
    EXPECT_EQ(fallback.floatAt(0, 0), (std::array<float, 4>{2, 2, 128, 1}));
    EXPECT_EQ(fallback.floatAt(7, 1), (std::array<float, 4>{2, 2, 143, 1}));

    // A later line may fall back as well.
    std::string mixed = encodedLine(8, 4, 4, 4, 136);
    // The second line starts with 0 instead of 2, which is enough to make it flat.
    for (int i = 0; i < 8; ++i) {
        mixed += std::string{char(i), 0, 0, char(136)};
    }
    RecordingSink late;
    ASSERT_EQ(readPixels(late, 8, 2, mixed).status, 0);
    EXPECT_TRUE(late.allWrittenOnce());
    EXPECT_EQ(late.floatAt(0, 0)[0], 4.0f);
    EXPECT_EQ(late.floatAt(6, 1)[0], 6.0f);
}

// pixelsBefore is what the sink holds at the failure: 8 when the first of two lines was complete,
// 2 when flat data end after two whole pixels, and 0 when the first encoded line breaks off. The
// literal case fills 4 of 8 places and then announces 9 more, so the check has to use the room
// left, not the width.
TEST(RGBEPixels, BadLinesFailWithTheirReason) {
    // One run of eight ones, a whole component at width 8.
    const std::string runs = std::string{char(136), 1};
    const struct {
        const char* what;
        std::string data;
        const char* message;
        int pixelsBefore;
    } cases[] = {
        {"length field", std::string{2, 2, 0, 9} + runs + runs + runs + runs,
         "RGBE bad file format: wrong scanline width\n", 0},
        {"count 0", std::string{2, 2, 0, 8, 0, 1}, "RGBE bad file format: bad scanline data\n", 0},
        {"run past the line", std::string{2, 2, 0, 8, char(137), 1},
         "RGBE bad file format: bad scanline data\n", 0},
        {"literal past the line", std::string{2, 2, 0, 8, 4, 1, 1, 1, 1, 9, 1},
         "RGBE bad file format: bad scanline data\n", 0},
        {"second line", encodedLine(8, 1, 1, 1, 136) + std::string{2, 2, 0, 7},
         "RGBE bad file format: wrong scanline width\n", 8},
        {"data end in a run", std::string{2, 2, 0, 8, char(136)}, "RGBE read error", 0},
        {"data end in a literal", std::string{2, 2, 0, 8, 3, 1, 1}, "RGBE read error", 0},
        {"data end in flat pixels", std::string{2, 2, char(200), 1, 1, 1, 1, 1}, "RGBE read error",
         2},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        const PixelResult r = readPixels(sink, 8, 2, c.data);
        EXPECT_EQ(r.status, -1) << c.what;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << c.what << ": " << r.error;
        EXPECT_EQ(sink.floatCalls, c.pixelsBefore) << c.what;
    }
}

// Starting at column 2 of a row 3 wide leaves one pixel there and three in the next row, which
// must begin again at column 0.
TEST(RGBEPixels, FlatReadStartsAtTheGivenPixel) {
    std::string data;
    for (int i = 0; i < 4; ++i) {
        data += std::string{char(i + 1), 0, 0, char(136)};
    }
    MemoryStream s(data);
    RecordingSink sink;
    sink.setSize(3, 2);
    ASSERT_TRUE(sink.allocMem());
    ASSERT_EQ(readRGBEPixelsFlat(s.stream, sink, 2, 0, 3, 2), 0);
    EXPECT_EQ(sink.floatCalls, 4);
    EXPECT_EQ(sink.floatAt(2, 0)[0], 1.0f);
    EXPECT_EQ(sink.floatAt(0, 1)[0], 2.0f);
    EXPECT_EQ(sink.floatAt(2, 1)[0], 4.0f);
    // The pixel at (0, 0) lies before the start and must stay unwritten.
    EXPECT_EQ(sink.writes[0], 0);
}

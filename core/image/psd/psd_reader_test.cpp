/*
 * Builds small PSD documents in memory, runs the reader or the loader over them, and compares
 * status codes, warnings and canvas pixels with values worked out by hand. A document usually
 * starts as a DocSpec, which buildPsd turns into bytes. Tests of damaged input then patch those
 * bytes at computed offsets, and the read helpers parse the result into a Doc that keeps buffer,
 * reader state and status together. The decoding helpers (PackBits, prediction, reduction to 8
 * bits) are also called directly on short byte rows. The last two tests go through real files and
 * a recording sink, where reader statuses have become loader codes.
 */
#include "core/image/psd/psd_reader.h"

#include "core/image/psd/psd_loader.h"
#include "core/image/testing/image_testing.h"
#include "core/image/testing/psd_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

namespace KUtils {
namespace {

using namespace psdTesting;
using Pixel = std::array<int, 4>;

// Bundles a document's bytes with the reader state that was made from them. The bytes are declared
// before psd, so they are destroyed after it, which keeps the memory valid for as long as the
// state that reads from it.
struct Doc {
    std::vector<uint8_t> bytes;
    PSDFile psd;
    // Starts at a value that PSDStatus does not define, so a read that never ran cannot pass for a
    // success.
    int status = -1;

    // Looks up a pixel by column and row, the reverse of the row-then-column order in PSDPlanes.
    // Nothing is range-checked, and the planes may be empty after a failed read, so tests assert
    // the status before calling it.
    Pixel at(int x, int y) const {
        // Row-major index into the canvas: on a canvas 3 wide, x = 2 and y = 1 give 1 * 3 + 2 = 5.
        const size_t i = size_t(y) * size_t(psd.canvas.rect.width()) + size_t(x);
        return {psd.canvas.red[i], psd.canvas.green[i], psd.canvas.blue[i], psd.canvas.alpha[i]};
    }
};

// Parses a document held in memory. The Doc lives on the heap, so handing it back to the test
// moves only the pointer, and psd and its buffer keep their addresses.
std::unique_ptr<Doc> read(std::vector<uint8_t> bytes, const char* layer = "",
                          const char* alpha = "") {
    auto doc = std::make_unique<Doc>();
    // The bytes must be in the Doc before the call below, which passes the reader a pointer into
    // this buffer and not into the parameter.
    doc->bytes = std::move(bytes);
    doc->status = readPSDMemory(doc->bytes.data(), doc->bytes.size(), psdTextFromUtf8(layer),
                                psdTextFromUtf8(alpha), doc->psd);
    return doc;
}

std::unique_ptr<Doc> read(const DocSpec& spec, const char* layer = "", const char* alpha = "") {
    return read(buildPsd(spec), layer, alpha);
}

DocSpec rgbDoc(uint32_t width, uint32_t height, std::array<uint8_t, 3> colour) {
    return rgbDocument(width, height, {colour.begin(), colour.end()});
}

// A document with one top-level group "G" holding the given layers (bottom first).
DocSpec groupDoc(uint32_t width, uint32_t height, std::vector<LayerSpec> children) {
    // The black merged image contrasts with the layers, so a test that names the group and gets
    // coloured pixels knows they were drawn from the layers.
    DocSpec d = rgbDoc(width, height, {0, 0, 0});
    // Layers are stored bottom to top, so the end marker of a group comes before its children and
    // the record with its name after them. Tests index psd.layers by this order: 0 is the end
    // marker, 1 the first child, and the opener is last.
    d.layers.push_back(groupEnd());
    for (LayerSpec& l : children) {
        d.layers.push_back(std::move(l));
    }
    d.layers.push_back(groupOpen("G"));
    return d;
}

// Separates documents refused as malformed (4) from well-formed ones the reader does not support
// (5). The layer name matters too: a Duotone document fails with 5 for a group or an empty name
// but reads as "Composite", and a 32-bit one fails for a group but reads with no name.
TEST(PSDReader, HeaderAndModeChecks) {
    struct Case {
        const char* what;
        std::function<void(DocSpec&)> change;
        const char* layer;
        int status;
    };
    const Case cases[] = {
        {"valid", [](DocSpec&) {}, "", 0},
        {"version 2", [](DocSpec& d) { d.version = 2; }, "", 4},
        {"depth 24", [](DocSpec& d) { d.depth = 24; }, "", 4},
        {"no channels", [](DocSpec& d) { d.channels = 0; }, "", 4},
        {"57 channels", [](DocSpec& d) { d.channels = 57; }, "", 4},
        {"width 0", [](DocSpec& d) { d.width = 0; }, "", 4},
        {"width 30001", [](DocSpec& d) { d.width = 30001; }, "", 4},
        {"height 30001", [](DocSpec& d) { d.height = 30001; }, "", 4},
        {"colour mode 5", [](DocSpec& d) { d.mode = 5; }, "", 4},
        {"Multichannel", [](DocSpec& d) { d.mode = 7, d.channels = 4; }, "", 5},
        {"Duotone, a group", [](DocSpec& d) { d.mode = 8, d.channels = 1; }, "G", 5},
        {"Duotone, composite", [](DocSpec& d) { d.mode = 8, d.channels = 1; }, "Composite", 0},
        {"Duotone, no name", [](DocSpec& d) { d.mode = 8, d.channels = 1; }, "", 5},
        {"32-bit, a group", [](DocSpec& d) { d.depth = 32; }, "G", 5},
        {"32-bit, merged", [](DocSpec& d) { d.depth = 32; }, "", 0},
        {"merged ZIP", [](DocSpec& d) { d.mergedCompression = 2; }, "", 5},
        {"merged ZIP with prediction", [](DocSpec& d) { d.mergedCompression = 3; }, "", 5},
        {"merged compression 9", [](DocSpec& d) { d.mergedCompression = 9; }, "", 5},
    };
    for (const Case& c : cases) {
        // A fresh spec for each case, so that one case's change cannot leak into the next.
        DocSpec d;
        d.width = 2;
        d.height = 2;
        d.merged.clear();
        c.change(d);
        EXPECT_EQ(read(d, c.layer)->status, c.status) << c.what;
    }
}

TEST(PSDReader, BadSignatureAndShortFiles) {
    std::vector<uint8_t> bytes = buildPsd(rgbDoc(2, 2, {1, 2, 3}));
    ASSERT_EQ(read(bytes)->status, 0);
    std::vector<uint8_t> wrong = bytes;
    // The last byte of the four-byte file signature; the rest of the document stays valid, so the
    // status can only come from the signature.
    wrong[3] = 'X';
    EXPECT_EQ(read(wrong)->status, 4);
    // 20 bytes are fewer than the 26-byte header, and that counts as a format error (4). Data that
    // run out after a whole header are a read error (2), as the next check shows.
    EXPECT_EQ(read(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20))->status, 4);
    // Header whole, merged image cut short.
    EXPECT_EQ(read(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1))->status, 2);
}

// Statuses and loader codes use different numbers: a format error goes from 4 to 3, and a refused
// size from 8 to 4. Values without an enumerator, here 7, -1 and 1000, end up at 6, the code of a
// zlib error.
TEST(PSDReader, StatusToLoaderCode) {
    const std::pair<int, int> table[] = {{0, 0}, {1, 1}, {2, 2}, {3, 7},  {4, 3},   {5, 5},
                                         {6, 6}, {7, 6}, {8, 4}, {-1, 6}, {1000, 6}};
    for (auto [status, code] : table) {
        EXPECT_EQ(psdStatusToImgErrorCode(status), code) << status;
    }
}

TEST(PSDReader, IndexedPalette) {
    DocSpec d;
    d.mode = kPSDIndexed;
    d.channels = 1;
    d.width = 2;
    d.merged = {{5, 200}};
    // One byte short of the 768 the palette needs, which is a format error before any pixel is
    // looked up.
    d.colourModeData.assign(767, 0);
    EXPECT_EQ(read(d)->status, 4);

    d.colourModeData.assign(768, 0);
    // The palette is stored by plane and not by entry, so the colour of index 5 is spread over
    // bytes 5, 261 and 517. A reader that took it as triples would find zeros at bytes 15 to 17.
    d.colourModeData[5] = 10, d.colourModeData[256 + 5] = 20, d.colourModeData[512 + 5] = 30;
    // Green of index 200 is left at 0, so the expected colour is 255, 0, 7.
    d.colourModeData[200] = 255, d.colourModeData[512 + 200] = 7;
    auto doc = read(d);
    ASSERT_EQ(doc->status, 0);
    EXPECT_EQ(doc->at(0, 0), (Pixel{10, 20, 30, 255}));
    EXPECT_EQ(doc->at(1, 0), (Pixel{255, 0, 7, 255}));
}

TEST(PSDReader, ReductionTo8Bits) {
    // Big-endian samples 0x12FF, 0xAB00 and 0x0001. The high byte is kept without rounding, so
    // 0x12FF gives 0x12 and not 0x13, and the vector shrinks to one byte per sample.
    std::vector<uint8_t> wide = {0x12, 0xFF, 0xAB, 0x00, 0x00, 0x01};
    reducePSDChannelTo8Bit(wide, 16);
    EXPECT_EQ(wide, (std::vector<uint8_t>{0x12, 0xAB, 0x00}));

    // Values outside 0..1 are clamped and NaN becomes 0. The fraction is cut off and not rounded:
    // 0.5 * 255 = 127.5 gives 127.
    const float values[] = {1.5f, -0.5f, 0.5f, 0.0f, 1.0f, std::nanf("")};
    std::vector<uint8_t> floats;
    for (float v : values) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Writes the float's bits most significant byte first, the byte order of the file,
        // whatever the order of the machine running the test.
        for (int s = 24; s >= 0; s -= 8) {
            floats.push_back(uint8_t(bits >> s));
        }
    }
    reducePSDChannelTo8Bit(floats, 32);
    EXPECT_EQ(floats, (std::vector<uint8_t>{255, 0, 127, 0, 255, 0}));

    // Through a whole document: a 16-bit grey merged image.
    DocSpec d;
    d.mode = kPSDGrayscale;
    d.channels = 1;
    d.depth = 16;
    d.merged = {{0x12, 0xFF}};
    auto doc = read(d);
    ASSERT_EQ(doc->status, 0);
    EXPECT_EQ(doc->at(0, 0), (Pixel{0x12, 0x12, 0x12, 255}));
}

// A control byte n from 0 to 127 is followed by n + 1 literal bytes, one from 129 to 255 repeats
// the next byte 257 - n times, and 128 is skipped. So 0xFE 0x07 gives three sevens, and 0x81 asks
// for 128 copies, of which a limit of 4 keeps four.
TEST(PSDReader, PackBits) {
    struct Case {
        std::vector<uint8_t> in;
        size_t limit;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        {{0xFE, 0x07}, 16, {7, 7, 7}},
        {{0x02, 0x01, 0x02, 0x03}, 16, {1, 2, 3}},
        {{0x80}, 16, {}},
        {{0x80, 0x00, 0x09, 0xFF, 0x04}, 16, {9, 4, 4}},
        // A literal that runs past the input keeps what is there.
        {{0x05, 0x01, 0x02}, 16, {1, 2}},
        // A run without its byte ends the row.
        {{0x00, 0x05, 0xFD}, 16, {5}},
        // The row is cut at its length.
        {{0x81, 0x33}, 4, {0x33, 0x33, 0x33, 0x33}},
        {{0x03, 1, 2, 3, 4, 0x00, 5}, 3, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        // The buffer is longer than the limit and filled with a marker value, so a write one byte
        // past the limit shows up as a changed marker instead of corrupting memory.
        std::vector<uint8_t> out(c.limit + 4, 0xEE);
        const size_t n = decodePackBits(c.in.data(), c.in.size(), out.data(), c.limit);
        ASSERT_EQ(n, c.out.size());
        EXPECT_TRUE(std::equal(c.out.begin(), c.out.end(), out.begin()));
        EXPECT_EQ(out[c.limit], 0xEE) << "wrote past the row";
    }
}

TEST(PSDReader, PredictionRows) {
    // Each sample is stored as the difference from its left neighbour, and the sum starts again at
    // every row. With rows of 4 bytes, the second begins at 200 and its next sample is 200 + 100 =
    // 300, which wraps to 44.
    std::vector<uint8_t> rows8 = {10, 1, 1, 1, 200, 100, 0, 0};
    undoPSDPrediction(rows8.data(), rows8.size(), 4, 8);
    EXPECT_EQ(rows8, (std::vector<uint8_t>{10, 11, 12, 13, 200, 44, 44, 44}));

    // 16-bit samples are summed as big-endian pairs, so carries cross the byte boundary: 0x00FF +
    // 0x0001 = 0x0100. In the second row 0xFFFF + 0x0002 wraps to 0x0001. Summing single bytes
    // would give neither result.
    std::vector<uint8_t> rows16 = {0x00, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x02};
    undoPSDPrediction(rows16.data(), rows16.size(), 4, 16);
    EXPECT_EQ(rows16, (std::vector<uint8_t>{0x00, 0xFF, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x01}));

    std::vector<uint8_t> rows32 = {1, 2, 3, 4, 5, 6, 7, 8};
    undoPSDPrediction(rows32.data(), rows32.size(), 8, 32);
    EXPECT_EQ(rows32, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Compressed layer channels decode to the same pixels as raw ones.
TEST(PSDReader, LayerChannelCompressions) {
    const std::vector<uint8_t> red = {10, 20, 30, 40, 50, 60};
    // The differences of the red plane above: 10, 10, 10 adds up to 10, 20, 30, and the second row
    // starts afresh with 40.
    const std::vector<uint8_t> predicted8 = {10, 10, 10, 40, 10, 10}; // rows of 3
    struct Case {
        const char* what;
        uint16_t depth;
        uint16_t compression;
        std::vector<uint8_t> stored;
    };
    std::vector<uint8_t> red16, predicted16;
    for (size_t i = 0; i < red.size(); ++i) {
        // The low byte 0x55 appears nowhere in the expected pixels, so taking the wrong half of a
        // sample would be noticed.
        red16.insert(red16.end(), {red[i], 0x55});
        // The first sample of a row has no left neighbour and is stored whole. For i = 1 the
        // difference is 0x1455 - 0x0A55 = 0x0A00, while i = 3 stores 0x2855 itself.
        const int prev = i % 3 ? (red[i - 1] << 8 | 0x55) : 0;
        const int delta = ((red[i] << 8 | 0x55) - prev) & 0xFFFF;
        predicted16.insert(predicted16.end(), {uint8_t(delta >> 8), uint8_t(delta)});
    }
    const Case cases[] = {
        {"raw", 8, 0, red},
        {"PackBits", 8, 1, packBitsRows(red, 3)},
        {"ZIP", 8, 2, zipBytes(red)},
        {"ZIP with prediction", 8, 3, zipBytes(predicted8)},
        {"16-bit raw", 16, 0, red16},
        {"16-bit PackBits", 16, 1, packBitsRows(red16, 6)},
        {"16-bit ZIP with prediction", 16, 3, zipBytes(predicted16)},
    };
    for (const Case& c : cases) {
        const size_t bytes = c.depth / 8;
        LayerSpec l = solidLayer(0, 0, 2, 3, {0, 0, 0}, 255, "L");
        for (ChannelSpec& ch : l.channels) {
            // Widens the planes to the depth of the case. The transparency gets 0xFF in every
            // byte, which is full at 8 and at 16 bits, and the colours get 0, so only the red
            // plane set below can add colour.
            ch.data.assign(ch.data.size() * bytes, ch.id == -1 ? 0xFF : 0);
        }
        l.channels[1].data = c.stored;
        l.channels[1].compression = c.compression;
        DocSpec d = groupDoc(3, 2, {l});
        d.depth = c.depth;
        d.merged.clear();
        auto doc = read(d, "G", "Default");
        ASSERT_EQ(doc->status, 0) << c.what;
        // The message reads warnings[0] only when the expectation fails, which means the list has
        // an entry.
        EXPECT_TRUE(doc->psd.warnings.empty()) << c.what << ": " << doc->psd.warnings[0];
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(doc->at(i % 3, i / 3), (Pixel{red[size_t(i)], 0, 0, 255})) << c.what;
        }
    }
}

// One pixel per mode. CMYK samples are stored inverted, 255 meaning no ink, so four times 255 is
// white and a last channel of 0 is black. In Lab, 128 is the neutral value of a and b. The 254 in
// Lab white pins the exact result of the conversion, so a change of its arithmetic or rounding
// will show here.
TEST(PSDReader, ColourModesToRGB) {
    struct Case {
        const char* what;
        uint16_t mode;
        std::vector<uint8_t> samples; // one pixel, one byte per channel
        Pixel rgb;
    };
    const Case cases[] = {
        {"grey", kPSDGrayscale, {77}, {77, 77, 77, 255}},
        {"RGB", kPSDRGB, {1, 2, 3}, {1, 2, 3, 255}},
        {"CMYK without ink", kPSDCMYK, {255, 255, 255, 255}, {255, 255, 255, 255}},
        {"CMYK full black", kPSDCMYK, {255, 255, 255, 0}, {0, 0, 0, 255}},
        {"CMYK full cyan", kPSDCMYK, {0, 255, 255, 255}, {0, 255, 255, 255}},
        {"Lab white", kPSDLab, {255, 128, 128}, {255, 254, 255, 255}},
        {"Lab black", kPSDLab, {0, 128, 128}, {0, 0, 0, 255}},
        {"Duotone without colours", kPSDDuotone, {90}, {90, 90, 90, 255}},
    };
    for (const Case& c : cases) {
        DocSpec d;
        d.mode = c.mode;
        d.channels = uint16_t(c.samples.size());
        for (uint8_t s : c.samples) {
            // Planes are stored one after another, so each sample of the single pixel becomes a
            // plane of one byte.
            d.merged.push_back({s});
        }
        auto doc = read(d, "Composite", "Default");
        ASSERT_EQ(doc->status, 0) << c.what;
        EXPECT_EQ(doc->at(0, 0), c.rgb) << c.what;
    }
}

TEST(PSDReader, BitmapIsUnpackedDirectly) {
    DocSpec d;
    d.mode = kPSDBitmap;
    d.depth = 1;
    d.channels = 1;
    d.width = 10;
    d.height = 2;
    // A set bit is black, the highest bit is the leftmost pixel, and each row is padded to whole
    // bytes. Ten pixels take two bytes: 10100000 01 blackens columns 0, 2 and 9, and the second
    // row begins at the third byte, not at bit 10.
    d.merged = {{0b10100000, 0b01000000, 0xFF, 0x00}};
    auto doc = read(d);
    ASSERT_EQ(doc->status, 0);
    const int black[] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 1};
    for (int x = 0; x < 10; ++x) {
        const int v = black[x] ? 0 : 255;
        EXPECT_EQ(doc->at(x, 0), (Pixel{v, v, v, 255})) << x;
        EXPECT_EQ(doc->at(x, 1)[0], x < 8 ? 0 : 255) << x;
    }
}

// The colours of a Duotone document come from resource 1066 when it is present; without it the
// samples are shown as grey. Samples 0 and 1 pick the first and the second Lab triple written
// here.
TEST(PSDReader, DuotoneColoursFromResource) {
    psdTesting::Bytes duotone;
    duotone.u16(1).u16(1).zeros(10).u16(2);
    duotone.u8(0).u8(128).u8(128);   // black
    duotone.u8(255).u8(128).u8(128); // L 99: near white
    DocSpec d;
    d.mode = kPSDDuotone;
    d.channels = 1;
    d.width = 2;
    d.merged = {{0, 1}};
    d.resources = resourceBlock(1066, "", duotone.data);
    auto doc = read(d, "Composite", "Default");
    ASSERT_EQ(doc->status, 0);
    EXPECT_EQ(doc->at(0, 0), (Pixel{0, 0, 0, 255}));
    const Pixel light = doc->at(1, 0);
    // Checked as a range because the Lab conversion decides the exact value. Red must still equal
    // blue, since a and b are neutral.
    EXPECT_GT(light[0], 240);
    EXPECT_EQ(light[0], light[2]);

    // The low byte of the leading big-endian 16-bit field. A version the reader does not accept
    // fails the whole read instead of falling back to grey.
    duotone.data[1] = 2; // version 2
    d.resources = resourceBlock(1066, "", duotone.data);
    EXPECT_EQ(read(d, "Composite", "Default")->status, 2);
}

TEST(PSDReader, MergedPackBitsAndAlphaChannelByName) {
    // Named resources before the alpha names must be skipped whatever their name's length.
    for (const char* name : {"", "a", "ab", "abc"}) {
        DocSpec d = rgbDoc(3, 2, {10, 20, 30});
        // Three colour channels and two extra ones. The alpha names belong to the extra channels
        // in order, so "Spare" is the plane of ones and "Mask" the ramp in steps of 51. An unknown
        // or empty name leaves the canvas opaque.
        d.channels = 5;
        d.merged.push_back(std::vector<uint8_t>(6, 1));
        d.merged.push_back({0, 51, 102, 153, 204, 255});
        d.mergedCompression = 1;
        // A resource name is stored with its length byte and padded to an even size, so the four
        // names take 2, 2, 4 and 4 bytes. The three data bytes also need a pad byte. An error in
        // either step would make the reader miss the alpha names that follow.
        d.resources = resourceBlock(1000, name, {1, 2, 3});
        const auto names = alphaNamesResource({u"Spare", u"Mask"});
        d.resources.insert(d.resources.end(), names.begin(), names.end());
        auto doc = read(d, "Composite", "Mask");
        ASSERT_EQ(doc->status, 0) << name;
        ASSERT_EQ(doc->psd.alphaNames.size(), 2u);
        EXPECT_EQ(doc->at(0, 0), (Pixel{10, 20, 30, 0}));
        EXPECT_EQ(doc->at(2, 1), (Pixel{10, 20, 30, 255}));
        // Column 1 of row 1 is sample 1 * 3 + 1 = 4 of the ramp, which is 204.
        EXPECT_EQ(doc->at(1, 1)[3], 204);
        EXPECT_EQ(read(d, "Composite", "Spare")->at(1, 1)[3], 1);
        EXPECT_EQ(read(d, "Composite", "Other")->at(1, 1)[3], 255);
        EXPECT_EQ(read(d, "", "")->at(1, 1)[3], 255);
    }
}

TEST(PSDReader, NegativeLayerCountReadsItsAbsoluteValue) {
    DocSpec d = groupDoc(2, 2, {solidLayer(0, 0, 2, 2, {9, 8, 7}, 255, "L")});
    // The three records are announced as -3. They are the end marker, the layer and the group
    // opener, hence the size checked below.
    d.negativeLayerCount = true;
    auto doc = read(d, "G", "Default");
    ASSERT_EQ(doc->status, 0);
    EXPECT_EQ(doc->psd.layers.size(), 3u);
    EXPECT_EQ(doc->at(1, 1), (Pixel{9, 8, 7, 255}));
}

// Fields of a layer record and its additional blocks, seen through what is drawn: a red layer
// over a white one.
TEST(PSDReader, LayerRecordFields) {
    // Fill opacity 128 over white leaves 255 - 128 = 127 in green and blue. With layer opacity 128
    // as well, the two multiply to about 64, which leaves 191. A block without its signature just
    // ends the scan of blocks, but a section block whose inner signature is wrong makes the whole
    // read fail with 4.
    struct Case {
        const char* what;
        std::function<void(LayerSpec&)> change;
        int status;
        Pixel pixel;
    };
    auto block = [](const char* key, std::vector<uint8_t> data) { return infoBlock(key, data); };
    const Case cases[] = {
        {"as written", [](LayerSpec&) {}, 0, {255, 0, 0, 255}},
        {"hidden", [](LayerSpec& l) { l.flags = 0x02; }, 0, {255, 255, 255, 255}},
        {"other flag bits", [](LayerSpec& l) { l.flags = 0x19; }, 0, {255, 0, 0, 255}},
        {"fill opacity",
         [&](LayerSpec& l) {
             l.extraBlocks = block("iOpa", {128, 0, 0, 0});
         },
         0,
         {255, 127, 127, 255}},
        {"fill and opacity",
         [&](LayerSpec& l) {
             l.opacity = 128;
             l.extraBlocks = block("iOpa", {128, 0, 0, 0});
         },
         0,
         {255, 191, 191, 255}},
        {"section blend key",
         [&](LayerSpec& l) {
             l.extraBlocks = block("lsct", {0, 0, 0, 0, '8', 'B', 'I', 'M', 'm', 'u', 'l', ' '});
         },
         0,
         {255, 0, 0, 255}},
        {"section key without signature",
         [&](LayerSpec& l) {
             l.extraBlocks = block("lsct", {0, 0, 0, 0, '8', 'B', 'I', 'X', 'm', 'u', 'l', ' '});
         },
         4,
         {}},
        {"unknown blocks skipped",
         [&](LayerSpec& l) {
             l.extraBlocks = block("clbl", {1, 0, 0, 0});
             const auto more = block("zzzz", {1, 2, 3});
             l.extraBlocks.insert(l.extraBlocks.end(), more.begin(), more.end());
         },
         0,
         {255, 0, 0, 255}},
        {"blocks stop without signature",
         [&](LayerSpec& l) { l.extraBlocks = std::vector<uint8_t>(16, 'x'); },
         0,
         {255, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        LayerSpec red = solidLayer(0, 0, 1, 1, {255, 0, 0}, 255, "Red");
        c.change(red);
        auto doc =
            read(groupDoc(1, 1, {solidLayer(0, 0, 1, 1, {255, 255, 255}), red}), "G", "Default");
        ASSERT_EQ(doc->status, c.status) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(doc->at(0, 0), c.pixel) << c.what;
            // Index 2 because the end marker is 0 and the white layer 1.
            EXPECT_EQ(doc->psd.layers[2].name, U"Red") << c.what;
        }
    }
    // The multiply key of a section block replaces the record's: red times blue is black.
    LayerSpec red = solidLayer(0, 0, 1, 1, {255, 0, 0});
    // A case of its own, since in the table above the multiply key changes nothing: red times
    // white is red, the same as normal blending.
    red.extraBlocks = infoBlock("lsct", {0, 0, 0, 0, '8', 'B', 'I', 'M', 'm', 'u', 'l', ' '});
    auto doc = read(groupDoc(1, 1, {solidLayer(0, 0, 1, 1, {0, 0, 255}), red}), "G", "Default");
    EXPECT_EQ(doc->at(0, 0), (Pixel{0, 0, 0, 255}));
}

TEST(PSDReader, MaskRecordSizes) {
    // Mask data of 20 and 36 bytes take effect. With 0 there is no mask, and 24 is skipped without
    // an error, so the layer stays opaque in both.
    for (uint32_t size : {0u, 20u, 36u, 24u}) {
        LayerSpec l = solidLayer(0, 0, 1, 2, {255, 0, 0}, 255, "L");
        psdTesting::Bytes mask;
        // The mask covers the first pixel only, with a black default outside.
        mask.u32(size);
        if (size) {
            // The rectangle as top, left, bottom, right, then the default colour and the flags: 18
            // bytes, padded below to the announced size.
            mask.u32(0).u32(0).u32(1).u32(1).u8(0).u8(0);
            mask.zeros(size - 18);
        }
        // Makes the builder write an all-zero 20-byte mask record, which serves as a recognisable
        // place to patch. The channel with id -2 holds the one mask sample for the 1 x 1
        // rectangle.
        l.mask = MaskSpec{};
        l.channels.push_back({-2, {255}});
        DocSpec d = groupDoc(2, 1, {l});
        std::vector<uint8_t> bytes = buildPsd(d);
        // Put the record's mask data in place of the builder's 20-byte one.
        psdTesting::Bytes builderMask;
        builderMask.u32(20).zeros(20);
        const auto at = std::search(bytes.begin(), bytes.end(), builderMask.data.begin(),
                                    builderMask.data.end());
        ASSERT_NE(at, bytes.end());
        // Taken before the erase, which invalidates the iterator.
        const size_t offset = size_t(at - bytes.begin());
        bytes.erase(at, at + 24);
        bytes.insert(bytes.begin() + ptrdiff_t(offset), mask.data.begin(), mask.data.end());
        // Lengths that cover the mask data: the extra data and the layer section.
        const int64_t grow = int64_t(mask.size()) - 24;
        // Adjusts a big-endian 32-bit length in place. The difference is -20 for an empty record
        // (4 bytes instead of 24), 0 for 20, +16 for 36 and +4 for 24.
        auto patch = [&](size_t pos) {
            uint32_t v = uint32_t(bytes[pos]) << 24 | uint32_t(bytes[pos + 1]) << 16 |
                         uint32_t(bytes[pos + 2]) << 8 | bytes[pos + 3];
            v = uint32_t(int64_t(v) + grow);
            for (int i = 0; i < 4; ++i) {
                bytes[pos + size_t(i)] = uint8_t(v >> (24 - 8 * i));
            }
        };
        // The length of the record's extra data stands directly before the mask data.
        patch(offset - 4);
        // The length of the whole layer section, at byte 34: after the 26-byte header and the zero
        // lengths of the empty colour data and resources. The next call patches the length of the
        // layer information nested in it. All three must agree with the new size, or the reader
        // would look for the following data in the wrong place.
        patch(26 + 4 + 4);
        patch(26 + 4 + 4 + 4);
        auto doc = read(bytes, "G", "Default");
        ASSERT_EQ(doc->status, 0) << size;
        const bool masked = size == 20 || size == 36;
        // The mask sample is 255 at the first pixel. The second lies outside the mask rectangle
        // and takes the default colour 0, so it turns transparent when the mask is in force.
        EXPECT_EQ(doc->at(0, 0)[3], 255) << size;
        EXPECT_EQ(doc->at(1, 0)[3], masked ? 0 : 255) << size;
    }
}

TEST(PSDReader, LayerRecordWithoutSignatureIsAFormatError) {
    DocSpec d = groupDoc(2, 2, {solidLayer(0, 0, 2, 2, {9, 8, 7})});
    std::vector<uint8_t> bytes = buildPsd(d);
    const auto at =
        std::search(bytes.begin(), bytes.end(), std::begin("8BIMnorm"), std::begin("8BIMnorm") + 8);
    ASSERT_NE(at, bytes.end());
    // Only the signature is damaged and the blend key stays "norm", so the error cannot come from
    // an unknown blend mode.
    at[3] = 'X';
    EXPECT_EQ(read(bytes, "G", "Default")->status, 4);
    // Without a layer name the layer section is skipped whole.
    EXPECT_EQ(read(bytes)->status, 0);
}

// Counts and lengths from the file are checked against what the file holds before they drive
// a read, an allocation or a loop.
TEST(PSDReader, HostileCountsAndLengths) {
    {
        LayerSpec l = solidLayer(0, 0, 1, 1, {1, 2, 3}, 255, "");
        psdTesting::Bytes luni;
        // Announces 0x7FFFFFFF characters but supplies one. The name is dropped entirely, not cut
        // to "x", and the layer is still read.
        luni.u32(0x7FFFFFFF).u16('x');
        l.extraBlocks = infoBlock("luni", luni.data);
        auto doc = read(groupDoc(1, 1, {l}), "G", "Default");
        EXPECT_EQ(doc->status, 0);
        EXPECT_TRUE(doc->psd.layers[1].name.empty());
    }
    {
        DocSpec d = rgbDoc(1, 1, {1, 2, 3});
        psdTesting::Bytes names;
        // The first name counts its terminating zero, which is left out of "ab". The second claims
        // far more units than remain, which ends the list but keeps the name already read.
        names.u32(3).u16('a').u16('b').u16(0).u32(0xFFFFFFF0).u16('c');
        d.resources = resourceBlock(1045, "", names.data);
        auto doc = read(d);
        EXPECT_EQ(doc->status, 0);
        ASSERT_EQ(doc->psd.alphaNames.size(), 1u);
        EXPECT_EQ(doc->psd.alphaNames[0], U"ab");
    }
    {
        // A layer count far beyond the section.
        DocSpec d = groupDoc(1, 1, {solidLayer(0, 0, 1, 1, {1, 2, 3})});
        std::vector<uint8_t> bytes = buildPsd(d);
        // Byte 42: the header, two empty sections of 4 bytes each, the section length and the
        // layer information length. The two bytes patched here announce 32767 layers.
        const size_t countAt = 26 + 4 + 4 + 4 + 4;
        bytes[countAt] = 0x7F;
        bytes[countAt + 1] = 0xFF;
        EXPECT_EQ(read(bytes, "G", "Default")->status, 2);
    }
    {
        // A channel count far beyond the section.
        DocSpec d = groupDoc(1, 1, {solidLayer(0, 0, 1, 1, {1, 2, 3})});
        std::vector<uint8_t> bytes = buildPsd(d);
        // Byte 60, past the layer count and the 16-byte rectangle of the first record. The
        // assertion confirms the offset by finding the expected 4 channels; the patch turns that
        // into 0xFF04 = 65284.
        const size_t channelCountAt = 26 + 4 + 4 + 4 + 4 + 2 + 16;
        ASSERT_EQ(bytes[channelCountAt + 1], 4);
        bytes[channelCountAt] = 0xFF;
        EXPECT_EQ(read(bytes, "G", "Default")->status, 2);
    }
    {
        // Merged PackBits row counts that promise more than the file holds.
        DocSpec d = rgbDoc(2, 2, {1, 2, 3});
        d.mergedCompression = 1;
        std::vector<uint8_t> bytes = buildPsd(d);
        // Byte 40 is the high half of the first row's length: with no layers, the compression
        // field directly follows the empty layer section. The row then claims at least 0x7F00 =
        // 32512 bytes.
        bytes[26 + 4 + 4 + 4 + 2] = 0x7F;
        EXPECT_EQ(read(bytes)->status, 2);
    }
}

TEST(PSDReader, ChannelLengthsBelowTwo) {
    for (uint32_t length : {0u, 1u}) {
        LayerSpec l = solidLayer(0, 0, 1, 2, {200, 100, 50}, 255, "L");
        // The length of a channel includes its two-byte compression field, so 0 and 1 do not even
        // cover that. Red reads as zero, and the offsets of green and blue must still add up.
        l.channels[1].length = length; // red: no data at all
        auto doc = read(groupDoc(2, 1, {l}), "G", "Default");
        ASSERT_EQ(doc->status, 0) << length;
        // The channels after it are still found where they are.
        EXPECT_EQ(doc->at(1, 0), (Pixel{0, 100, 50, 255})) << length;
    }
}

// Sizes are computed in 64 bits, so even the full 32-bit range yields a true width of 2^32 - 1,
// and its area still fits an unsigned 64-bit number. Both areas exceed kPSDMaxDecodedBytes. The
// document itself still reads with status 0.
TEST(PSDReader, OversizedLayersAreLeftOutWithAWarning) {
    struct Case {
        const char* what;
        PSDRect rect;
    };
    const Case cases[] = {
        {"area beyond the limit", {0, 0, 30000, 0x7FFFFFFF}},
        {"whole 32-bit range", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}},
    };
    for (const Case& c : cases) {
        LayerSpec big;
        big.top = c.rect.top, big.left = c.rect.left;
        big.bottom = c.rect.bottom, big.right = c.rect.right;
        for (int16_t id : {-1, 0, 1, 2}) {
            big.channels.push_back({id, zipBytes(std::vector<uint8_t>(64, 0xFF)), 2});
        }
        DocSpec d = groupDoc(2, 2, {solidLayer(0, 0, 2, 2, {1, 2, 3}), big});
        auto doc = read(d, "G", "Default");
        EXPECT_EQ(doc->status, 0) << c.what;
        EXPECT_FALSE(doc->psd.warnings.empty()) << c.what;
    }
}

// A layer reaching past the document on every side is drawn from its overlap alone.
TEST(PSDReader, LayersBeyondTheDocumentDrawTheirOverlap) {
    LayerSpec wide;
    // The overlap starts one row down and two columns in, so document pixel (0, 0) is sample 1 * 6
    // + 2 = 8 of the layer, with red 80 and green 247.
    wide.top = -1, wide.left = -2, wide.bottom = 3, wide.right = 4; // 6 x 4 over a 2 x 2
    std::vector<uint8_t> red, green;
    for (int i = 0; i < 24; ++i) {
        red.push_back(uint8_t(10 * i));
        green.push_back(uint8_t(255 - i));
    }
    wide.channels = {{-1, std::vector<uint8_t>(24, 255)},
                     {0, red},
                     {1, green},
                     {2, std::vector<uint8_t>(24, 7)}};
    auto doc = read(groupDoc(2, 2, {wide}), "G", "Default");
    ASSERT_EQ(doc->status, 0);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            const int i = (y + 1) * 6 + (x + 2);
            EXPECT_EQ(doc->at(x, y), (Pixel{uint8_t(10 * i), uint8_t(255 - i), 7, 255}))
                << x << "," << y;
        }
    }
}

// A channel whose data end early keeps what was decoded; the rest is zero.
TEST(PSDReader, DamagedChannelKeepsWhatWasDecoded) {
    std::vector<uint8_t> red(64 * 64);
    for (size_t i = 0; i < red.size(); ++i) {
        // The row number is added because i * 7 alone repeats every 256 bytes, that is every four
        // rows, which would hide a read from the wrong row.
        red[i] = uint8_t(i * 7 + i / 64);
    }
    struct Case {
        const char* what;
        uint16_t compression;
        std::vector<uint8_t> stored;
    };
    std::vector<uint8_t> zip = zipBytes(red);
    zip.resize(zip.size() / 2);
    std::vector<uint8_t> packed = packBitsRows(red, 64);
    packed.resize(packed.size() / 2);
    std::vector<uint8_t> raw = red;
    raw.resize(raw.size() / 2);
    const Case cases[] = {{"ZIP", 2, zip}, {"PackBits", 1, packed}, {"raw", 0, raw}};
    for (const Case& c : cases) {
        LayerSpec l = solidLayer(0, 0, 64, 64, {0, 9, 9}, 255, "L");
        l.channels[1].data = c.stored;
        l.channels[1].compression = c.compression;
        DocSpec d = groupDoc(64, 64, {l});
        auto doc = read(d, "G", "Default");
        ASSERT_EQ(doc->status, 0) << c.what;
        ASSERT_FALSE(doc->psd.warnings.empty()) << c.what;
        EXPECT_EQ(doc->at(0, 0)[0], red[0]) << c.what;
        EXPECT_EQ(doc->at(5, 3)[0], red[3 * 64 + 5]) << c.what;
        // Undamaged, this sample would be 4095 * 7 + 63 = 28728, which is 56 in a byte, so a 0
        // shows that the tail was really lost. The two checks above look at samples early enough
        // to survive the cut.
        EXPECT_EQ(doc->at(63, 63)[0], 0) << c.what;
    }
}

// Covers the loader around the reader: pixels reach the sink as floats of 0..1, the image
// information describes 8-bit RGBA whatever the source, and names and info may be null. The
// failure codes are those of the status table, such as 3 for a wrong version and 1 for a file that
// does not exist.
TEST(PSDLoader, FileLoadsThroughTheSink) {
    imageTesting::TempDir dir;
    DocSpec d = rgbDoc(3, 2, {10, 20, 30});
    const std::string path = dir.write("a.psd", buildPsd(d));
    imageTesting::RecordingSink sink;
    IMGINFO info;
    ErrorCode result = LoadPSDFile(path.c_str(), nullptr, nullptr, &sink, &info);
    EXPECT_TRUE(result.isSuccess()) << result.toCharString().ptr();
    EXPECT_EQ(sink.width, 3);
    EXPECT_EQ(sink.height, 2);
    EXPECT_TRUE(sink.allWrittenOnce());
    EXPECT_FLOAT_EQ(sink.floatAt(2, 1)[1], 20.0f / 255.0f);
    EXPECT_FLOAT_EQ(sink.floatAt(2, 1)[3], 1.0f);
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(info.bitsPerPixel, 32u);
    EXPECT_EQ(info.channels, 4u);
    EXPECT_EQ(info.bytesPerPixel, 4);

    IMGINFO header;
    EXPECT_TRUE(LoadPSDHeader(path.c_str(), &header).isSuccess());
    EXPECT_EQ(header.width, 3);
    EXPECT_EQ(header.height, 2);

    // Changes only the spec. The first file is already on disk and stays valid, which the refusing
    // sink below relies on.
    d.version = 2;
    const std::string bad = dir.write("b.psd", buildPsd(d));
    EXPECT_EQ(LoadPSDFile(bad.c_str(), nullptr, nullptr, &sink, nullptr).getCode(), 3);
    EXPECT_EQ(LoadPSDHeader(bad.c_str(), &header).getCode(), 3);
    DocSpec multi;
    multi.mode = kPSDMultichannel;
    multi.channels = 4;
    const std::string multichannel = dir.write("c.psd", buildPsd(multi));
    EXPECT_EQ(LoadPSDFile(multichannel.c_str(), nullptr, nullptr, &sink, nullptr).getCode(), 5);
    EXPECT_EQ(LoadPSDFile(dir.path("none.psd").c_str(), nullptr, nullptr, &sink, nullptr).getCode(),
              1);
    EXPECT_EQ(LoadPSDHeader(dir.path("none.psd").c_str(), &header).getCode(), 1);

    imageTesting::RecordingSink refusing;
    // A sink that will not allocate gives 4, the same code as a document size the reader is told
    // to refuse.
    refusing.refuseAlloc = true;
    EXPECT_EQ(LoadPSDFile(path.c_str(), nullptr, nullptr, &refusing, nullptr).getCode(), 4);
}

TEST(PSDLoader, DamageIsAWarningWithSuccess) {
    imageTesting::TempDir dir;
    LayerSpec l = solidLayer(0, 0, 8, 8, {0, 9, 9}, 255, "L");
    // Only red is damaged, so exactly one warning is expected. The call still succeeds with code
    // 0, and the intact green channel keeps its 9.
    l.channels[1].data = {1, 2, 3};
    l.channels[1].compression = 2; // not a zlib stream
    const std::string path = dir.write("a.psd", buildPsd(groupDoc(8, 8, {l})));
    imageTesting::RecordingSink sink;
    ErrorCode result = LoadPSDFile(path.c_str(), "G", "Default", &sink, nullptr);
    EXPECT_EQ(result.getCode(), 0);
    ASSERT_EQ(result.count(), 1);
    EXPECT_NE(std::strstr(result.getText(), "zlib"), nullptr) << result.getText();
    EXPECT_TRUE(sink.allWrittenOnce());
    EXPECT_FLOAT_EQ(sink.floatAt(0, 0)[1], 9.0f / 255.0f);
}

} // namespace
} // namespace KUtils

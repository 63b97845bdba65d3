/*
 * Checks the drawing of parsed documents by building small ones in memory, reading them by layer
 * and alpha name, and comparing canvas pixels with values worked out beforehand. The helpers build
 * on each other: solid() makes a layer, group() wraps records in a group, doc() turns them into a
 * document, and read() writes its bytes and runs the reader, so a test covers parsing, channel
 * decoding and compositing together. Some tests call the blend, colour and tree functions
 * directly, and the last one reads fixture files. at() takes x first, while layer rectangles are
 * given as top, left, bottom, right.
 */
#include "core/image/psd/psd_compositor.h"

#include "core/image/testing/image_testing.h"
#include "core/image/testing/psd_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

namespace KUtils {
namespace {

using namespace psdTesting;
using Pixel = std::array<int, 4>;

// One document and what reading it gave. The source bytes stay next to the parsed file because
// readPSDMemory receives only a pointer and a size; status is -1 until a read has stored its
// result.
struct Doc {
    std::vector<uint8_t> bytes;
    PSDFile psd;
    int status = -1;

    // Pixels lie row after row, so in a canvas 4 wide (3, 2) is index 2 * 4 + 3 = 11. There is no
    // range check and the canvas must have been drawn, so look at the status first.
    Pixel at(int x, int y) const {
        const size_t i = size_t(y) * size_t(psd.canvas.rect.width()) + size_t(x);
        return {psd.canvas.red[i], psd.canvas.green[i], psd.canvas.blue[i], psd.canvas.alpha[i]};
    }
    // Returned by value, so the result outlives a Doc that is only a temporary, as in
    // draw()->alphas().
    std::vector<uint8_t> alphas() const { return psd.canvas.alpha; }
};

// The Doc is on the heap, so handing it back moves only the pointer and the address given to the
// reader stays good.
std::unique_ptr<Doc> read(const DocSpec& spec, const char* layer, const char* alpha) {
    auto doc = std::make_unique<Doc>();
    doc->bytes = buildPsd(spec);
    doc->status = readPSDMemory(doc->bytes.data(), doc->bytes.size(), psdTextFromUtf8(layer),
                                psdTextFromUtf8(alpha), doc->psd);
    return doc;
}

// Like read(), but through the entry point that takes a path, so opening and reading a file are
// covered too; bytes stays empty.
std::unique_ptr<Doc> readFile(const std::string& name, const char* layer, const char* alpha) {
    auto doc = std::make_unique<Doc>();
    doc->status = readPSD(imageTesting::fixturePath(name).c_str(), psdTextFromUtf8(layer),
                          psdTextFromUtf8(alpha), doc->psd);
    return doc;
}

// A document whose merged image is one colour, with layers (bottom first) at the top level.
DocSpec doc(uint32_t width, uint32_t height, std::vector<LayerSpec> layers,
            std::array<uint8_t, 3> merged = {0, 0, 0}) {
    // The merged colour is black unless a test names another; tests that expect the merged image
    // pass a colour that no layer has.
    return rgbDocument(width, height, {merged.begin(), merged.end()}, std::move(layers));
}

// A top-level group's records around its children (bottom first).
std::vector<LayerSpec> group(const std::string& name, std::vector<LayerSpec> children,
                             const std::string& key = "norm", uint8_t opacity = 255) {
    // Records are stored bottom to top, so the end marker comes first and the opening record,
    // which carries the name, key and opacity, comes last. The result can be passed as the
    // children of another group() call to nest groups.
    std::vector<LayerSpec> out{groupEnd()};
    out.insert(out.end(), children.begin(), children.end());
    out.push_back(groupOpen(name, key, opacity));
    return out;
}

// The layer starts at the document's origin. Width comes before height here, while solidLayer
// takes bottom before right, hence the swap.
LayerSpec solid(std::array<uint8_t, 3> colour, uint32_t w = 2, uint32_t h = 2, uint8_t alpha = 255,
                std::string name = {}) {
    return solidLayer(0, 0, int32_t(h), int32_t(w), {colour[0], colour[1], colour[2]}, alpha,
                      std::move(name));
}

// Compares component by component, so a failure names the one that is off. A tolerance of 1
// absorbs the rounding to whole bytes; results of several blends in a row get 2.
void expectNear(const Pixel& got, const Pixel& want, int tolerance, const std::string& what) {
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(got[size_t(c)], want[size_t(c)], tolerance) << what << " component " << c;
    }
}

// Two opaque layers: the top one's mode over the bottom one's colour.
TEST(PSDCompositor, BlendModesOfTwoOpaqueLayers) {
    struct Case {
        const char* key;
        std::array<uint8_t, 3> cb, cs;
        Pixel result;
    };
    // These are round fractions of 255: 204 is 0.8, 102 is 0.4 and 51 is 0.2. The first two
    // components of this pair add up to exactly 255, which puts "hMix" on its threshold: both must
    // come out as 255. Multiply is easy to follow by hand: 204 * 51 / 255 = 40.8, expected as 40.
    constexpr std::array<uint8_t, 3> b1{204, 102, 51}, s1{51, 153, 230};
    // In this pair the source's components add up to 383 and the backdrop's to 306, yet "dkCl"
    // must pick the source and "lgCl" the backdrop. A comparison by plain sum would fail, so the
    // two modes have to weigh the components. "div " gives 51 / (1 - 0.4) = 85 for the first
    // component.
    constexpr std::array<uint8_t, 3> b2{51, 153, 102}, s2{102, 77, 204};
    const Case cases[] = {
        {"norm", b1, s1, {51, 153, 230, 255}},  {"norm", b2, s2, {102, 77, 204, 255}},
        {"dark", b1, s1, {51, 102, 51, 255}},   {"dark", b2, s2, {51, 77, 102, 255}},
        {"mul ", b1, s1, {40, 61, 46, 255}},    {"mul ", b2, s2, {20, 46, 81, 255}},
        {"idiv", b1, s1, {0, 0, 28, 255}},      {"idiv", b2, s2, {0, 0, 63, 255}},
        {"lbrn", b1, s1, {0, 0, 26, 255}},      {"lbrn", b2, s2, {0, 0, 51, 255}},
        {"dkCl", b1, s1, {204, 102, 51, 255}},  {"dkCl", b2, s2, {102, 77, 204, 255}},
        {"lite", b1, s1, {204, 153, 230, 255}}, {"lite", b2, s2, {102, 153, 204, 255}},
        {"scrn", b1, s1, {214, 193, 235, 255}}, {"scrn", b2, s2, {132, 183, 224, 255}},
        {"div ", b1, s1, {255, 255, 255, 255}}, {"div ", b2, s2, {85, 219, 255, 255}},
        {"lddg", b1, s1, {255, 255, 255, 255}}, {"lddg", b2, s2, {153, 230, 255, 255}},
        {"lgCl", b1, s1, {51, 153, 230, 255}},  {"lgCl", b2, s2, {51, 153, 102, 255}},
        {"over", b1, s1, {173, 122, 92, 255}},  {"over", b2, s2, {40, 112, 163, 255}},
        {"sLit", b1, s1, {179, 113, 101, 255}}, {"sLit", b2, s2, {42, 128, 137, 255}},
        {"hLit", b1, s1, {81, 132, 215, 255}},  {"hLit", b2, s2, {40, 92, 193, 255}},
        {"vLit", b1, s1, {127, 127, 255, 255}}, {"vLit", b2, s2, {0, 86, 255, 255}},
        {"lLit", b1, s1, {51, 153, 255, 255}},  {"lLit", b2, s2, {0, 52, 255, 255}},
        {"pLit", b1, s1, {102, 102, 205, 255}}, {"pLit", b2, s2, {51, 153, 153, 255}},
        {"hMix", b1, s1, {255, 255, 255, 255}}, {"hMix", b2, s2, {0, 0, 255, 255}},
        {"diff", b1, s1, {153, 51, 179, 255}},  {"diff", b2, s2, {51, 76, 102, 255}},
        {"smud", b1, s1, {173, 132, 189, 255}}, {"smud", b2, s2, {112, 137, 142, 255}},
        {"hue ", b1, s1, {51, 138, 204, 255}},  {"hue ", b2, s2, {71, 51, 153, 255}},
        {"sat ", b1, s1, {227, 94, 27, 255}},   {"sat ", b2, s2, {45, 158, 102, 255}},
        {"colr", b1, s1, {27, 141, 227, 255}},  {"colr", b2, s2, {67, 45, 158, 255}},
        {"lum ", b1, s1, {209, 117, 71, 255}},  {"lum ", b2, s2, {83, 197, 140, 255}},
    };
    // The distinct keys are counted against the size of the table, so a mode added there without a
    // case here fails the test.
    std::set<std::string> keys;
    for (const Case& c : cases) {
        keys.insert(c.key);
        LayerSpec top = solid(c.cs);
        top.key = c.key;
        // The backdrop is a layer inside the group and not the merged image, because a group is
        // composited onto an empty canvas of its own.
        auto d = read(doc(2, 2, group("G", {solid(c.cb), top})), "G", "Default");
        // A failed read leaves no canvas to index, so the test must stop here and not go on to
        // at().
        ASSERT_EQ(d->status, 0) << c.key;
        expectNear(d->at(1, 1), c.result, 1, c.key);
    }
    EXPECT_EQ(keys.size(), size_t(kPSDBlendModeCount));
}

// An opacity of 128 is 128 / 255 = 0.502. Red stays 255, since both colours have it full, and
// green and blue become 255 * (1 - 0.502) = 127.
TEST(PSDCompositor, OpacityOverWhite) {
    LayerSpec red = solid({255, 0, 0});
    red.opacity = 128;
    auto d = read(doc(2, 2, group("G", {solid({255, 255, 255}), red})), "G", "Default");
    ASSERT_EQ(d->status, 0);
    expectNear(d->at(0, 0), {255, 127, 127, 255}, 1, "half red over white");
    EXPECT_EQ(d->at(0, 0)[3], 255) << "an opaque result stays opaque";
}

TEST(PSDCompositor, PassThroughVersusNormalGroup) {
    // White base; inside an inner group at 50 %: red below, blue above.
    auto build = [](const char* key) {
        // Only the key of the inner group differs between the two documents, so the difference in
        // the results comes from the group mode alone.
        std::vector<LayerSpec> inner =
            group("Inner", {solid({255, 0, 0}), solid({0, 0, 255})}, key, 128);
        std::vector<LayerSpec> children{solid({255, 255, 255})};
        children.insert(children.end(), inner.begin(), inner.end());
        return doc(2, 2, group("G", children));
    };
    auto pass = read(build("pass"), "G", "Default");
    ASSERT_EQ(pass->status, 0);
    // Each child at half opacity: red over white, then blue over that.
    expectNear(pass->at(0, 0), {128, 64, 191, 255}, 2, "pass-through");
    auto normal = read(build("norm"), "G", "Default");
    ASSERT_EQ(normal->status, 0);
    // Flattened first (blue hides red), then half over white.
    expectNear(normal->at(0, 0), {127, 127, 255, 255}, 2, "normal");
}

TEST(PSDCompositor, UnknownKeyDrawsAsNormal) {
    // The three cases are a key that no table has, "norm" with its bytes reversed, and "pass",
    // which means something for a group but not for a plain layer.
    for (const char* key : {"xxxx", "mron", "pass"}) {
        LayerSpec top = solid({10, 200, 30}, 2, 2, 128);
        top.key = key;
        auto d = read(doc(2, 2, group("G", {solid({100, 100, 100}), top})), "G", "Default");
        LayerSpec normalTop = solid({10, 200, 30}, 2, 2, 128);
        auto n = read(doc(2, 2, group("G", {solid({100, 100, 100}), normalTop})), "G", "Default");
        ASSERT_EQ(d->status, 0);
        EXPECT_EQ(d->at(0, 0), n->at(0, 0)) << key;
        // Equality alone would also hold if both layers had been left out, so the result must
        // differ from the bare backdrop as well.
        EXPECT_NE(d->at(0, 0), (Pixel{100, 100, 100, 255})) << key;
    }
}

TEST(PSDCompositor, ClippingChangesColourOnly) {
    // Base: opaque on the left column, transparent on the right.
    LayerSpec base = solid({0, 0, 255});
    // Channel 0 is the layer's transparency. Its four values run row by row, so x = 0 gets 255 and
    // x = 1 gets 0 in both rows.
    base.channels[0].data = {255, 0, 255, 0};
    LayerSpec clipped = solid({255, 0, 0});
    clipped.clipping = 1;
    auto d = read(doc(2, 2, group("G", {base, clipped})), "G", "Default");
    ASSERT_EQ(d->status, 0);
    EXPECT_EQ(d->at(0, 0), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(d->at(1, 0)[3], 0) << "the clipped layer drew where its base is transparent";
    // Record 0 is the group's end and record 1 the base, so record 2 is the clipped layer. Drawing
    // clears its visible flag, so after a draw the flag no longer tells what the document stored.
    EXPECT_EQ(d->psd.layers[2].visible, false);

    // A hidden clipped layer is skipped and the next one still clips.
    LayerSpec hidden = solid({0, 255, 0});
    hidden.clipping = 1;
    // Bit 0x02 of the flags is the one that readLayerRecord takes as hidden.
    hidden.flags = 0x02;
    auto h = read(doc(2, 2, group("G", {base, hidden, clipped})), "G", "Default");
    EXPECT_EQ(h->at(0, 1), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(h->at(1, 1)[3], 0);
}

// With a backdrop alpha of 0 an ordinary blend gives the source colour. For the four non-separable
// modes the test demands the mode's own colour instead, computed from the backdrop's colour
// although nothing of it is visible.
TEST(PSDCompositor, NonSeparableModesOverTransparentBackdrop) {
    const float cb[3] = {0.8f, 0.4f, 0.2f};
    const float cs[3] = {0.2f, 0.6f, 230.0f / 255.0f};
    struct Case {
        const char* key;
        std::array<float, 3> b;
    };
    // For "hue " the backdrop spans 0.2 to 0.8, and that span is kept. The source's middle
    // component lies (0.6 - 0.2) / (0.902 - 0.2) = 0.57 of the way up, which gives 0.2 + 0.57 *
    // 0.6 = 0.542.
    const Case cases[] = {
        {"hue ", {0.2f, 0.5419f, 0.8f}},
        {"sat ", {0.89083f, 0.36972f, 0.10917f}},
        {"colr", {0.10917f, 0.55459f, 0.89083f}},
        {"lum ", {0.82039f, 0.46118f, 0.28157f}},
    };
    for (const Case& c : cases) {
        std::array<char, 4> key;
        // The key type is four characters without a terminator, so exactly four bytes are copied.
        std::memcpy(key.data(), c.key, 4);
        float out[3], alpha;
        psdBlendPixel(psdBlendMode(key), cb, 0.0f, cs, 1.0f, out, alpha);
        EXPECT_FLOAT_EQ(alpha, 1.0f);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(out[i], c.b[size_t(i)], 2e-4) << c.key << " " << i;
        }
    }
    // Drawn onto the empty canvas, whose colour is black: hue keeps black, not the source.
    LayerSpec hue = solid({51, 153, 230});
    hue.key = "hue ";
    auto d = read(doc(2, 2, group("G", {hue})), "G", "Default");
    EXPECT_EQ(d->at(0, 0), (Pixel{0, 0, 0, 255}));
}

TEST(PSDCompositor, HslRoundTrip) {
    // Grey is the special case: its largest and smallest components are equal, so it has no hue
    // and a division by their difference must not happen.
    const float colours[][3] = {
        {1, 0, 0}, {0.2f, 0.6f, 0.4f}, {0.9f, 0.9f, 0.1f}, {0.5f, 0.5f, 0.5f}};
    for (const auto& rgb : colours) {
        float h, s, l, back[3];
        psdRGBToHSL(rgb, h, s, l);
        psdHSLToRGB(h, s, l, back);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(back[i], rgb[i], 1e-4);
        }
    }
    float h, s, l;
    psdRGBToHSL(colours[0], h, s, l);
    EXPECT_FLOAT_EQ(h, 0.0f);
    EXPECT_FLOAT_EQ(s, 1.0f);
    EXPECT_FLOAT_EQ(l, 0.5f);
}

TEST(PSDCompositor, DissolvePattern) {
    // The sequence is checked against a generator written out here. Both states are 32-bit
    // unsigned, so the multiplication wraps in the same way, and a result has 15 bits.
    PSDDissolveRandom random;
    // The C runtime's classic generator from the same seed.
    uint32_t state = 737893334u;
    for (int i = 0; i < 5; ++i) {
        state = state * 214013u + 2531011u;
        EXPECT_EQ(random.next(), int((state >> 16) & 0x7FFF));
    }

    // Each call builds and reads a new document, so a pattern that continued from one draw to the
    // next would show up as a difference.
    auto draw = [] {
        LayerSpec layer = solid({200, 10, 10}, 16, 16, 128);
        layer.key = "diss";
        return read(doc(16, 16, group("G", {layer})), "G", "Default");
    };
    auto first = draw();
    ASSERT_EQ(first->status, 0);
    const std::vector<uint8_t> firstAlphas = first->alphas();
    std::set<int> values(firstAlphas.begin(), firstAlphas.end());
    // At opacity 128 a normal layer would give alpha 128 everywhere. Dissolve must give whole
    // pixels only, and over 256 pixels both outcomes have to occur.
    EXPECT_EQ(values, (std::set<int>{0, 255}));
    EXPECT_EQ(draw()->alphas(), first->alphas());
    std::vector<uint8_t> onThread;
    // Joined before the comparison, so the result is complete. State kept globally or per thread
    // would make this draw differ from the first.
    std::thread([&] { onThread = draw()->alphas(); }).join();
    EXPECT_EQ(onThread, first->alphas());

    // A dissolving group: its opacity becomes coverage, every pixel drawn whole or not at all.
    auto grouped =
        read(doc(16, 16, group("G", group("Inner", {solid({9, 9, 9}, 16, 16)}, "diss", 100))), "G",
             "Default");
    ASSERT_EQ(grouped->status, 0);
    const std::vector<uint8_t> groupAlphas = grouped->alphas();
    // Opacity 100 is about 0.39, so a group that was merely faded would show alpha 100 here and
    // fail.
    std::set<int> groupValues(groupAlphas.begin(), groupAlphas.end());
    EXPECT_EQ(groupValues, (std::set<int>{0, 255}));
}

TEST(PSDCompositor, Masks) {
    struct Case {
        const char* what;
        uint8_t defaultColour;
        uint8_t flags;
        Pixel inside, outside; // mask pixel 255 inside its rectangle at (0, 0)
    };
    // The mask covers only pixel (0, 0), with the value 255; (1, 1) lies outside it and takes the
    // default colour. Inverting swaps the two results: 255 becomes 0 inside and 0 becomes 255
    // outside. A disabled mask hides nothing.
    const Case cases[] = {
        {"plain", 0, 0, {255, 0, 0, 255}, {0, 0, 0, 0}},
        {"default white", 255, 0, {255, 0, 0, 255}, {255, 0, 0, 255}},
        {"inverted", 0, 0x04, {0, 0, 0, 0}, {255, 0, 0, 255}},
        {"disabled", 0, 0x02, {255, 0, 0, 255}, {255, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        LayerSpec layer = solid({255, 0, 0});
        layer.mask = MaskSpec{0, 0, 1, 1, c.defaultColour, c.flags};
        // Channel id -2 carries the mask's pixels, here a single byte for its 1 x 1 rectangle.
        layer.channels.push_back({-2, {255}});
        auto d = read(doc(2, 2, group("G", {layer})), "G", "Default");
        ASSERT_EQ(d->status, 0) << c.what;
        EXPECT_EQ(d->at(0, 0), c.inside) << c.what;
        EXPECT_EQ(d->at(1, 1), c.outside) << c.what;
    }
    // A pass-through group's mask applies to its children too.
    LayerSpec child = solid({255, 0, 0});
    std::vector<LayerSpec> inner = group("Inner", {child}, "pass");
    // The group's mask belongs to its opening record, which group() puts last.
    inner.back().mask = MaskSpec{0, 0, 1, 1, 0, 0};
    inner.back().channels.push_back({-2, {128}});
    auto d = read(doc(2, 2, group("G", inner)), "G", "Default");
    // The child is opaque, so its alpha is the mask value itself, 255 * 128 / 255 = 128; outside
    // the mask the default 0 removes it.
    EXPECT_NEAR(d->at(0, 0)[3], 128, 1);
    EXPECT_EQ(d->at(1, 1)[3], 0);
}

TEST(PSDCompositor, SelectionByName) {
    std::vector<LayerSpec> layers =
        group("G", group("Nested", {solid({1, 2, 3}, 2, 2, 255, "Inner")}));
    // Inserted at the front, so "Loose" is the lowest layer and lies outside the group.
    layers.insert(layers.begin(), solid({7, 7, 7}, 2, 2, 255, "Loose"));
    const DocSpec d = doc(2, 2, layers, {50, 60, 70});
    struct Case {
        const char* layer;
        const char* alpha;
        int status;
        Pixel pixel;
    };
    // With "Default" only a top-level group can be chosen: a loose layer, a nested group and a
    // layer within a group all give 2. With "KovaSingleLayer" a layer is found at any depth.
    const Case cases[] = {
        {"G", "Default", 0, {1, 2, 3, 255}},
        {"Loose", "Default", 2, {}},
        {"Nested", "Default", 2, {}},
        {"Inner", "Default", 2, {}},
        {"Missing", "Default", 2, {}},
        {"", "", 0, {50, 60, 70, 255}},
        {"G", "", 0, {50, 60, 70, 255}}, // both names are needed, else the merged image
        {"Composite", "Default", 0, {50, 60, 70, 255}},
        {"Inner", "KovaSingleLayer", 0, {1, 2, 3, 255}},
        {"Loose", "KovaSingleLayer", 0, {7, 7, 7, 255}},
        {"Missing", "KovaSingleLayer", 2, {}},
        {"", "KovaSingleLayer", 0, {50, 60, 70, 255}},
    };
    for (const Case& c : cases) {
        auto r = read(d, c.layer, c.alpha);
        ASSERT_EQ(r->status, c.status) << c.layer << " / " << c.alpha;
        // Where status 2 is expected there is no drawing to compare.
        if (c.status == 0) {
            EXPECT_EQ(r->at(1, 1), c.pixel) << c.layer << " / " << c.alpha;
        }
    }
}

TEST(PSDCompositor, SingleLayerOutsideTheOriginGivesTheMergedImage) {
    // "Low" starts at row 10 and "Wide" is 30 columns wide in a document of 4, so both fall back
    // to the merged image. "Corner" starts at the origin and fits, so it is drawn alone.
    LayerSpec low = solidLayer(10, 0, 12, 2, {1, 2, 3}, 255, "Low");
    LayerSpec corner = solidLayer(0, 0, 2, 2, {4, 5, 6}, 128, "Corner");
    LayerSpec wide = solidLayer(0, 0, 2, 30, {4, 5, 6}, 255, "Wide");
    const DocSpec d = doc(4, 12, {low, corner, wide}, {50, 60, 70});
    auto r = read(d, "Low", "KovaSingleLayer");
    ASSERT_EQ(r->status, 0);
    EXPECT_EQ(r->at(0, 10), (Pixel{50, 60, 70, 255}));
    EXPECT_EQ(r->at(3, 0), (Pixel{50, 60, 70, 255}));
    EXPECT_EQ(read(d, "Wide", "KovaSingleLayer")->at(0, 0), (Pixel{50, 60, 70, 255}));
    // A layer inside the document keeps its own transparency.
    auto c = read(d, "Corner", "KovaSingleLayer");
    EXPECT_EQ(c->at(0, 0), (Pixel{4, 5, 6, 128}));
    EXPECT_EQ(c->at(3, 3), (Pixel{0, 0, 0, 0}));
}

TEST(PSDCompositor, GroupAlphaRules) {
    // A group over part of the document; the alpha channel "Mask" is 128 everywhere.
    DocSpec d = doc(3, 1, group("G", {solidLayer(0, 1, 1, 2, {10, 20, 30}, 255, "L")}));
    // The fourth merged channel is the one that the resource names "Mask". Channel count, pixel
    // data and name have to agree, or the alpha would not be found.
    d.channels = 4;
    d.merged.push_back(std::vector<uint8_t>(3, 128));
    d.resources = alphaNamesResource({u"Mask"});
    struct Case {
        const char* alpha;
        Pixel outside, inside;
    };
    // The layer covers only column 1. "Default" leaves the rest transparent, "Transparency" puts
    // the group on opaque white, and a named channel does the same for the colours but supplies
    // the alpha, 128 here both inside and outside.
    const Case cases[] = {
        {"Default", {0, 0, 0, 0}, {10, 20, 30, 255}},
        {"Transparency", {255, 255, 255, 255}, {10, 20, 30, 255}},
        {"Mask", {255, 255, 255, 128}, {10, 20, 30, 128}},
    };
    for (const Case& c : cases) {
        auto r = read(d, "G", c.alpha);
        ASSERT_EQ(r->status, 0) << c.alpha;
        EXPECT_EQ(r->at(0, 0), c.outside) << c.alpha;
        EXPECT_EQ(r->at(1, 0), c.inside) << c.alpha;
    }
}

TEST(PSDCompositor, LayersReachingOutsideTheDocument) {
    // A group whose layers extend beyond every side: only the document's part is kept.
    LayerSpec big = solidLayer(-3, -3, 5, 5, {10, 20, 30}, 255, "Big");
    // The layer is 8 pixels wide and starts at (-3, -3), so the document's first pixel is its
    // sample 3 * 8 + 3 = 27. Copying from sample 0 without that offset would bring the 99 into
    // view.
    big.channels[1].data[0] = 99; // the corner outside the document
    auto d = read(doc(2, 2, group("G", {big, solidLayer(1, 1, 9, 9, {1, 2, 3})})), "G", "Default");
    ASSERT_EQ(d->status, 0);
    EXPECT_EQ(d->at(0, 0), (Pixel{10, 20, 30, 255}));
    EXPECT_EQ(d->at(1, 1), (Pixel{1, 2, 3, 255})) << "colours carried through unchanged";
}

TEST(PSDCompositor, TreeAndBounds) {
    // Records bottom first: G( A, H( B ), C ).
    DocSpec d;
    d.layers = {groupEnd(),     solidLayer(5, 5, 6, 6, {0, 0, 0}, 255, "A"),
                groupEnd(),     solidLayer(-3, 2, 1, 4, {0, 0, 0}, 255, "B"),
                groupOpen("H"), solidLayer(0, 0, 0, 0, {0, 0, 0}, 255, "C"),
                groupOpen("G")};
    auto r = std::make_unique<Doc>();
    r->bytes = buildPsd(d);
    // Nothing is called "X", so status 2 is the expected result: the layer records have been
    // parsed, which is all that the tree functions need.
    ASSERT_EQ(readPSDMemory(r->bytes.data(), r->bytes.size(), U"X", U"Default", r->psd), 2);
    PSDFile& psd = r->psd;
    buildPSDLayerTree(psd);
    EXPECT_EQ(psd.layers[6].parent, -1);
    // The end markers, records 0 and 2, are nobody's children, and B belongs to H alone, so G
    // lists only 1, 4 and 5.
    EXPECT_EQ(psd.layers[6].children, (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(psd.layers[4].children, (std::vector<int>{3}));
    EXPECT_EQ(psd.layers[3].parent, 4);
    // A covers (5, 5) to (6, 6) and B, one level deeper, (-3, 2) to (1, 4). C is empty at the
    // origin and must not count, or left would be 0 and not 2.
    const PSDRect b = computePSDGroupBounds(psd, 6);
    EXPECT_EQ(b.top, -3);
    EXPECT_EQ(b.left, 2);
    EXPECT_EQ(b.bottom, 6);
    EXPECT_EQ(b.right, 6);
}

TEST(PSDCompositor, DeepNestingIsCutOff) {
    std::vector<LayerSpec> layers{solid({1, 2, 3})};
    // Wraps the layer 150 times; only the outermost group gets the name that is asked for. Nesting
    // beyond the limit must end in a warning and status 0, not in endless recursion or a failed
    // read.
    for (int i = 0; i < 150; ++i) {
        layers = group(i == 149 ? "G" : "N", layers);
    }
    auto r = read(doc(2, 2, layers), "G", "Default");
    EXPECT_EQ(r->status, 0);
    EXPECT_FALSE(r->psd.warnings.empty());
}

// Documents written by ImageMagick (core/image/testdata/make_psd_fixtures.sh): layers with
// Pascal names only, channels listed colour first, and a byte-swapped "norm" key.
TEST(PSDCompositor, ImageMagickDocuments) {
    // The three files hold the same picture with different compression or depth, so one set of
    // expected pixels serves them all.
    for (const char* name : {"psd_layers_rle.psd", "psd_layers_zip.psd", "psd_layers16.psd"}) {
        auto merged = readFile(name, "", "");
        ASSERT_EQ(merged->status, 0) << name;
        EXPECT_EQ(merged->at(0, 0), (Pixel{255, 0, 0, 255})) << name;
        EXPECT_EQ(merged->at(5, 3), (Pixel{255, 255, 255, 255})) << name;
        expectNear(merged->at(4, 2), {127, 127, 255, 255}, 1, name);

        auto red = readFile(name, "Red", "KovaSingleLayer");
        ASSERT_EQ(red->status, 0) << name;
        EXPECT_TRUE(red->psd.warnings.empty()) << name;
        EXPECT_EQ(red->at(2, 1), (Pixel{255, 0, 0, 255})) << name;
        EXPECT_EQ(red->at(5, 3), (Pixel{0, 0, 0, 0})) << name;
        // "Blue" starts at row 1: the merged image instead.
        auto blue = readFile(name, "Blue", "KovaSingleLayer");
        ASSERT_EQ(blue->status, 0) << name;
        EXPECT_EQ(blue->at(0, 0), (Pixel{255, 0, 0, 255})) << name;
        EXPECT_EQ(readFile(name, "Red", "Default")->status, 2) << name << ": not a group";
    }
}

} // namespace
} // namespace KUtils

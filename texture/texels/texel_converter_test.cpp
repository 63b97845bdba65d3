/*
 * Checks what a TexelConverter holds after binding to a gamma converter for each pixel type, and
 * which values its decoding and in-place row calls produce. The binding helpers walk the
 * AllPixelTypes tuple and reduce each result to a type name and a table kind, which the first test
 * compares in order with a literal table. The later tests decode small hand-made texels and set
 * span against single decoding, tabled against untabled paths, and bound against unbound
 * converters.
 */
#include "texture/texels/texel_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

using namespace KUtils;

namespace {

struct Binding {
    const char* type;
    // Otherwise the kind of the bound table, with 0 standing both for an enabled converter that
    // has no table and for a null gamma converter.
    int tableKind; // -1: forward stored, disabled
};

// Folds the state after bindFor into one number and checks here the fields that number cannot
// show, so a wrong inverse or forward pointer fails with the type's name or at the line concerned.
template <class T>
Binding bindingOf(GammaConverter* g) {
    TexelConverter tc;
    tc.bindFor<T>(g);
    EXPECT_EQ(tc.forward, g) << PixelTraits<T>::kClassName;
    if (!g) {
        EXPECT_EQ(tc.inverse, nullptr);
        EXPECT_EQ(tc.lookupTable, nullptr);
        EXPECT_EQ(tc.enabled, 0);
        return {PixelTraits<T>::kClassName, 0};
    }
    // A disabled converter still keeps forward: the load of a float-valued tile looks at forward,
    // not at enabled, before it transfers the texels in place.
    if (!tc.enabled) {
        EXPECT_EQ(tc.inverse, nullptr);
        EXPECT_EQ(tc.lookupTable, nullptr);
        return {PixelTraits<T>::kClassName, -1};
    }
    EXPECT_EQ(tc.inverse, g->getInverse());
    return {PixelTraits<T>::kClassName, tc.lookupTable ? tc.lookupTable->kind : 0};
}

// A braced initialiser evaluates its elements from left to right, so entry i of the result belongs
// to tuple element i.
template <size_t... I>
std::vector<Binding> bindings(GammaConverter* g, std::index_sequence<I...>) {
    return {bindingOf<std::tuple_element_t<I, AllPixelTypes>>(g)...};
}

// The length comes from the tuple, so a type added to AllPixelTypes fails the size check in
// BindingTable until the expected list has a row for it.
std::vector<Binding> bindings(GammaConverter* g) {
    return bindings(g, std::make_index_sequence<std::tuple_size_v<AllPixelTypes>>());
}

} // namespace

TEST(TexelConverter, BindingTable) {
    // Rows follow the tuple's order. Unsigned 8-bit types get table kind 1 and the unsigned 64-bit
    // type kind 2; signed and half types are enabled without a table; float and RGBE types are
    // left disabled.
    const Binding expected[] = {
        {"RGB32Bmp", 1},        {"RGB32BmpSigned", 0}, {"RGB24Bmp", 1},
        {"RGB24BmpMaya", 1},    {"RGB24BmpSigned", 0}, {"RGB24BmpMayaSigned", 0},
        {"RGB64Bmp", 2},        {"RGB64BmpSigned", 0}, {"AColorBmp", -1},
        {"HalfBmp", 0},         {"RGBE32Bmp", -1},     {"RGBE32BmpMaya", -1},
        {"MonoFPBmp", -1},      {"MonoFPBmpMaya", -1}, {"MonoHalfBmp", 0},
        {"MonoHalfBmpMaya", 0}, {"MonoU8Bmp", 1},      {"MonoU8BmpMaya", 1},
        {"MonoS8Bmp", 0},       {"MonoS8BmpMaya", 0},
    };
    GammaConverter g(GammaConverter::kPower, 2.2f, 0);
    const auto with = bindings(&g);
    // Has to stop the test on a mismatch, because the loop below indexes expected by the size of
    // the other list.
    ASSERT_EQ(with.size(), std::size(expected));
    for (size_t i = 0; i < with.size(); ++i) {
        EXPECT_STREQ(with[i].type, expected[i].type);
        EXPECT_EQ(with[i].tableKind, expected[i].tableKind) << expected[i].type;
    }
    for (const Binding& b : bindings(nullptr)) {
        EXPECT_EQ(b.tableKind, 0) << b.type;
    }

    TexelConverter tc;
    EXPECT_EQ(tc.init(&g), nullptr);
    EXPECT_EQ(tc.enabled, 1);
    EXPECT_EQ(tc.initLut8(&g), g.getLookupTable(GammaLookupTable::k8Bit));
    EXPECT_EQ(tc.lookupTable, g.getLookupTable(GammaLookupTable::k8Bit));
    // Rebinding the same object to null must clear what the previous binding left, not just answer
    // null.
    EXPECT_EQ(tc.initLut8(nullptr), nullptr);
    EXPECT_EQ(tc.forward, nullptr);
    EXPECT_EQ(tc.enabled, 0);
}

TEST(TexelConverter, ModeZeroOnEightBitsIsAnEnabledIdentityTable) {
    GammaConverter none(GammaConverter::kNone, 1.0f, 0);
    TexelConverter tc;
    tc.bindFor<RGB32Bmp>(&none);
    ASSERT_EQ(tc.enabled, 1);
    ASSERT_NE(tc.lookupTable, nullptr);
    for (int i = 0; i < 256; ++i) {
        // Exact comparison with a product: the table holds code times the rounded reciprocal,
        // which can differ in the last bit from code / 255.
        ASSERT_EQ(tc.lookupTable->values[i], float(i) * (1.0f / 255)) << i;
    }
    // Bytes are stored blue first, so red is the third one: 30 arrives in out[0].
    const RGB32Bmp t{{10, 20, 30, 255}};
    float out[4];
    tc.convertSpan(&t, out, 1);
    EXPECT_FLOAT_EQ(out[0], 30.0f / 255); // normalised: the lookups then do no post-scaling
    EXPECT_FLOAT_EQ(out[3], 1.0f);
}

TEST(TexelConverter, SpanWithoutTransferStaysInStoredUnits) {
    const TexelConverter none;
    float out[4 * 4];
    const RGB32Bmp t{{10, 20, 30, 255}};
    // With nothing bound the two calls differ in scale: convertSpan hands out the code 30, while
    // convert below answers 30 / 255 for the same texel.
    none.convertSpan(&t, out, 1);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[1], 20);
    EXPECT_EQ(out[2], 10);
    EXPECT_EQ(out[3], 255);
    none.convert(out, t);
    EXPECT_FLOAT_EQ(out[0], 30.0f / 255);
    EXPECT_FLOAT_EQ(out[2], 10.0f / 255);
    EXPECT_FLOAT_EQ(out[3], 1.0f);

    const MonoU8Bmp m[2] = {{{7}}, {{200}}};
    none.convertSpan(m, out, 2);
    // Grey is copied to all three colours, and the missing alpha becomes the full code 255 rather
    // than 1, in keeping with the stored units.
    const float monoExpected[8] = {7, 7, 7, 255, 200, 200, 200, 255};
    EXPECT_EQ(std::memcmp(out, monoExpected, sizeof monoExpected), 0);

    // The plain signed grey type takes full alpha, 127, while the Maya one repeats its value, so
    // -3 also lands in alpha.
    const struct { float out[4]; } expected[] = {{{-3, -3, -3, 127}}, {{-3, -3, -3, -3}}};
    const MonoS8Bmp s{{-3}};
    const MonoS8BmpMaya sm{{-3}};
    none.convertSpan(&s, out, 1);
    EXPECT_EQ(std::memcmp(out, expected[0].out, 16), 0);
    none.convertSpan(&sm, out, 1);
    EXPECT_EQ(std::memcmp(out, expected[1].out, 16), 0);

    const RGB24BmpMaya rm{{10, 20, 30}};
    none.convertSpan(&rm, out, 1);
    // Alpha is the luminance of the codes: 9 + 11.8 + 1.1, about 21.9. The parentheses fix the
    // order of the float additions, which an exact comparison depends on.
    EXPECT_EQ(out[3], (0.3f * 30 + 0.59f * 20) + 0.11f * 10);

    // Float types decode as stored; nothing for no count.
    const AColorBmp a{{1.5f, -2, 3, 0.25f}};
    none.convertSpan(&a, out, 1);
    EXPECT_EQ(std::memcmp(out, a.c, 16), 0);
    // A marker value that a span of zero texels must leave alone.
    out[0] = 42;
    none.convertSpan(&a, out, 0);
    EXPECT_EQ(out[0], 42);
}

TEST(TexelConverter, UntabledPathsDivideTheTwentyFourAndSixtyFourBitCodes) {
    const TexelConverter none;
    float out[4];
    const RGB24Bmp t{{0, 0, 77}};
    none.convert(out, t);
    // Exact equality pins a true division; multiplying by a rounded reciprocal could miss it by
    // the last bit.
    EXPECT_EQ(out[0], 77.0f / 255.0f);
    const RGB64Bmp w{{1234, 0, 0, 65535}};
    none.convert(out, w);
    EXPECT_EQ(out[0], 1234.0f / 65535.0f);
    EXPECT_EQ(out[3], 1.0f);
}

TEST(TexelConverter, TransferOnTheThreePaths) {
    GammaConverter power(GammaConverter::kPower, 2.2f, 0);
    float out[4];

    // Through the table: a derived alpha follows the table values.
    TexelConverter u8;
    u8.bindFor<MonoU8BmpMaya>(&power);
    const MonoU8BmpMaya mu{{128}};
    u8.convert(out, mu);
    const float t128 = power.getLookupTable(GammaLookupTable::k8Bit)->values[128];
    EXPECT_EQ(out[0], t128);
    EXPECT_EQ(out[3], t128);

    TexelConverter rgb32;
    rgb32.bindFor<RGB32Bmp>(&power);
    // Red is code 128 again, so it must hit the same table entry as the grey texel above.
    const RGB32Bmp px{{0, 64, 128, 51}};
    rgb32.convert(out, px);
    EXPECT_EQ(out[0], t128);
    EXPECT_FLOAT_EQ(out[3], 51.0f / 255); // alpha untransferred

    TexelConverter rgb64;
    rgb64.bindFor<RGB64Bmp>(&power);
    // Here red is the first component, unlike the byte types, and its 16-bit code indexes the
    // table directly.
    const RGB64Bmp px64{{32768, 0, 0, 65535}};
    rgb64.convert(out, px64);
    EXPECT_EQ(out[0], power.getLookupTable(GammaLookupTable::k16Bit)->values[32768]);
    EXPECT_EQ(out[3], 1.0f);

    // Without a table: the transfer runs on the normalised colour and leaves the derived
    // alpha untransferred.
    TexelConverter s8;
    s8.bindFor<MonoS8BmpMaya>(&power);
    const MonoS8BmpMaya ms{{64}};
    s8.convert(out, ms);
    // 64 / 127 is about 0.504, and its power 2.2 about 0.221; alpha keeps the 0.504.
    EXPECT_FLOAT_EQ(out[0], std::pow(64.0f / 127, 2.2f));
    EXPECT_FLOAT_EQ(out[3], 64.0f / 127);
    float span[8];
    const MonoS8BmpMaya two[2] = {{{64}}, {{-5}}};
    s8.convertSpan(two, span, 2);
    EXPECT_EQ(span[0], out[0]);
    EXPECT_EQ(span[3], out[3]);
    // A negative colour comes out of the power transfer as 0, while the alpha derived from it
    // stays negative.
    EXPECT_EQ(span[4], 0.0f);
    EXPECT_FLOAT_EQ(span[7], -5.0f / 127);

    // The float-valued types never transfer on decoding.
    TexelConverter fp;
    fp.bindFor<AColorBmp>(&power);
    const AColorBmp a{{0.5f, 0.5f, 0.5f, 0.5f}};
    fp.convert(out, a);
    EXPECT_EQ(out[0], 0.5f);

    GammaConverter srgb(GammaConverter::kSRGB, 1.0f, 1);
    TexelConverter h;
    h.bindFor<HalfBmp>(&srgb);
    const HalfBmp hp{{floatToHalf(0.5f), floatToHalf(0.5f), 0, floatToHalf(0.5f)}};
    h.convertSpan(&hp, span, 1);
    // 0.5 is exact as a half, and the sRGB curve takes it to about 0.214. Alpha bypasses the curve
    // and so can be compared exactly.
    EXPECT_FLOAT_EQ(span[0], std::pow((0.5f + 0.055f) / 1.055f, 2.4f));
    EXPECT_EQ(span[3], 0.5f);
}

TEST(TexelConverter, ConvertRowTransfersInBlocksAndOnlyTheCount) {
    GammaConverter power(GammaConverter::kPower, 2.0f, 0);
    TexelConverter tc;
    tc.bindFor<MonoFPBmpMaya>(&power);
    // Covers an empty row, one texel, a full 32, one past it, and 70 = 2 * 32 + 6. The row has 80
    // texels, so at least ten behind the count must stay unchanged.
    for (int count : {0, 1, 32, 33, 70}) {
        std::vector<MonoFPBmpMaya> row(80);
        for (size_t i = 0; i < row.size(); ++i) {
            // The pattern repeats every 7 texels, which does not divide 32, so a result written 32
            // places off would show up.
            row[i].c[0] = float(i % 7) * 0.5f;
        }
        tc.convertRow(row.data(), count);
        for (int i = 0; i < int(row.size()); ++i) {
            const float v = float(i % 7) * 0.5f;
            // (v^2 * 3) / 3 in single precision: the grey types store the mean.
            const float expected = i < count ? (v * v + v * v + v * v) * 0.33333334f : v;
            ASSERT_EQ(row[i].c[0], expected) << count << " " << i;
        }
    }

    TexelConverter rgbe;
    rgbe.bindFor<RGBE32Bmp<1>>(&power);
    RGBE32Bmp<1> e[2];
    const float in[4] = {0.5f, 0.25f, 0, 1};
    // These inputs and their squares are zero or powers of two, which the shared exponent stores
    // exactly. The second texel lies beyond the count and must keep 0.5.
    setColor(e[0], in);
    setColor(e[1], in);
    rgbe.convertRow(e, 1);
    float out[4];
    getColor(out, e[0]);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 0.0625f);
    getColor(out, e[1]);
    EXPECT_EQ(out[0], 0.5f);

    // No converter: nothing changes.
    TexelConverter unbound;
    AColorBmp a{{0.5f, 0.5f, 0.5f, 0.5f}};
    unbound.convertRow(&a, 1);
    EXPECT_EQ(a.c[0], 0.5f);
}

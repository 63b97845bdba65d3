/*
 * Checks that the reader, the writers and the holder cache agree on one byte layout and on what
 * happens when a file breaks it. The loading tests assemble a stream in memory with Builder, write
 * it into the log fixture's folder, load it into a fresh DataHolder and compare the fields and the
 * log text with values worked out here. The log is shared by all loads of one test and keeps
 * growing, so a count taken from it covers the whole test. The writing tests compare bytes with
 * Builder's, or read the output back in the order it was written. The cache test goes through
 * MatScanned, whose holders are shared by file name and freed with their last user.
 */
#include "materials/scanned/kvscan/scan_model.h"

#include "materials/scanned/kvscan/scan_serial.h"
#include "materials/scanned/kvscan/testing/kvscan_builder.h"
#include "materials/scanned/util/testing/log_file.h"
#include "platform/os/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

using KovaScan::DataHolder;
using KovaScan::ScanSettings;
using kvscanTesting::Builder;
using kvscanTesting::Calibration;
using kvscanTesting::Rgb;
using kvscanTesting::sized;

namespace {

// Shared by the loading tests. Each load replaces the holder but adds to the log, so a logHas
// check can also match text from an earlier load of the same test. The holder is declared after
// the log and is therefore destroyed before it.
struct Loader : ::testing::Test {
    std::string path(const std::string& name = "a.kvscan") const {
        return (log.folder / name).string();
    }
    // Loads the bytes as a file; the holder stays for inspection.
    bool load(const Builder& b, const std::string& name = "a.kvscan") {
        return load(b.bytes, name);
    }
    bool load(const std::string& bytes, const std::string& name = "a.kvscan") {
        // The arguments do not matter, because the whole byte string, header included, is replaced
        // on the next line. The Builder serves here just for its write method.
        Builder raw(0, 0);
        raw.bytes = bytes;
        EXPECT_TRUE(raw.write(path(name)));
        // A new holder for each load means that a chunk absent from this file shows the
        // constructor's default, not a value left by the previous file.
        holder = std::make_unique<DataHolder>();
        return holder->Load(path(name).c_str());
    }
    bool logHas(const std::string& text) const {
        return log.text().find(text) != std::string::npos;
    }
    size_t logCount(const std::string& text) const {
        const std::string all = log.text();
        size_t n = 0;
        // The search resumes one character after the last hit, not after its end, so overlapping
        // occurrences would be counted too.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    scanTesting::LogFile log;
    std::unique_ptr<DataHolder> holder;
};

// A minimal single-view calibration with n lights (entries for lights 0..n-1).
Calibration lights(int n) {
    Calibration c;
    // The Calibration comes with entries of its own. They are cleared first so that n entries
    // remain, and lights(0) gives an empty table.
    c.lightEntries.clear();
    for (int i = 0; i < n; ++i) {
        // 65000 times the scale of 1/65000 that the tests expect by default gives 1. The light
        // index is one byte wide, so n must stay at 256 or below.
        c.lightEntries.push_back({65000, uint8_t(i)});
    }
    return c;
}

// Header and stream ends, one table.
TEST_F(Loader, HeaderAndStreamTable) {
    struct Case {
        const char* what;
        std::string bytes;
        bool loads;
        const char* message;
    };
    auto header = [](uint32_t marker, uint32_t version) { return Builder(marker, version).bytes; };
    // Appends whole words in the byte order of the host. The string is taken by value, so v1 stays
    // a bare header that several rows can extend.
    auto with = [](std::string b, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            b.append(reinterpret_cast<const char*>(&w), 4);
        }
        return b;
    };
    const std::string v1 = header(kvscanTesting::kMarker, 1);
    // The two floats behind tag 21 are 1 and 2. The word behind plain tag 3 is no known tag, so
    // that row passes just because reading stops at the 3. A bare header fails, since the stream
    // must end with a tag and not with the file. In the last row the length word 0xFFFFFFFF says
    // that the real length follows: 4 is read as the length, 7 is the skipped body and 0 is the
    // end tag.
    const Case cases[] = {
        {"version 0", with(header(kvscanTesting::kMarker, 0), {0}), true, nullptr},
        {"version 1", with(v1, {0}), true, nullptr},
        {"version 2", with(header(kvscanTesting::kMarker, 2), {0}), false, "is corrupted (2)"},
        {"wrong marker", with(header(0x4353544D, 1), {0}), false,
         "is not a valid kvscan file (there is no KVSC marker)"},
        {"empty", "", false, "The file is empty\n"},
        {"3 bytes", "KVS", false, "The file is empty\n"},
        {"end 0xFFFFFFFF", with(v1, {0xFFFFFFFFu}), true, nullptr},
        {"end 21 with trailer", with(v1, {21, 0x3F800000, 0x40000000}), true, nullptr},
        {"plain tag 3 ends", with(v1, {3, 0xDEADBEEF}), true,
         "ERROR: SkipSizedChunk called on non sized chunk 3\n"},
        {"end of file at a tag", v1, false, "read tag 0 0\n"},
        {"unknown sized, long length", with(v1, {sized(0x40), 0xFFFFFFFFu, 4, 7, 0}), true,
         "read sz:4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.bytes), c.loads);
        // Rows with a null message check the load result alone.
        if (c.message) {
            EXPECT_TRUE(logHas(c.message)) << log.text();
        }
    }
}

// The trailer's first float goes to the light scale and the second to the view scale, but just for
// version 9. At version 10 the calibration brings its own scales, so the 2 and 3 must leave them
// untouched.
TEST_F(Loader, TrailerOnlyBelowCalibrationVersion10) {
    for (uint32_t version : {9u, 10u}) {
        Builder b;
        Calibration c = lights(1);
        c.version = version;
        b.calibration(c);
        b.u32(21);
        b.f32(2.0f);
        b.f32(3.0f);
        ASSERT_TRUE(load(b));
        EXPECT_EQ(holder->lightBlendTable.weightScale, version < 10 ? 2.0f : 1.0f / 65000);
        EXPECT_EQ(holder->viewBlendTable.weightScale, version < 10 ? 3.0f : 1.0f / 65000);
    }
}

// The length written in a sized chunk decides how far the reader moves, whatever the size of the
// target. Surplus bytes are skipped, and targets that get no bytes keep their defaults.
TEST_F(Loader, LengthRule) {
    {
        // Length 200: 120 bytes read, 80 skipped, then the next tag.
        Builder b;
        std::vector<uint32_t> w(50, 0);
        for (int i = 0; i < 50; ++i) {
            // Every word gets its own value, 100 to 149, so a shifted or repeated read shows up.
            // The settings take the first 30 words, and words 30 to 49 are the 80 skipped bytes.
            w[size_t(i)] = uint32_t(100 + i);
        }
        b.u32(sized(12));
        b.u32(200);
        b.raw(w.data(), 200);
        // This chunk proves the skip. Had the reader moved on by the 120 bytes it stored instead
        // of the declared 200, it would look for a tag inside the old body and the texel size
        // would not become 0.5.
        b.u32(sized(15));
        b.u32(4);
        b.f32(0.5f);
        b.endTag();
        ASSERT_TRUE(load(b));
        for (int i = 0; i < 30; ++i) {
            EXPECT_EQ(holder->settings.words[i], uint32_t(100 + i));
        }
        EXPECT_EQ(holder->texelSize, 0.5f);
    }
    {
        // Length 8: two words, 28 defaults.
        Builder b;
        // The second argument is the declared length, 8 bytes for the two words given. They land
        // in words 0 and 1, so the loop below starts at word 2.
        b.settings({kvscanTesting::floatBits(1.5f), 3}, 8);
        b.endTag();
        ASSERT_TRUE(load(b));
        const std::vector<uint32_t> defaults = kvscanTesting::defaultSettings();
        EXPECT_EQ(holder->settings.f(ScanSettings::ccIor), 1.5f);
        EXPECT_EQ(holder->settings.i(ScanSettings::plainMode), 3);
        for (int i = 2; i < 30; ++i) {
            EXPECT_EQ(holder->settings.words[i], defaults[size_t(i)]) << i;
        }
    }
    {
        // The colour matrix of length 24: two columns replaced, the third kept.
        Builder b;
        b.u32(sized(0x27));
        b.u32(24);
        for (int i = 0; i < 6; ++i) {
            b.f32(float(i + 1));
        }
        b.endTag();
        ASSERT_TRUE(load(b));
        // Six floats fill indices 0 to 5. Indices 6 to 8 are the holder's own default values,
        // which the short chunk must not clear.
        const float expected[9] = {1, 2, 3, 4, 5, 6, 0.180464f, 0.072186f, 0.950444f};
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(holder->colorMatrix[i], expected[i]) << i;
        }
    }
}

// The layout's light formulas in double precision.
KUtils::Vector expectedLight(int l, const Calibration& c, float Uangle) {
    const int P = int(c.ringPairs.size()) / 2;
    const int q = l / P, r = l % P;
    const int ring = c.ringPairs[size_t(2 * r)];
    const int a = c.ringPairs[size_t(2 * r + 1)];
    std::vector<float> polar = c.polarAngles;
    // An empty list stands for the five default rings, so a calibration written without polar
    // angles can be checked by the same formula.
    if (polar.empty()) {
        polar = {12.5f, 35, 53, 66.5f, 77};
    }
    double phi = 360.0 / c.azimuthSteps * q + c.azimuths[size_t(a)];
    // The sign of the ring is a half turn and its magnitude selects the polar angle, so ring -3
    // lies opposite ring 3 at the same height.
    if (ring < 0) {
        phi += 180.0;
    }
    // Uangle is already in radians, so it is added after phi has been converted from degrees.
    const double psi = phi * M_PI / 180.0 + Uangle;
    // Rings count from 1, hence the minus one. Ring 0 would index before the start, so callers
    // pass nonzero rings here. The cosine becomes z and the sine the length in the xy plane, which
    // gives a unit vector.
    const double t = std::cos(polar[size_t(std::abs(ring) - 1)] * M_PI / 180.0);
    const double s = std::sqrt(1 - t * t);
    return {float(std::cos(psi) * s), float(std::sin(psi) * s), float(t)};
}

// Loads the same calibration under several versions, because the version decides which parts are
// read. Version 1 gives the views alone; the later rows also give view entries, the light count
// and the rig that lights are synthesised from. The source of the two scales changes at 10 and
// again at 11.
TEST_F(Loader, CalibrationVersions) {
    struct Case {
        uint32_t version;
        size_t views;
        float lightScale, viewScale;
    };
    const Case cases[] = {
        {1, 2, 1.0f / 65000, 1.0f / 65000}, // views only; the trailer would give the scales
        {5, 3, 1.0f / 65000, 1.0f / 65000},
        {6, 3, 1.0f / 65000, 1.0f / 65000},
        {10, 3, 0.25f, 0.125f}, // the two scales at the end
        {11, 3, 0.5f, 0.75f},   // from the scale block
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        Calibration c = lights(8);
        c.version = k.version;
        c.views = {{0.1f, 0.2f, 0}, {0.3f, -0.4f, 0}, {0, 0, 0}};
        // Version 1 is expected to give two views, so the third is dropped there.
        c.views.resize(k.views);
        for (Rgb& v : c.views) {
            // The third component completes a unit vector: 0.1 and 0.2 give the square root of
            // 0.95, about 0.9747, and the view 0, 0 becomes 0, 0, 1.
            v.b = std::sqrt(1 - v.r * v.r - v.g * v.g);
        }
        c.viewEntries = {{100, 0}, {200, 1}};
        // Both places that can supply scales are filled for each version, with different numbers.
        // A reader that took the wrong one would show 0.5 where 0.25 or 1/65000 is expected.
        c.scaleBlock[0] = 0.5f;
        c.scaleBlock[1] = 0.75f;
        c.v10Scales[0] = 0.25f;
        c.v10Scales[1] = 0.125f;
        c.viewRecordSize = 64;
        // Four pairs and two azimuth steps make exactly the eight lights asked for, and the pairs
        // include a negative ring and both azimuth indices.
        c.ringPairs = {1, 0, 2, 1, -3, 0, 4, 1};
        c.azimuths = {0, 45};
        c.azimuthSteps = 2;
        Builder b;
        b.calibration(c);
        b.endTag();
        ASSERT_TRUE(load(b)) << log.text();
        ASSERT_EQ(size_t(holder->views.count), k.views);
        for (size_t i = 0; i < k.views; ++i) {
            EXPECT_NEAR(holder->views[int(i)].x, c.views[i].r, 1e-7);
            EXPECT_NEAR(holder->views[int(i)].y, c.views[i].g, 1e-7);
            EXPECT_NEAR(holder->views[int(i)].z, c.views[i].b, 1e-6);
        }
        EXPECT_EQ(holder->viewBlendTable.entries.count, k.version >= 3 ? 2 : 0);
        EXPECT_EQ(holder->lightCount, k.version >= 4 ? 8 : 1);
        // The lights array is kept ten entries longer than lightCount. Other tests rely on the
        // same margin: 14 entries for 4 lights and 15 for 5.
        EXPECT_EQ(holder->lights.count, holder->lightCount + 10);
        EXPECT_EQ(holder->lightBlendTable.weightScale, k.lightScale);
        EXPECT_EQ(holder->viewBlendTable.weightScale, k.viewScale);
        if (k.version >= 5) {
            for (int l = 0; l < 8; ++l) {
                const KUtils::Vector e = expectedLight(l, c, 0);
                EXPECT_NEAR(holder->lights[l].direction.x, e.x, 1e-6) << l;
                EXPECT_NEAR(holder->lights[l].direction.y, e.y, 1e-6) << l;
                EXPECT_NEAR(holder->lights[l].direction.z, e.z, 1e-6) << l;
                // The symmetry field carries the signed ring of the light's pair and repeats with
                // each azimuth step: light 6 uses pair 2 and gets -3.
                EXPECT_EQ(holder->lights[l].symmetry, c.ringPairs[size_t(2 * (l % 4))]);
            }
        } else {
            EXPECT_TRUE(logHas("WARNING9!!! The light rig description is incomplete, default "
                               "lights are used\n"));
        }
    }
}

// Covers a light count that the rig does not fill evenly, the lower limit on Uangle, and rigs that
// cannot be used at all.
TEST_F(Loader, LightSynthesisEdges) {
    {
        // 8 ints: P 4, G 2; lightCount 7 gives 6 synthesised lights, the seventh (0, 0, 1).
        Calibration c = lights(7);
        c.version = 11;
        c.ringPairs = {1, 0, 2, 0, 3, 0, 4, 0};
        c.azimuths = {30};
        c.azimuthSteps = 4;
        Builder b;
        b.calibration(c);
        b.endTag();
        ASSERT_TRUE(load(b));
        // The loop stops at 6 because light 6 is expected to keep the default direction, although
        // the formula in expectedLight would give a value for it as well.
        for (int l = 0; l < 6; ++l) {
            const KUtils::Vector e = expectedLight(l, c, 0);
            EXPECT_NEAR(holder->lights[l].direction.z, e.z, 1e-6) << l;
            EXPECT_NEAR(holder->lights[l].direction.x, e.x, 1e-6) << l;
        }
        EXPECT_EQ(holder->lights[6].direction, (KUtils::Vector{0, 0, 1}));
        EXPECT_EQ(holder->lights[6].symmetry, 0);
        // Indices 8 and 9 lie behind the seven counted lights, among the ten extra entries, and
        // carry symmetry 6 instead of a ring.
        EXPECT_EQ(holder->lights[8].symmetry, 6);
        EXPECT_EQ(holder->lights[9].symmetry, 6);
    }
    for (float U : {0.5f, 1.2f}) {
        SCOPED_TRACE(U);
        // Version 5 without polar angles: the default rings; Uangle below 60 degrees is 0.
        Calibration c = lights(4);
        c.version = 5;
        c.Uangle = U;
        c.ringPairs = {1, 0, 5, 1, -2, 0, 3, 1};
        c.azimuths = {10, 100};
        c.azimuthSteps = 6;
        Builder b;
        b.calibration(c);
        b.endTag();
        ASSERT_TRUE(load(b));
        // The limit is a third of pi, 60 degrees in radians. 0.5 is about 28.6 degrees and becomes
        // 0. 1.2 is about 68.8 degrees, is kept, and turns the x and y of each expected direction.
        const float used = U < 1.0471975f ? 0.0f : U;
        EXPECT_EQ(holder->Uangle, used);
        for (int l = 0; l < 4; ++l) {
            const KUtils::Vector e = expectedLight(l, c, used);
            EXPECT_NEAR(holder->lights[l].direction.x, e.x, 1e-6) << l;
            EXPECT_NEAR(holder->lights[l].direction.y, e.y, 1e-6) << l;
            EXPECT_NEAR(holder->lights[l].direction.z, e.z, 1e-6) << l;
        }
        EXPECT_TRUE(logHas("Uangle:"));
    }
    // An incomplete rig keeps the default lights and loads.
    struct Bad {
        const char* what;
        uint32_t steps;
        std::vector<int32_t> pairs;
    };
    // One pair is too few for a group, zero steps would divide by zero, and ring 0 has no polar
    // angle. Ring 6 lies past the last polar angle, and azimuth index 3 points past a list of one
    // azimuth.
    const Bad bad[] = {{"G = 0", 4, {1, 0}},
                       {"no steps", 0, {1, 0, 2, 0}},
                       {"ring 0", 4, {0, 0, 2, 0}},
                       {"ring beyond polar angles", 4, {6, 0, 2, 0}},
                       {"azimuth index beyond", 4, {1, 3, 2, 0}}};
    for (const Bad& k : bad) {
        SCOPED_TRACE(k.what);
        Calibration c = lights(4);
        c.ringPairs = k.pairs;
        c.azimuths = {0};
        c.azimuthSteps = k.steps;
        Builder b;
        b.calibration(c);
        b.endTag();
        // The load has to succeed: a rig that cannot be used costs the light directions, not the
        // material.
        ASSERT_TRUE(load(b));
        for (int l = 0; l < 4; ++l) {
            EXPECT_EQ(holder->lights[l].direction, (KUtils::Vector{0, 0, 1}));
        }
        EXPECT_TRUE(logHas("WARNING9!!! The light rig description is incomplete, default lights "
                           "are used\n"));
    }
}

// The reader's images against the builder's colours.
void expectColours(const KovaScan::Img& image, const std::vector<Rgb>& colours) {
    // The size is checked first because the loop indexes the image by the expected count. A failed
    // ASSERT leaves this helper but not the calling test, which goes on with its next statement.
    ASSERT_EQ(image.cells(), int64_t(colours.size()));
    for (size_t i = 0; i < colours.size(); ++i) {
        const KUtils::Color c = image.Get(int64_t(i));
        EXPECT_EQ(c.r, colours[i].r) << i;
        EXPECT_EQ(c.g, colours[i].g) << i;
        EXPECT_EQ(c.b, colours[i].b) << i;
    }
}

// The key chunk seeds a running state that both sides advance with each scrambled image. The order
// and number of images between key and use therefore matter as much as the key itself.
TEST_F(Loader, ImagesAndScrambling) {
    const std::vector<Rgb> a = {{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}};
    const std::vector<Rgb> c = {{0.7f, 0.8f, 0.9f}, {1.0f, 1.5f, 2.0f}};
    // Shots before chunk 2 are taken as stored (the key after them changes nothing).
    Builder before;
    before.shots({{a[0]}, {a[1]}});
    before.key("secret");
    before.endTag();
    ASSERT_TRUE(load(before));
    expectColours(holder->lightShots[0].images[0], {a[0]});
    expectColours(holder->lightShots[1].images[0], {a[1]});
    // After it descrambled; a dropped shot of 0x1B advances the stream first.
    Builder b;
    b.key("secret");
    {
        // The body must be descrambled even though its image is thrown away. If the reader jumped
        // over it by its length, its state would lag behind by two colours and both shots below
        // would come out wrong.
        const size_t at = b.begin(0x1B);
        b.shot({c[0], c[1]}, 2, 1);
        b.end(at);
    }
    b.shots({{c[0]}, {c[1]}}, 1, 1);
    b.endTag();
    ASSERT_TRUE(load(b)) << log.text();
    // The image of chunk 0x1B is not among the light shots, so the count is 2 and not 3.
    ASSERT_EQ(holder->lightShots.count, 2);
    expectColours(holder->lightShots[0].images[0], {c[0]});
    expectColours(holder->lightShots[1].images[0], {c[1]});
    EXPECT_EQ(holder->keyChunkBytes, 6);
    // The byte behind the six key bytes is 0x4B and not a terminating zero, so keyChunk cannot be
    // read as a C string that ends with the key. Its length is in keyChunkBytes.
    EXPECT_EQ(holder->keyChunk[6], char(0x4B));

    // A second chunk 2 reseeds.
    Builder r;
    r.key("one");
    r.shots({{a[0]}});
    r.key("two");
    // The second set of shots replaces the first, so the image checked below is the one written
    // under the second key. A reader still running on the first key would get it wrong.
    r.shots({{a[1]}});
    r.endTag();
    ASSERT_TRUE(load(r));
    expectColours(holder->lightShots[0].images[0], {a[1]});

    // A palette with a NaN entry: replaced whatever pixel uses it; the indices unscrambled.
    Builder p;
    p.key("k", false);
    {
        const size_t at = p.begin(6);
        p.u32(1);
        p.u32(2);
        p.u32(0);
        p.u32(0);
        p.u32(1);
        // Pixel 0 uses palette entry 2, and pixels 1 and 2 both use entry 1, the one with the NaN.
        p.paletteImage(3, 1, {{0.5f, 0.5f, 0.5f}, {NAN, 0, 0}, {0, 0, 1}}, {2, 1, 1});
        p.end(at);
    }
    p.endTag();
    ASSERT_TRUE(load(p));
    // One NaN channel replaces the whole entry with 1e-6 in all three channels. The log says 1 and
    // not 2 because palette entries are counted, not the pixels that use them.
    expectColours(holder->lightShots[0].images[0],
                  {{0, 0, 1}, {1e-6f, 1e-6f, 1e-6f}, {1e-6f, 1e-6f, 1e-6f}});
    EXPECT_TRUE(logHas("#Img::Load 1 NANs detected\n"));
}

// The sub-chunk tag of the brdf makes the difference. Tag 3 leads to model 1 and colours that are
// descrambled when the closing tag 3 of the smooth model is reached. Tag 4 leads to model 2 and
// colours taken as stored. Both runs must end with the same colours.
TEST_F(Loader, ZoneZeroBrdfDescrambledAtTag3UnlessMarked) {
    const std::vector<Rgb> brdf = {{0.25f, 0.5f, 0.75f}, {1, 2, 3}};
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        Builder b;
        b.key("zz");
        const size_t at = b.begin(0x16);
        b.u32(sized(6));
        b.u32(0);
        // Points just behind the length word written as 0 above, which is filled in once the zones
        // have been written.
        const size_t mapAt = b.size();
        b.u32(1);
        b.u32(1);
        b.u8(0);
        b.u32(1); // one zone
        b.u32(sized(marked ? 4 : 3));
        // Two side lengths take 8 bytes and two colours of three floats take 24.
        b.u32(8 + 24);
        b.u32(2);
        b.u32(1);
        // Zone 0's brdf as the reader will see it at tag 3: scrambled unless marked.
        b.colours(brdf, !marked);
        b.u32(0);
        const uint32_t length = uint32_t(b.size() - mapAt);
        // The length covers the map, the zone count and the zone with its closing 0, but not the
        // tag 3 that follows. It is copied with memcpy because the byte string gives no alignment
        // for a 32-bit write.
        std::memcpy(&b.bytes[mapAt - 4], &length, 4);
        b.u32(3);
        b.end(at);
        b.endTag();
        ASSERT_TRUE(load(b)) << log.text();
        ASSERT_EQ(holder->smoothModel.zones.count, 1);
        const KovaScan::ZONE& zone = holder->smoothModel.zones[0];
        EXPECT_EQ(zone.unscrambled, marked);
        EXPECT_EQ(zone.model, marked ? 2 : 1);
        expectColours(zone.brdf, brdf);
    }
}

// An array of form 2 states the size of its elements, so a file may carry shorter entries than the
// reader's struct. Fields beyond that size keep what the calibration had put there.
TEST_F(Loader, LightInfoForm2KeepsRotations) {
    Calibration c = lights(4);
    c.ringPairs = {1, 0, 2, 0, 3, 0, 4, 0};
    c.azimuths = {30};
    c.azimuthSteps = 4;
    Builder b;
    b.calibration(c);
    b.u32(sized(0x1F));
    // The length word is 0 and the body is read all the same: the form, the count and the element
    // size that follow tell the reader how much there is.
    b.u32(0);
    b.u32(2);
    b.u32(2);  // two lights
    b.u32(12); // directions only
    b.f32(0);
    b.f32(1);
    b.f32(0);
    b.f32(1);
    b.f32(0);
    b.f32(0);
    b.endTag();
    ASSERT_TRUE(load(b)) << log.text();
    // Two lights arrive, but the array stays at 4 + 10 entries. Shrinking it to 2 would lose the
    // calibration's remaining lights and the extra entries.
    ASSERT_EQ(holder->lights.count, 14);
    EXPECT_EQ(holder->lights[0].direction, (KUtils::Vector{0, 1, 0}));
    EXPECT_EQ(holder->lights[1].direction, (KUtils::Vector{1, 0, 0}));
    EXPECT_EQ(holder->lights[0].symmetry, 1);
    EXPECT_EQ(holder->lights[1].symmetry, 2);
    // Light 0 belongs to azimuth step 0 and azimuth 30, so its cosine is about 0.866. The chunk
    // brought no rotation, so this value can come just from the calibration.
    EXPECT_NEAR(holder->lights[0].rotationCos, std::cos(30 * M_PI / 180), 1e-6);
    // The calibration's other entries come back with their bytes.
    const KUtils::Vector e = expectedLight(2, c, 0);
    EXPECT_NEAR(holder->lights[2].direction.z, e.z, 1e-6);
    EXPECT_EQ(holder->lights[3].symmetry, 4);
    EXPECT_EQ(holder->lights[5].symmetry, 6);
}

// Covers what the load changes or reports on its own once the chunks are known. Each block uses
// its own file, but all share one log.
TEST_F(Loader, Reactions) {
    {
        // The plain height field shifted to 0; the quantised one kept.
        Builder b;
        b.u32(7);
        b.u32(2);
        b.u32(2);
        for (float v : {2.0f, 3.0f, 5.0f, 4.0f}) {
            b.f32(v);
        }
        b.endTag();
        ASSERT_TRUE(load(b));
        // The heights 2, 3, 5, 4 have a minimum of 2, which is subtracted from each: they become
        // 0, 1, 3, 2 with a maximum of 3.
        EXPECT_EQ(holder->heightMap.minValue, 0.0f);
        EXPECT_EQ(holder->heightMap.maxValue, 3.0f);
        EXPECT_EQ(holder->heightMap.data[0], 0.0f);
        EXPECT_EQ(holder->heightMap.data[2], 3.0f);

        Builder q;
        const size_t at = q.begin(7);
        q.u32(sized(9)); // another sub-chunk: passed over without its body
        q.u32(0);
        q.u32(sized(1));
        // Thirteen bytes: two sides, one float and one byte. The byte 255 stands for the full
        // value of the float, so the height is 2.0. The plain form would have moved this single
        // height to 0.
        q.u32(13);
        q.u32(1);
        q.u32(1);
        q.f32(2.0f);
        q.u8(255);
        q.u32(0);
        q.end(at);
        q.endTag();
        ASSERT_TRUE(load(q));
        EXPECT_EQ(holder->heightMap.data[0], 2.0f);
        EXPECT_EQ(holder->heightMap.minValue, 0.0f);
    }
    {
        // Light lengths: 0.98 replaced, 1.005 kept; the top-view fix; sample rotation.
        Calibration c = lights(2);
        c.views = {{0, 0, 1}, {0.5f, 0, 0.8660254f}, {0, 0.5f, 0.8660254f}};
        c.viewEntries = {{1, 0}};
        Builder b;
        b.calibration(c);
        b.u32(sized(0x1F));
        b.u32(0);
        b.u32(1);
        b.u32(2);
        b.f32(0);
        b.f32(0);
        // Light 0 is 0.02 short of unit length and is reset to 0, 0, 1. Light 1 is off by 0.005,
        // which is within the tolerance, so its 1.005 is left exactly as stored.
        b.f32(0.98f);
        b.f32(1);
        b.f32(0.5f);
        b.i32(0);
        b.f32(0);
        b.f32(0);
        b.f32(1.005f);
        b.f32(1);
        b.f32(0);
        b.i32(0);
        b.shots({{{1, 1, 1}}, {{1, 1, 1}}});
        b.endTag();
        ASSERT_TRUE(load(b));
        EXPECT_EQ(holder->lights[0].direction, (KUtils::Vector{0, 0, 1}));
        EXPECT_EQ(holder->lights[1].direction.z, 1.005f);
        EXPECT_TRUE(logHas("WARNING8!!! Light 0 direction is not unit vector (0.980000)"));
        EXPECT_TRUE(logHas("WARNING6!!! top view material with inconsistent  view directions\n"));
        EXPECT_TRUE(logHas("WARNING9!!! The material layer 0 has unexpected view count 1 "
                           "(expected 3)\n"));
        // Each light shot holds one image while the calibration lists three views. The views are
        // cut down to the one looking straight down, so views and images agree again.
        ASSERT_EQ(holder->views.count, 1);
        EXPECT_EQ(holder->views[0], (KUtils::Vector{0, 0, 1}));
        // One view left: no sample rotation despite the rotated light.
        EXPECT_FALSE(holder->sampleRotation());
        EXPECT_TRUE(logHas("Sample rotation:0\n"));
    }
    {
        // The flake check: flakeMode 3 with a map and flakeKeepUV 0.
        Builder b;
        std::vector<uint32_t> s = kvscanTesting::defaultSettings();
        s[15] = 3;
        b.settings(s);
        b.u32(sized(0x20));
        b.u32(0);
        b.u32(2);
        b.u32(1);
        b.u16(7);
        b.u16(65535);
        b.endTag();
        ASSERT_TRUE(load(b));
        // Two things change together: the mode goes from 3 to 7 and the map is emptied. The next
        // block sets word 24 to 1, and there the map stays.
        EXPECT_EQ(holder->settings.i(ScanSettings::flakeMode), 7);
        EXPECT_EQ(holder->enlargementMap.cells(), 0);
        EXPECT_TRUE(logHas("WARNING1!!! A flake mode material contains enlargement map\n"));
    }
    {
        // 16-bit map cells kept with flakeKeepUV, Get answers 0..65535.
        Builder b;
        std::vector<uint32_t> s = kvscanTesting::defaultSettings();
        s[15] = 3;
        s[24] = 1;
        b.settings(s);
        b.u32(sized(0x20));
        b.u32(0);
        b.u32(2);
        b.u32(1);
        b.u16(7);
        b.u16(65535);
        b.endTag();
        ASSERT_TRUE(load(b));
        EXPECT_EQ(holder->enlargementMap.Get(0), 7);
        EXPECT_EQ(holder->enlargementMap.Get(1), 65535);
    }
    {
        // The warnings of the resolution, the big light count and the colour check, once each.
        Calibration c = lights(1);
        Builder b;
        b.calibration(c);
        // Four shots for a calibration of one light give the "4 1" in the warning. More shots than
        // lights is tolerated; fewer fails the load, as HostileTable shows.
        b.shots({{{1, 0, 0}}, {{1, 1, 1}}, {{1, 1, 1}}, {{1, 1, 1}}}, 4, 4);
        b.u32(sized(0x1E));
        b.u32(0);
        for (int i = 0; i < 4; ++i) {
            // Each shot gets two arrays, the second one empty. Just the first shot has a very low
            // channel, 0.01 beside 1, which makes it "1 of 4".
            b.array1(std::vector<Rgb>{i == 0 ? Rgb{1, 0.01f, 0.5f} : Rgb{1, 1, 1}});
            b.array1(std::vector<Rgb>{});
        }
        b.endTag();
        ASSERT_TRUE(load(b)) << log.text();
        // These counts take in the log of the whole test, so a block added above must not trigger
        // the same warnings.
        EXPECT_EQ(logCount("WARNING8!!! The material resolution is very small but is not plain, "
                           "possible moire artifacts!\n"),
                  1u);
        EXPECT_EQ(logCount("WARNING9!!! the material contains unexpectedly big light count 4 1\n"),
                  1u);
        EXPECT_EQ(logCount("WARNING8 1 of 4  colors with bad representation in the current color "
                           "space (min colors:1.000000 0.010000 0.500000). Use calcclrspace to "
                           "fix this!\n"),
                  1u)
            << log.text();
    }
}

// The settings are looked up in the last 512 bytes of a file without loading it, so their place in
// the file decides whether they are found.
TEST_F(Loader, ReadFileSettingsAndInfoText) {
    std::vector<uint32_t> s = kvscanTesting::defaultSettings();
    s[2] = kvscanTesting::floatBits(0.25f);
    {
        Builder b;
        b.shots({{{1, 1, 1}}}, 8, 8); // the file passes the 512-byte window
        b.settings(s);
        b.endTag();
        ASSERT_TRUE(b.write(path("trailing.kvscan")));
        uint32_t out[30] = {};
        ASSERT_TRUE(KovaScan::readFileSettings(path("trailing.kvscan").c_str(), out));
        EXPECT_EQ(out[2], s[2]);
        // Word 16 was not touched by the test, so a 1 here shows that the whole block was copied
        // and not just the changed word.
        EXPECT_EQ(out[16], 1u);
    }
    {
        Builder b;
        b.settings(s);
        // The 600 bytes behind the settings push them out of the last 512 bytes. The lookup then
        // fails, although the chunk is present in the file.
        b.u32(sized(0x40));
        b.u32(600);
        b.bytes.append(600, '\0');
        b.endTag();
        ASSERT_TRUE(b.write(path("early.kvscan")));
        uint32_t out[30] = {};
        EXPECT_FALSE(KovaScan::readFileSettings(path("early.kvscan").c_str(), out));
    }
    {
        // A 1000 × 500 reference image at the default texel size.
        Builder b;
        b.shots({{{1, 1, 1}}});
        const size_t at = b.begin(0x1A);
        b.paletteImage(1000, 500, {{1, 1, 1}}, std::vector<uint8_t>(500000, 0));
        b.end(at);
        b.endTag();
        ASSERT_TRUE(load(b));
        std::string text;
        holder->infoText(text);
        // 1000 and 500 pixels at the default 0.0066 cm give 6.60 and 3.30 cm. The size comes from
        // the reference image and not from the 1 by 1 shot.
        EXPECT_EQ(text, "Physical Size:6.60 x 3.30 cm\nBuild Stamp:0\nLast Stamp:0\n");
    }
    {
        // Every flag.
        Builder b;
        Calibration c = lights(1);
        b.calibration(c);
        b.shots({{{1, 1, 1}}, {{1, 1, 1}}, {{1, 1, 1}}}, 2, 2);
        std::vector<uint32_t> all = kvscanTesting::defaultSettings();
        all[25] = kvscanTesting::floatBits(0.5f);
        all[27] = kvscanTesting::floatBits(0.2f);
        all[21] = kvscanTesting::floatBits(0.1f);
        all[15] = 2;
        b.settings(all);
        b.u32(7);
        b.u32(1);
        b.u32(1);
        b.f32(1);
        b.u32(sized(0x26));
        b.u32(0);
        b.u32(1);
        b.u32(1); // one point
        b.f32(0.5f);
        b.f32(0.5f);
        for (float v : {1.0f, 0.0f, 0.0f, 1.0f}) {
            b.f32(v);
        }
        b.u32(sized(0x27));
        b.u32(36);
        for (float v : {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}) {
            b.f32(v);
        }
        b.u32(sized(0x1C));
        b.u32(8);
        b.i32(11);
        b.i32(12);
        b.endTag();
        ASSERT_TRUE(load(b)) << log.text();
        std::string text;
        holder->infoText(text);
        // The whole text is compared, so a missing, extra or reordered line fails. Two pixels make
        // 0.0132 cm, printed as 0.01, and the stamps 11 and 12 come from chunk 0x1C in that order.
        EXPECT_EQ(text, "Physical Size:0.01 x 0.01 cm\nRTE\nFluorescent\nVolumetric 2.0 mm\n"
                        "Translucent\nNon flat\nFuzzy\nSparkly\nWide color space\n"
                        "Require Kova 4\nBuild Stamp:11\nLast Stamp:12\n");
    }
    // A holder on which Load was not called still answers, with this single line.
    holder = std::make_unique<DataHolder>();
    std::string text;
    holder->infoText(text);
    EXPECT_EQ(text, "Not a valid material\n");
}

// Hostile files: each mend fails the load with its reason.
TEST_F(Loader, HostileTable) {
    struct Case {
        const char* what;
        std::function<void(Builder&)> body;
        const char* reason;
    };
    // The calibration is captured by value, so each row keeps its own copy until the loop runs it.
    auto withCal = [](Calibration c) { return [c](Builder& b) { b.calibration(c); }; };
    Calibration manyViews = lights(1);
    manyViews.views = {{0, 0, 1}, {0.1f, 0, 0.99f}};
    // The second entry names view 5 while there are two views, which gives the numbers in the
    // expected reason.
    manyViews.viewEntries = {{1, 0}, {1, 5}};
    Calibration badCells = lights(1);
    badCells.lightCells = {0, 1};
    Calibration fewShots = lights(3);
    const Case cases[] = {
        {"image larger than the file",
         [](Builder& b) {
             const size_t at = b.begin(6);
             b.u32(1);
             b.u32(2);
             b.u32(0);
             b.u32(0);
             b.u32(1);
             b.u32(2);
             // 65536 by 65536 is 2 to the power of 32, which is 0 in 32-bit arithmetic. The size
             // has to be worked out in a wider type to be seen as too large.
             b.u32(0x10000);
             b.u32(0x10000);
             b.u8(0);
             b.end(at);
         },
         "image larger than the file"},
        {"shot count",
         [](Builder& b) {
             b.u32(6);
             b.u32(0x7FFFFFFF);
         },
         "array larger than the file"},
        {"array",
         [](Builder& b) {
             b.u32(13);
             b.u32(1);
             // With an element size that is a multiple of 4, this count also wraps to 0 bytes in
             // 32 bits.
             b.u32(0x40000000);
         },
         "array larger than the file"},
        {"field",
         [](Builder& b) {
             b.u32(7);
             b.u32(0xFFFF);
             b.u32(0xFFFF);
         },
         "field larger than the file"},
        {"negative field side",
         [](Builder& b) {
             b.u32(7);
             // Read as signed this is -1, and the other side is 0. The product is 0 and would fit
             // in any file, so the sides must be checked for sign as well.
             b.u32(0xFFFFFFFF);
             b.u32(0);
         },
         "field larger than the file"},
        {"map",
         [](Builder& b) {
             b.u32(9);
             b.u32(1000);
             b.u32(1000);
         },
         "map larger than the file"},
        {"key block",
         [](Builder& b) {
             b.u32(2);
             // One byte more than the 511 that a key may have. The bytes are really in the file,
             // so it is the limit on the key that rejects it and not the file size.
             b.u32(512);
             b.bytes.append(512, 'k');
         },
         "key block longer than 511 bytes"},
        {"view index", withCal(manyViews), "view index 5 of 2 views"},
        {"blend table cells", withCal(badCells), "blend table cells"},
        {"fewer shots",
         [fewShots](Builder& b) {
             // Three lights but one shot: later code would have no images for two of the lights,
             // so the load is refused.
             b.calibration(fewShots);
             b.shots({{{1, 1, 1}}});
         },
         "fewer light shots than lights"},
        {"lights count",
         [](Builder& b) {
             b.u32(sized(0x23));
             b.u32(4);
             b.u32(70000);
         },
         "lights count 70000"},
        {"zone map",
         [](Builder& b) {
             b.u32(22);
             b.u32(sized(6));
             b.u32(0);
             b.u32(1);
             b.u32(1);
             // The one map cell is 0x83 and the reason speaks of zone 3, so the top bit is not
             // part of the zone number. With one zone in the model, 0 is the one valid number.
             b.u8(0x83);
             b.u32(1);
             b.u32(0);
             b.u32(3);
         },
         "zone map names zone 3 of 1 zones"},
        {"horizon maps",
         [](Builder& b) {
             b.u32(23);
             for (int i = 0; i < 16; ++i) {
                 // Sixteen maps follow each other and must agree in size. The sixth is 2 by 1 and
                 // the others are 1 by 1.
                 b.u32(i == 5 ? 2 : 1);
                 b.u32(1);
                 b.bytes.append(i == 5 ? 2 : 1, '\0');
             }
         },
         "horizon map sizes"},
        {"zone table",
         [](Builder& b) {
             b.calibration(lights(1));
             b.u32(22);
             b.u32(sized(6));
             b.u32(0);
             b.u32(1);
             b.u32(1);
             b.u8(0);
             b.u32(1);
             b.u32(sized(1));
             b.u32(12);
             b.f32(1);
             b.f32(1);
             b.i32(2);
             b.u32(0);
             b.u32(3);
         },
         "zone 0 table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Builder b;
        c.body(b);
        b.endTag();
        EXPECT_FALSE(load(b));
        EXPECT_TRUE(logHas(std::string("is inconsistent: ") + c.reason + "\n")) << log.text();
        // After a failure the holder carries no file name and no load time, so it cannot be taken
        // for a loaded one.
        EXPECT_EQ(holder->fileName[0], '\0');
        EXPECT_EQ(holder->loadTime, 0);
    }
    {
        // A view record size outside 40..128 makes the calibration invalid.
        for (uint32_t size : {39u, 129u}) {
            Calibration c = lights(1);
            c.version = 3;
            c.viewRecordSize = size;
            Builder b;
            b.calibration(c);
            b.endTag();
            EXPECT_FALSE(load(b));
            EXPECT_EQ(holder->views.count, 0);
        }
    }
    {
        // The lights count above the calibration's grows the lights.
        Builder b;
        b.calibration(lights(2));
        b.u32(sized(0x23));
        b.u32(4);
        b.u32(5);
        b.endTag();
        ASSERT_TRUE(load(b));
        // The larger count wins over the two lights of the calibration: 5 lights plus the ten
        // extra entries make 15. The added entries start with the default direction, checked on
        // the last one.
        EXPECT_EQ(holder->lightCount, 5);
        EXPECT_EQ(holder->lights.count, 15);
        EXPECT_EQ(holder->lights[14].direction, (KUtils::Vector{0, 0, 1}));
        EXPECT_TRUE(
            logHas("WARNING9!!! The lights count 5 is inconsistent with the blend table 2!"));
    }
}

// Cuts one file that has many kinds of chunk after each byte count from 0 to one less than its
// size, so the data ends inside every field at least once.
TEST_F(Loader, TruncatedAtEveryOffsetAndFifo) {
    Builder b;
    Calibration c = lights(2);
    c.version = 5;
    c.views = {{0, 0, 1}, {0.2f, 0, 0.98f}};
    c.viewEntries = {{1, 0}, {1, 1}};
    c.ringPairs = {1, 0, 2, 0};
    c.azimuths = {0};
    b.calibration(c);
    b.key("key");
    b.shots({{{1, 1, 1}, {0.5f, 0.5f, 0.5f}}, {{1, 1, 1}, {1, 0, 0}}}, 3, 2);
    b.u32(7);
    b.u32(2);
    b.u32(1);
    b.f32(1);
    b.f32(2);
    b.u32(22);
    b.u32(sized(6));
    b.u32(0);
    b.u32(1);
    b.u32(1);
    b.u8(0);
    b.u32(1);
    b.u32(sized(3));
    b.u32(20);
    b.u32(1);
    b.u32(1);
    // Written as plain floats although a key is active, so the reader's descrambling turns them
    // into other numbers. That does no harm here, because no colours are compared.
    b.f32(1);
    b.f32(1);
    b.f32(1);
    b.u32(0);
    b.u32(3);
    b.settings(kvscanTesting::defaultSettings());
    b.endTag();
    // The uncut file has to load, or the cuts would all stop at the same early error and test
    // little.
    ASSERT_TRUE(load(b)) << log.text();
    // Without a log file, so that the thousands of loads stay quick.
    KovaScan::setLogFilePath(nullptr);
    for (size_t n = 0; n < b.bytes.size(); ++n) {
        SCOPED_TRACE(n);
        // The result is ignored on purpose. What counts is that both the load and infoText return
        // on a holder that may be half filled.
        load(b.bytes.substr(0, n), "cut.kvscan");
        std::string text;
        holder->infoText(text);
    }
    // The log path is global to the library and has to be set back before the logHas check below.
    KovaScan::setLogFilePath(log.path.c_str());
    const std::string fifo = path("pipe.kvscan");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    holder = std::make_unique<DataHolder>();
    // The fixture's load would try to write to the pipe, so Load is called directly. Opening a
    // pipe for reading normally waits for a writer, and there is none, so the reader has to turn
    // it down without waiting.
    EXPECT_FALSE(holder->Load(fifo.c_str()));
    EXPECT_TRUE(logHas("can't be loaded\n"));
}

// The write directions give the layout the builder writes.
TEST_F(Loader, WriteRoutinesMatchTheLayout) {
    const std::string file = path("w.bin");
    // Reopens and truncates the same file for each call, so the returned bytes are those of one
    // write routine alone.
    auto written = [&](auto&& write) {
        FILE* out = std::fopen(file.c_str(), "wb+");
        write(out);
        std::fclose(out);
        std::string bytes;
        std::string why;
        EXPECT_TRUE(KovaOS::readRegularFile(file.c_str(), bytes, why));
        return bytes;
    };
    {
        KovaScan::iArray<KovaScan::PointF> points;
        points.Add({1, 2});
        Builder e(0, 0);
        // Builder starts with a header. It is removed here and in the blocks below, because the
        // write routines produce the bare body.
        e.bytes.clear();
        e.u32(1);
        e.u32(1);
        e.f32(1);
        e.f32(2);
        EXPECT_EQ(written([&](FILE* f) { KovaScan::writeArray(points, f, false); }), e.bytes);
    }
    {
        KovaScan::Img image;
        ASSERT_TRUE(image.SetSize(2, 1, true));
        image.data[0] = {1, 2, 3};
        image.data[1] = {4, 5, 6};
        Builder e(0, 0);
        e.bytes.clear();
        e.key("x");
        const size_t start = e.size();
        // The state is copied after the key chunk has seeded it and before floatImage advances it,
        // so the writer and Builder scramble from the same point. The comparison starts behind the
        // key chunk for the same reason.
        uint32_t state = e.state;
        e.floatImage(2, 1, {{1, 2, 3}, {4, 5, 6}});
        EXPECT_EQ(written([&](FILE* f) { KovaScan::writeImage(image, f, &state); }),
                  e.bytes.substr(start));
        // Equal end states matter as much as equal bytes: the next image in a file continues from
        // here.
        EXPECT_EQ(state, e.state);
    }
    {
        KovaScan::FImg field;
        ASSERT_TRUE(field.SetSize(1, 2, false));
        field.data[0] = 0.5f;
        field.data[1] = 1.0f;
        Builder e(0, 0);
        e.bytes.clear();
        e.u32(1);
        e.u32(2);
        e.f32(0.5f);
        e.f32(1.0f);
        EXPECT_EQ(written([&](FILE* f) { KovaScan::writeFloatField(field, f); }), e.bytes);
    }
    {
        // A zone and a beginSizedChunk / patch pair read back by the reader.
        KovaScan::ZONE zone;
        zone.model = 0;
        zone.exponent = 3;
        // Passing true leaves the pixel at zero, which is where the three zero floats expected in
        // the brdf chunk come from.
        ASSERT_TRUE(zone.brdf.SetSize(1, 1, true));
        zone.baseColor = {0.1f, 0.2f, 0.3f};
        Builder e(0, 0);
        e.bytes.clear();
        e.u32(sized(1));
        e.u32(12);
        e.f32(3);
        e.f32(1);
        e.i32(0);
        e.u32(sized(3));
        e.u32(20);
        e.u32(1);
        e.u32(1);
        e.f32(0);
        e.f32(0);
        e.f32(0);
        e.u32(sized(5));
        e.u32(12);
        e.f32(0.1f);
        e.f32(0.2f);
        e.f32(0.3f);
        e.u32(0);
        EXPECT_EQ(written([&](FILE* f) { KovaScan::writeZone(zone, f); }), e.bytes);
        const std::string chunk = written([&](FILE* f) {
            const int32_t at = KovaScan::beginSizedChunk(9, f);
            std::fwrite("abc", 1, 3, f);
            KovaScan::patchChunkLength(f, at);
        });
        // The tag word 0x51FA0009 is in little-endian order and the length 3 counts the body
        // without the 8 header bytes. The literal is split because "abc" are hex digits and would
        // be drawn into the last \x00 escape. The explicit 11 is needed since the string contains
        // zero bytes.
        EXPECT_EQ(chunk, std::string("\x09\x00\xFA\x51\x03\x00\x00\x00"
                                     "abc",
                                     11));
    }
}

TEST(ScanModel, FieldsAndImages) {
    scanTesting::LogFile log;
    KovaScan::R2Field<float> field;
    // An empty or negative size counts as success but allocates nothing, and the sides are stored
    // as given. Code using a field therefore has to look at data, not just at the result of
    // SetSize.
    EXPECT_TRUE(field.SetSize(0, 5, true));
    EXPECT_EQ(field.data, nullptr);
    EXPECT_EQ(field.height, 5);
    EXPECT_TRUE(field.SetSize(-2, 3, false));
    EXPECT_EQ(field.data, nullptr);
    EXPECT_EQ(field.width, -2);

    auto owner = std::make_unique<KovaScan::Img>();
    ASSERT_TRUE(owner->SetSize(2, 2, true));
    owner->data[3] = {1, 2, 3};
    {
        KovaScan::Img view;
        // A redirected image borrows the pixels of its owner. It must not be used after the owner
        // is gone, and its destructor leaves the pixels alone.
        view.redirect(*owner);
        EXPECT_EQ(view.width, 2);
        EXPECT_EQ(view.Get(3).g, 2.0f);
    } // frees nothing: the owner's pixels stay readable
    EXPECT_EQ(owner->Get(3).b, 3.0f);

    DataHolder holder;
    EXPECT_EQ(holder.lightCount, 0);
    EXPECT_EQ(holder.texelSize, 0.0066f);
    uint32_t bits;
    std::memcpy(&bits, &holder.viewBlendTable.weightScale, 4);
    // The bit pattern of 1.0f / 65000, about 1.53846e-5. Comparing bits catches a change in the
    // last digit that a printed value would hide.
    EXPECT_EQ(bits, 0x37810E36u);
    EXPECT_NEAR(holder.colorMatrixInverse[0], 3.2406, 1e-3);

    KovaScan::MatScanned core;
    EXPECT_EQ(core.materialSettings[5], 0xF0F0F0F0u);
    // The flags depend on setting word 0 by value and not bit by bit: 1 and 2 give flags, while 3
    // gives none.
    for (auto [word, flags] : {std::pair{1u, 0x10000u}, {2u, 0x30000u}, {3u, 0u}}) {
        core.materialSettings[0] = word;
        EXPECT_EQ(core.lookupFlags(), flags);
    }
}

} // namespace

namespace {

// Writes one small valid file before the test, to be opened through MatScanned::attachFile. The
// holder member of Loader stays empty.
struct Cache : Loader {
    void SetUp() override {
        Builder b;
        b.shots({{{1, 1, 1}}});
        b.endTag();
        ASSERT_TRUE(b.write(path()));
    }
};

// Follows one holder through its life: loaded by the first core, shared by the second, released by
// both, then loaded afresh. The log shows when the file was really read.
TEST_F(Cache, SharesReleasesAndReloads) {
    const std::string name = path();
    auto first = std::make_unique<KovaScan::MatScanned>();
    ASSERT_TRUE(first->attachFile(name.c_str()));
    const size_t loads = logCount("DataHolder: Load material");
    EXPECT_EQ(loads, 1u);
    {
        KovaScan::MatScanned second;
        ASSERT_TRUE(second.attachFile(name.c_str()));
        EXPECT_EQ(second.holder, first->holder);
        EXPECT_EQ(first->holder->refCount, 2);
        EXPECT_TRUE(logHas("#holder found " + name + " ++++++ refs:2\n"));
        EXPECT_EQ(logCount("DataHolder: Load material"), loads); // nothing read
        // Attaching the same file to the same core again must not add a reference. The count is
        // still 2 in the release message below.
        EXPECT_TRUE(second.attachFile(name.c_str()));
        EXPECT_TRUE(logHas("#skip load\n"));
    }
    // The message gives the count before it is lowered, so 2 here means that one user is left.
    EXPECT_TRUE(logHas("#DataHolder release " + name + " -------------- refcount: 2\n"));
    EXPECT_EQ(KovaScan::findHolder(name.c_str()), first->holder);
    first.reset();
    EXPECT_TRUE(logHas("#scanmat: unload " + name + "\n"));
    EXPECT_EQ(KovaScan::findHolder(name.c_str()), nullptr);
    // The holder list is global, so this also requires that nothing else in the process keeps a
    // holder at this point.
    EXPECT_EQ(KovaScan::holderList().count, 0);
    KovaScan::MatScanned again;
    ASSERT_TRUE(again.attachFile(name.c_str()));
    // The last release really freed the holder, so the file has to be read a second time.
    EXPECT_EQ(logCount("DataHolder: Load material"), loads + 1);
    // A failed load is not listed and leaves the core without a holder.
    KovaScan::MatScanned missing;
    EXPECT_FALSE(missing.attachFile(path("none.kvscan").c_str()));
    EXPECT_EQ(missing.holder, nullptr);
    // The one entry is the holder of "again"; the failed attempt added nothing.
    EXPECT_EQ(KovaScan::holderList().count, 1);
    EXPECT_NE(missing.lastLoadError.find("can't be loaded"), std::string::npos);
    // readFileSettings of a loaded file answers its holder's block.
    again.holder->settings.words[3] = 77;
    uint32_t out[30] = {};
    EXPECT_TRUE(KovaScan::readFileSettings(name.c_str(), out));
    EXPECT_EQ(out[3], 77u);
}

} // namespace

namespace {

// The trailing-chunk window: a length past the window copies what the window holds after the
// length field; a negative length copies nothing and still finds the chunk.
TEST_F(Loader, TrailingChunkWindow) {
    for (int32_t length : {1000, -5}) {
        SCOPED_TRACE(length);
        Builder b;
        // 600 bytes, the chunk in the last 12: 4 bytes of its body lie inside the window.
        b.bytes.resize(588, '\0');
        b.u32(sized(12));
        b.i32(length);
        b.u32(0xAABBCCDD);
        ASSERT_TRUE(b.write(path("window.kvscan")));
        uint32_t out[30];
        // Filled with 7 to show which words were written. Length 1000 copies the four bytes that
        // exist, so word 0 changes and word 1 stays 7. Length -5 leaves both.
        std::fill(out, out + 30, 7u);
        ASSERT_TRUE(
            KovaScan::findTrailingChunk(path("window.kvscan").c_str(), sized(12), out, 120));
        EXPECT_EQ(out[0], length > 0 ? 0xAABBCCDDu : 7u);
        EXPECT_EQ(out[1], 7u);
    }
    // A file below 512 bytes has no window.
    Builder small;
    small.settings(kvscanTesting::defaultSettings());
    ASSERT_TRUE(small.write(path("small.kvscan")));
    uint32_t out[30] = {};
    EXPECT_FALSE(KovaScan::findTrailingChunk(path("small.kvscan").c_str(), sized(12), out, 120));
}

// The write directions read back by the reader: byte fields, maps, light shots, form-2 arrays
// and a smooth model of several zones (zone 0 scrambled in place for the write and restored).
TEST_F(Loader, WriteRoutinesReadBack) {
    const std::string file = path("rw.bin");
    FILE* out = std::fopen(file.c_str(), "wb");
    KovaScan::R2Field<KovaScan::uchar> bytes;
    ASSERT_TRUE(bytes.SetSize(3, 1, false));
    bytes.data[0] = 1, bytes.data[1] = 2, bytes.data[2] = 3;
    KovaScan::writeByteField(bytes, out);
    KovaScan::WMAP map;
    ASSERT_TRUE(map.SetSize(2, 1, true));
    map.mode = 1;
    // The map's storage is typed as bytes, but mode 1 makes each cell 16 bits wide. The cast lets
    // index 1 reach the second cell; 4321 would not fit in a single byte.
    reinterpret_cast<uint16_t*>(map.data)[1] = 4321;
    KovaScan::writeEnlargementMap(map, out);
    KovaScan::iArray<KovaScan::LightInfo> lights;
    lights.Add({{0, 0, 1}, 1, 0, 3});
    KovaScan::writeArray(lights, out, true);
    KovaScan::LightShot shot;
    shot.images.SetSize(1, nullptr, true);
    ASSERT_TRUE(shot.images[0].SetSize(1, 1, false));
    shot.images[0].data[0] = {0.5f, 0.25f, 0.125f};
    // The starting value is arbitrary but must be the same on both sides. The light shot and the
    // smooth model then share one state, so the model decodes correctly just if the shot advanced
    // both states alike.
    uint32_t writeState = 99, readState = 99;
    KovaScan::writeLightShot(shot, out, &writeState);
    KovaScan::SmoothModel model;
    model.zones.SetSize(2, nullptr, true);
    ASSERT_TRUE(model.zones[0].brdf.SetSize(1, 1, false));
    model.zones[0].brdf.data[0] = {0.75f, 0.5f, 0.25f};
    model.zones[1].model = 3;
    model.zones[1].vectors.Add({1, 2, 3});
    ASSERT_TRUE(model.zoneMap.SetSize(1, 1, true));
    model.zoneMap.data[0] = 1;
    KovaScan::writeSmoothModel(model, out, &writeState);
    EXPECT_EQ(model.zones[0].brdf.data[0].r, 0.75f); // restored after the write
    // Closing flushes the buffered output, which the reader below needs to find in the file.
    std::fclose(out);

    int64_t size = 0;
    FILE* stream = KovaScan::ScanFile::openRegular(file.c_str(), size);
    ASSERT_NE(stream, nullptr);
    KovaScan::ScanFile in(stream, size);
    KovaScan::R2Field<KovaScan::uchar> bytesBack;
    ASSERT_TRUE(KovaScan::readByteField(bytesBack, in));
    EXPECT_EQ(bytesBack.data[2], 3);
    KovaScan::WMAP mapBack;
    ASSERT_TRUE(KovaScan::readEnlargementMap(mapBack, in, true));
    EXPECT_EQ(mapBack.Get(1), 4321);
    KovaScan::iArray<KovaScan::LightInfo> lightsBack;
    ASSERT_TRUE(KovaScan::readArray(lightsBack, in, true));
    ASSERT_EQ(lightsBack.count, 1);
    EXPECT_EQ(lightsBack[0].symmetry, 3);
    KovaScan::LightShot shotBack;
    ASSERT_TRUE(KovaScan::readLightShot(shotBack, in, &readState));
    expectColours(shotBack.images[0], {{0.5f, 0.25f, 0.125f}});
    KovaScan::SmoothModel modelBack;
    ASSERT_TRUE(KovaScan::readSmoothModel(modelBack, nullptr, in, &readState));
    ASSERT_EQ(modelBack.zones.count, 2);
    expectColours(modelBack.zones[0].brdf, {{0.75f, 0.5f, 0.25f}});
    EXPECT_EQ(modelBack.zones[1].model, 3);
    EXPECT_EQ(modelBack.zones[1].vectors.count, 1);
    EXPECT_EQ(modelBack.zoneMap.data[0], 1);
    // Both sides consumed the same amount of the scrambling stream, so anything read after this
    // would still decode.
    EXPECT_EQ(readState, writeState);
    EXPECT_TRUE(in.problem.empty());
}

} // namespace

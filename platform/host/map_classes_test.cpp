/*
 * Tests the registered map classes and the parts of the render that consume them: parameter
 * ranges, the path from a block value to an evaluated colour, PPM loading, the host material, and
 * the scene's atmospherics. Maps are created by class name through the directory and edited
 * through parameter block 0, as a scene would do it. UVContext feeds fixed coordinates to a map,
 * while HostShadeContext carries the channels and lights of a real hit. Warnings are gathered in
 * one global list, which WarningCapture clears and connects for its lifetime.
 */
#include "platform/host/map_classes.h"

#include "platform/host/asset.h"
#include "platform/host/atmospheric.h"
#include "platform/host/bitmap_map.h"
#include "platform/host/host_core.h"
#include "platform/host/host_shade_context.h"
#include "platform/host/light_desc.h"
#include "platform/host/module.h"
#include "platform/host/mtl.h"
#include "platform/host/paramblock.h"
#include "platform/host/render_classes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KovaHost;

// Runs on leaving the test by any route, a failed ASSERT included, so that no scene state carries
// over.
struct SceneReset {
    ~SceneReset() { HostCore::instance().resetScene(); }
};

// Global because recordWarning is a plain function and has no object to store into.
std::vector<std::string> warnings;
void recordWarning(const std::string& m) {
    warnings.push_back(m);
}
// Clearing before the sink is installed makes the count start at zero for each capture. The
// destructor disconnects the sink, so later tests do not add to the list.
struct WarningCapture {
    WarningCapture() {
        warnings.clear();
        setWarningSink(recordWarning);
    }
    ~WarningCapture() { setWarningSink(nullptr); }
};

Texmap* makeMap(const char16_t* name) {
    const ClassEntry* e = ClassDirectory::instance().findByName(name);
    // The super class is checked because the name lookup covers every kind of class, and the cast
    // to Texmap below would be wrong for anything but a map.
    if (!e || e->desc->SuperClassID() != TEXMAP_CLASS_ID) {
        return nullptr;
    }
    return static_cast<Texmap*>(
        HostCore::instance().CreateInstance(TEXMAP_CLASS_ID, e->desc->ClassID()));
}

IParamBlock2* blockOf(ReferenceMaker* m) {
    return static_cast<IParamBlock2*>(m->GetReference(0));
}

// Answers the same coordinates whatever channel is asked for, so a test with it does not depend on
// the map channel.
class UVContext : public ShadeContext {
public:
    Point3 UVW(int) override { return uvw; }
    Point3 P() override { return p; }
    Point3 uvw, p;
};

TEST(MapClasses, RegisteredWithTheirBlocksAndRanges) {
    SceneReset reset;
    for (const char16_t* name :
         {u"Constant", u"Checker", u"UVEcho", u"PointFunction", u"Ocean", u"Bitmap"}) {
        Texmap* m = makeMap(name);
        ASSERT_TRUE(m);
        ASSERT_TRUE(blockOf(m));
        m->DeleteThis();
    }
    EXPECT_TRUE(ClassDirectory::instance().find(TEXMAP_CLASS_ID, OCEAN_MAP_CLASS_ID));
    EXPECT_TRUE(ClassDirectory::instance().find(TEXMAP_CLASS_ID, BITMAP_MAP_CLASS_ID));

    Texmap* checker = makeMap(u"Checker");
    IParamBlock2* b = blockOf(checker);
    EXPECT_TRUE(b->SetValue(2, 0, 0.25f));
    EXPECT_FALSE(b->SetValue(2, 0, 0.0f)) << "size 0";
    EXPECT_FALSE(b->SetValue(2, 0, -1.0f)) << "negative size";
    EXPECT_FALSE(b->SetValue(2, 0, 3)) << "an int for a float";
    // A refused SetValue leaves the earlier value in place.
    EXPECT_EQ(b->GetFloat(2), 0.25f);
    checker->DeleteThis();

    Texmap* ocean = makeMap(u"Ocean");
    b = blockOf(ocean);
    EXPECT_TRUE(b->SetValue(3, 0, 64));
    EXPECT_FALSE(b->SetValue(3, 0, 65));
    EXPECT_FALSE(b->SetValue(3, 0, 0));
    EXPECT_FALSE(b->SetValue(1, 0, 0.0f)) << "wavelength 0";
    // Read without calling Update: the change notice alone has carried the value from the block
    // into the map.
    EXPECT_EQ(static_cast<OceanMap*>(ocean)->waves(), 64);
    ocean->DeleteThis();

    Texmap* echo = makeMap(u"UVEcho");
    // The sources are 0, 2 and 3, and channels end at 99, so both values lie just outside what is
    // allowed.
    EXPECT_FALSE(blockOf(echo)->SetValue(109, 0, 1)) << "no coordinate source 1";
    EXPECT_FALSE(blockOf(echo)->SetValue(108, 0, 100)) << "map channel 100";
    echo->DeleteThis();
}

TEST(MapClasses, BlockValuesReachTheMapsEvaluation) {
    SceneReset reset;
    // Checker of size 0.5 through tiling 2 and offset 0.25: u' = 2u + 0.25.
    Texmap* checker = makeMap(u"Checker");
    IParamBlock2* b = blockOf(checker);
    b->SetValue(0, 0, Color(0.1f, 0.2f, 0.3f));
    b->SetValue(1, 0, Color(0.9f, 0.8f, 0.7f));
    b->SetValue(100, 0, 2.0f);
    b->SetValue(101, 0, 2.0f);
    b->SetValue(102, 0, 0.25f);
    b->SetValue(103, 0, 0.25f);
    struct Case {
        float u, v;
        float r;
    };
    // (0.1, 0.2) -> (0.45, 0.65): cells 0 + 1, odd. (0.4, 0.1) -> (0.05, 0.45) after the wrap,
    // even. (0.2, 0.05) -> (0.65, 0.35): cells 1 + 0, odd.
    for (const Case& c :
         {Case{0.1f, 0.2f, 0.9f}, Case{0.4f, 0.1f, 0.1f}, Case{0.2f, 0.05f, 0.9f}}) {
        UVContext sc;
        sc.uvw = Point3(c.u, c.v, 0);
        // Again no Update is called, so this also checks that each SetValue above reached the
        // map's fields.
        EXPECT_FLOAT_EQ(checker->EvalColor(sc).r, c.r) << c.u << "," << c.v;
    }
    // Channel 2 read through the host's own context.
    ASSERT_TRUE(b->SetValue(108, 0, 2));
    EXPECT_EQ(static_cast<UVMappedTexmap*>(checker)->GetMapChannel(), 2);
    // Only u returns to tiling 1 and offset 0; v keeps 2v + 0.25, so 0.3 becomes 0.85. Channel 2
    // then falls in cell (1, 1), which is even and gives color1 with red 0.1, while channel 1
    // would give 0.9. The red value therefore shows which channel was read.
    b->SetValue(100, 0, 1.0f);
    b->SetValue(102, 0, 0.0f);
    HostShadeContext hsc;
    hsc.setHit(Point3(), Point3(0, 0, 1), Point3(0, 0, 1), Point3(0, 0, -1), nullptr, 0);
    hsc.addChannel(1).uvw = Point3(0.1f, 0.3f, 0); // cell (0, 1) with v' = 0.85: odd
    hsc.addChannel(2).uvw = Point3(0.6f, 0.3f, 0); // cell (1, 1): even
    Point3 uv, duv;
    static_cast<UVMappedTexmap*>(checker)->GetTheUVGen()->GetUV(hsc, uv, duv);
    EXPECT_FLOAT_EQ(uv.x, 0.6f);
    EXPECT_FLOAT_EQ(uv.y, 0.85f);
    EXPECT_FLOAT_EQ(checker->EvalColor(hsc).r, 0.1f);
    checker->DeleteThis();
}

std::string writePPM(const std::string& name, const std::string& bytes) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("kova-host-" + name)).string();
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned. Binary mode keeps newline bytes in the pixel data unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The pixel bytes of the first file are built with an explicit length of 12 because they contain
// zeros, which would otherwise end the string early.
TEST(BitmapMap, ReadsThePixelsOfAPPMOnceAtUpdate) {
    SceneReset reset;
    WarningCapture capture;
    // 2 x 2: red, green / blue, white (top row first).
    const std::string p6 =
        writePPM("p6.ppm", std::string("P6\n# two by two\n2 2\n255\n") +
                               std::string("\xff\0\0\0\xff\0\0\0\xff\xff\xff\xff", 12));
    // One row of two pixels with a maximum of 100: (100, 100, 0) and (0, 50, 100), the second
    // reading as (0, 0.5, 1).
    const std::string p3 = writePPM("p3.ppm", "P3 2 1 100 100 0 0 0 50 100\n");
    Texmap* m = makeMap(u"Bitmap");
    IParamBlock2* b = blockOf(m);
    auto* bm = static_cast<BitmapMap*>(m);
    int w = 0, h = 0;
    bm->GetImageSize(w, h);
    // Before the first load the width is -1, which differs from the 0 reported after a failed
    // load.
    EXPECT_EQ(w, -1);
    ASSERT_TRUE(b->SetValue(0, 0, KovaHost::utf8ToUtf16(p6).c_str()));
    ASSERT_TRUE(b->SetValue(25, 0, 1)); // nearest
    Interval valid = FOREVER;
    m->Update(0, valid);
    bm->GetImageSize(w, h);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    auto* tex = static_cast<IBitmapTex*>(m->GetInterface(BITMAPTEX_INTERFACE_ID));
    ASSERT_TRUE(tex);
    ASSERT_TRUE(tex->GetBitmap(0) && tex->GetBitmap(0)->Storage());
    EXPECT_EQ(tex->GetBitmap(0)->Storage()->Width(), 2);
    struct Case {
        float u, v;
        AColor want;
    };
    // v runs up: v near 1 is the top row.
    const Case cases[] = {{0.25f, 0.75f, AColor(1, 0, 0, 1)},
                          {0.75f, 0.75f, AColor(0, 1, 0, 1)},
                          {0.25f, 0.25f, AColor(0, 0, 1, 1)},
                          {0.75f, 0.25f, AColor(1, 1, 1, 1)}};
    // The sample points 0.25 and 0.75 are the pixel centres of a 2 by 2 image, so nearest
    // filtering has no ties to settle.
    UVContext sc;
    for (const Case& c : cases) {
        sc.uvw = Point3(c.u, c.v, 0);
        EXPECT_EQ(m->EvalColor(sc), c.want) << c.u << "," << c.v;
    }
    // Bilinear at the centre: the mean of the four.
    b->SetValue(25, 0, 0);
    sc.uvw = Point3(0.5f, 0.5f, 0);
    AColor mid = m->EvalColor(sc);
    EXPECT_FLOAT_EQ(mid.r, 0.5f);
    EXPECT_FLOAT_EQ(mid.g, 0.5f);
    EXPECT_FLOAT_EQ(mid.b, 0.5f);
    // The ASCII form with a maximum of 100.
    b->SetValue(0, 0, KovaHost::utf8ToUtf16(p3).c_str());
    b->SetValue(25, 0, 1);
    // A new path does need an Update, since that is where the file is read.
    m->Update(0, valid);
    sc.uvw = Point3(0.75f, 0.5f, 0);
    EXPECT_EQ(m->EvalColor(sc), AColor(0, 0.5f, 1, 1));
    EXPECT_TRUE(warnings.empty());
    m->DeleteThis();
}

TEST(BitmapMap, BadFilesGiveMagentaAndOneWarning) {
    SceneReset reset;
    struct Case {
        const char* name;
        std::string bytes; // empty: no file at all
        const char* why;
    };
    // The huge file asks for 65536 * 65536 pixels, which is 2 to the 32nd and would wrap to 0 in
    // 32 bits. The short one needs 4 * 4 * 3 = 48 bytes and has 10.
    const Case cases[] = {
        {"missing.ppm", "", "not found"},
        {"huge.ppm", "P6 65536 65536 255\n", "more than"},
        {"short.ppm", std::string("P6 4 4 255\n") + std::string(10, 'x'), "shorter"},
        {"header.ppm", "P6 -3 2 255\n", "not valid"},
        {"other.txt", "hello", "not a PPM"},
    };
    for (const Case& c : cases) {
        WarningCapture capture;
        std::string path =
            (std::filesystem::temp_directory_path() / ("kova-host-bad-" + std::string(c.name)))
                .string();
        // A file left by an earlier run would otherwise be found by the missing-file case.
        std::filesystem::remove(path);
        if (!c.bytes.empty()) {
            std::ofstream(path, std::ios::binary) << c.bytes;
        }
        Texmap* m = makeMap(u"Bitmap");
        blockOf(m)->SetValue(0, 0, KovaHost::utf8ToUtf16(path).c_str());
        Interval valid = FOREVER;
        m->Update(0, valid);
        m->Update(0, valid); // the same path is not read twice
        UVContext sc;
        sc.uvw = Point3(0.5f, 0.5f, 0);
        EXPECT_EQ(m->EvalColor(sc), AColor(1, 0, 1, 1)) << c.name;
        // An ASSERT, because the next line reads warnings[0]. Exactly one warning after two
        // Updates shows that the failure is remembered too.
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_NE(warnings[0].find(c.why), std::string::npos) << warnings[0];
        int w = -1, h = -1;
        static_cast<BitmapMap*>(m)->GetImageSize(w, h);
        // Starting w at -1 makes sure that the 0 was written by the call.
        EXPECT_EQ(w, 0) << c.name;
        m->DeleteThis();
    }
}

TEST(HostMaterial, ShadeIsTheDiffuseTimesTheLightsSum) {
    SceneReset reset;
    HostCore& core = HostCore::instance();
    auto* a = new HostLight(OMNI_LGT);
    a->block()->SetValue(kLightColor, 0, Color(1, 1, 1));
    INode* na = core.CreateObjectNode(a);
    na->SetNodeTM(0, TransMatrix(Point3(0, 0, 2))); // 1/4 at n.l 1
    auto* b = new HostLight(DIRECT_LGT);
    b->block()->SetValue(kLightColor, 0, Color(0, 0.5f, 0));
    INode* nb = core.CreateObjectNode(b);
    // -z along (-1, 0, -1)/sqrt 2: n.l = sqrt 0.5
    const float s = std::sqrt(0.5f);
    // The rows are the x, y and z axes followed by the position. The light looks along -z, so the
    // direction towards it is the third row, (s, 0, s), and its product with the normal +z is s.
    nb->SetNodeTM(0, Matrix3(Point3(s, 0, -s), Point3(0, 1, 0), Point3(s, 0, s), Point3()));
    RendContext rc;
    ObjLightDesc* da = a->CreateLightDesc(na);
    ObjLightDesc* db = b->CreateLightDesc(nb);
    da->Update(0, rc, nullptr, TRUE, FALSE);
    db->Update(0, rc, nullptr, TRUE, FALSE);
    LightDesc* lights[] = {da, db};
    HostShadeContext sc;
    sc.setHit(Point3(), Point3(0, 0, 1), Point3(0, 0, 1), Point3(0, 0, -1), nullptr, 0);
    sc.setLights(lights, 2);
    sc.ambientLight = Color(0.1f, 0.1f, 0.1f);
    HostMaterial mtl;
    mtl.diffuse = Color(0.5f, 1.0f, 0.2f);
    mtl.opacity = 0.75f;
    mtl.Shade(sc);
    // The ambient light 0.1 and the omni light 0.25 add up before the diffuse colour multiplies
    // them. The direct light is green only, so it appears in the g line alone, where the sum is
    // 0.1 + 0.25 + 0.354, about 0.704.
    EXPECT_NEAR(sc.out.c.r, 0.5f * (0.1f + 0.25f), 1e-5f);
    EXPECT_NEAR(sc.out.c.g, 1.0f * (0.1f + 0.25f + 0.5f * s), 1e-5f);
    EXPECT_NEAR(sc.out.c.b, 0.2f * (0.1f + 0.25f), 1e-5f);
    // The transmission is one minus the opacity: 1 - 0.75.
    EXPECT_FLOAT_EQ(sc.out.t.r, 0.25f);
    EXPECT_EQ(mtl.Requirements(0), MTLREQ_TRANSP);
    // A map replaces the colour.
    Texmap* constant = makeMap(u"Constant");
    blockOf(constant)->SetValue(0, 0, Color(1, 0, 0));
    mtl.diffuseMap = constant;
    mtl.Shade(sc);
    // The map's red of 1 replaces the diffuse 0.5, leaving the light sum 0.35. Green drops to 0
    // although green light arrives, because the map has none to reflect.
    EXPECT_NEAR(sc.out.c.r, 0.35f, 1e-5f);
    EXPECT_EQ(sc.out.c.g, 0.0f);
    EXPECT_EQ(mtl.Requirements(0), MTLREQ_UV | MTLREQ_TRANSP);
    // The material holds a plain pointer, so it is cleared before the map is deleted.
    mtl.diffuseMap = nullptr;
    constant->DeleteThis();
    da->DeleteThis();
    db->DeleteThis();
}

// Records every segment it is asked about.
class ProbeAtmos : public Atmospheric {
public:
    void Shade(ShadeContext&, const Point3& p0, const Point3& p1, Color&, Color&,
               BOOL bg) override {
        segments.push_back({p0, p1, bg != 0});
    }
    struct Seg {
        Point3 a, b;
        bool bg;
    };
    std::vector<Seg> segments;
};

TEST(Atmospherics, TheSceneHoldsThemInOrder) {
    SceneReset reset;
    HostCore& core = HostCore::instance();
    EXPECT_EQ(core.NumAtmospheric(), 0);
    auto* fog = static_cast<Atmospheric*>(core.CreateInstance(ATMOSPHERIC_CLASS_ID, FOG_CLASS_ID));
    ASSERT_TRUE(fog);
    auto* probe = new ProbeAtmos;
    core.AddAtmosphere(fog);
    core.AddAtmosphere(probe);
    // Adding null is ignored, so the count below stays at two.
    core.AddAtmosphere(nullptr);
    ASSERT_EQ(core.NumAtmospheric(), 2);
    EXPECT_EQ(core.GetAtmospheric(0), fog);
    EXPECT_EQ(core.GetAtmospheric(1), probe);
    EXPECT_EQ(core.GetAtmospheric(2), nullptr);
    // The later entries move down, so the probe goes from index 1 to 0.
    core.DeleteAtmosphere(0);
    EXPECT_EQ(core.NumAtmospheric(), 1);
    EXPECT_EQ(core.GetAtmospheric(0), probe);
    // An index past the end changes nothing.
    core.DeleteAtmosphere(5);
    EXPECT_EQ(core.NumAtmospheric(), 1);
    core.resetScene();
    EXPECT_EQ(core.NumAtmospheric(), 0);
}

TEST(Atmospherics, FogFollowsBeersLaw) {
    SceneReset reset;
    FogAtmospheric fog;
    IParamBlock2* b = static_cast<IParamBlock2*>(fog.GetReference(0));
    ASSERT_TRUE(b);
    // The refused value must not stick; the next line sets the density that the numbers below rely
    // on.
    EXPECT_FALSE(b->SetValue(1, 0, -0.5f)) << "negative density";
    ASSERT_TRUE(b->SetValue(1, 0, 0.5f));
    ASSERT_TRUE(b->SetValue(0, 0, Color(1, 1, 1)));
    ShadeContext sc;
    Color c(0.2f, 0.4f, 0.0f), t(1, 1, 1);
    fog.Shade(sc, Point3(0, 0, 0), Point3(0, 0, -2), c, t, FALSE);
    // Density 0.5 over a distance of 2 gives an exponent of -1, so k is about 0.368. The red 0.2
    // becomes 0.2 * 0.368 + 0.632, about 0.706, the fog adding what the background loses.
    const float k = std::exp(-1.0f);
    EXPECT_NEAR(t.r, k, 1e-6f);
    EXPECT_NEAR(c.r, 0.2f * k + (1 - k), 1e-6f);
    EXPECT_NEAR(c.b, 1 - k, 1e-6f);
    // A shadow segment only attenuates; the background is fogged over its distance only.
    sc.mode = SCMODE_SHADOW;
    c = Color(0.2f, 0.4f, 0.0f);
    t = Color(1, 1, 1);
    fog.Shade(sc, Point3(), Point3(0, 0, -2), c, t, FALSE);
    EXPECT_EQ(c.r, 0.2f);
    EXPECT_NEAR(t.g, k, 1e-6f);
    // Parameter 2 is the distance used for the background. At 2 it gives the same k as before,
    // although the segment passed in is a million units long.
    b->SetValue(2, 0, 2.0f);
    sc.mode = SCMODE_NORMAL;
    // The transmission accumulates by multiplication, so it starts again from 1; the colour is not
    // checked after this call.
    t = Color(1, 1, 1);
    fog.Shade(sc, Point3(), Point3(0, 0, -1e6f), c, t, TRUE);
    EXPECT_NEAR(t.r, k, 1e-6f);
}

} // namespace

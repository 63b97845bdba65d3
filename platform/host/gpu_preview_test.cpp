// The GPU-preview handles over the software device: item references, the camera matrices
// against the host's camera model, effects (broken texts, parameters, semantics), textures read
// back at texel centres, and the blend, depth and cull states on a small target.
#include "platform/host/gpu_preview.h"

#include "platform/host/testing.h"
#include "platform/host/viewport.h"

#include "platform/os/d3d9/testing.h"
#include "platform/os/debug_output.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using KovaHost::gpu::ViewCamera3D;

// An item that counts its calls and deletes itself at 0.
class CountingItem : public ICustomRenderItem {
public:
    // The counter belongs to the test, since the item is already gone when the test reads how
    // often one was deleted.
    explicit CountingItem(int* deleted) : deleted_(deleted) {}
    void Realize(DrawContext&) override { ++realized; }
    void Display(DrawContext&) override { ++displayed; }
    size_t GetPrimitiveCount() const override { return 7; }
    void DeleteThis() override {
        // The count goes up before the delete, because deleted_ is a member and may not be read
        // afterwards.
        ++*deleted_;
        delete this;
    }
    int realized = 0, displayed = 0;

private:
    int* deleted_;
};

TEST(GpuItems, HandlesHoldOneReferenceEach) {
    // The number of live objects is taken before the first handle exists and compared at the end,
    // so the test does not depend on the count starting at zero.
    const long live = KovaHost::testing::gpuLiveObjects();
    int deleted = 0;
    // Neither item is deleted by the test: a handle takes the first reference, and the item goes
    // when the last one is dropped.
    auto* a = new CountingItem(&deleted);
    auto* b = new CountingItem(&deleted);
    {
        CustomRenderItemHandle h;
        EXPECT_FALSE(h.IsValid());
        h.Initialize();
        h.SetVisibilityGroup(3);
        h.SetCustomImplementation(a);
        EXPECT_EQ(a->RefCount(), 1);
        h.SetCustomImplementation(a); // the same again keeps it alive
        EXPECT_EQ(a->RefCount(), 1);
        {
            // The copy shares the item and adds a reference, which its destructor gives back at
            // the end of this block.
            CustomRenderItemHandle copy(h);
            EXPECT_EQ(a->RefCount(), 2);
        }
        EXPECT_EQ(a->RefCount(), 1);
        h.SetCustomImplementation(b); // drops a
        // From here on a points to a deleted item, so the test asks the counter and no longer a
        // itself.
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(b->RefCount(), 1);
        HitTestContext hit;
        struct Ctx : DrawContext {
            HostVirtualDevice d{*this};
            IVirtualDevice& GetVirtualDevice() override { return d; }
        } ctx;
        b->HitTest(hit, ctx); // the default displays
        EXPECT_EQ(b->displayed, 1);
        EXPECT_EQ(b->QueryInterface(Interface_ID(1, 2)), nullptr);
    }
    // Leaving the block destroyed h and with it the last reference to b, which makes the second
    // deletion.
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(KovaHost::testing::gpuLiveObjects(), live);
}

TEST(GpuItems, WorldMatrixConversionAndFeatureLevel) {
    Matrix3 m(Point3(1, 2, 3), Point3(4, 5, 6), Point3(7, 8, 9), Point3(10, 11, 12));
    Matrix44 out;
    WorldMatrixToMatrix44(out, m);
    // The first three rows of the Matrix3 are the axes and the fourth is the translation. The 4 x
    // 4 form keeps the rows and adds the column 0, 0, 0, 1, so the translation sits in the last
    // row, as row vectors need it.
    const float want[4][4] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}, {10, 11, 12, 1}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(out.m[r][c], want[r][c]);
        }
    }
    IDisplayManager manager;
    EXPECT_EQ(manager.GetDeviceFeatureLevel(), 50);
    SetDeviceFeatureLevel(30);
    EXPECT_EQ(manager.GetDeviceFeatureLevel(), 30);
    // The level is set by a free function and outlives the manager, so it goes back to the 50
    // found above for tests that run later.
    SetDeviceFeatureLevel(50);
}

// Neither target nor fov is carried over, and the tests never assign r, u, f or k themselves. So
// setUp must have run on cam first, and again after a change to the camera.
ViewCamera3D toDevice(const ViewCamera& cam) {
    ViewCamera3D c;
    c.perspective = cam.perspective;
    c.eye = cam.eye;
    c.r = cam.r;
    c.u = cam.u;
    c.f = cam.f;
    c.k = cam.k;
    c.orthoWidth = cam.orthoWidth;
    c.width = cam.width;
    c.height = cam.height;
    return c;
}

// The device's matrices put a world point where the host's camera model does.
TEST(GpuItems, CameraMatricesFollowTheHostCamera) {
    for (bool perspective : {true, false}) {
        ViewCamera cam;
        cam.perspective = perspective;
        cam.eye = Point3(3, -7, 4);
        cam.target = Point3(0.5f, 0, 1);
        cam.fov = 50;
        cam.orthoWidth = 8;
        cam.width = 64;
        cam.height = 48;
        std::string error;
        ASSERT_TRUE(cam.setUp(error)) << error;
        Matrix44 view, projection;
        KovaHost::gpu::cameraMatrices(toDevice(cam), view, projection);
        // Points are row vectors multiplied from the left, so the view comes first and the
        // projection second.
        const Matrix44 vp = view * projection;
        for (const Point3& p : {Point3(0, 0, 0), Point3(1, 2, -1), Point3(-2, 1, 3)}) {
            double clip[4] = {};
            const float in[4] = {p.x, p.y, p.z, 1};
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    clip[j] += double(in[i]) * vp.m[i][j];
                }
            }
            // Clip space runs from -1 to 1 and pixels from 0 to the width, so a clip x/w of 0
            // lands at 0.5 x 64 = 32. The y line has the opposite sign because rows count
            // downwards: a y/w of 1 is the top edge, 0.
            const double sx = (clip[0] / clip[3] * 0.5 + 0.5) * cam.width;
            const double sy = (0.5 - clip[1] / clip[3] * 0.5) * cam.height;
            double hx = 0, hy = 0;
            ASSERT_TRUE(cam.project(cam.toCamera(p), hx, hy));
            EXPECT_NEAR(sx, hx, 1e-3) << perspective;
            EXPECT_NEAR(sy, hy, 1e-3) << perspective;
            // Depth is measured along the view direction, not as the straight distance from the
            // eye. deviceDepth has to turn that distance into the same value as the matrices' z/w,
            // or depths handed over by the host would not compare with drawn ones.
            const float z = DotProd(p - cam.eye, cam.f);
            EXPECT_NEAR(clip[2] / clip[3], KovaHost::gpu::deviceDepth(toDevice(cam), z), 1e-5);
        }
    }
}

// A small ortho view looking down +y at the unit square x, z in [-1, 1].
struct Target {
    ViewCamera cam;
    std::vector<uint8_t> rgb;
    std::vector<float> depth;
    // The view is 2 units wide whatever the pixel count, so a pixel of the default target is 2 /
    // 16 = 0.125 units. The pixels are square: a 5 x 4 target shows 1.6 units in height.
    explicit Target(int w = 16, int h = 16) {
        cam.perspective = false;
        cam.eye = Point3(0, -5, 0);
        cam.target = Point3(0, 0, 0);
        cam.orthoWidth = 2;
        cam.width = w;
        cam.height = h;
        std::string error;
        cam.setUp(error);
        rgb.assign(size_t(w * h * 3), 0);
        // Infinity means that no mesh stands at a pixel, so a quad at any finite depth passes
        // there until a test writes a nearer value.
        depth.assign(size_t(w * h), std::numeric_limits<float>::infinity());
    }
    void fill(uint8_t r, uint8_t g, uint8_t b) {
        for (size_t i = 0; i < rgb.size(); i += 3) {
            rgb[i] = r;
            rgb[i + 1] = g;
            rgb[i + 2] = b;
        }
    }
    // Three bytes per pixel, row 0 at the top (largest z). In a target 4 wide, pixel (2, 2) starts
    // at byte (2 x 4 + 2) x 3 = 30.
    const uint8_t* at(int x, int y) const { return &rgb[size_t((y * cam.width + x) * 3)]; }
};

struct Context : DrawContext {
    HostVirtualDevice device{*this};
    IVirtualDevice& GetVirtualDevice() override { return device; }
};

// Draws through the device into the target; draw receives a context set to the target's camera
// and world.
void drawInto(Target& t, const Matrix44& world, bool mirrored,
              const std::function<void(Context&)>& draw) {
    // The view has to be open before draw runs and is closed after it; endView is what brings the
    // colours back into t.rgb, so a test reads pixels only once drawInto has returned. A failed
    // beginView leaves this function before draw is called.
    const ViewCamera3D c = toDevice(t.cam);
    ASSERT_TRUE(KovaHost::gpu::beginView(c, t.rgb.data(), t.depth.data()));
    Matrix44 view, projection;
    KovaHost::gpu::cameraMatrices(c, view, projection);
    Context ctx;
    // The mirrored flag is passed on as given and not worked out from the matrix, so a caller with
    // a reflecting world has to set both.
    ctx.setNode(nullptr, 0, world, mirrored);
    ctx.setCamera(view, projection, t.cam.width, t.cam.height);
    draw(ctx);
    KovaHost::gpu::endView(t.rgb.data());
}

// A quad in the plane y = depth, x and z in [-s, s], counter-clockwise seen from -y (the camera).
struct Quad {
    VertexBufferHandleArray vb{1};
    IndexBufferHandle ib;
    explicit Quad(float y = 0, float s = 1) {
        // The corners go round the square, and the two triangles 0 1 2 and 2 3 0 share the
        // diagonal from 0 to 2, which keeps both in the same winding.
        const float v[4][3] = {{-s, y, -s}, {s, y, -s}, {s, y, s}, {-s, y, s}};
        // The stride is 12 bytes, three floats of position, for 4 vertices.
        vb[0].Initialize(12, 4, v);
        const uint16_t ix[6] = {0, 1, 2, 2, 3, 0};
        ib.Initialize(IndexTypeShort, 6, ix);
    }
    void draw(Context& ctx, HLSLMaterialHandle& effect) {
        IVirtualDevice& d = ctx.GetVirtualDevice();
        d.SetVertexStreams(vb);
        d.SetIndexBuffer(ib);
        // The order matters: the effect is activated, then its pass, then the triangles are drawn,
        // and PassesFinished closes the sequence. Streams and indices are set beforehand, as Draw
        // takes only a start and a count of triangles.
        effect.Activate(ctx);
        ASSERT_TRUE(effect.ActivatePass(ctx, 0));
        EXPECT_TRUE(d.Draw(PrimitiveTriangleList, 0, 2));
        effect.PassesFinished(ctx);
    }
};

std::string program(const std::string& params, const std::string& body) {
    return params + "\ntechnique T {\n  pass P {\n    PixelShader = asm {\n      ps_3_0\n" + body +
           "    };\n  }\n}\n";
}

const std::string kColour = program("float4 colour : register(c0);", "      mov oC0, c0\n");

TEST(GpuEffects, BrokenTextsAreRefusedWithTheirLine) {
    struct Case {
        const char* what;
        std::string text;
        int line;
        const char* says;
    };
    const std::string vs =
        "technique T {\n pass P {\n  VertexShader = asm { vs_3_0 };\n  PixelShader = asm { ps_3_0 "
        "};\n }\n}\n";
    const Case cases[] = {
        {"unterminated asm",
         "float a : register(c0);\ntechnique T { pass P {\n PixelShader = "
         "asm {\n ps_3_0\n",
         3, "unterminated asm block"},
        {"unknown type", "float a : register(c0);\nhalf4 b : register(c1);\n", 2,
         "unknown type 'half4'"},
        {"unknown semantic", program("float4x4 m : WORLDISH : register(c0);", "mov oC0, c0\n"), 1,
         "unknown semantic"},
        {"duplicate name",
         program("float a : register(c0);\nfloat a : register(c1);", "mov oC0, c0\n"), 2,
         "duplicate parameter 'a'"},
        {"overlapping registers",
         program("float4x4 m : register(c0);\nfloat a : register(c3);", "mov oC0, c0\n"), 2,
         "already taken by m"},
        {"register beyond the file", program("float4x4 m : register(c221);", "mov oC0, c0\n"), 1,
         "beyond the constant file"},
        {"wrong register class", program("bool b : register(c0);", "mov oC0, c0\n"), 1,
         "register bN expected"},
        {"vertex shader", vs, 3, "VertexShader is not supported"},
        {"program does not assemble", program("", "      mov oC0, c0\n      frobnicate r0\n"), 7,
         "error"},
        {"no technique", "float a : register(c0);\n", 2, "no technique"},
        {"unterminated comment", "float a : register(c0);\n/* never closed\n", 2,
         "unterminated comment"},
        {"too long", std::string((1 << 20) + 1, ' '), 1, "longer than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        // The sink is a plain function pointer, so the lambda captures nothing and gets the vector
        // through the user argument.
        KovaOS::setDebugSink(
            [](const char* text, void* user) {
                static_cast<std::vector<std::string>*>(user)->push_back(text);
            },
            &out);
        HLSLMaterialHandle h;
        EXPECT_FALSE(h.InitializeWithString(c.text)) << c.what;
        // The sink is taken out before the checks, because out dies with this round of the loop
        // and a later message would be written to a dead vector.
        KovaOS::setDebugSink(nullptr, nullptr);
        EXPECT_FALSE(h.IsValid()) << c.what;
        EXPECT_EQ(h.GetPassCount(), 0) << c.what;
        ASSERT_FALSE(out.empty()) << c.what;
        const std::string prefix = "effect: (" + std::to_string(c.line) + "): error: ";
        // A find from the end limited to position 0 returns 0 just when the message starts with
        // the prefix, for example "effect: (2): error: ".
        EXPECT_EQ(out[0].rfind(prefix, 0), 0u) << c.what << ": " << out[0];
        EXPECT_NE(out[0].find(c.says), std::string::npos) << c.what << ": " << out[0];
    }
}

TEST(GpuEffects, ParametersByNameAndType) {
    HLSLMaterialHandle h;
    // Both comment styles stand between declarations to show that they are skipped, and the
    // semantic is in lower case, while other tests write it in mixed or upper case. The matrices
    // take c4 to c7 and c8 to c11, so nothing overlaps.
    ASSERT_TRUE(h.InitializeWithString(
        program("// comment\nfloat a : register(c0);\nfloat4 colour : register(c1);\n"
                "/* block\n comment */ bool on : register(b0);\nfloat4x4 m : register(c4);\n"
                "texture3D vol : register(s0);\nfloat4x4 w : world : register(c8);",
                "      mov oC0, c1\n")));
    EXPECT_EQ(h.GetPassCount(), 1);
    EXPECT_TRUE(h.SetFloatParameter(u"a", 1.5f));
    EXPECT_FALSE(h.SetFloatParameter(u"missing", 1.0f));
    EXPECT_FALSE(h.SetFloatParameter(u"on", 1.0f)); // a bool
    EXPECT_FALSE(h.SetBoolParameter(u"a", true));
    EXPECT_TRUE(h.SetBoolParameter(u"on", true));
    const float c4[4] = {1, 0, 0, 1};
    EXPECT_TRUE(h.SetFloatParameter(u"colour", c4, 4));
    // The count has to match the declared type: a float4 takes four floats and refuses three.
    EXPECT_FALSE(h.SetFloatParameter(u"colour", c4, 3));
    Matrix44 m;
    EXPECT_TRUE(h.SetMatrixParameter(u"m", m));
    EXPECT_FALSE(h.SetMatrixParameter(u"w", m)); // filled by the host
    TextureHandle flat;
    // A 1D texture is accepted with height and depth 0, so the refusal below comes from its type
    // and not from a failed texture.
    ASSERT_TRUE(flat.Initialize(TextureType1D, 4, 0, 0, 1, TargetFormatR32F));
    EXPECT_FALSE(h.SetTextureParameter(u"vol", flat)); // a 1D texture for a volume
    // A refused set changes nothing: the colour drawn is the one set before.
    EXPECT_FALSE(h.SetFloatParameter(u"colour", c4, 2));
    Target t(4, 4);
    // The view spans -1 to 1, so a quad of half size 2 covers every pixel and any of them can be
    // read.
    Quad q(0, 2);
    drawInto(t, Matrix44(), false, [&](Context& ctx) { q.draw(ctx, h); });
    EXPECT_EQ(t.at(1, 1)[0], 255);
    EXPECT_EQ(t.at(1, 1)[1], 0);
    h.Terminate();
    EXPECT_FALSE(h.IsValid());
}

TEST(GpuEffects, InvalidEffectDrawsNothing) {
    HLSLMaterialHandle h;
    // The error is expected here, so this sink swallows its text.
    KovaOS::setDebugSink([](const char*, void*) {}, nullptr);
    EXPECT_FALSE(h.InitializeWithString(std::string("technique")));
    KovaOS::setDebugSink(nullptr, nullptr);
    Target t(4, 4);
    // A grey of 9 differs from the zeros a target starts with, so an untouched background can be
    // told from a cleared one.
    t.fill(9, 9, 9);
    Quad q(0, 2);
    // Quad::draw would stop at its assertion on the pass, so the steps are written out. The
    // buffers are good ones, which leaves the refused pass as the reason for Draw to return false.
    drawInto(t, Matrix44(), false, [&](Context& ctx) {
        h.Activate(ctx);
        EXPECT_FALSE(h.ActivatePass(ctx, 0));
        ctx.GetVirtualDevice().SetVertexStreams(q.vb);
        ctx.GetVirtualDevice().SetIndexBuffer(q.ib);
        EXPECT_FALSE(ctx.GetVirtualDevice().Draw(PrimitiveTriangleList, 0, 2));
    });
    EXPECT_EQ(t.at(2, 2)[0], 9);
}

// WORLDINVERSE x VIEWINVERSE's translation is the camera's position in object space.
TEST(GpuEffects, SemanticsHoldTheDrawsMatrices) {
    HLSLMaterialHandle h;
    // The shader sends the origin (0, 0, 0, 1) through the inverse view, which gives the camera's
    // world position (2, -5, 3), and then through the inverse world, which gives (1, -5, 2).
    // Scaled by 0.1 this is 0.1, -0.5, 0.2, small enough to be read as a colour. Each m4x4 takes
    // dot products with four registers, so a matrix loaded the wrong way round would lose the
    // translation.
    ASSERT_TRUE(h.InitializeWithString(program(
        "float4x4 wi : WorldInverse : register(c0);\nfloat4x4 vi : VIEWINVERSE : register(c4);",
        "      def c20, 0, 0, 0, 1\n      def c21, 0.1, 0.1, 0.1, 0\n"
        "      m4x4 r0, c20, c4\n      m4x4 r1, r0, c0\n"
        "      mul r1.xyz, r1, c21\n      mov r1.w, c20.w\n      mov oC0, r1\n")));
    Target t(4, 4);
    t.cam.eye = Point3(2, -5, 3);
    t.cam.target = Point3(2, 0, 3);
    std::string error;
    // The constructor has already set the camera up for its old place, so it has to be done again
    // after the move.
    ASSERT_TRUE(t.cam.setUp(error));
    Matrix44 world; // the node at (1, 0, 1): the camera at (1, -5, 2) in its space
    world.m[3][0] = 1;
    world.m[3][2] = 1;
    // The camera now sees x from 1 to 3 and z from 2 to 4. With the node's offset a quad of half
    // size 5 spans -4 to 6 in both and covers the view; half size 2 would end at z = 3.
    Quad q(0, 5);
    drawInto(t, world, false, [&](Context& ctx) { q.draw(ctx, h); });
    EXPECT_NEAR(t.at(1, 1)[0], 26, 1); // 0.1 x 1 x 255
    EXPECT_EQ(t.at(1, 1)[1], 0);       // -0.5 clamped
    EXPECT_NEAR(t.at(1, 1)[2], 51, 1);
}

// A 5 x 4 target of 2 world units across shows one texel per pixel at its centre.
TEST(GpuTextures, WrittenWithPitchesAndReadAtTexelCentres) {
    // This counts the software device's own objects; the inner block ends before the second count
    // so that the handles have released theirs.
    const size_t devLive = KovaOS::d3d9Testing::liveObjects();
    {
        TextureHandle vol;
        EXPECT_FALSE(vol.Initialize(TextureType3D, 5, 4, 3, 2, TargetFormatA16B16G16R16)); // levels
        EXPECT_FALSE(vol.Initialize(TextureType3D, 5, 4, 3, 1, 21));                       // format
        ASSERT_TRUE(vol.Initialize(TextureType3D, 5, 4, 3, 1, TargetFormatA16B16G16R16));
        int rowPitch = 0, slicePitch = 0;
        auto* bits = static_cast<uint8_t*>(vol.WriteMap(0, rowPitch, slicePitch));
        ASSERT_NE(bits, nullptr);
        // Five texels of 8 bytes are 40, but the rows lie further apart, so texels have to be
        // addressed through the returned pitches.
        EXPECT_GT(rowPitch, 5 * 8); // the device pads its rows
        EXPECT_GT(slicePitch, rowPitch * 4);
        auto texel = [](int i, int j, int k) {
            // Multiplying by 257 spreads an 8-bit value over 16 bits, as 255 x 257 = 65535. The
            // channels encode the position, so a swapped axis shows: texel (2, 1, 2) holds 100, 50
            // and 160 before scaling.
            return std::array<uint16_t, 4>{uint16_t((i * 40 + k * 10) * 257),
                                           uint16_t(j * 50 * 257), uint16_t(k * 80 * 257), 65535};
        };
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 5; ++i) {
                    const auto t = texel(i, j, k);
                    std::memcpy(bits + size_t(k * slicePitch + j * rowPitch + i * 8), t.data(), 8);
                }
            }
        }
        vol.WriteUnMap();
        HLSLMaterialHandle h;
        // The position arrives as texcoord0 and becomes u = 0.5x + 0.5 and v = 0.5 - 0.625z. Pixel
        // 0 has its centre at x = -0.8, so u = 0.1, the centre of the first of 5 texels; row 0 is
        // at z = 0.6, so v = 0.125, the centre of the first of 4.
        ASSERT_TRUE(h.InitializeWithString(
            program("float slice : register(c0);\ntexture3D vol : register(s0);",
                    "      dcl_texcoord0 v0.xyz\n      dcl_volume s0\n"
                    "      def c10, 0.5, 0, -0.625, 0\n      def c11, 0.5, 0, 0.5, 0\n"
                    "      mul r0, v0, c10\n      add r0, r0, c11\n      mov r1.x, r0.x\n"
                    "      mov r1.y, r0.z\n      mov r1.z, c0.x\n      texld r2, r1, s0\n"
                    "      mov oC0, r2\n")));
        ASSERT_TRUE(h.SetTextureParameter(u"vol", vol));
        for (int k = 0; k < 3; ++k) {
            Target t(5, 4);
            // The middle of slice k: slice 1 of 3 is read at 1.5 / 3 = 0.5, where neighbouring
            // slices have no share.
            ASSERT_TRUE(h.SetFloatParameter(u"slice", (float(k) + 0.5f) / 3.0f));
            Quad q(0, 2);
            drawInto(t, Matrix44(), false, [&](Context& ctx) { q.draw(ctx, h); });
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 5; ++i) {
                    const auto want = texel(i, j, k);
                    for (int c = 0; c < 3; ++c) {
                        EXPECT_NEAR(t.at(i, j)[c], want[size_t(c)] / 257, 1)
                            << i << "," << j << "," << k << " channel " << c;
                    }
                }
            }
        }
        // One-dimensional tables of one and of four floats.
        for (int format : {int(TargetFormatR32F), int(TargetFormatA32B32G32R32F)}) {
            TextureHandle table;
            // Height and depth are passed as 9 on purpose: a 1D texture ignores them and reports a
            // height of 1.
            ASSERT_TRUE(table.Initialize(TextureType1D, 5, 9, 9, 1, format));
            EXPECT_EQ(table.height(), 1);
            auto* p = static_cast<float*>(table.WriteMap(0, rowPitch, slicePitch));
            ASSERT_NE(p, nullptr);
            const int n = format == TargetFormatR32F ? 1 : 4;
            for (int i = 0; i < 5; ++i) {
                for (int c = 0; c < n; ++c) {
                    // There is a single row, so the floats are packed by index and the pitches are
                    // not needed.
                    p[i * n + c] = float(i * 50 + c * 5) / 255.0f;
                }
            }
            table.WriteUnMap();
            HLSLMaterialHandle e;
            // The table is sampled as a 2D texture one row high, so y is fixed at 0.5, the middle
            // of that row. The mad maps x from -1..1 to 0..1.
            ASSERT_TRUE(e.InitializeWithString(
                program("texture1D table : register(s1);",
                        "      dcl_texcoord0 v0.xyz\n      dcl_2d s1\n"
                        "      def c10, 0.5, 0.5, 0, 0\n      mad r0, v0, c10, c10\n"
                        "      mov r0.y, c10.y\n      texld r1, r0, s1\n      mov oC0, r1\n")));
            ASSERT_TRUE(e.SetTextureParameter(u"table", table));
            Target t(5, 4);
            Quad q(0, 2);
            drawInto(t, Matrix44(), false, [&](Context& ctx) { q.draw(ctx, e); });
            for (int i = 0; i < 5; ++i) {
                EXPECT_NEAR(t.at(i, 2)[0], i * 50, 1) << format;
                // A format with one channel reads as 1 in the channels it lacks, hence 255 for
                // green with R32F.
                EXPECT_NEAR(t.at(i, 2)[1], n == 1 ? 255 : i * 50 + 5, 1) << format;
            }
        }
    }
    EXPECT_EQ(KovaOS::d3d9Testing::liveObjects(), devLive);
}

TEST(GpuStates, BlendOverTheBackground) {
    HLSLMaterialHandle h;
    // The alpha has its own register, so the blend weight does not come from the fourth component
    // of colour, which is 1.
    ASSERT_TRUE(h.InitializeWithString(
        program("float4 colour : register(c0);\nfloat alpha : register(c1);",
                "      mov r0.xyz, c0\n      mov r0.w, c1.x\n      mov oC0, r0\n")));
    const float colour[4] = {0.0f, 0.4f, 1.0f, 1.0f};
    ASSERT_TRUE(h.SetFloatParameter(u"colour", colour, 4));
    ASSERT_TRUE(h.SetFloatParameter(u"alpha", 0.25f));
    Target t(4, 4);
    t.fill(200, 100, 40);
    Quad q(0, 2);
    drawInto(t, Matrix44(), false, [&](Context& ctx) {
        IVirtualDevice& d = ctx.GetVirtualDevice();
        BlendState old, b;
        d.GetBlendState(old);
        // Starting from the current state changes target 0 alone and leaves old as the copy to put
        // back.
        b = old;
        b.targets[0] = {true,
                        BlendSelectorSourceAlpha,
                        BlendSelectorInvSourceAlpha,
                        BlendOperationAdd,
                        BlendSelectorOne,
                        BlendSelectorInvSourceAlpha,
                        BlendOperationAdd};
        d.SetBlendState(b);
        q.draw(ctx, h);
        d.SetBlendState(old);
        BlendState back;
        d.GetBlendState(back);
        EXPECT_FALSE(back.targets[0].blendEnabled); // restored whole
    });
    const double a = 0.25;
    // Source times alpha plus background times 1 - alpha: red 200 x 0.75 = 150, green 75 + 25.5 =
    // 100.5, blue 30 + 63.75 = 93.75. The tolerance of 1 absorbs the rounding.
    const int want[3] = {int(std::lround(200 * (1 - a) + 0 * a * 255)),
                         int(std::lround(100 * (1 - a) + 0.4 * a * 255)),
                         int(std::lround(40 * (1 - a) + 1.0 * a * 255))};
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(t.at(2, 2)[c], want[c], 1) << c;
    }
}

// Left: a quad counter-clockwise seen by the camera (front); right: one clockwise (back). The
// effect paints front faces green and back faces red by vFace.
TEST(GpuStates, CullModesAndMirroredNodes) {
    HLSLMaterialHandle h;
    // cmp takes its second operand where vFace is 0 or more, so front faces get c0, green, and the
    // others c1, red.
    ASSERT_TRUE(h.InitializeWithString(
        program("", "      dcl vFace\n      def c0, 0, 1, 0, 1\n      def c1, 1, 0, 0, 1\n"
                    "      cmp r0, vFace, c0, c1\n      mov oC0, r0\n")));
    const float v[8][3] = {{-1, 0, -1},   {-0.1f, 0, -1}, {-0.1f, 0, 1}, {-1, 0, 1},
                           {0.1f, 0, -1}, {1, 0, -1},     {1, 0, 1},     {0.1f, 0, 1}};
    // The second quad lists its corners as 4 6 5 and 6 4 7, the reverse of the first one's order,
    // which turns its back to the camera.
    const uint16_t ix[12] = {0, 1, 2, 2, 3, 0, 4, 6, 5, 6, 4, 7};
    VertexBufferHandleArray vb(1);
    vb[0].Initialize(12, 8, v);
    IndexBufferHandle ib;
    ib.Initialize(IndexTypeShort, 12, ix);
    struct Case {
        int cull;
        bool mirrored;
        int left, right; // 0 background, 1 green, 2 red
    };
    // The expectations name the quads by their place without a mirror. Culling back faces removes
    // the right one and culling front faces the left one, and the mirrored node has to give the
    // same answer as the plain one.
    const Case cases[] = {{CullModeNone, false, 1, 2},
                          {CullModeBack, false, 1, 0},
                          {CullModeFront, false, 0, 2},
                          {CullModeBack, true, 1, 0}};
    for (const Case& c : cases) {
        Target t(16, 8);
        Matrix44 world;
        if (c.mirrored) {
            // Negating x also reverses the winding on the screen. The mirrored flag has to make up
            // for it, or the wrong quad would be culled.
            world.m[0][0] = -1; // the mirror swaps the quads' places: left stays front
        }
        drawInto(t, world, c.mirrored, [&](Context& ctx) {
            IVirtualDevice& d = ctx.GetVirtualDevice();
            RasterizerState r;
            r.cullMode = c.cull;
            d.SetRasterizerState(r);
            d.SetVertexStreams(vb);
            d.SetIndexBuffer(ib);
            h.Activate(ctx);
            h.ActivatePass(ctx, 0);
            EXPECT_TRUE(d.Draw(PrimitiveTriangleList, 0, 4));
        });
        // Columns 3 and 12 are mirror images in a target 16 wide (3 + 12 = 15), with centres at x
        // = -0.5625 and 0.5625, well inside the quads and away from the gap between them.
        auto kind = [&](int x) {
            const uint8_t* p = t.at(x, 4);
            return p[1] == 255 ? 1 : p[0] == 255 ? 2 : 0;
        };
        const int left = kind(3), right = kind(12);
        EXPECT_EQ(left, c.mirrored ? c.right : c.left) << c.cull << c.mirrored;
        EXPECT_EQ(right, c.mirrored ? c.left : c.right) << c.cull << c.mirrored;
    }
}

// A "mesh" at camera depth 5 over the left half: a quad at depth 4 covers it, one at 6 is hidden
// where the mesh is.
TEST(GpuStates, DepthAgainstTheMeshes) {
    HLSLMaterialHandle h;
    ASSERT_TRUE(h.InitializeWithString(kColour));
    const float white[4] = {1, 1, 1, 1};
    ASSERT_TRUE(h.SetFloatParameter(u"colour", white, 4));
    // The eye is at y = -5, so y = -1 is depth 4, in front of the mesh at 5, and y = 1 is depth 6,
    // behind it.
    for (float y : {-1.0f, 1.0f}) {
        Target t(8, 4);
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                t.depth[size_t(j * 8 + i)] = 5;
                t.rgb[size_t((j * 8 + i) * 3)] = 77;
            }
        }
        Quad q(y, 2);
        drawInto(t, Matrix44(), false, [&](Context& ctx) { q.draw(ctx, h); });
        EXPECT_EQ(t.at(1, 1)[0], y < 0 ? 255 : 77) << y;
        // Column 6 has no mesh and keeps its infinite depth, so the quad shows there at either
        // distance.
        EXPECT_EQ(t.at(6, 1)[0], 255) << y;
    }
    // Depth writes off: a white quad at depth 3 leaves the mesh's depth, so a grey one at 4
    // drawn after it still covers it; with writes on the grey one is hidden.
    HLSLMaterialHandle grey;
    ASSERT_TRUE(grey.InitializeWithString(kColour));
    const float g[4] = {0.5f, 0.5f, 0.5f, 1};
    ASSERT_TRUE(grey.SetFloatParameter(u"colour", g, 4));
    for (bool write : {false, true}) {
        Target t(8, 4);
        Quad nearQuad(-2, 2), farQuad(-1, 2);
        // Both quads are drawn within one view, so the second one meets the depth that the first
        // did or did not leave. The write flag is the only thing changed in the state.
        drawInto(t, Matrix44(), false, [&](Context& ctx) {
            DepthStencilState d;
            ctx.GetVirtualDevice().GetDepthStencilState(d);
            d.depthWriteEnabled = write;
            ctx.GetVirtualDevice().SetDepthStencilState(d);
            nearQuad.draw(ctx, h);
            farQuad.draw(ctx, grey);
        });
        // The grey 0.5 is 127.5 of 255 and is stored as 128.
        EXPECT_EQ(t.at(4, 2)[0], write ? 255 : 128) << write;
    }
}

} // namespace

// The device: creation, resources and their pitches, rasterisation against the top-left rule
// written out here, sampling against trilinear weights computed here, blending, depth, the
// device's life, Present, threads and the budget.
#include "platform/os/d3d9/d3d9.h"
#include "platform/os/d3d9/d3dx9.h"
#include "platform/os/d3d9/shader_vm.h"
#include "platform/os/d3d9/testing.h"
#include "platform/os/d3d9/testing/device_fixture.h"

#include "platform/os/debug_output.h"
#include "platform/os/win32/gdi.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace KovaOS {
namespace {

using d3d9Test::DeviceHolder;
using d3d9Test::Vertex;

// A shader that reads no input and paints opaque white, so a pixel's final colour alone tells
// whether a draw reached it.
constexpr const char* kWhite = "ps_3_0\ndef c0, 1, 1, 1, 1\nmov oC0, c0\n";

// Walks one factory, one window and one device through creation and release. Every object made
// here must be released by the end, because the last check compares the live-object count with the
// one taken at the start.
TEST(D3D9Creation, VersionCapsAndWindow) {
    EXPECT_EQ(Direct3DCreate9(31), nullptr);
    // Taken before the factory exists, so the final comparison covers the factory as well as the
    // device and its surfaces.
    const size_t live = d3d9Testing::liveObjects();
    IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(d3d, nullptr);
    D3DCAPS9 caps;
    ASSERT_EQ(d3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), D3D_OK);
    EXPECT_EQ(caps.MaxTextureWidth, 8192u);
    EXPECT_EQ(caps.MaxTextureHeight, 8192u);
    EXPECT_EQ(caps.MaxVolumeExtent, 2048u);
    EXPECT_EQ(caps.MaxSimultaneousTextures, 8u);
    EXPECT_EQ(caps.PixelShaderVersion, D3DPS_VERSION(3, 0));
    // The override is given to no particular object and must show through the d3d made before it.
    // resetCaps has to follow, since other tests count on the 8192 limit, such as the refusal of a
    // texture 8193 wide.
    D3DCAPS9 small = caps;
    small.MaxTextureWidth = 4096;
    d3d9Testing::setCaps(small);
    d3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps);
    EXPECT_EQ(caps.MaxTextureWidth, 4096u);
    d3d9Testing::resetCaps();

    D3DPRESENT_PARAMETERS pp;
    // Width and height are deliberately not set: the device has to fill them in from the window,
    // and the checks after creation read them back from this same structure.
    pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.Windowed = 1;
    IDirect3DDevice9* device = nullptr;
    // Neither the focus window argument nor pp names a window, so there is nothing to present into
    // and the call is refused.
    EXPECT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, &pp, &device), D3DERR_INVALIDCALL);
    // An odd size, 37 x 21, that a built-in default would hardly match by chance when the back
    // buffer's size is compared with the client area.
    HWND window =
        createWindowEx(0, u"STATIC", u"", 0, 0, 0, 37, 21, nullptr, nullptr, nullptr, nullptr);
    // Forces the failure path with otherwise valid arguments. The out pointer must stay null, and
    // the switch must be turned off again before the real creation below.
    d3d9Testing::failCreateDevice(true);
    EXPECT_TRUE(FAILED(d3d->CreateDevice(0, D3DDEVTYPE_HAL, window, 0, &pp, &device)));
    EXPECT_EQ(device, nullptr);
    d3d9Testing::failCreateDevice(false);
    ASSERT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, window, D3DCREATE_HARDWARE_VERTEXPROCESSING, &pp,
                                &device),
              D3D_OK);
    RECT client;
    getClientRect(window, &client);
    EXPECT_EQ(pp.BackBufferWidth, UINT(client.right)); // 0 x 0: the window's size
    EXPECT_EQ(pp.BackBufferHeight, UINT(client.bottom));
    IDirect3DSurface9* back = nullptr;
    ASSERT_EQ(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
    D3DLOCKED_RECT locked;
    EXPECT_EQ(back->LockRect(&locked, nullptr, 0), D3DERR_INVALIDCALL); // not lockable
    IDirect3DSurface9* depth = nullptr;
    EXPECT_TRUE(FAILED(device->GetDepthStencilSurface(&depth))); // none asked for
    // GetBackBuffer added a reference for the caller; the 1 that remains is the device's own. The
    // device and the factory must then each reach 0, which shows that neither is kept alive by
    // something else.
    EXPECT_EQ(back->Release(), 1u);
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(d3d->Release(), 0u);
    EXPECT_EQ(d3d9Testing::liveObjects(), live);
    destroyWindow(window);
}

TEST(D3D9Resources, RefusedCreations) {
    DeviceHolder h(4, 4);
    IDirect3DTexture9* t = nullptr;
    IDirect3DVolumeTexture9* v = nullptr;
    // Each row is one CreateTexture call. Level counts 0 and 2 are both refused, so a texture has
    // exactly one level; 8193 is one texel past the width limit. The last row must succeed, which
    // shows that the refusals come from the arguments and not from the call as a whole.
    const struct {
        UINT w, h, levels;
        D3DFORMAT format;
        HRESULT expect;
    } cases[] = {
        {4, 4, 0, D3DFMT_A8R8G8B8, D3DERR_INVALIDCALL},
        {4, 4, 2, D3DFMT_A8R8G8B8, D3DERR_INVALIDCALL},
        {4, 4, 1, D3DFMT_D32F_LOCKABLE, D3DERR_INVALIDCALL},
        {4, 4, 1, D3DFORMAT(50), D3DERR_INVALIDCALL},
        {8193, 1, 1, D3DFMT_R32F, D3DERR_INVALIDCALL},
        {0, 4, 1, D3DFMT_R32F, D3DERR_INVALIDCALL},
        {4, 4, 1, D3DFMT_A16B16G16R16, D3D_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            h.device->CreateTexture(c.w, c.h, c.levels, 0, c.format, D3DPOOL_MANAGED, &t, nullptr),
            c.expect)
            << c.w << "x" << c.h << " levels " << c.levels;
        // The pointer is cleared after the release so that a later refused row, which may leave t
        // untouched, does not make this test release a dead object.
        if (t)
            t->Release(), t = nullptr;
    }
    EXPECT_EQ(
        h.device->CreateVolumeTexture(2049, 1, 1, 1, 0, D3DFMT_R32F, D3DPOOL_MANAGED, &v, nullptr),
        D3DERR_INVALIDCALL);
    // Each extent is within its own limit of 2048, but 2^11 x 2^11 x 2^7 is 2^29 texels, twice the
    // total allowed. That is why the answer is out of memory and not an invalid call.
    EXPECT_EQ(h.device->CreateVolumeTexture(2048, 2048, 128, 1, 0, D3DFMT_R32F, D3DPOOL_MANAGED, &v,
                                            nullptr),
              E_OUTOFMEMORY); // above 2^28 texels, refused before any allocation
    EXPECT_EQ(
        h.device->CreateVolumeTexture(2, 2, 2, 0, 0, D3DFMT_R32F, D3DPOOL_MANAGED, &v, nullptr),
        D3DERR_INVALIDCALL);
    ASSERT_EQ(
        h.device->CreateVolumeTexture(2, 2, 2, 1, 0, D3DFMT_R32F, D3DPOOL_MANAGED, &v, nullptr),
        D3D_OK);
    // A level is either locked or not, without nesting: the second lock is refused and does not
    // count, so a single unlock ends the lock and another one is an error.
    D3DLOCKED_BOX box;
    ASSERT_EQ(v->LockBox(0, &box, nullptr, 0), D3D_OK);
    EXPECT_EQ(v->LockBox(0, &box, nullptr, 0), D3DERR_INVALIDCALL); // already locked
    EXPECT_EQ(v->UnlockBox(0), D3D_OK);
    EXPECT_EQ(v->UnlockBox(0), D3DERR_INVALIDCALL);
    EXPECT_EQ(v->Release(), 0u);
}

// The A8R8G8B8 bytes of texel (x, y, z): a pattern no two texels share.
uint32_t patternTexel(int x, int y, int z) {
    // With x up to 6, y up to 4 and z up to 2 the channels stay below 256 and cannot carry into
    // each other. Texel (1, 2, 0) is red 35, green 87, blue 11, or 0xFF23570B. Alpha is 0xFF, so
    // memory cleared to zero never looks like a valid texel.
    return 0xFF000000u | uint32_t(x * 30 + 5) << 16 | uint32_t(y * 40 + 7) << 8 |
           uint32_t(z * 70 + 11);
}

// Draws a w x h target whose pixel (x, y) reads texel (x, y, slice) by point sampling.
std::vector<uint32_t> sampleBack(DeviceHolder& h, IDirect3DBaseTexture9* texture, bool volume,
                                 int slices, int slice) {
    // The sampler declaration must match the kind of texture bound. The third coordinate is
    // replaced by c0.z for both kinds; a 2D lookup takes no notice of it.
    const std::string text = std::string("ps_3_0\ndcl_texcoord0 v0\n") +
                             (volume ? "dcl_volume s0\n" : "dcl_2d s0\n") +
                             "mov r0, v0\nmov r0.z, c0.z\ntexld r1, r0, s0\nmov oC0, r1\n";
    h.shader(text);
    // Aims at the middle of the slice, where point sampling has no neighbour to slip into: slice 1
    // of 3 gives 1.5 / 3 = 0.5.
    const float c0[4] = {0, 0, (float(slice) + 0.5f) / float(slices), 0};
    h.device->SetPixelShaderConstantF(0, c0, 1);
    // The texture stays bound to stage 0 after the return. No filter is set here, so stage 0 must
    // still be on point sampling, and the target must have the texture's width and height for
    // pixel centres to fall on texel centres.
    h.device->SetTexture(0, texture);
    h.drawQuad();
    return h.pixels();
}

TEST(D3D9Resources, PitchesAreNotTight) {
    // Small odd sizes: a packed row is 28 bytes and a packed slice 140, and the device must answer
    // larger pitches than these.
    constexpr int W = 7, H = 5, D = 3;
    DeviceHolder h(W, H);
    IDirect3DTexture9* t = nullptr;
    ASSERT_EQ(h.device->CreateTexture(W, H, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr),
              D3D_OK);
    IDirect3DVolumeTexture9* v = nullptr;
    ASSERT_EQ(
        h.device->CreateVolumeTexture(W, H, D, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &v, nullptr),
        D3D_OK);
    // Through the answered pitches, and as a writer that assumes packed rows would.
    auto fill2d = [&](bool usePitch) {
        D3DLOCKED_RECT r;
        // A failing ASSERT here leaves only the lambda, not the test; the test then goes on with a
        // texture that was not filled.
        ASSERT_EQ(t->LockRect(0, &r, nullptr, 0), D3D_OK);
        EXPECT_GT(size_t(r.Pitch), size_t(W) * 4);
        // The packed variant puts row y at y * 28 bytes, short of where the device looks for it.
        // Row 0 lands correctly either way.
        const size_t pitch = usePitch ? size_t(r.Pitch) : size_t(W) * 4;
        // Clears the padding along with the texels, using the real pitch. Without it the second
        // fill would leave correct texels of the first one in place, and the packed writer would
        // seem less wrong than it is.
        std::memset(r.pBits, 0, size_t(r.Pitch) * H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const uint32_t texel = patternTexel(x, y, 0);
                std::memcpy(static_cast<uint8_t*>(r.pBits) + size_t(y) * pitch + size_t(x) * 4,
                            &texel, 4);
            }
        t->UnlockRect(0);
    };
    auto fill3d = [&](bool usePitch) {
        D3DLOCKED_BOX b;
        ASSERT_EQ(v->LockBox(0, &b, nullptr, 0), D3D_OK);
        // Slices are padded on top of the padded rows, so computing the slice step as RowPitch * H
        // is wrong too, not just a packed one.
        EXPECT_GT(size_t(b.SlicePitch), size_t(b.RowPitch) * H);
        const size_t row = usePitch ? size_t(b.RowPitch) : size_t(W) * 4;
        const size_t slice = usePitch ? size_t(b.SlicePitch) : row * H;
        std::memset(b.pBits, 0, size_t(b.SlicePitch) * D);
        for (int z = 0; z < D; ++z)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const uint32_t texel = patternTexel(x, y, z);
                    std::memcpy(static_cast<uint8_t*>(b.pBits) + size_t(z) * slice +
                                    size_t(y) * row + size_t(x) * 4,
                                &texel, 4);
                }
        v->UnlockBox(0);
    };
    // Draws the 2D texture once and the volume once per slice and counts the differing pixels, 35
    // + 3 * 35 = 140 at most.
    auto mismatches = [&]() {
        int bad = 0;
        std::vector<uint32_t> px = sampleBack(h, t, false, 1, 0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                bad += px[size_t(y * W + x)] != patternTexel(x, y, 0);
        for (int z = 0; z < D; ++z) {
            px = sampleBack(h, v, true, D, z);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    bad += px[size_t(y * W + x)] != patternTexel(x, y, z);
        }
        return bad;
    };
    fill2d(true);
    fill3d(true);
    EXPECT_EQ(mismatches(), 0);
    fill2d(false);
    fill3d(false);
    // The first row of the 2D texture and of slice 0 starts at offset 0 with any pitch and stays
    // right, so the check asks for more than 35 wrong of 140 and not for all of them.
    EXPECT_GT(mismatches(), W * H); // rows shifted: most texels wrong
    // A rectangle or box offsets the pointer.
    D3DLOCKED_RECT whole, part;
    // This lock is taken just for its address, which is compared after the unlock but not read
    // through. The comparison depends on both locks of the level answering the same base.
    t->LockRect(0, &whole, nullptr, 0);
    t->UnlockRect(0);
    // Left 2 and top 3 must move the pointer by three whole pitches and two texels of four bytes.
    // Right and bottom are exclusive, so bottom 5 is still inside a height of 5.
    const RECT rect{2, 3, 4, 5};
    ASSERT_EQ(t->LockRect(0, &part, &rect, 0), D3D_OK);
    EXPECT_EQ(static_cast<uint8_t*>(part.pBits) - static_cast<uint8_t*>(whole.pBits),
              3 * whole.Pitch + 2 * 4);
    t->UnlockRect(0);
    // Right edge 8 is one past the width of 7; the lock is refused, not clipped to the texture.
    const RECT outside{0, 0, 8, 5};
    EXPECT_EQ(t->LockRect(0, &part, &outside, 0), D3DERR_INVALIDCALL);
    t->Release();
    v->Release();
}

// The top-left rule as Direct3D states it: a pixel centre on an edge belongs to the triangle
// when that edge is a top edge (exactly horizontal, the triangle below it) or a left edge (not
// horizontal, the triangle to its right). Exact for the dyadic coordinates of the table.
bool coveredByRule(const double (&p)[3][2], double cx, double cy) {
    // Each edge a-b is tested with the remaining vertex c as the reference for which side is
    // inside, so the result does not depend on the winding. One edge that rejects the point is
    // enough.
    for (int e = 0; e < 3; ++e) {
        const double* a = p[e];
        const double* b = p[(e + 1) % 3];
        const double* c = p[(e + 2) % 3];
        // Twice the signed area of a, b and the point: zero on the edge's line, with opposite
        // signs on its two sides.
        auto side = [&](double x, double y) {
            return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
        };
        const double s = side(cx, cy), inner = side(c[0], c[1]);
        // The third vertex lies on the edge's line, so the triangle has no area and covers
        // nothing.
        if (inner == 0)
            return false;
        // Opposite signs mean that the point and the third vertex are on different sides of the
        // edge.
        if (s * inner < 0)
            return false;
        if (s == 0) {
            const bool horizontal = a[1] == b[1];
            // With y pointing down, a larger y for the third vertex means that the triangle lies
            // below this edge.
            const bool top = horizontal && c[1] > a[1];
            // The edge's x at the height of the third vertex. For the diagonal (12, 2)-(2, 12),
            // third vertex (2, 2) gives 12, so that triangle is to the left and loses the centre
            // (2.5, 11.5); third vertex (12, 12) gives 2, so the other triangle owns it. For a
            // horizontal edge the divisor is zero and the value is not used.
            double edgeX = a[0] + (b[0] - a[0]) * (c[1] - a[1]) / (b[1] - a[1]);
            const bool left = !horizontal && c[0] > edgeX;
            if (!top && !left)
                return false;
        }
    }
    return true;
}

// Either winding is allowed; clockwise tells them apart where it matters.
struct Tri {
    double p[3][2]; // pixels, y down
};

// Maps pixel positions to clip space with w 1, turning y upwards: (4, 1) on a 16 x 16 target
// becomes (-0.5, 0.875). Positions count from the target's corner, so pixel centres lie at .5,
// where expectedCoverage samples them.
Vertex toVertex(const double (&p)[2], int w, int h, float z = 0.5f) {
    return {float(p[0] / w * 2 - 1), float(1 - p[1] / h * 2), z, 0, 0, 0};
}

// How often each pixel of a 16 x 16 target is written by additive blending of 1/255 steps.
std::vector<int> coverage(DeviceHolder& h, const std::vector<Tri>& tris, DWORD cull,
                          bool strip = false, const std::vector<Vertex>* raw = nullptr) {
    // The shader adds one step of red per write onto a target cleared to black, so red read back
    // as a byte is the number of writes. Alpha and the other channels add nothing.
    h.shader("ps_3_0\ndef c0, 0.003921569, 0, 0, 0\nmov oC0, c0\n");
    // The cull mode and the blend factors stay set after the call; only blending itself is
    // switched off again, so that later draws on the same device overwrite normally.
    h.device->SetRenderState(D3DRS_CULLMODE, cull);
    h.device->SetRenderState(D3DRS_ALPHABLENDENABLE, 1);
    h.device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
    h.device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
    std::vector<Vertex> verts;
    // With raw given, tris is ignored. This is how callers pass strips, or vertices whose z is not
    // the constant 0.5.
    if (raw)
        verts = *raw;
    else
        for (const Tri& t : tris)
            for (const auto& p : t.p)
                verts.push_back(toVertex(p, h.width, h.height));
    h.device->BeginScene();
    h.device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1, 0);
    // A strip of n vertices makes n - 2 triangles, a list n / 3: six vertices are four triangles
    // in one case and two in the other.
    if (strip)
        h.device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, UINT(verts.size() - 2), verts.data(),
                                  sizeof(Vertex));
    else
        h.device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, UINT(verts.size() / 3), verts.data(),
                                  sizeof(Vertex));
    h.device->EndScene();
    h.device->SetRenderState(D3DRS_ALPHABLENDENABLE, 0);
    std::vector<int> out;
    for (uint32_t p : h.pixels())
        out.push_back(int((p >> 16) & 0xFF));
    return out;
}

// Adds up, for each pixel, how many of the triangles own its centre. A pixel on a shared edge must
// come out as 1, so the result can be compared directly with the counts from coverage.
std::vector<int> expectedCoverage(const std::vector<Tri>& tris, int w, int h) {
    std::vector<int> out(size_t(w * h), 0);
    for (const Tri& t : tris)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out[size_t(y * w + x)] += coveredByRule(t.p, x + 0.5, y + 0.5);
    return out;
}

// The sign of the cross product with y down: (0, 0), (8, 0), (0, 8) gives 8 * 8 - 0 = 64,
// clockwise on the screen. A triangle without area answers false.
bool clockwise(const Tri& t) {
    return (t.p[1][0] - t.p[0][0]) * (t.p[2][1] - t.p[0][1]) -
               (t.p[1][1] - t.p[0][1]) * (t.p[2][0] - t.p[0][0]) >
           0;
}

TEST(D3D9Raster, CoverageFollowsTheTopLeftRule) {
    DeviceHolder h(16, 16);
    // Coordinates are multiples of powers of two, or halves that put vertices and edges exactly on
    // pixel centres, so that the on-edge branch of coveredByRule is really reached and compares
    // without rounding.
    const struct {
        const char* name;
        std::vector<Tri> tris;
    } cases[] = {
        {"quad split on its diagonal (shared edge)",
         {{{{2, 2}, {12, 2}, {2, 12}}}, {{{12, 2}, {12, 12}, {2, 12}}}}},
        {"fan around a centre (shared edges)",
         {{{{8, 8}, {2, 2}, {14, 2}}},
          {{{8, 8}, {14, 2}, {14, 14}}},
          {{{8, 8}, {14, 14}, {2, 14}}},
          {{{8, 8}, {2, 14}, {2, 2}}}}},
        {"vertices on pixel centres", {{{{2.5, 2.5}, {10.5, 4.5}, {4.5, 12.5}}}}},
        {"horizontal top and bottom edges through centres",
         {{{{1.5, 3.5}, {13.5, 3.5}, {7.5, 9.5}}}, {{{7.5, 9.5}, {13.5, 15.5}, {1.5, 15.5}}}}},
        {"sliver", {{{{0.25, 1.0}, {15.75, 6.5}, {0.25, 1.25}}}}},
        {"odd subpixel positions",
         {{{{3.125, 0.0390625}, {15.8828125, 7.5}, {0.55078125, 14.99609375}}}}},
    };
    for (const auto& c : cases) {
        // Brings the mixed windings of the table to one. Swapping the last two vertices reverses
        // the winding but leaves the covered area and its edges the same.
        std::vector<Tri> cw = c.tris;
        for (Tri& t : cw)
            if (!clockwise(t))
                std::swap(t.p[1], t.p[2]);
        const std::vector<int> want = expectedCoverage(c.tris, 16, 16);
        // Guards the comparison below: an expectation with no covered pixel would also match a
        // device that draws nothing.
        EXPECT_GT(std::count(want.begin(), want.end(), 1), 0) << c.name;
        EXPECT_EQ(coverage(h, c.tris, D3DCULL_NONE), want) << c.name;
        // Shared edges: no pixel twice.
        for (int n : coverage(h, c.tris, D3DCULL_NONE))
            EXPECT_LE(n, 1) << c.name;
        // Both windings under each cull mode: clockwise is culled by D3DCULL_CW.
        std::vector<Tri> ccw = cw;
        for (Tri& t : ccw)
            std::swap(t.p[1], t.p[2]);
        // 16 x 16 pixels without a write, the picture of a triangle that was culled.
        const std::vector<int> none(256, 0);
        EXPECT_EQ(coverage(h, cw, D3DCULL_CW), none) << c.name;
        EXPECT_EQ(coverage(h, ccw, D3DCULL_CCW), none) << c.name;
        EXPECT_EQ(coverage(h, cw, D3DCULL_CCW), expectedCoverage(cw, 16, 16)) << c.name;
        EXPECT_EQ(coverage(h, ccw, D3DCULL_CW), expectedCoverage(ccw, 16, 16)) << c.name;
    }
}

TEST(D3D9Raster, AStripCoversWhatTheSameList) {
    DeviceHolder h(16, 16);
    // Points that zigzag between top and bottom, so that consecutive triangles of the strip share
    // a long slanted edge.
    const double pts[6][2] = {{1, 1}, {3, 14}, {6, 2}, {9, 15}, {13, 1}, {15, 12}};
    std::vector<Vertex> strip;
    std::vector<Tri> list;
    for (const auto& p : pts)
        strip.push_back(toVertex(p, 16, 16));
    // Triangle i of a strip uses points i, i + 1 and i + 2, and every odd one has its first two
    // swapped to undo the alternating winding. For i = 1 that is points 2, 1, 3, with a cross
    // product of -75, the same sign as the -63 of triangle 0.
    for (int i = 0; i + 2 < 6; ++i) {
        Tri t;
        const int a = i % 2 ? i + 1 : i, b = i % 2 ? i : i + 1;
        std::memcpy(t.p[0], pts[a], sizeof t.p[0]);
        std::memcpy(t.p[1], pts[b], sizeof t.p[1]);
        std::memcpy(t.p[2], pts[i + 2], sizeof t.p[2]);
        list.push_back(t);
    }
    const std::vector<int> fromList = coverage(h, list, D3DCULL_NONE);
    // The strip goes in through raw, so the triangle list may be empty here.
    EXPECT_EQ(coverage(h, {}, D3DCULL_NONE, true, &strip), fromList);
    EXPECT_EQ(fromList, expectedCoverage(list, 16, 16));
    // The strip keeps one winding: culling one side culls all of it or none.
    const std::vector<int> culled = coverage(h, {}, D3DCULL_CCW, true, &strip);
    const std::vector<int> kept = coverage(h, {}, D3DCULL_CW, true, &strip);
    // If the device did not turn every second triangle, each cull mode would remove some triangles
    // and keep others, and neither picture would be empty.
    EXPECT_TRUE(culled == std::vector<int>(256, 0) || kept == std::vector<int>(256, 0));
}

TEST(D3D9Raster, ATriangleCrossingTheNearPlaneIsCut) {
    DeviceHolder h(16, 16);
    // z runs from -0.5 at the left to 1.5 at the right (w 1): the near plane z = 0 is the
    // vertical line x = 4.
    const double p[3][2] = {{0, 1}, {16, 1}, {0, 15}};
    // z depends on x alone, -0.5 + x / 8. Pixel centre 3.5 has z -0.0625 and must go, centre 4.5
    // has 0.0625 and must stay.
    std::vector<Vertex> v = {toVertex(p[0], 16, 16, -0.5f), toVertex(p[1], 16, 16, 1.5f),
                             toVertex(p[2], 16, 16, -0.5f)};
    const std::vector<int> got = coverage(h, {}, D3DCULL_NONE, false, &v);
    Tri t;
    std::memcpy(t.p, p, sizeof p);
    std::vector<int> want = expectedCoverage({t}, 16, 16);
    // Only the near side is taken out of the expectation. Columns from 12 on, where z exceeds 1,
    // stay in it, so the test also demands that the far side is not cut.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 4; ++x)
            want[size_t(y * 16 + x)] = 0;
    EXPECT_EQ(got, want);
    // All of it behind: nothing.
    for (Vertex& q : v)
        q.z = -1;
    EXPECT_EQ(coverage(h, {}, D3DCULL_NONE, false, &v), std::vector<int>(256, 0));
}

TEST(D3D9Raster, VFaceAndVPos) {
    DeviceHolder h(8, 8);
    // cmp takes c0, red, where vFace is not negative and c1, green, elsewhere. Blue then carries
    // vPos.x / 32, which stays below 1 across the 8 pixels.
    h.shader("ps_3_0\ndcl vFace\ndcl vPos.xy\ndef c0, 1, 0, 0, 1\ndef c1, 0, 1, 0, 1\n"
             "def c2, 0.03125, 0, 0, 0\n"
             "cmp r0, vFace, c0, c1\nmul r0.z, vPos.x, c2.x\nmov oC0, r0\n");
    const double cw[3][2] = {{0, 0}, {8, 0}, {0, 8}};
    Vertex v[3] = {toVertex(cw[0], 8, 8), toVertex(cw[1], 8, 8), toVertex(cw[2], 8, 8)};
    h.device->BeginScene();
    h.device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, v, sizeof(Vertex));
    h.device->EndScene();
    std::vector<uint32_t> px = h.pixels();
    EXPECT_EQ(px[0] & 0x00FFFF00u, 0x00FF0000u);                        // front: red
    // vPos.x is the whole pixel index and not its centre: 3 / 32 * 255 is 23.9, stored as 24,
    // while 3.5 would give 28.
    EXPECT_EQ(px[3] & 0xFFu, uint32_t(std::lround(3 * 0.03125 * 255))); // vPos.x of pixel 3
    // Reverses the winding, so the same area now shows its back. No cull mode is set in this test;
    // the back can only appear if culling is off in the state that the fixture leaves.
    std::swap(v[1], v[2]);
    h.drawQuad(); // clear
    h.device->BeginScene();
    h.device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1, 0);
    h.device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, v, sizeof(Vertex));
    h.device->EndScene();
    EXPECT_EQ(h.pixels()[0] & 0x00FFFF00u, 0x0000FF00u); // back: green
}

// Trilinear weights written as the tent filter: texel i of an axis of n texels weighs
// max(0, 1 - |u n - 0.5 - i|), for every integer i, given to the texel that address maps i to.
std::vector<std::pair<int, double>> tent(double u, int n, bool wrap, bool linear) {
    // The weights are meant to be summed by the caller. Several entries may name the same texel:
    // with clamping, u = 0 and n = 3 give texel 0 twice at weight 0.5, from i = -1 and i = 0.
    std::vector<std::pair<int, double>> out;
    const double t = u * n;
    // Three texels beyond either end suffice for the coordinates of the test below: the largest,
    // 1.7 on three texels, is 5.1 and needs i = 5. A coordinate further out would lose weight
    // without any error.
    for (int i = -3; i < n + 3; ++i) {
        double w;
        if (linear)
            w = std::max(0.0, 1.0 - std::fabs(t - 0.5 - i));
        else
            w = (t >= i && t < i + 1) ? 1.0 : 0.0;
        if (w == 0)
            continue;
        // The remainder of a negative number is negative in C++, hence the second step: i = -1 of
        // 3 wraps to 2, while clamping gives 0.
        const int j = wrap ? ((i % n) + n) % n : std::clamp(i, 0, n - 1);
        out.push_back({j, w});
    }
    return out;
}

TEST(D3D9Sampling, TrilinearOfVolumesInEveryFormat) {
    constexpr int W = 3, H = 2, D = 2;
    // Multiples of 1/32 from 1/32 to 31/32, which a float holds exactly. Neither 0 nor 1 occurs,
    // so a zeroed or defaulted channel cannot pass for a texel.
    auto value = [](int x, int y, int z, int c) {
        return double(((x * 7 + y * 13 + z * 29 + c * 5) % 31) + 1) / 32.0;
    };
    const D3DFORMAT formats[] = {D3DFMT_A16B16G16R16, D3DFMT_R32F, D3DFMT_A32B32G32R32F};
    // The centre, both outer corners, points near a border and points outside 0 to 1, where
    // clamping and wrapping differ. The last one is the exact centre of the first texel, since 1/6
    // of three texels is 0.5.
    const double coords[][3] = {{0.5, 0.5, 0.5},   {0.1, 0.2, 0.3},      {0.0, 0.0, 0.0},
                                {1.0, 1.0, 1.0},   {0.99, 0.01, 0.6},    {-0.2, 1.3, 0.75},
                                {1.7, -0.6, 2.25}, {1.0 / 6, 0.25, 0.25}};
    for (D3DFORMAT f : formats) {
        const int bpt = f == D3DFMT_A16B16G16R16 ? 8 : f == D3DFMT_R32F ? 4 : 16;
        // The widest packed row is 3 * 16 = 48 bytes and a slice holds two rows, so both steps
        // leave a gap for every format.
        const size_t row = 80, slice = row * 3; // padded, as the device pads
        // The gaps keep this filler, so a sampler that computed packed offsets would read it and
        // miss the expected values.
        std::vector<uint8_t> bytes(slice * D, 0xCD);
        for (int z = 0; z < D; ++z)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    for (int c = 0; c < (f == D3DFMT_R32F ? 1 : 4); ++c) {
                        uint8_t* p = bytes.data() + z * slice + y * row + x * bpt;
                        if (f == D3DFMT_A16B16G16R16) {
                            const uint16_t v = uint16_t(std::lround(value(x, y, z, c) * 65535));
                            // The low byte goes first, the order in which the 16-bit channels are
                            // stored.
                            p[2 * c] = uint8_t(v & 0xFF);
                            p[2 * c + 1] = uint8_t(v >> 8);
                        } else {
                            const float v = float(value(x, y, z, c));
                            std::memcpy(p + 4 * c, &v, 4);
                        }
                    }
        // The view points into bytes and is used without a device, so bytes must stay alive and
        // unchanged while it is sampled.
        d3d9::TextureView t;
        t.bits = bytes.data();
        t.format = f;
        t.width = W, t.height = H, t.depth = D;
        t.rowPitch = row, t.slicePitch = slice;
        t.volume = true;
        for (bool wrap : {false, true})
            for (bool linear : {false, true})
                for (const auto& uvw : coords) {
                    d3d9::SamplerSetup s;
                    s.linear = linear;
                    s.wrap[0] = s.wrap[1] = s.wrap[2] = wrap;
                    // The expectation is computed from these floats and not from the doubles of
                    // the table, so both sides start from the same rounded coordinate.
                    const float coord[4] = {float(uvw[0]), float(uvw[1]), float(uvw[2]), 1};
                    float got[4];
                    d3d9::sampleTexture(t, s, coord, got);
                    for (int c = 0; c < 4; ++c) {
                        double want = 0;
                        // The weight of a texel in three dimensions is the product of its weights
                        // on the three axes; in linear mode up to eight of them are not zero.
                        for (auto [i, wi] : tent(coord[0], W, wrap, linear))
                            for (auto [j, wj] : tent(coord[1], H, wrap, linear))
                                for (auto [k, wk] : tent(coord[2], D, wrap, linear)) {
                                    double v = value(i, j, k, c);
                                    // A format with red alone answers 1 for the channels that it
                                    // does not store.
                                    if (f == D3DFMT_R32F && c > 0)
                                        v = 1.0;
                                    // Rounds to the 16-bit step that was written above, so that
                                    // storage rounding does not count as a sampling error.
                                    if (f == D3DFMT_A16B16G16R16)
                                        v = std::lround(v * 65535) / 65535.0;
                                    want += wi * wj * wk * v;
                                }
                        // The tolerance is a little over one 16-bit step, which is about 1.5e-5.
                        EXPECT_NEAR(got[c], want, 2e-5)
                            << "format " << f << " wrap " << wrap << " linear " << linear << " at "
                            << uvw[0] << "," << uvw[1] << "," << uvw[2] << " c" << c;
                    }
                }
    }
}

// Checks that u is interpolated with the perspective divide. Halfway on the screen between the
// edges at z 1 and z 9 the true z is 1.8; plain linear interpolation would give 5.
TEST(D3D9Sampling, PerspectiveCorrectCoordinatesOnAPlaneAt60Degrees) {
    constexpr int N = 64;
    DeviceHolder h(N, N);
    D3DXMATRIX proj, id;
    const float fov = 1.0471976f; // 60 degrees
    D3DXMatrixPerspectiveFovLH(&proj, fov, 1.0f, 0.1f, 100.0f);
    D3DXMatrixIdentity(&id);
    h.device->SetTransform(D3DTS_PROJECTION, &proj);
    // A floor y = -1 from z 1 to 9 whose u is its z, seen from the origin.
    const Vertex floor[4] = {
        {-20, -1, 1, 1, 0, 0}, {20, -1, 1, 1, 0, 0}, {-20, -1, 9, 9, 0, 0}, {20, -1, 9, 9, 0, 0}};
    // Writes u / 10, so that u from 1 to 9 fits the 0 to 1 range of the target.
    h.shader("ps_3_0\ndcl_texcoord0 v0\ndef c0, 0.1, 0, 0, 1\nmul r0, v0.x, c0.x\nmov oC0, r0\n");
    h.device->BeginScene();
    h.device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1, 0);
    h.device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, floor, sizeof(Vertex));
    h.device->EndScene();
    const std::vector<uint32_t> px = h.pixels();
    const double yScale = 1.0 / std::tan(fov / 2);
    int checked = 0;
    // The floor is below the eye and so appears in the lower half alone, where ndcY is negative.
    for (int y = N / 2; y < N; ++y) {
        const double ndcY = 1.0 - 2.0 * (y + 0.5) / N;
        // A floor point at y -1 projects to ndcY = -yScale / z, solved here for z. Row 38 gives
        // 8.53 and row 63 gives 1.76; rows 32 to 37 lie beyond the far edge and are skipped.
        const double z = -yScale / ndcY; // where the pixel's ray meets the floor
        if (z < 1.05 || z > 8.95)
            continue;
        // Undoes the shader's scale. One step of the 8-bit channel is 10 / 255 = 0.039 in u, so
        // rounding alone can be off by 0.02, within the 0.03 allowed.
        const double got = ((px[size_t(y * N + N / 2)] >> 16) & 0xFF) / 255.0 * 10.0;
        EXPECT_NEAR(got, z, 0.03) << "row " << y;
        ++checked;
    }
    // Rows 38 to 63 should count, 26 in all; a broken range filter would otherwise let the test
    // pass without comparing anything.
    EXPECT_GT(checked, 10);
    h.device->SetTransform(D3DTS_PROJECTION, &id);
}

TEST(D3D9Blending, FactorsOverAKnownTarget) {
    DeviceHolder h(2, 2);
    // Must stay equal to the constant in the shader below. Both s and d are ordered red, green,
    // blue, alpha, while D3DCOLOR holds alpha in its top byte.
    const double s[4] = {0.6, 0.2, 0.4, 0.7};
    const D3DCOLOR target = 0x40C08020; // a 0x40, r 0xC0, g 0x80, b 0x20
    const double d[4] = {0xC0 / 255.0, 0x80 / 255.0, 0x20 / 255.0, 0x40 / 255.0};
    // The factor for one channel. The default case stands for D3DBLEND_INVDESTCOLOR, the last
    // value that the loop below reaches; extending the loop needs a case here.
    auto factor = [&](DWORD f, int c) -> double {
        switch (f) {
        case D3DBLEND_ZERO:
            return 0;
        case D3DBLEND_ONE:
            return 1;
        case D3DBLEND_SRCCOLOR:
            return s[c];
        case D3DBLEND_INVSRCCOLOR:
            return 1 - s[c];
        case D3DBLEND_SRCALPHA:
            return s[3];
        case D3DBLEND_INVSRCALPHA:
            return 1 - s[3];
        case D3DBLEND_DESTALPHA:
            return d[3];
        case D3DBLEND_INVDESTALPHA:
            return 1 - d[3];
        case D3DBLEND_DESTCOLOR:
            return d[c];
        default:
            return 1 - d[c];
        }
    };
    h.shader("ps_3_0\ndef c0, 0.6, 0.2, 0.4, 0.7\nmov oC0, c0\n");
    h.device->SetRenderState(D3DRS_ALPHABLENDENABLE, 1);
    // Every source factor is paired with zero, with one and with itself as the destination factor,
    // which brings each factor through both positions without trying all hundred pairs.
    for (DWORD src = D3DBLEND_ZERO; src <= D3DBLEND_INVDESTCOLOR; ++src)
        for (DWORD dst : {DWORD(D3DBLEND_ZERO), DWORD(D3DBLEND_ONE), src}) {
            for (bool separate : {false, true}) {
                h.device->SetRenderState(D3DRS_SRCBLEND, src);
                h.device->SetRenderState(D3DRS_DESTBLEND, dst);
                h.device->SetRenderState(D3DRS_SEPARATEALPHABLENDENABLE, separate);
                // The alpha factors are set even when the separate mode is off, which also proves
                // that they have no effect then.
                h.device->SetRenderState(D3DRS_SRCBLENDALPHA, D3DBLEND_ZERO);
                h.device->SetRenderState(D3DRS_DESTBLENDALPHA, D3DBLEND_ONE);
                h.drawQuad(target);
                const uint32_t p = h.pixels()[0];
                const int got[4] = {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF),
                                    int(p >> 24)};
                for (int c = 0; c < 4; ++c) {
                    // The sum is clamped before it is stored: with both factors one, red is 0.6 +
                    // 0.753 = 1.353 and must saturate to 255, not wrap around.
                    double v = s[c] * factor(src, c) + d[c] * factor(dst, c);
                    if (c == 3 && separate)
                        v = d[3]; // source alpha times zero plus destination alpha times one
                    const int want = int(std::lround(std::clamp(v, 0.0, 1.0) * 255));
                    EXPECT_NEAR(got[c], want, 1)
                        << "src " << src << " dst " << dst << " c" << c << " separate " << separate;
                }
            }
        }
    // States and values outside the supported set must be reported and not quietly ignored. 11 is
    // one past D3DBLEND_INVDESTCOLOR.
    EXPECT_EQ(h.device->SetRenderState(D3DRS_BLENDOP, 2), D3DERR_INVALIDCALL);
    EXPECT_EQ(h.device->SetRenderState(D3DRS_ALPHATESTENABLE, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(h.device->SetRenderState(D3DRS_SRCBLEND, 11), D3DERR_INVALIDCALL);
}

TEST(D3D9Depth, TestAgainstTheAutomaticBufferAndASeededBackBuffer) {
    constexpr int N = 8;
    DeviceHolder h(N, N, /*depth=*/true);
    IDirect3DSurface9* depth = nullptr;
    ASSERT_EQ(h.device->GetDepthStencilSurface(&depth), D3D_OK);
    D3DSURFACE_DESC desc;
    depth->GetDesc(&desc);
    EXPECT_EQ(desc.Format, D3DFMT_D32F_LOCKABLE);
    D3DLOCKED_RECT r;
    // The depth buffer is filled through its lock with 0.25 on the left half and 0.75 on the
    // right, so one draw at 0.5 fails and passes within the same picture.
    ASSERT_EQ(depth->LockRect(&r, nullptr, 0), D3D_OK);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            const float z = x < N / 2 ? 0.25f : 0.75f;
            std::memcpy(static_cast<uint8_t*>(r.pBits) + size_t(y) * size_t(r.Pitch) + x * 4, &z,
                        4);
        }
    depth->UnlockRect();
    // The back buffer seeded with a picture through its lock.
    IDirect3DSurface9* back = nullptr;
    h.device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back);
    ASSERT_EQ(back->LockRect(&r, nullptr, 0), D3D_OK);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            // Green grows with y and blue with x, so every pixel differs from the others and from
            // white, and a shifted or mirrored row would show.
            const uint32_t p = 0xFF000000u | uint32_t(y * 16) << 8 | uint32_t(x * 16);
            std::memcpy(static_cast<uint8_t*>(r.pBits) + size_t(y) * size_t(r.Pitch) + x * 4, &p,
                        4);
        }
    back->UnlockRect();
    back->Release();
    h.shader(kWhite);
    h.device->SetRenderState(D3DRS_ZFUNC, D3DCMP_LESS);
    // Drawn directly, without a clear, because the seeded colours and depths have to be what the
    // draw meets.
    const Vertex quad[4] = {{-1, 1, 0.5f, 0, 0, 0},
                            {1, 1, 0.5f, 1, 0, 0},
                            {-1, -1, 0.5f, 0, 1, 0},
                            {1, -1, 0.5f, 1, 1, 0}};
    h.device->BeginScene();
    h.device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex));
    h.device->EndScene();
    const std::vector<uint32_t> px = h.pixels();
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            const uint32_t seeded = 0xFF000000u | uint32_t(y * 16) << 8 | uint32_t(x * 16);
            EXPECT_EQ(px[size_t(y * N + x)], x < N / 2 ? seeded : 0xFFFFFFFFu) << x << "," << y;
        }
    // Column 0 of the first row was rejected and column 7 was drawn, so these two values show that
    // depth is written where the test passes and nowhere else.
    ASSERT_EQ(depth->LockRect(&r, nullptr, 0), D3D_OK);
    float z0, z7;
    std::memcpy(&z0, r.pBits, 4);
    std::memcpy(&z7, static_cast<uint8_t*>(r.pBits) + 7 * 4, 4);
    depth->UnlockRect();
    EXPECT_EQ(z0, 0.25f); // failed: kept
    EXPECT_EQ(z7, 0.5f);  // passed: written
    // Depth off: the picture is drawn over everywhere.
    ASSERT_EQ(h.device->SetDepthStencilSurface(nullptr), D3D_OK);
    h.shader("ps_3_0\ndef c0, 0, 0, 0, 1\nmov oC0, c0\n");
    h.device->BeginScene();
    h.device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex));
    h.device->EndScene();
    EXPECT_EQ(h.pixels()[0], 0xFF000000u);
    // The reference held by depth keeps the surface alive while it is detached, so it can be
    // attached again; the reference is given back afterwards.
    EXPECT_EQ(h.device->SetDepthStencilSurface(depth), D3D_OK);
    depth->Release();
}

TEST(D3D9Life, LostResetAndReferenceCounts) {
    const size_t live = d3d9Testing::liveObjects();
    {
        // The inner block makes the holder release its device before the live objects are counted
        // again.
        DeviceHolder h(4, 4);
        IDirect3DTexture9* managed = nullptr;
        IDirect3DTexture9* pooled = nullptr;
        ASSERT_EQ(
            h.device->CreateTexture(2, 2, 1, 0, D3DFMT_R32F, D3DPOOL_MANAGED, &managed, nullptr),
            D3D_OK);
        ASSERT_EQ(
            h.device->CreateTexture(2, 2, 1, 0, D3DFMT_R32F, D3DPOOL_DEFAULT, &pooled, nullptr),
            D3D_OK);
        D3DLOCKED_RECT r;
        managed->LockRect(0, &r, nullptr, 0);
        // A marker that is looked up again after the Reset, to show that managed contents survive
        // it.
        const float v = 0.375f;
        std::memcpy(r.pBits, &v, 4);
        managed->UnlockRect(0);

        EXPECT_EQ(h.device->TestCooperativeLevel(), D3D_OK);
        // The device must go from lost, to not reset, to working in this order. Asking twice while
        // it is lost shows that the question itself does not move it on.
        d3d9Testing::loseDevice(h.device);
        EXPECT_EQ(h.device->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
        EXPECT_EQ(h.device->TestCooperativeLevel(), D3DERR_DEVICELOST);
        EXPECT_EQ(h.device->TestCooperativeLevel(), D3DERR_DEVICELOST);
        d3d9Testing::allowReset(h.device);
        EXPECT_EQ(h.device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
        D3DPRESENT_PARAMETERS pp;
        pp.BackBufferFormat = D3DFMT_A8R8G8B8;
        pp.Windowed = 1;
        pp.BackBufferWidth = 6;
        pp.BackBufferHeight = 3;
        pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
        // A refused Reset changes nothing: the device still answers that it has not been reset,
        // and the same parameters succeed once the obstacles are gone.
        EXPECT_EQ(h.device->Reset(&pp), D3DERR_INVALIDCALL); // the default-pool texture
        EXPECT_EQ(h.device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
        EXPECT_EQ(pooled->Release(), 0u);
        // The default-pool texture has been released by now, so the held back buffer is the one
        // thing that can make the next Reset fail.
        IDirect3DSurface9* held = nullptr;
        h.device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &held);
        EXPECT_EQ(h.device->Reset(&pp), D3DERR_INVALIDCALL); // a held back buffer too
        held->Release();
        EXPECT_EQ(h.device->Reset(&pp), D3D_OK);
        EXPECT_EQ(h.device->TestCooperativeLevel(), D3D_OK);
        h.device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &held);
        D3DSURFACE_DESC desc;
        held->GetDesc(&desc);
        EXPECT_EQ(desc.Width, 6u);
        EXPECT_EQ(desc.Height, 3u);
        EXPECT_EQ(held->Release(), 1u);
        managed->LockRect(0, &r, nullptr, 0);
        float kept;
        std::memcpy(&kept, r.pBits, 4);
        managed->UnlockRect(0);
        EXPECT_EQ(kept, 0.375f);
        // A bound texture released to 0 leaves nothing dangling behind.
        h.device->SetTexture(0, managed);
        // An answer of 2 means that the count was 1, so binding a texture adds nothing to it. The
        // two releases then destroy the texture while it is bound, and the draw below must find
        // the stage empty.
        EXPECT_EQ(managed->AddRef(), 2u);
        EXPECT_EQ(managed->Release(), 1u);
        EXPECT_EQ(managed->Release(), 0u);
        h.shader("ps_3_0\ndcl_2d s0\ndcl_texcoord0 v0\ntexld r0, v0, s0\nmov oC0, r0\n");
        h.drawQuad();
        // The holder still has its first size, 4 x 4; its fields must follow the Reset before
        // pixels() reads the new 6 x 3 back buffer.
        h.width = 6, h.height = 3;
        EXPECT_EQ(h.pixels()[0], 0xFF000000u); // unbound: (0, 0, 0, 1)
    }
    EXPECT_EQ(d3d9Testing::liveObjects(), live);
}

TEST(D3D9Life, SceneRulesAndTheRecordOfCalls) {
    DeviceHolder h(4, 4);
    // The contents do not matter, because each draw in this test has to be refused.
    const Vertex quad[4] = {};
    EXPECT_EQ(h.device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex)),
              D3DERR_INVALIDCALL); // outside a scene
    EXPECT_EQ(h.device->EndScene(), D3DERR_INVALIDCALL);
    ASSERT_EQ(h.device->BeginScene(), D3D_OK);
    EXPECT_EQ(h.device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex)),
              D3DERR_INVALIDCALL); // no pixel shader
    h.shader(kWhite);
    // Eight bytes cannot hold even the three floats of a position, so this stride is refused
    // although shader and scene are in order.
    EXPECT_EQ(h.device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, 8), D3DERR_INVALIDCALL);
    EXPECT_EQ(h.device->EndScene(), D3D_OK);
    // Drops the calls made so far, including those of the fixture, so that the list below starts
    // with the next line.
    d3d9Testing::clearCalls(h.device);
    h.device->SetRenderState(D3DRS_ZFUNC, D3DCMP_ALWAYS);
    h.device->SetSamplerState(3, D3DSAMP_ADDRESSW, D3DTADDRESS_CLAMP);
    h.device->SetRenderState(D3DRS_WRAP4, 0);
    EXPECT_EQ(h.device->SetSamplerState(0, D3DSAMP_ADDRESSU, 4), D3DERR_INVALIDCALL); // mirror
    // The flags add up to 0x002 + 0x200 + 0x80000 = 0x80202, the number expected in the record.
    EXPECT_EQ(h.device->SetFVF(D3DFVF_XYZ | D3DFVF_TEX2 | D3DFVF_TEXCOORDSIZE4(1)), D3D_OK);
    EXPECT_EQ(h.device->SetFVF(0x012), D3DERR_INVALIDCALL); // a normal
    // Calls appear in order with their numeric arguments, and refused ones are recorded too: the
    // mirror address mode and the format 0x012, which is 18.
    const std::vector<std::string> want = {"SetRenderState(23, 8)",
                                           "SetSamplerState(3, 3, 3)",
                                           "SetRenderState(132, 0)",
                                           "SetSamplerState(0, 1, 4)",
                                           "SetFVF(" + std::to_string(0x80202) + ")",
                                           "SetFVF(18)"};
    EXPECT_EQ(d3d9Testing::calls(h.device), want);
}

TEST(D3D9Present, IntoTheWindowScaledByNearestPixels) {
    DeviceHolder h(4, 2);
    // Red is x / 4 and green is y / 2, so the eight pixels have eight different colours and a
    // misplaced one is noticed.
    h.shader("ps_3_0\ndcl vPos.xy\ndef c0, 0.25, 0.5, 0, 1\nmul r0, vPos.xyxy, c0.xyzz\n"
             "mov r0.w, c0.w\nmov oC0, r0\n");
    h.drawQuad();
    ASSERT_EQ(h.device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    // Read after Present, and the second Present below draws on the same picture, so the back
    // buffer must keep its contents across the call.
    const std::vector<uint32_t> back = h.pixels();
    WindowPixels wp = windowPixels(h.window);
    ASSERT_EQ(wp.width, 4);
    ASSERT_EQ(wp.height, 2);
    for (size_t i = 0; i < back.size(); ++i) {
        const uint32_t b = back[i];
        // The window's pixels hold red in the low byte, the back buffer holds it in bits 16 to 23,
        // so red and blue trade places: 0x400000 becomes 0x000040. The top byte is left out of the
        // comparison.
        const uint32_t asWindow = (b >> 16 & 0xFF) | (b & 0xFF00) | (b & 0xFF) << 16;
        EXPECT_EQ(wp.pixels[i] & 0xFFFFFFu, asWindow) << i;
    }
    // The window argument of Present replaces the device's own window. 4 x 2 becomes 8 x 6, two
    // columns and three rows per source pixel, so window rows 0 to 2 show row 0 and rows 3 to 5
    // show row 1.
    HWND big = createWindowEx(0, u"STATIC", u"", 0, 0, 0, 8, 6, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(h.device->Present(nullptr, nullptr, big, nullptr), D3D_OK);
    wp = windowPixels(big);
    ASSERT_EQ(wp.width, 8);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint32_t b = back[size_t((y * 2 / 6) * 4 + x * 4 / 8)];
            const uint32_t asWindow = (b >> 16 & 0xFF) | (b & 0xFF00) | (b & 0xFF) << 16;
            EXPECT_EQ(wp.pixels[size_t(y * 8 + x)] & 0xFFFFFFu, asWindow) << x << "," << y;
        }
    destroyWindow(big);
    const RECT r{0, 0, 1, 1};
    EXPECT_EQ(h.device->Present(&r, nullptr, nullptr, nullptr), D3DERR_INVALIDCALL);
}

// A ray march through a smoke volume with a transmittance table: the previews' shape.
constexpr const char* kMarch = "ps_3_0\n"
                               "dcl_texcoord0 v0.xyz\n"
                               "dcl_volume s0\n"
                               "dcl_2d s1\n"
                               "def c0, 0, 0, 0.03125, 0\n"
                               "def c1, 0.5, 0.5, 0, 0\n"
                               "def c2, 1, 1, 1, 1\n"
                               "defi i0, 32, 0, 0, 0\n"
                               "mov r0, v0\n"
                               "mov r1, c0.x\n"
                               "mov r2, c2\n"
                               "rep i0\n"
                               "  texld r3, r0, s0\n"
                               "  mov r4.xy, r3.z\n"
                               "  mov r4.y, c1.y\n"
                               "  texld r5, r4, s1\n"
                               "  mad r1.xyz, r3.x, r2.w, r1\n"
                               "  mul r2.w, r2.w, r5.w\n"
                               "  add r0.z, r0.z, c0.z\n"
                               "endrep\n"
                               "mul r1.xyz, r1, c0.z\n"
                               "sub r1.w, c2.w, r2.w\n"
                               "mov oC0, r1\n";

// Fills and binds the inputs of kMarch: the volume on stage 0, the table on stage 1. The caller
// owns both and must release them. A failed ASSERT returns from this helper alone, not from the
// calling test.
void bindMarchTextures(DeviceHolder& h, IDirect3DVolumeTexture9** vol, IDirect3DTexture9** table) {
    constexpr int N = 8;
    ASSERT_EQ(h.device->CreateVolumeTexture(N, N, N, 1, 0, D3DFMT_A16B16G16R16, D3DPOOL_MANAGED,
                                            vol, nullptr),
              D3D_OK);
    D3DLOCKED_BOX b;
    (*vol)->LockBox(0, &b, nullptr, 0);
    for (int z = 0; z < N; ++z)
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                // Density falls linearly from the centre of the cube. Texel (3, 3, 3) is 0.866
                // away and gets 1 - 0.217 = 0.783; corner (0, 0, 0) is 6.06 away and is clamped to
                // 0.
                const double d = std::hypot(x - 3.5, y - 3.5, z - 3.5) / 4.0;
                const uint16_t v = uint16_t(std::clamp(1.0 - d, 0.0, 1.0) * 65535);
                uint16_t* p = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(b.pBits) +
                                                          z * b.SlicePitch + y * b.RowPitch) +
                              x * 4;
                // The shader reads the density twice: red adds light, and blue is the coordinate
                // into the table.
                p[0] = v, p[1] = 0, p[2] = v, p[3] = 65535;
            }
    (*vol)->UnlockBox(0);
    ASSERT_EQ(
        h.device->CreateTexture(16, 2, 1, 0, D3DFMT_A32B32G32R32F, D3DPOOL_MANAGED, table, nullptr),
        D3D_OK);
    D3DLOCKED_RECT r;
    (*table)->LockRect(0, &r, nullptr, 0);
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 16; ++i) {
            float* p =
                reinterpret_cast<float*>(static_cast<uint8_t*>(r.pBits) + y * r.Pitch) + i * 4;
            p[0] = p[1] = p[2] = 1.0f;
            // The share of light that one step lets through: 1 at entry 0 and about 0.05 at entry
            // 15. Both rows are the same, so the shader's fixed second coordinate of 0.5 blends
            // equal values.
            p[3] = float(std::exp(-0.2 * i));
        }
    (*table)->UnlockRect(0);
    h.device->SetTexture(0, *vol);
    h.device->SetTexture(1, *table);
    for (DWORD s = 0; s < 2; ++s) {
        h.device->SetSamplerState(s, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
        h.device->SetSamplerState(s, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
        for (auto a : {D3DSAMP_ADDRESSU, D3DSAMP_ADDRESSV, D3DSAMP_ADDRESSW})
            h.device->SetSamplerState(s, a, D3DTADDRESS_CLAMP);
    }
}

TEST(D3D9Threads, AnyThreadCountGivesTheSameBytes) {
    DeviceHolder h(48, 40);
    IDirect3DVolumeTexture9* vol = nullptr;
    IDirect3DTexture9* table = nullptr;
    bindMarchTextures(h, &vol, &table);
    h.shader(kMarch);
    std::vector<std::vector<uint32_t>> pictures;
    // One thread gives the reference. Forty rows do not divide evenly by 3, so uneven shares are
    // covered as well as the even ones of 8.
    for (int threads : {1, 3, 8}) {
        d3d9Testing::setThreadCount(h.device, threads);
        h.drawQuad(0xFF102030);
        pictures.push_back(h.pixels());
    }
    // Compared exactly and without tolerance: the split of the work must not change the arithmetic
    // of any pixel.
    EXPECT_EQ(pictures[0], pictures[1]);
    EXPECT_EQ(pictures[0], pictures[2]);
    // The smoke ball is there: the centre is lit, the corner is not.
    EXPECT_NE(pictures[0][size_t(20 * 48 + 24)], pictures[0][0]);
    vol->Release();
    table->Release();
}

TEST(D3D9Budget, PixelsOverTheBudgetAreDiscardedWithOneWarningPerDraw) {
    DeviceHolder h(3, 2);
    // Three nested loops of 255 make about 16.6 million additions per pixel, and each of the six
    // pixels runs over the budget on its own.
    h.shader("ps_3_0\ndefi i0, 255, 0, 0, 0\ndef c1, 1, 1, 1, 1\n"
             "rep i0\nrep i0\nrep i0\nadd r0, r0, c1\nendrep\nendrep\nendrep\nmov oC0, r0\n");
    // Static because the sink is a plain function pointer and its lambda cannot capture a local.
    // It outlives the test, hence the clear.
    static std::vector<std::string> texts;
    texts.clear();
    setDebugSink([](const char* text, void*) { texts.push_back(text); }, nullptr);
    h.drawQuad(0xFF0000FF);
    // Removed before the checks, so that a failing ASSERT cannot leave the sink installed for
    // later tests.
    setDebugSink(nullptr, nullptr);
    EXPECT_EQ(d3d9Testing::budgetExceeded(h.device), 6u);
    ASSERT_EQ(texts.size(), 1u);
    // The six pixels share one message that carries their number.
    EXPECT_NE(texts[0].find("6 pixels over the budget"), std::string::npos) << texts[0];
    for (uint32_t p : h.pixels())
        EXPECT_EQ(p, 0xFF0000FFu); // nothing written
}

TEST(D3D9Budget, ADrawStopsOnceEnoughOfItsPixelsRunOverTheBudget) {
    // 4,096 pixels of a program far over the budget: without a stop the draw would run for
    // about 4e9 instructions; it stops after 64 of them (one more a band may be finishing).
    for (int threads : {1, 4}) {
        // A new device for each thread count, so that neither the count of pixels over the budget
        // nor the picture carries over from the round before.
        DeviceHolder h(64, 64);
        d3d9Testing::setThreadCount(h.device, threads);
        h.shader("ps_3_0\ndefi i0, 255, 0, 0, 0\ndef c1, 1, 1, 1, 1\n"
                 "rep i0\nrep i0\nrep i0\nadd r0, r0, c1\nendrep\nendrep\nendrep\nmov oC0, r0\n");
        static std::vector<std::string> texts;
        texts.clear();
        setDebugSink([](const char* text, void*) { texts.push_back(text); }, nullptr);
        h.drawQuad(0xFF0000FF);
        setDebugSink(nullptr, nullptr);
        const uint64_t over = d3d9Testing::budgetExceeded(h.device);
        // One thread must stop at exactly 64. With four, the other three may each still be
        // finishing a pixel when the limit is reached, so up to 67 are accepted.
        EXPECT_GE(over, 64u) << threads;
        EXPECT_LE(over, 64u + uint64_t(threads) - 1) << threads;
        // The warning about the budget comes first and the notice that the draw was stopped
        // second, so the order of the two messages is part of the check.
        ASSERT_EQ(texts.size(), 2u) << threads;
        EXPECT_NE(texts[1].find("the draw stopped after 64 pixels"), std::string::npos) << texts[1];
        for (uint32_t p : h.pixels())
            EXPECT_EQ(p, 0xFF0000FFu); // nothing written
    }
}

} // namespace
} // namespace KovaOS

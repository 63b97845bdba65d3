// The software Direct3D 9 device against plain C++: a ray march of 64 texld steps through a 128^3
// A16B16G16R16 volume with a transmittance-table look-up per step, over a 512 x 512 target,
// beside the same march written as a C++ loop over the same texture memory (the floor). Goal:
// at most 12x the loop on one thread, and the same ratio on all threads. Counters: pixels and
// executed instructions per second.
#include "platform/os/d3d9/d3d9.h"
#include "platform/os/d3d9/d3dx9.h"
#include "platform/os/d3d9/testing.h"
#include "platform/os/win32/window.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using namespace KovaOS;

namespace {

constexpr int kSize = 512;
constexpr int kVolume = 128;
constexpr int kTable = 256;
// The shader text repeats this count as the loop count in i0 and as the step 1/64 = 0.015625 in
// c1.z, so a change here must be made in kMarch too or the two marches stop matching.
constexpr int kSteps = 64;

// r2 is the sample position, r3.xyz the gathered colour and r3.w the transmittance so far, which
// starts at 1. Each pass reads the density into r4.x and uses it as the table's u, with v = 0.25,
// the centre of the first of two rows. It then adds (1 - r6.w) * r3.w to the colour before r3.w is
// multiplied by r6.w, since the colour needs the transmittance in front of this step.
constexpr const char* kMarch = "ps_3_0\n"
                               "dcl_texcoord0 v0.xyz\n"
                               "dcl_volume s0\n"
                               "dcl_2d s1\n"
                               "def c0, 0.015625, 0, 0.25, 1\n"
                               "def c1, 0, 0, 0.015625, 0\n"
                               "defi i0, 64, 0, 0, 0\n"
                               "mov r2.xyz, v0\n"
                               "mov r3, c0.y\n"
                               "mov r3.w, c0.w\n"
                               "rep i0\n"
                               "  texld r4, r2, s0\n"
                               "  mov r5.x, r4.x\n"
                               "  mov r5.y, c0.z\n"
                               "  texld r6, r5, s1\n"
                               "  add r7.w, c0.w, -r6.w\n"
                               "  mul r7.w, r7.w, r3.w\n"
                               "  add r3.xyz, r3, r7.w\n"
                               "  mul r3.w, r3.w, r6.w\n"
                               "  add r2.xyz, r2, c1\n"
                               "endrep\n"
                               "mov oC0, r3\n";
// Three moves come before the loop; rep and the final mov make the other two. Each pass runs nine
// instructions plus endrep, so a pixel costs 5 + 64 * 10 = 645.
constexpr double kInstructionsPerPixel = 3 + 2 + kSteps * (9 + 1); // body and endrep

struct Scene {
    HWND window = nullptr;
    IDirect3DDevice9* device = nullptr;
    IDirect3DVolumeTexture9* volume = nullptr;
    IDirect3DTexture9* table = nullptr;
    IDirect3DPixelShader9* shader = nullptr;
    // These point into the textures' own memory, with the pitches the locks returned, so that the
    // plain march reads the very texels the device samples.
    const uint8_t* volumeBits = nullptr;
    size_t rowPitch = 0, slicePitch = 0;
    const uint8_t* tableBits = nullptr;
    size_t tablePitch = 0;

    Scene() {
        window = createWindowEx(0, u"STATIC", u"", 0, 0, 0, kSize, kSize, nullptr, nullptr, nullptr,
                                nullptr);
        IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
        D3DPRESENT_PARAMETERS pp;
        pp.BackBufferWidth = pp.BackBufferHeight = kSize;
        pp.BackBufferFormat = D3DFMT_A8R8G8B8;
        pp.Windowed = 1;
        d3d->CreateDevice(0, D3DDEVTYPE_HAL, window, 0, &pp, &device);
        // The device is used long after this, so it must not depend on this local reference.
        d3d->Release();
        device->CreateVolumeTexture(kVolume, kVolume, kVolume, 1, 0, D3DFMT_A16B16G16R16,
                                    D3DPOOL_MANAGED, &volume, nullptr);
        D3DLOCKED_BOX box;
        volume->LockBox(0, &box, nullptr, 0);
        for (int z = 0; z < kVolume; ++z)
            for (int y = 0; y < kVolume; ++y)
                for (int x = 0; x < kVolume; ++x) {
                    // Voxel indices run from 0 to 127, so 63.5 is the centre. Density falls
                    // linearly from the centre to 0 at 64 voxels: voxel (63, 63, 63) has r =
                    // 0.0135 and stores 64648, while a corner has r = 1.72 and is clamped to 0.
                    const double r = std::hypot(x - 63.5, y - 63.5, z - 63.5) / 64.0;
                    const uint16_t v = uint16_t(std::clamp(1.0 - r, 0.0, 1.0) * 65535);
                    uint16_t* p = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(box.pBits) +
                                                              size_t(z) * box.SlicePitch +
                                                              size_t(y) * box.RowPitch) +
                                  x * 4;
                    // Red comes first in memory for this format. It is the channel both marches
                    // use as density: r4.x in the shader, the first two bytes of the texel in
                    // densityAt.
                    p[0] = v, p[1] = 0, p[2] = v, p[3] = 65535;
                }
        // Kept beyond the unlock, so the plain march relies on the device leaving this memory in
        // place while the texture lives.
        volumeBits = static_cast<const uint8_t*>(box.pBits);
        rowPitch = size_t(box.RowPitch), slicePitch = size_t(box.SlicePitch);
        volume->UnlockBox(0);
        device->CreateTexture(kTable, 2, 1, 0, D3DFMT_A32B32G32R32F, D3DPOOL_MANAGED, &table,
                              nullptr);
        D3DLOCKED_RECT r;
        table->LockRect(0, &r, nullptr, 0);
        for (int y = 0; y < 2; ++y)
            for (int i = 0; i < kTable; ++i) {
                float* p =
                    reinterpret_cast<float*>(static_cast<uint8_t*>(r.pBits) + y * r.Pitch) + i * 4;
                p[0] = p[1] = p[2] = 1.0f;
                // Alpha holds the transmittance of one step: 1 at entry 0, 0.135 at entry 128 and
                // 0.0186 at entry 255. Both rows are the same, so filtering between them changes
                // nothing.
                p[3] = float(std::exp(-4.0 * i / kTable));
            }
        tableBits = static_cast<const uint8_t*>(r.pBits);
        tablePitch = size_t(r.Pitch);
        table->UnlockRect(0);
        ID3DXBuffer* code = nullptr;
        D3DXAssembleShader(kMarch, UINT(std::strlen(kMarch)), nullptr, nullptr, 0, &code, nullptr);
        device->CreatePixelShader(static_cast<const DWORD*>(code->GetBufferPointer()), &shader);
        code->Release();
        // Shader, textures and states are set once here and drawOnce relies on them, so code that
        // changes them on this device would change what is timed.
        device->SetPixelShader(shader);
        device->SetTexture(0, volume);
        device->SetTexture(1, table);
        for (DWORD s = 0; s < 2; ++s) {
            // The volume's 128 texels span 512 pixels, so it is magnified. Linear filtering and
            // clamped addresses are what axis and the interpolation below reproduce.
            device->SetSamplerState(s, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
            for (auto a : {D3DSAMP_ADDRESSU, D3DSAMP_ADDRESSV, D3DSAMP_ADDRESSW})
                device->SetSamplerState(s, a, D3DTADDRESS_CLAMP);
        }
        device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        // Must describe Vertex exactly: three position floats, then one set of three texture
        // coordinates.
        device->SetFVF(D3DFVF_XYZ | D3DFVF_TEX1 | D3DFVF_TEXCOORDSIZE3(0));
    }
};

// Built on the first call, which both benchmarks make before their timed loops, so the set-up is
// not measured.
Scene& scene() {
    static Scene s;
    return s;
}

struct Vertex {
    float x, y, z, u, v, w;
};

// The strip covers the whole target, with x and y of the texture coordinate running from 0 to 1
// and z at 0, the front face where each ray starts.
void drawOnce(Scene& s) {
    const Vertex quad[4] = {{-1, 1, 0.5f, 0, 0, 0},
                            {1, 1, 0.5f, 1, 0, 0},
                            {-1, -1, 0.5f, 0, 1, 0},
                            {1, -1, 0.5f, 1, 1, 0}};
    s.device->BeginScene();
    s.device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex));
    s.device->EndScene();
}

void BM_DeviceMarch(benchmark::State& state) {
    Scene& s = scene();
    // The device is shared between runs and keeps its setting, so each run sets its own count
    // before timing.
    d3d9Testing::setThreadCount(s.device, int(state.range(0)));
    for (auto _ : state)
        drawOnce(s);
    const double pixels = double(kSize) * kSize * double(state.iterations());
    state.counters["pixels/s"] = benchmark::Counter(pixels, benchmark::Counter::kIsRate);
    state.counters["instructions/s"] =
        benchmark::Counter(pixels * kInstructionsPerPixel, benchmark::Counter::kIsRate);
}

// The same march in C++: trilinear volume reads and bilinear table reads over the same memory.
inline float u16(const uint8_t* p) {
    // Low byte first, then scaled to 0..1: bytes 00 80 give 32768 / 65535, just over 0.5.
    return float(unsigned(p[0]) | unsigned(p[1]) << 8) / 65535.0f;
}

// Finds the two texels around coordinate c and the weight f of the second. Texel centres lie at (i
// + 0.5) / n, hence the half subtracted: c = 0.5 with n = 128 gives t = 63.5, texels 63 and 64, f
// = 0.5. At c = 0, t is -0.5 and both indices clamp to 0, so the edge texel is returned whatever f
// is.
inline void axis(float c, int n, int& i0, int& i1, float& f) {
    const float t = std::clamp(c * float(n) - 0.5f, -1.0f, float(n));
    const float fl = std::floor(t);
    f = t - fl;
    i0 = std::clamp(int(fl), 0, n - 1);
    i1 = std::clamp(int(fl) + 1, 0, n - 1);
}

float densityAt(const Scene& s, float x, float y, float z) {
    int x0, x1, y0, y1, z0, z1;
    float fx, fy, fz;
    axis(x, kVolume, x0, x1, fx);
    axis(y, kVolume, y0, y1, fy);
    axis(z, kVolume, z0, z1, fz);
    auto at = [&](int xi, int yi, int zi) {
        return u16(s.volumeBits + size_t(zi) * s.slicePitch + size_t(yi) * s.rowPitch +
                   size_t(xi) * 8);
    };
    // The digits in these names are the y and z sides; x is already blended. The y blend and then
    // the z blend follow.
    const float c00 = at(x0, y0, z0) + fx * (at(x1, y0, z0) - at(x0, y0, z0));
    const float c10 = at(x0, y1, z0) + fx * (at(x1, y1, z0) - at(x0, y1, z0));
    const float c01 = at(x0, y0, z1) + fx * (at(x1, y0, z1) - at(x0, y0, z1));
    const float c11 = at(x0, y1, z1) + fx * (at(x1, y1, z1) - at(x0, y1, z1));
    const float c0 = c00 + fy * (c10 - c00), c1 = c01 + fy * (c11 - c01);
    return c0 + fz * (c1 - c0);
}

float transmittanceAt(const Scene& s, float u) {
    int x0, x1, y0, y1;
    float fx, fy;
    axis(u, kTable, x0, x1, fx);
    // Gives t = 0, so rows 0 and 1 with weight 0. The second row is still read, which keeps the
    // full cost of a bilinear look-up.
    axis(0.25f, 2, y0, y1, fy);
    auto at = [&](int xi, int yi) {
        float v;
        // Texels are 16 bytes and alpha is the last float, at offset 12.
        std::memcpy(&v, s.tableBits + size_t(yi) * s.tablePitch + size_t(xi) * 16 + 12, 4);
        return v;
    };
    const float a = at(x0, y0) + fx * (at(x1, y0) - at(x0, y0));
    const float b = at(x0, y1) + fx * (at(x1, y1) - at(x0, y1));
    return a + fy * (b - a);
}

// Handles rows y0 up to but not including y1 and writes only their pixels, so threads with
// separate bands can share out without a lock.
void marchRows(const Scene& s, int y0, int y1, std::vector<float>& out) {
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < kSize; ++x) {
            float px = (x + 0.5f) / kSize, py = (y + 0.5f) / kSize, pz = 0.0f;
            float colour = 0.0f, t = 1.0f;
            for (int i = 0; i < kSteps; ++i) {
                const float d = densityAt(s, px, py, pz);
                const float tt = transmittanceAt(s, d);
                colour += (1.0f - tt) * t;
                t *= tt;
                pz += 1.0f / kSteps;
            }
            // Each step moves (1 - tt) * t from t to colour, so the sum stays at 1 apart from
            // rounding. Storing it makes both values needed.
            out[size_t(y) * kSize + size_t(x)] = colour + t;
        }
}

void BM_PlainMarch(benchmark::State& state) {
    Scene& s = scene();
    const int threads = int(state.range(0));
    std::vector<float> out(size_t(kSize) * kSize);
    for (auto _ : state) {
        std::vector<std::thread> workers;
        // Rounded up so that no row is left over: 6 threads get 86 rows each, and the last band,
        // from 430, is cut at 512. The calling thread takes the first band, and starting the
        // workers counts in the time.
        const int rows = (kSize + threads - 1) / threads;
        for (int t = 1; t < threads; ++t)
            workers.emplace_back(
                [&, t] { marchRows(s, t * rows, std::min(kSize, (t + 1) * rows), out); });
        marchRows(s, 0, std::min(kSize, rows), out);
        for (std::thread& w : workers)
            w.join();
        benchmark::DoNotOptimize(out.data());
    }
    const double pixels = double(kSize) * kSize * double(state.iterations());
    state.counters["pixels/s"] = benchmark::Counter(pixels, benchmark::Counter::kIsRate);
}

// hardware_concurrency may return 0 when the count is unknown, which becomes 1. Defined above the
// registrations because they read it during start-up, in order of definition.
const int kAllThreads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));

// Wall time, because the calling thread's CPU time would leave out the work of the other threads.
BENCHMARK(BM_DeviceMarch)->Arg(1)->Arg(kAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainMarch)->Arg(1)->Arg(kAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The host viewport picture of a 640 x 480 view with one FixtureGpuBox drawn by a 64-step ray
// march through a 64^3 A16B16G16R16 volume, against the same march as a C++ loop over as many
// pixels (trilinear reads of the same texels). Goal: at most 12x the loop on one thread, and the
// picture at 8 threads at least 4x faster than at 1.
#include "platform/host/gpu_preview.h"
#include "platform/host/module.h"
#include "tools/kova/host/host_scene.h"
#include "tools/kova/host/raster.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Times one picture made two ways: a JSON scene drawn through drawView, and a plain loop that does
// a like march by hand. Both take their texels from volumeTexels; the scene gets them, with the
// shader text, through temporary files, while the loop indexes the vector directly. Scene building
// and the thread setting come before the timed loop, so neither counts towards the picture's time.
constexpr int kVolume = 64;
// The shader holds this count as literals, 64 in i0 and 1/64 = 0.015625 in c10 and c11, so all of
// them must change together.
constexpr int kSteps = 64;

// The position is taken into texture space once, before the loop. Each step then adds c10, which
// moves r2 by 1/64 along z alone, and c11.x weights each read so that the sum is a mean.
const char* kEffect = R"(float4x4 boxToTexture : register(c2);
texture3D volume : register(s0);
technique March { pass P0 { PixelShader = asm {
    ps_3_0
    dcl_texcoord0 v0.xyz
    dcl_volume s0
    def c10, 0, 0, 0.015625, 1
    def c11, 0.015625, 0, 0, 0
    defi i0, 64, 0, 0, 0
    mov r0.xyz, v0
    mov r0.w, c10.w
    m4x4 r2, r0, c2
    mov r3, c10.x
    rep i0
      texld r4, r2, s0
      mad r3, r4, c11.x, r3
      add r2.xyz, r2, c10
    endrep
    mov r3.w, c10.w
    mov oC0, r3
}; } }
)";

std::vector<uint16_t> volumeTexels() {
    std::vector<uint16_t> v(size_t(kVolume) * kVolume * kVolume * 4);
    for (size_t i = 0; i < v.size(); ++i) {
        // Keeps bits 16 to 31 of the product, a fixed pattern that is the same on every run: i = 1
        // gives 0x9E3779B1 >> 16 = 0x9E37, or 40503.
        v[i] = uint16_t((i * 2654435761u) >> 16);
    }
    return v;
}

struct Files {
    std::string dir;
    Files() {
        char pattern[] = "/tmp/host_gpu_bench_XXXXXX";
        dir = mkdtemp(pattern);
        std::ofstream(dir + "/march.fx") << kEffect;
        const auto v = volumeTexels();
        // The temporary stream closes at the end of the statement, so all 64 * 64 * 64 * 4 * 2 =
        // 2097152 bytes are written before a scene asks for them.
        std::ofstream(dir + "/vol.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 2));
    }
    ~Files() {
        unlink((dir + "/march.fx").c_str());
        unlink((dir + "/vol.raw").c_str());
        // rmdir removes only an empty folder, so both files must be unlinked first.
        rmdir(dir.c_str());
    }
};

void BM_HostGpuItemPicture(benchmark::State& state) {
    // Made on the first call and kept until exit, so the 1 and 8 thread runs share the same files.
    static Files files;
    kovahost::HostSceneOptions options;
    options.moduleFolders = {KOVA_MODULES_DIR};
    kovahost::HostSceneInfo info;
    std::string error;
    const std::string text =
        R"({"format": "kova-host-scene", "version": 1, "modules": ["hostfixture"],
            "views": [{"name": "p", "projection": "perspective", "eye": [0.5, -1.2, 0.5],
                       "target": [0.5, 0.5, 0.5], "fov": 60, "size": [640, 480]}],
            "nodes": [{"name": "g", "object": {"class": "FixtureGpuBox", "params": {
                "size": [1, 1, 1], "effect": ")" +
        files.dir + R"(/march.fx", "volume": ")" + files.dir +
        R"(/vol.raw", "volumeDims": [64, 64, 64], "cull": 1}}}]})";
    if (!kovahost::buildHostScene(text, files.dir + "/s.json", options, info, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    KovaHost::gpu::setThreads(int(state.range(0)));
    ViewExp view(info.views.at(0));
    for (auto _ : state) {
        kovahost::Image image;
        kovahost::drawView(view, 0, image, nullptr);
        benchmark::DoNotOptimize(image.rgb.data());
    }
    // Put back to 1 so that the count does not carry over into whatever runs next.
    KovaHost::gpu::setThreads(1);
    state.SetItemsProcessed(int64_t(state.iterations()) * 640 * 480);
}

// The march in C++ over every pixel of the picture: 64 trilinear reads each.
void BM_PlainMarch(benchmark::State& state) {
    const auto v = volumeTexels();
    auto texel = [&](int x, int y, int z, int c) {
        // Clamping repeats the edge texel for neighbours that fall outside the volume.
        x = std::clamp(x, 0, kVolume - 1);
        y = std::clamp(y, 0, kVolume - 1);
        z = std::clamp(z, 0, kVolume - 1);
        return float(v[((size_t(z) * kVolume + size_t(y)) * kVolume + size_t(x)) * 4 + size_t(c)]) /
               65535.0f;
    };
    std::vector<float> out(size_t(640) * 480 * 3);
    for (auto _ : state) {
        for (int py = 0; py < 480; ++py) {
            for (int px = 0; px < 640; ++px) {
                float p[3] = {(float(px) + 0.5f) / 640.0f, (float(py) + 0.5f) / 480.0f, 0};
                float acc[3] = {0, 0, 0};
                for (int s = 0; s < kSteps; ++s) {
                    // Texel centres lie at half steps. At p[2] = 0, fz is -0.5 and both z
                    // neighbours clamp to slice 0; one step later fz is 0.5, an even blend of
                    // slices 0 and 1.
                    const float fx = p[0] * kVolume - 0.5f, fy = p[1] * kVolume - 0.5f,
                                fz = p[2] * kVolume - 0.5f;
                    const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy)),
                              z0 = int(std::floor(fz));
                    const float ax = fx - float(x0), ay = fy - float(y0), az = fz - float(z0);
                    for (int c = 0; c < 3; ++c) {
                        float r = 0;
                        for (int k = 0; k < 8; ++k) {
                            // Bits 0, 1 and 2 of k pick the upper neighbour in x, y and z: k = 5
                            // weighs corner (x0 + 1, y0, z0 + 1) by ax * (1 - ay) * az.
                            const float w = ((k & 1) ? ax : 1 - ax) * ((k & 2) ? ay : 1 - ay) *
                                            ((k & 4) ? az : 1 - az);
                            r += w * texel(x0 + (k & 1), y0 + ((k >> 1) & 1), z0 + (k >> 2), c);
                        }
                        acc[c] += r * (1.0f / kSteps);
                    }
                    p[2] += 1.0f / kSteps;
                }
                std::copy(acc, acc + 3, &out[(size_t(py) * 640 + size_t(px)) * 3]);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 640 * 480);
}

} // namespace

// Real time is used because the main thread's CPU time would leave out work done on other threads.
BENCHMARK(BM_HostGpuItemPicture)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainMarch)->Unit(benchmark::kMillisecond)->UseRealTime();

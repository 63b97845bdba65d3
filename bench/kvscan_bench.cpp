// The kvscan reader's load of a scrambled 64-light, 16-view scan of 128 × 128 float images
// (200 MB of pixels, from the page cache) against the floor measured here: fread of the same
// bytes into one buffer plus one XOR pass over them. Goal: within 1.5× of the floor.
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/util/module_log.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLights = 64, kViews = 16, kSide = 128;

void put(std::FILE* f, uint32_t v) {
    std::fwrite(&v, 4, 1, f);
}

// The benchmark's own writer of the layout: header, key block, one light-shot chunk.
const std::string& scanFile() {
    static const std::string path = [] {
        std::string p = "/tmp/kvscan_bench_" + std::to_string(getpid()) + ".kvscan";
        std::FILE* f = std::fopen(p.c_str(), "wb");
        put(f, 0x4353564Bu);
        put(f, 1);
        const char key[] = "bench";
        put(f, 0x51FA0002u);
        put(f, 5);
        std::fwrite(key, 1, 5, f);
        unsigned char withMarker[6] = {'b', 'e', 'n', 'c', 'h', 0x4B};
        uint32_t state = KovaScan::keyStreamSeed(withMarker, 5);
        put(f, 6);
        put(f, kLights);
        std::vector<uint16_t> words(size_t(kSide) * kSide * 6);
        for (int l = 0; l < kLights; ++l) {
            put(f, 2);
            put(f, 0);
            put(f, 0);
            put(f, kViews);
            for (int v = 0; v < kViews; ++v) {
                put(f, 2);
                put(f, kSide);
                put(f, kSide);
                std::fputc(0, f);
                std::vector<float> pixels(size_t(kSide) * kSide * 3, 0.25f + 0.01f * float(v));
                std::memcpy(words.data(), pixels.data(), words.size() * 2);
                for (uint16_t& w : words) {
                    state = state * 1103515245u + 12345u;
                    w = uint16_t(w ^ (state >> 16));
                }
                std::fwrite(words.data(), 2, words.size(), f);
            }
        }
        put(f, 0);
        std::fclose(f);
        return p;
    }();
    // The 200 MB file goes when the program ends.
    static const struct Remover {
        ~Remover() { std::remove(path.c_str()); }
    } remover;
    return path;
}

void BM_Load(benchmark::State& state) {
    const std::string& path = scanFile();
    KovaScan::setLogFilePath(nullptr);
    for (auto _ : state) {
        KovaScan::DataHolder holder;
        if (!holder.Load(path.c_str())) {
            state.SkipWithError("the scan did not load");
            return;
        }
        benchmark::DoNotOptimize(holder.lightShots[kLights - 1].images[kViews - 1].data[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLights) * kViews * kSide *
                            kSide * 12);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// The floor: the file's bytes read into one buffer, then one XOR pass over its 16-bit words.
void BM_FreadXorFloor(benchmark::State& state) {
    const std::string& path = scanFile();
    std::vector<uint16_t> buffer;
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        buffer.resize(size_t(size) / 2);
        const size_t got = std::fread(buffer.data(), 2, buffer.size(), f);
        std::fclose(f);
        for (size_t i = 0; i < got; ++i) {
            buffer[i] = uint16_t(buffer[i] ^ 0x5A5A);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()) * 2);
}
BENCHMARK(BM_FreadXorFloor)->Unit(benchmark::kMillisecond);

} // namespace

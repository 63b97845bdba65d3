// Loading a base image from a file into an in-memory mip-mapped buffer (decode, conversion to
// the buffer's texels, level 0 only) beside OpenImageIO reading the same file into a plain
// buffer of the same channel type: 8-bit RGBA PNG into RGB32Bmp texels, half RGBA OpenEXR into
// float AColorBmp texels, at 1 and 16 Mpx. The files are written by OpenImageIO into a folder
// of the run's own, removed with it.
#include "texture/buffers/mip_map_buffer.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imageio.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace KUtils;

namespace {

struct Files {
    std::filesystem::path dir;
    std::map<std::string, std::string> paths;
    Files() {
        dir = std::filesystem::temp_directory_path() /
              ("kova_texture_load_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // The file of kind ("png" or "exr") at side x side pixels, written on first use.
    const std::string& get(const std::string& kind, int side) {
        const std::string key = kind + std::to_string(side);
        auto found = paths.find(key);
        if (found != paths.end()) {
            return found->second;
        }
        const std::string path = (dir / (key + "." + kind)).string();
        const OIIO::TypeDesc type = kind == "png" ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::HALF;
        OIIO::ImageBuf image(OIIO::ImageSpec(side, side, 4, type));
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const float c[4] = {float(x & 255) / 255.0f, float(y & 255) / 255.0f,
                                    float((x ^ y) & 255) / 255.0f, 1.0f};
                image.setpixel(x, y, c);
            }
        }
        if (!image.write(path)) {
            std::abort();
        }
        return paths[key] = path;
    }
};

Files& files() {
    static Files f;
    return f;
}

template <class T>
void BM_KovaLoad(benchmark::State& state, const char* kind) {
    const int side = int(state.range(0));
    const std::string& path = files().get(kind, side);
    for (auto _ : state) {
        MipMapBmpBuf<T> buffer(nullptr, nullptr);
        const ErrorCode e = buffer.load(path.c_str(), nullptr, nullptr, nullptr, 0);
        if (!e.isSuccess() || buffer.getWidth() != side) {
            state.SkipWithError("the buffer did not load the file");
            break;
        }
        benchmark::DoNotOptimize(buffer.level0Image);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
}

void BM_OIIORead(benchmark::State& state, const char* kind, OIIO::TypeDesc type) {
    const int side = int(state.range(0));
    const std::string& path = files().get(kind, side);
    std::vector<unsigned char> pixels(size_t(side) * size_t(side) * 4 * type.size());
    for (auto _ : state) {
        auto in = OIIO::ImageInput::open(path);
        if (!in || !in->read_image(0, 0, 0, 4, type, pixels.data())) {
            state.SkipWithError("OpenImageIO did not read the file");
            break;
        }
        in->close();
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
}

void BM_KovaLoad_PNG_RGB32(benchmark::State& s) {
    BM_KovaLoad<RGB32Bmp>(s, "png");
}
void BM_OIIORead_PNG_UInt8(benchmark::State& s) {
    BM_OIIORead(s, "png", OIIO::TypeDesc::UINT8);
}
void BM_KovaLoad_EXR_AColor(benchmark::State& s) {
    BM_KovaLoad<AColorBmp>(s, "exr");
}
void BM_OIIORead_EXR_Float(benchmark::State& s) {
    BM_OIIORead(s, "exr", OIIO::TypeDesc::FLOAT);
}

void sides(benchmark::internal::Benchmark* b) {
    b->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_KovaLoad_PNG_RGB32)->Apply(sides);
BENCHMARK(BM_OIIORead_PNG_UInt8)->Apply(sides);
BENCHMARK(BM_KovaLoad_EXR_AColor)->Apply(sides);
BENCHMARK(BM_OIIORead_EXR_Float)->Apply(sides);

} // namespace

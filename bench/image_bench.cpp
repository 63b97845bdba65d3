// Decoding a 4096x4096 RGBA PNG and a 4096x4096 JPEG through LoadImageFile into a float sink,
// beside the same decode straight through libpng and libjpeg, into the library's 8-bit buffer
// (/0) and on into the same RGBA floats (/1). The goal: the loader within 1.2x of the library
// alone.
#include "core/error_code.h"
#include "core/image/float_image_buffer.h"
#include "core/image/load_image_file.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 4096;

// A picture with smooth gradients and some grain, so both codecs have real work to do.
std::vector<uint8_t> makePicture() {
    std::vector<uint8_t> rgba(size_t(kSize) * kSize * 4);
    uint32_t noise = 12345;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int grain = int(noise >> 28) - 8;
            uint8_t* p = &rgba[(size_t(y) * kSize + x) * 4];
            p[0] = uint8_t(std::clamp(x / 16 + grain, 0, 255));
            p[1] = uint8_t(std::clamp(y / 16 + grain, 0, 255));
            p[2] = uint8_t(128 + 127 * std::sin((x + y) * 0.01));
            p[3] = uint8_t(255 - (x ^ y) / 64);
        }
    }
    return rgba;
}

struct Files {
    std::string dir;
    std::string png;
    std::string jpeg;

    Files() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kova_image_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = pattern;
        png = dir + "/picture.png";
        jpeg = dir + "/picture.jpg";
        const std::vector<uint8_t> rgba = makePicture();
        writePng(rgba);
        writeJpeg(rgba);
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void writePng(const std::vector<uint8_t>& rgba) const {
        FILE* f = std::fopen(png.c_str(), "wb");
        png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(p);
        if (setjmp(png_jmpbuf(p))) {
            throw std::runtime_error("libpng write failed");
        }
        png_init_io(p, f);
        png_set_IHDR(p, info, kSize, kSize, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(p, info);
        for (int y = 0; y < kSize; ++y) {
            png_write_row(p, &rgba[size_t(y) * kSize * 4]);
        }
        png_write_end(p, nullptr);
        png_destroy_write_struct(&p, &info);
        std::fclose(f);
    }

    void writeJpeg(const std::vector<uint8_t>& rgba) const {
        FILE* f = std::fopen(jpeg.c_str(), "wb");
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        jpeg_stdio_dest(&c, f);
        c.image_width = kSize;
        c.image_height = kSize;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 90, TRUE);
        jpeg_start_compress(&c, TRUE);
        std::vector<uint8_t> row(size_t(kSize) * 3);
        while (c.next_scanline < c.image_height) {
            const uint8_t* src = &rgba[size_t(c.next_scanline) * kSize * 4];
            for (int x = 0; x < kSize; ++x) {
                row[size_t(x) * 3] = src[x * 4];
                row[size_t(x) * 3 + 1] = src[x * 4 + 1];
                row[size_t(x) * 3 + 2] = src[x * 4 + 2];
            }
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::fclose(f);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

void loadThroughLibrary(benchmark::State& state, const std::string& path) {
    KUtils::FloatImageBuffer sink;
    files(); // made before the timing starts
    // One load first, so the sink's storage is in place as the library's buffer is below.
    LoadImageFile(path.c_str(), nullptr, nullptr, &sink, nullptr);
    for (auto _ : state) {
        const KUtils::ErrorCode e = LoadImageFile(path.c_str(), nullptr, nullptr, &sink, nullptr);
        if (e.getCode(0) != 0) {
            state.SkipWithError(e.toCharString().ptr());
            break;
        }
        benchmark::DoNotOptimize(sink.pixels());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

void BM_LoadImageFile_PNG(benchmark::State& state) {
    loadThroughLibrary(state, files().png);
}
void BM_LoadImageFile_JPEG(benchmark::State& state) {
    loadThroughLibrary(state, files().jpeg);
}

// The library's 8-bit samples as RGBA floats, inline: what a caller of the library alone
// would do to fill the same float image.
void toFloats(const uint8_t* row, int channels, float* out) {
    for (int x = 0; x < kSize; ++x, row += channels, out += 4) {
        out[0] = float(row[0]) / 255.0f;
        out[1] = float(row[1]) / 255.0f;
        out[2] = float(row[2]) / 255.0f;
        out[3] = channels == 4 ? float(row[3]) / 255.0f : 1.0f;
    }
}

// state.range(0): 0 leaves the samples in the library's 8-bit buffer, 1 also converts them
// to RGBA floats.
void BM_libpng_alone(benchmark::State& state) {
    files();
    const bool floats = state.range(0) != 0;
    std::vector<float> image(floats ? size_t(kSize) * kSize * 4 : 0);
    std::fill(image.begin(), image.end(), 0.0f);
    std::vector<png_byte> pixels(size_t(kSize) * kSize * 4);
    std::vector<png_bytep> rows(kSize);
    for (int y = 0; y < kSize; ++y) {
        rows[size_t(y)] = &pixels[size_t(y) * kSize * 4];
    }
    for (auto _ : state) {
        FILE* f = std::fopen(files().png.c_str(), "rb");
        png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(p);
        if (setjmp(png_jmpbuf(p))) {
            state.SkipWithError("libpng read failed");
            break;
        }
        png_init_io(p, f);
        png_read_info(p, info);
        png_set_expand(p);
        png_read_update_info(p, info);
        png_read_image(p, rows.data());
        png_read_end(p, nullptr);
        if (floats) {
            for (int y = 0; y < kSize; ++y) {
                toFloats(rows[size_t(y)], 4, &image[size_t(y) * kSize * 4]);
            }
        }
        png_destroy_read_struct(&p, &info, nullptr);
        std::fclose(f);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

void BM_libjpeg_alone(benchmark::State& state) {
    files();
    const bool floats = state.range(0) != 0;
    std::vector<float> image(floats ? size_t(kSize) * kSize * 4 : 0);
    std::fill(image.begin(), image.end(), 0.0f);
    std::vector<uint8_t> pixels(size_t(kSize) * kSize * 3);
    for (auto _ : state) {
        FILE* f = std::fopen(files().jpeg.c_str(), "rb");
        jpeg_decompress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_decompress(&c);
        jpeg_stdio_src(&c, f);
        jpeg_read_header(&c, TRUE);
        jpeg_start_decompress(&c);
        while (c.output_scanline < c.output_height) {
            const size_t y = c.output_scanline;
            JSAMPROW row = &pixels[y * c.output_width * 3];
            jpeg_read_scanlines(&c, &row, 1);
            if (floats) {
                toFloats(row, 3, &image[y * kSize * 4]);
            }
        }
        jpeg_finish_decompress(&c);
        jpeg_destroy_decompress(&c);
        std::fclose(f);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

} // namespace

BENCHMARK(BM_libpng_alone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_PNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libjpeg_alone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_JPEG)->Unit(benchmark::kMillisecond);

// Decoding a 4096x4096 RGBA PNG and a 4096x4096 JPEG through LoadImageFile into a float sink,
// beside the same decode straight through libpng and libjpeg, into the library's 8-bit buffer
// (/0) and on into the same RGBA floats (/1). The goal: the loader within 1.2x of the library
// alone. TIFF (8-bit RGBA strips and 64x64 tiles, 16-bit and float RGBA strips, deflated 8-bit
// strips, which the loader decodes on its pool and again on one thread) is measured beside libtiff
// plus the same floats and, when OpenImageIO is there, beside its ImageInput::read_image into RGBA
// floats with one thread and with its default threads. OpenEXR (ZIP scan lines of half and of float
// RGBA) beside OpenEXR's own read into the same RGBA floats with the loader's thread count, and
// beside OpenImageIO likewise, and half RGBA at 1 and 64 Mpx beside OpenEXR alone. SGI (verbatim
// 8-bit RGBA) beside a decode loop over the file read whole into a kept buffer, and Radiance HDR
// (run-length scan lines) beside the loader's decode written tightly over the file read through
// one reused window, into the same floats. With OpenImageIO: PNG, JPEG, TIFF (8-bit strips),
// OpenEXR (half scan lines) and tiled OpenEXR (half, 64 x 64 tiles) at 1 and 64 Mpx, written by
// OpenImageIO, each read by the loader and by OpenImageIO into the same RGBA floats.
#include "core/error_code.h"
#include "core/image/float_image_buffer.h"
#include "core/image/load_image_file.h"
#include "core/image/tiff_strip_pool.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <benchmark/benchmark.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <Imath/half.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>

#if KOVA_BENCH_OIIO
#include <OpenImageIO/imageio.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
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
    std::string tiffStrips;
    std::string tiffTiles;
    std::string tiff16;
    std::string tiffFloat;
    std::string tiffDeflate;
    std::string sgi;
    std::string hdr;
    std::string exrHalf;
    std::string exrFloat;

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
        tiffStrips = dir + "/strips.tif";
        tiffTiles = dir + "/tiles.tif";
        tiff16 = dir + "/strips16.tif";
        tiffFloat = dir + "/stripsfloat.tif";
        tiffDeflate = dir + "/stripsdeflate.tif";
        sgi = dir + "/picture.sgi";
        hdr = dir + "/picture.hdr";
        exrHalf = dir + "/half.exr";
        exrFloat = dir + "/float.exr";
        writePng(rgba);
        writeJpeg(rgba);
        writeTiff(rgba, tiffStrips, false);
        writeTiff(rgba, tiffTiles, true);
        writeTiff(rgba, tiff16, false, 16);
        writeTiff(rgba, tiffFloat, false, 32);
        writeTiff(rgba, tiffDeflate, false, 8, COMPRESSION_ADOBE_DEFLATE);
        writeSgi(rgba);
        writeHdr(rgba);
        writeExr(rgba, exrHalf, Imf::HALF);
        writeExr(rgba, exrFloat, Imf::FLOAT);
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

    // Uncompressed unless asked: the time is the reader's, not a decompressor's. bits 8 or 16
    // (the byte times 257) unsigned, or 32: the byte / 255 as a float.
    static void writeTiff(const std::vector<uint8_t>& rgba, const std::string& path, bool tiled,
                          int bits = 8, uint16_t compression = COMPRESSION_NONE) {
        TIFF* t = TIFFOpen(path.c_str(), "w");
        if (!t) {
            throw std::runtime_error("TIFFOpen failed");
        }
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(kSize));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(kSize));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        if (bits == 32) {
            TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        }
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
        constexpr int kTile = 64;
        if (tiled) {
            TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
            TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
            std::vector<uint8_t> tile(size_t(kTile) * kTile * 4);
            for (int y0 = 0; y0 < kSize; y0 += kTile) {
                for (int x0 = 0; x0 < kSize; x0 += kTile) {
                    for (int r = 0; r < kTile; ++r) {
                        std::memcpy(&tile[size_t(r) * kTile * 4],
                                    &rgba[(size_t(y0 + r) * kSize + x0) * 4], kTile * 4);
                    }
                    TIFFWriteTile(t, tile.data(), uint32_t(x0), uint32_t(y0), 0, 0);
                }
            }
        } else if (bits == 8) {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
            for (int y = 0; y < kSize; ++y) {
                TIFFWriteScanline(t, const_cast<uint8_t*>(&rgba[size_t(y) * kSize * 4]),
                                  uint32_t(y), 0);
            }
        } else {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
            std::vector<uint16_t> wide(size_t(kSize) * 4);
            std::vector<float> floats(size_t(kSize) * 4);
            for (int y = 0; y < kSize; ++y) {
                const uint8_t* src = &rgba[size_t(y) * kSize * 4];
                for (size_t i = 0; i < size_t(kSize) * 4; ++i) {
                    wide[i] = uint16_t(src[i] * 257);
                    floats[i] = float(src[i]) / 255.0f;
                }
                void* row = bits == 16 ? static_cast<void*>(wide.data()) : floats.data();
                TIFFWriteScanline(t, row, uint32_t(y), 0);
            }
        }
        TIFFClose(t);
    }

    // ZIP scan lines (OpenEXR's default), R, G, B and A of the byte / 255.
    static void writeExr(const std::vector<uint8_t>& rgba, const std::string& path,
                         Imf::PixelType type) {
        Imf::Header header(kSize, kSize);
        for (const char* name : {"R", "G", "B", "A"}) {
            header.channels().insert(name, Imf::Channel(type));
        }
        // The file's own pixel type: OpenEXR converts on reading only.
        std::vector<float> floats(rgba.size());
        std::vector<half> halves(rgba.size());
        for (size_t i = 0; i < rgba.size(); ++i) {
            floats[i] = float(rgba[i]) / 255.0f;
            halves[i] = half(floats[i]);
        }
        Imf::OutputFile out(path.c_str(), header);
        Imf::FrameBuffer fb;
        const char* names[] = {"R", "G", "B", "A"};
        const bool isHalf = type == Imf::HALF;
        const size_t sample = isHalf ? sizeof(half) : sizeof(float);
        char* base = isHalf ? reinterpret_cast<char*>(halves.data())
                            : reinterpret_cast<char*>(floats.data());
        for (int c = 0; c < 4; ++c) {
            fb.insert(names[c], Imf::Slice(type, base + size_t(c) * sample, 4 * sample,
                                           size_t(kSize) * 4 * sample));
        }
        out.setFrameBuffer(fb);
        out.writePixels(kSize);
    }

    // Verbatim 8-bit planes, bottom row first, after the 512-byte big-endian header.
    void writeSgi(const std::vector<uint8_t>& rgba) const {
        std::vector<uint8_t> file(512 + size_t(kSize) * kSize * 4);
        auto put16 = [&](size_t at, unsigned v) {
            file[at] = uint8_t(v >> 8);
            file[at + 1] = uint8_t(v);
        };
        put16(0, 474);
        file[2] = 0; // verbatim
        file[3] = 1; // bytes a sample
        put16(4, 3);
        put16(6, kSize);
        put16(8, kSize);
        put16(10, 4);
        file[19] = 255; // pixmax
        uint8_t* out = file.data() + 512;
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < kSize; ++r) {
                const size_t y = size_t(kSize - 1 - r);
                for (int x = 0; x < kSize; ++x) {
                    *out++ = rgba[(y * kSize + x) * 4 + c];
                }
            }
        }
        writeAll(sgi, file);
    }

    // Run-length scan lines: each component as runs where the picture repeats, else literals.
    void writeHdr(const std::vector<uint8_t>& rgba) const {
        std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(kSize) +
                           " +X " + std::to_string(kSize) + "\n";
        std::vector<uint8_t> file(head.begin(), head.end());
        std::vector<uint8_t> line(size_t(kSize) * 4);
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                const uint8_t* p = &rgba[(size_t(y) * kSize + x) * 4];
                line[size_t(x)] = p[0];
                line[size_t(kSize + x)] = p[1];
                line[size_t(2 * kSize + x)] = p[2];
                line[size_t(3 * kSize + x)] = uint8_t(120 + (p[3] >> 6));
            }
            file.insert(file.end(), {2, 2, uint8_t(kSize >> 8), uint8_t(kSize & 0xFF)});
            for (int c = 0; c < 4; ++c) {
                const uint8_t* q = &line[size_t(c) * kSize];
                int x = 0;
                while (x < kSize) {
                    int run = 1;
                    while (x + run < kSize && run < 127 && q[x + run] == q[x]) {
                        ++run;
                    }
                    if (run >= 4) {
                        file.push_back(uint8_t(128 + run));
                        file.push_back(q[x]);
                        x += run;
                        continue;
                    }
                    int n = 0;
                    while (x + n < kSize && n < 128 &&
                           !(x + n + 3 < kSize && q[x + n] == q[x + n + 1] &&
                             q[x + n] == q[x + n + 2] && q[x + n] == q[x + n + 3])) {
                        ++n;
                    }
                    n = n ? n : 1;
                    file.push_back(uint8_t(n));
                    file.insert(file.end(), q + x, q + x + n);
                    x += n;
                }
            }
        }
        writeAll(hdr, file);
    }

    static void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            throw std::runtime_error("write failed: " + path);
        }
        std::fclose(f);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

// The loader over path into a float sink; side: the picture's width and height.
void loadThroughLibrary(benchmark::State& state, const std::string& path, int side = kSize) {
    KUtils::FloatImageBuffer sink;
    files(); // made before the timing starts
    // One load first, so the sink's storage is in place as the library's buffer is below.
    LoadImageFile(path.c_str(), nullptr, nullptr, &sink, nullptr);
    if (sink.width() != side || sink.height() != side) {
        state.SkipWithError("the loader did not read the picture");
        return;
    }
    for (auto _ : state) {
        const KUtils::ErrorCode e = LoadImageFile(path.c_str(), nullptr, nullptr, &sink, nullptr);
        if (e.getCode(0) != 0) {
            state.SkipWithError(e.toCharString().ptr());
            break;
        }
        benchmark::DoNotOptimize(sink.pixels());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
}

void BM_LoadImageFile_PNG(benchmark::State& state) {
    loadThroughLibrary(state, files().png);
}
void BM_LoadImageFile_JPEG(benchmark::State& state) {
    loadThroughLibrary(state, files().jpeg);
}
void BM_LoadImageFile_TIFF_strips(benchmark::State& state) {
    loadThroughLibrary(state, files().tiffStrips);
}
void BM_LoadImageFile_TIFF_tiles(benchmark::State& state) {
    loadThroughLibrary(state, files().tiffTiles);
}
void BM_LoadImageFile_TIFF_strips16(benchmark::State& state) {
    loadThroughLibrary(state, files().tiff16);
}
// Deflated strips: decoded on the pool, converted on the caller (/0); all on the caller, as
// libtiff alone runs (/1).
void BM_LoadImageFile_TIFF_stripsDeflate(benchmark::State& state) {
    const bool oneThread = state.range(0) != 0;
    if (oneThread) {
        KUtils::setTIFFStripPool(uint64_t(4) << 20, 1);
    }
    loadThroughLibrary(state, files().tiffDeflate);
    if (oneThread) {
        KUtils::setTIFFStripPool(uint64_t(4) << 20, 0);
    }
    state.SetLabel(oneThread ? "one thread" : "pool");
}
void BM_LoadImageFile_TIFF_stripsFloat(benchmark::State& state) {
    loadThroughLibrary(state, files().tiffFloat);
}
void BM_LoadImageFile_SGI(benchmark::State& state) {
    loadThroughLibrary(state, files().sgi);
}
void BM_LoadImageFile_HDR(benchmark::State& state) {
    loadThroughLibrary(state, files().hdr);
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

// The anchor's floats must be the loader's (to rounding), or the two did different work.
void checkAgainstLoader(benchmark::State& state, const std::string& path,
                        const std::vector<float>& image) {
    KUtils::FloatImageBuffer sink;
    LoadImageFile(path.c_str(), nullptr, nullptr, &sink, nullptr);
    if (sink.width() != kSize || sink.height() != kSize) {
        state.SkipWithError("the loader did not read the picture");
        return;
    }
    for (size_t i = 0; i < image.size(); ++i) {
        const float a = image[i];
        const float b = sink.pixels()[i];
        if (std::fabs(a - b) > 1e-6f * std::max(1.0f, std::fabs(b))) {
            state.SkipWithError("the anchor decoded a different picture");
            return;
        }
    }
}

// state.range(0): 0 strips, 1 tiles, 2 deflated strips (on the calling thread alone).
void BM_libtiff_alone(benchmark::State& state) {
    files();
    const bool tiled = state.range(0) == 1;
    const std::string& path = state.range(0) == 0   ? files().tiffStrips
                              : state.range(0) == 1 ? files().tiffTiles
                                                    : files().tiffDeflate;
    std::vector<float> image(size_t(kSize) * kSize * 4, 0.0f);
    for (auto _ : state) {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        if (!t) {
            state.SkipWithError("TIFFOpen failed");
            break;
        }
        std::vector<uint8_t> chunk(size_t(tiled ? TIFFTileSize(t) : TIFFStripSize(t)));
        if (tiled) {
            constexpr int kTile = 64;
            for (int y0 = 0; y0 < kSize; y0 += kTile) {
                for (int x0 = 0; x0 < kSize; x0 += kTile) {
                    TIFFReadEncodedTile(t, TIFFComputeTile(t, uint32_t(x0), uint32_t(y0), 0, 0),
                                        chunk.data(), tmsize_t(chunk.size()));
                    for (int r = 0; r < kTile; ++r) {
                        const uint8_t* row = &chunk[size_t(r) * kTile * 4];
                        float* out = &image[(size_t(y0 + r) * kSize + x0) * 4];
                        for (int x = 0; x < kTile; ++x, row += 4, out += 4) {
                            for (int c = 0; c < 4; ++c) {
                                out[c] = float(row[c]) / 255.0f;
                            }
                        }
                    }
                }
            }
        } else {
            const uint32_t strips = TIFFNumberOfStrips(t);
            for (uint32_t s = 0; s < strips; ++s) {
                const tmsize_t got =
                    TIFFReadEncodedStrip(t, s, chunk.data(), tmsize_t(chunk.size()));
                const int rows = int(got / (kSize * 4));
                for (int r = 0; r < rows; ++r) {
                    toFloats(&chunk[size_t(r) * kSize * 4], 4,
                             &image[(size_t(s) * 16 + size_t(r)) * kSize * 4]);
                }
            }
        }
        TIFFClose(t);
        benchmark::DoNotOptimize(image.data());
    }
    checkAgainstLoader(state, path, image);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

// 16-bit and float RGBA strips. state.range(0): 16 or 32 bits.
void BM_libtiff_alone_wide(benchmark::State& state) {
    files();
    const bool floats = state.range(0) == 32;
    const std::string& path = floats ? files().tiffFloat : files().tiff16;
    std::vector<float> image(size_t(kSize) * kSize * 4, 0.0f);
    for (auto _ : state) {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        if (!t) {
            state.SkipWithError("TIFFOpen failed");
            break;
        }
        std::vector<uint8_t> chunk(size_t(TIFFStripSize(t)));
        const uint32_t strips = TIFFNumberOfStrips(t);
        size_t at = 0;
        for (uint32_t s = 0; s < strips; ++s) {
            const tmsize_t got = TIFFReadEncodedStrip(t, s, chunk.data(), tmsize_t(chunk.size()));
            if (floats) {
                const size_t n = size_t(got) / sizeof(float);
                std::memcpy(&image[at], chunk.data(), n * sizeof(float));
                at += n;
            } else {
                const size_t n = size_t(got) / sizeof(uint16_t);
                const uint16_t* wide = reinterpret_cast<const uint16_t*>(chunk.data());
                for (size_t i = 0; i < n; ++i) {
                    image[at + i] = float(wide[i]) / 65535.0f;
                }
                at += n;
            }
        }
        TIFFClose(t);
        benchmark::DoNotOptimize(image.data());
    }
    checkAgainstLoader(state, path, image);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

#if KOVA_BENCH_OIIO
// OpenImageIO's read of the whole image into RGBA floats. state.range(0): 0 8-bit strips,
// 1 8-bit tiles, 2 16-bit strips, 3 float strips; range(1): its threads (0: its default).
void readThroughOIIO(benchmark::State& state, const std::string& path) {
    std::vector<float> image(size_t(kSize) * kSize * 4, 0.0f);
    // The alpha stays as stored (the loader does not premultiply).
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    for (auto _ : state) {
        auto in = OIIO::ImageInput::open(path, &config);
        if (!in) {
            state.SkipWithError("ImageInput::open failed");
            break;
        }
        in->threads(int(state.range(1)));
        if (!in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, image.data())) {
            state.SkipWithError("read_image failed");
            break;
        }
        in->close();
        benchmark::DoNotOptimize(image.data());
    }
    checkAgainstLoader(state, path, image);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

void BM_OIIO_read_image_TIFF(benchmark::State& state) {
    const std::string* paths[] = {&files().tiffStrips, &files().tiffTiles, &files().tiff16,
                                  &files().tiffFloat, &files().tiffDeflate};
    readThroughOIIO(state, *paths[state.range(0)]);
}

// state.range(0): 0 half, 1 float; range(1) its threads.
void BM_OIIO_read_image_EXR(benchmark::State& state) {
    readThroughOIIO(state, state.range(0) ? files().exrFloat : files().exrHalf);
}

// The formats of the sized cases: state.range(0) picks one, range(1) is the side.
const char* const kSizedKinds[] = {"png", "jpg", "tif", "exr", "tiled.exr"};

// The picture of kind at side x side pixels, written by OpenImageIO into the run's folder when a
// case first asks for it, in bands of rows (the 64 Mpx picture is never whole in memory).
const std::string& sizedFile(int kind, int side) {
    static std::map<std::pair<int, int>, std::string> made;
    if (const auto it = made.find({kind, side}); it != made.end()) {
        return it->second;
    }
    const std::string path =
        files().dir + "/sized" + std::to_string(side) + "." + kSizedKinds[kind];
    const bool exr = kind >= 3;
    OIIO::ImageSpec spec(side, side, exr ? 4 : (kind == 1 ? 3 : 4),
                         exr ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::UINT8);
    if (kind == 2) {
        spec.attribute("compression", "none");
        spec.attribute("tiff:RowsPerStrip", 16);
    }
    if (kind == 4) {
        spec.tile_width = spec.tile_height = 64;
    }
    if (kind == 1) {
        spec.attribute("Compression", "jpeg:90");
    }
    auto out = OIIO::ImageOutput::create(path);
    if (!out || !out->open(path, spec)) {
        throw std::runtime_error("cannot write " + path);
    }
    const int channels = spec.nchannels;
    constexpr int kBand = 64; // a multiple of the tile height
    std::vector<float> band(size_t(side) * kBand * size_t(channels));
    uint32_t noise = 12345;
    for (int y0 = 0; y0 < side; y0 += kBand) {
        const int rows = std::min(kBand, side - y0);
        for (int r = 0; r < rows; ++r) {
            const int y = y0 + r;
            for (int x = 0; x < side; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const float grain = float(int(noise >> 28) - 8) / 255.0f;
                float* q = &band[(size_t(r) * side + size_t(x)) * size_t(channels)];
                const float rgba[4] = {std::clamp(float(x) / float(side) + grain, 0.0f, 1.0f),
                                       std::clamp(float(y) / float(side) + grain, 0.0f, 1.0f),
                                       0.5f + 0.5f * float(std::sin((x + y) * 0.01)),
                                       1.0f - float((x ^ y) & 1023) / 1023.0f};
                std::copy(rgba, rgba + channels, q);
            }
        }
        const bool ok =
            kind == 4
                ? out->write_tiles(0, side, y0, y0 + rows, 0, 1, OIIO::TypeDesc::FLOAT, band.data())
                : out->write_scanlines(y0, y0 + rows, 0, OIIO::TypeDesc::FLOAT, band.data());
        if (!ok) {
            throw std::runtime_error("cannot write " + path + ": " + out->geterror());
        }
    }
    out->close();
    return made.emplace(std::make_pair(kind, side), path).first->second;
}

void sizedLabel(benchmark::State& state) {
    state.SetLabel(std::string(kSizedKinds[state.range(0)]) + " " +
                   std::to_string(state.range(1) * state.range(1) / 1000000) + " Mpx");
}

// The loader over the sized file into RGBA floats.
void BM_LoadImageFile_sized(benchmark::State& state) {
    const int side = int(state.range(1));
    loadThroughLibrary(state, sizedFile(int(state.range(0)), side), side);
    sizedLabel(state);
}

// OpenImageIO over the same file into RGBA floats, with its default threads.
void BM_OIIO_read_image_sized(benchmark::State& state) {
    const int side = int(state.range(1));
    const std::string& path = sizedFile(int(state.range(0)), side);
    std::vector<float> image(size_t(side) * side * 4, 0.0f);
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    for (auto _ : state) {
        auto in = OIIO::ImageInput::open(path, &config);
        if (!in || !in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, image.data())) {
            state.SkipWithError("read_image failed");
            break;
        }
        in->close();
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
    sizedLabel(state);
}
#endif

void BM_LoadImageFile_EXR(benchmark::State& state) {
    loadThroughLibrary(state, state.range(0) ? files().exrFloat : files().exrHalf);
}

// The whole EXR file of side x side pixels into RGBA floats with OpenEXR alone, on the loader's
// OpenEXR thread count.
void readExrFloats(const std::string& path, std::vector<float>& image, int side) {
    Imf::InputFile in(path.c_str(), Imf::globalThreadCount());
    Imf::FrameBuffer fb;
    const char* names[] = {"R", "G", "B", "A"};
    for (int c = 0; c < 4; ++c) {
        fb.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(&image[size_t(c)]),
                                       4 * sizeof(float), size_t(side) * 4 * sizeof(float)));
    }
    in.setFrameBuffer(fb);
    in.readPixels(0, side - 1);
    benchmark::DoNotOptimize(image.data());
}

// OpenEXR alone: the whole image into RGBA floats, on the loader's OpenEXR thread count.
// state.range(0): 0 half, 1 float.
void BM_openexr_alone(benchmark::State& state) {
    const std::string& path = state.range(0) ? files().exrFloat : files().exrHalf;
    std::vector<float> image(size_t(kSize) * kSize * 4, 0.0f);
    {
        KUtils::FloatImageBuffer warm; // the loader sets OpenEXR up on first use
        LoadImageFile(path.c_str(), nullptr, nullptr, &warm, nullptr);
    }
    for (auto _ : state) {
        readExrFloats(path, image, kSize);
    }
    checkAgainstLoader(state, path, image);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
    state.SetLabel("threads " + std::to_string(Imf::globalThreadCount()));
}

// Half RGBA EXR files (ZIP scan lines) of 1024 and 8192 pixels a side, 1 and 64 Mpx, where the
// cost per pixel showed growth before. Each is written when a case first asks for it, in bands
// of rows (the 64 Mpx picture is never whole in memory as bytes), into the run's folder, and
// removed with it; half keeps the 64 Mpx file a quarter of its RGBA floats.
const std::string& exrOfSide(int side) {
    static std::map<int, std::string> made;
    if (const auto it = made.find(side); it != made.end()) {
        return it->second;
    }
    const std::string path = files().dir + "/half" + std::to_string(side) + ".exr";
    Imf::Header header(side, side);
    const char* names[] = {"R", "G", "B", "A"};
    for (const char* name : names) {
        header.channels().insert(name, Imf::Channel(Imf::HALF));
    }
    Imf::OutputFile out(path.c_str(), header);
    constexpr int kBand = 64;
    std::vector<half> band(size_t(side) * kBand * 4);
    uint32_t noise = 12345;
    for (int y0 = 0; y0 < side; y0 += kBand) {
        const int rows = std::min(kBand, side - y0);
        for (int r = 0; r < rows; ++r) {
            const int y = y0 + r;
            for (int x = 0; x < side; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const float grain = float(int(noise >> 28) - 8) / 255.0f;
                half* p = &band[(size_t(r) * side + size_t(x)) * 4];
                p[0] = half(std::clamp(float(x) / float(side) + grain, 0.0f, 1.0f));
                p[1] = half(std::clamp(float(y) / float(side) + grain, 0.0f, 1.0f));
                p[2] = half(0.5f + 0.5f * float(std::sin((x + y) * 0.01)));
                p[3] = half(1.0f - float((x ^ y) & 1023) / 1023.0f);
            }
        }
        // The band's slices are placed so that row y0 lands at the band's first row.
        char* base = reinterpret_cast<char*>(band.data()) -
                     ptrdiff_t(y0) * side * 4 * ptrdiff_t(sizeof(half));
        Imf::FrameBuffer fb;
        for (int c = 0; c < 4; ++c) {
            fb.insert(names[c], Imf::Slice(Imf::HALF, base + size_t(c) * sizeof(half),
                                           4 * sizeof(half), size_t(side) * 4 * sizeof(half)));
        }
        out.setFrameBuffer(fb);
        out.writePixels(rows);
    }
    return made.emplace(side, path).first->second;
}

// The loader over the half file of side state.range(0), into RGBA floats.
void BM_LoadImageFile_EXR_side(benchmark::State& state) {
    const int side = int(state.range(0));
    loadThroughLibrary(state, exrOfSide(side), side);
}

// OpenEXR alone over the same file into RGBA floats, on the loader's thread count; its first
// and last rows checked against the loader's.
void BM_openexr_alone_side(benchmark::State& state) {
    const int side = int(state.range(0));
    const std::string& path = exrOfSide(side);
    std::vector<float> image(size_t(side) * size_t(side) * 4, 0.0f);
    KUtils::FloatImageBuffer loaded; // also sets OpenEXR up as the loader has it
    LoadImageFile(path.c_str(), nullptr, nullptr, &loaded, nullptr);
    for (auto _ : state) {
        readExrFloats(path, image, side);
    }
    const size_t row = size_t(side) * 4;
    if (loaded.width() != side || loaded.height() != side ||
        !std::equal(image.begin(), image.begin() + ptrdiff_t(row), loaded.pixels()) ||
        !std::equal(image.end() - ptrdiff_t(row), image.end(),
                    loaded.pixels() + (size_t(side) - 1) * row)) {
        state.SkipWithError("the anchor decoded a different picture");
    }
    state.SetItemsProcessed(state.iterations() * int64_t(side) * side);
    state.SetLabel("threads " + std::to_string(Imf::globalThreadCount()));
}

// The whole file read into bytes, whose block is kept from one call to the next, so that the
// floor pays for the read and not for faulting in a fresh block each time.
bool readWhole(const std::string& path, std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        return false;
    }
    std::fseek(f, 0, SEEK_END);
    bytes.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    const bool whole = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    return whole;
}

void BM_sgi_plain_loop(benchmark::State& state) {
    files();
    std::vector<float> image(size_t(kSize) * kSize * 4, 0.0f);
    std::vector<uint8_t> file;
    for (auto _ : state) {
        if (!readWhole(files().sgi, file) || file.size() < 512 + size_t(kSize) * kSize * 4) {
            state.SkipWithError("short SGI file");
            break;
        }
        const uint8_t* planes = file.data() + 512;
        const size_t plane = size_t(kSize) * kSize;
        for (int r = 0; r < kSize; ++r) {
            const size_t at = size_t(r) * kSize;
            float* out = &image[size_t(kSize - 1 - r) * kSize * 4];
            for (int x = 0; x < kSize; ++x, out += 4) {
                for (int c = 0; c < 4; ++c) {
                    out[c] = float(planes[size_t(c) * plane + at + size_t(x)]) / 255.0f;
                }
            }
        }
        benchmark::DoNotOptimize(image.data());
    }
    checkAgainstLoader(state, files().sgi, image);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

// The loader's work written plainly and tightly: the file read through one reused 64 KiB
// window (the loader's buffer size, so the bytes decoded are in cache, as the loader's are),
// each scan line's runs filled with memset and its literals copied with memcpy, and the line
// converted straight into the image.
void BM_hdr_plain_loop(benchmark::State& state) {
    files();
    float scale[256];
    for (int e = 0; e < 256; ++e) {
        scale[e] = e ? std::ldexp(1.0f, e - 136) : 0.0f;
    }
    std::vector<float> image(size_t(kSize) * kSize * 4, 0.0f);
    // Copies go 16 bytes a step: the line and the window end in 16 bytes of slack (a step
    // past a component's end lands in the next component, which is decoded after it).
    std::vector<uint8_t> line(size_t(kSize) * 4 + 16);
    // A scan line takes at most 4 + 4 * (kSize + kSize / 128 + 1) bytes: the window keeps one
    // whole line ahead of the decoder.
    constexpr size_t kWindow = 65536, kLineMost = 4 + 4 * (kSize + kSize / 128 + 1);
    std::vector<uint8_t> window(kWindow + kLineMost + 16);
    for (auto _ : state) {
        FILE* f = std::fopen(files().hdr.c_str(), "rb");
        if (!f) {
            state.SkipWithError("unreadable HDR file");
            break;
        }
        const int fd = fileno(f);
        const size_t filled = window.size() - 16;
        const ssize_t first = ::read(fd, window.data(), filled);
        const uint8_t* p = window.data();
        const uint8_t* end = p + (first > 0 ? first : 0);
        // Past the blank line and the size line.
        for (int newlines = 0; p < end && newlines < 4; ++p) {
            newlines += *p == '\n';
        }
        bool bad = false;
        for (int y = 0; y < kSize && !bad; ++y) {
            if (size_t(end - p) < kLineMost) {
                const size_t left = size_t(end - p);
                std::memmove(window.data(), p, left);
                const ssize_t got = ::read(fd, window.data() + left, filled - left);
                p = window.data();
                end = p + left + size_t(got > 0 ? got : 0);
            }
            p += 4;
            for (int c = 0; c < 4 && !bad; ++c) {
                uint8_t* q = &line[size_t(c) * kSize];
                uint8_t* const qEnd = q + kSize;
                while (q < qEnd) {
                    if (end - p < 2) {
                        bad = true;
                        break;
                    }
                    const bool run = p[0] > 128;
                    const int n = run ? p[0] - 128 : p[0];
                    if (n == 0 || n > qEnd - q || (!run && end - p < 1 + n)) {
                        bad = true;
                        break;
                    }
                    if (run) {
                        std::memset(q, p[1], size_t(n));
                        p += 2;
                    } else {
                        for (int i = 0; i < n; i += 16) {
                            std::memcpy(q + i, p + 1 + i, 16);
                        }
                        p += 1 + n;
                    }
                    q += n;
                }
            }
            const uint8_t* __restrict r = line.data();
            const uint8_t* __restrict g = r + kSize;
            const uint8_t* __restrict b = g + kSize;
            const uint8_t* __restrict e = b + kSize;
            float* __restrict out = &image[size_t(y) * kSize * 4];
            for (int x = 0; x < kSize; ++x, out += 4) {
                const float s = scale[e[x]];
                const float pixel[4] = {float(r[x]) * s, float(g[x]) * s, float(b[x]) * s, 1.0f};
                std::memcpy(out, pixel, sizeof pixel);
            }
        }
        std::fclose(f);
        if (bad) {
            state.SkipWithError("bad HDR scan line");
            break;
        }
        benchmark::DoNotOptimize(image.data());
    }
    checkAgainstLoader(state, files().hdr, image);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

} // namespace

BENCHMARK(BM_libpng_alone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_PNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libjpeg_alone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_JPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libtiff_alone)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_TIFF_strips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_TIFF_tiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libtiff_alone_wide)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_TIFF_strips16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_TIFF_stripsFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_TIFF_stripsDeflate)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#if KOVA_BENCH_OIIO
BENCHMARK(BM_OIIO_read_image_TIFF)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_sgi_plain_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_SGI)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hdr_plain_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_HDR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openexr_alone)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_EXR)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openexr_alone_side)
    ->Arg(1024)
    ->Arg(8192)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_EXR_side)
    ->Arg(1024)
    ->Arg(8192)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#if KOVA_BENCH_OIIO
BENCHMARK(BM_OIIO_read_image_EXR)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImageFile_sized)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1024, 8192}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OIIO_read_image_sized)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1024, 8192}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif

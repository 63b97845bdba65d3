/*
 * Gives the loader tests something to decode and somewhere to decode it into. A RecordingSink
 * expects setSize, then allocMem, then the pixels, which it stores row by row and counts, so that
 * gaps, repeats and writes outside the image show up. encodePng and encodeJpeg build files in
 * memory from raw samples, and TempDir keeps such bytes on disk for as long as the object lives.
 * The remaining functions serve the checks around a load.
 */
#include "core/image/testing/image_testing.h"
#include "kova_source_dir.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <dirent.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace KUtils::imageTesting {

void RecordingSink::setSize(int w, int h) {
    ++setSizeCalls;
    width = w;
    height = h;
}

int RecordingSink::allocMem() {
    ++allocCalls;
    // Multiplying in 64 bits keeps large sizes from overflowing: 65536 x 65536 is 2^32. Negative
    // sides count as 0 here and are refused below unless countOnly is set.
    const uint64_t pixels = uint64_t(width < 0 ? 0 : width) * uint64_t(height < 0 ? 0 : height);
    if (countOnly && !refuseAlloc) {
        return 1;
    }
    if (refuseAlloc || width < 0 || height < 0 || pixels > maxPixels) {
        return 0;
    }
    argb.assign(pixels, 0);
    floats.assign(pixels, {0, 0, 0, 0});
    writes.assign(pixels, 0);
    return 1;
}

void RecordingSink::setPixel(unsigned x, unsigned y, uint32_t value) {
    ++pixelCalls;
    if (countOnly) {
        outsideWrites += x >= unsigned(width) || y >= unsigned(height);
        return;
    }
    // argb is empty until allocMem succeeds, so a pixel given too early also counts as outside.
    if (x >= unsigned(width) || y >= unsigned(height) || argb.empty()) {
        ++outsideWrites;
        return;
    }
    const size_t i = size_t(y) * unsigned(width) + x;
    argb[i] = value;
    // The word is ARGB but the floats are R, G, B, A: 0x80FF0000 gives 1, 0, 0 and about 0.502.
    floats[i] = {float(value >> 16 & 0xFF) / 255.0f, float(value >> 8 & 0xFF) / 255.0f,
                 float(value & 0xFF) / 255.0f, float(value >> 24) / 255.0f};
    ++writes[i];
}

void RecordingSink::setPixelFloat(unsigned x, unsigned y, const float* rgba) {
    ++floatCalls;
    if (countOnly) {
        outsideWrites += x >= unsigned(width) || y >= unsigned(height);
        return;
    }
    if (x >= unsigned(width) || y >= unsigned(height) || argb.empty()) {
        ++outsideWrites;
        return;
    }
    const size_t i = size_t(y) * unsigned(width) + x;
    floats[i] = {rgba[0], rgba[1], rgba[2], rgba[3]};
    // Adding 0.5 rounds to the nearest byte: 0.5 becomes 128.
    auto byte = [](float v) { return uint32_t(v * 255.0f + 0.5f) & 0xFF; };
    argb[i] = byte(rgba[3]) << 24 | byte(rgba[0]) << 16 | byte(rgba[1]) << 8 | byte(rgba[2]);
    ++writes[i];
}

bool RecordingSink::allWrittenOnce() const {
    // An image with pixels fails here in countOnly mode, where allocMem does not size writes.
    if (writes.size() != uint64_t(width) * uint64_t(height)) {
        return false;
    }
    for (int w : writes) {
        if (w != 1) {
            return false;
        }
    }
    return outsideWrites == 0;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kova_image_XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern must be writable and holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string full = path(name);
    FILE* f = std::fopen(full.c_str(), "wb");
    if (!f) {
        throw std::runtime_error("cannot write " + full);
    }
    // An empty vector still creates an empty file, which a cut at offset 0 needs.
    if (!bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
    std::fclose(f);
    return full;
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(f);
    return bytes;
}

std::string fixturePath(const std::string& name) {
    return std::string(KOVA_SOURCE_DIR) + "/core/image/testdata/" + name;
}

int openDescriptorCount() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        // The entries include ".", ".." and the descriptor opened for this listing, so only the
        // difference between two calls is meaningful.
        while (readdir(d)) {
            ++count;
        }
        closedir(d);
    }
    return count;
}

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Memory needs no flush, but given a null function libpng would use its own, which treats the io
// pointer as a FILE*.
void noFlush(png_structp) {}

int samplesPerPixel(int colourType) {
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
        return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    default:
        return 4;
    }
}

} // namespace

std::vector<uint8_t> encodePng(const PngSpec& spec) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here with a non-zero value, so the jump target is
    // set before the calls that write.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng could not write the test image");
    }
    png_set_write_fn(png, &out, appendBytes, noFlush);
    png_set_IHDR(png, info, png_uint_32(spec.width), png_uint_32(spec.height), spec.bitDepth,
                 spec.colourType, spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    for (const auto& c : spec.palette) {
        palette.push_back({c[0], c[1], c[2]});
    }
    if (!palette.empty()) {
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    }
    if (!spec.transparency.empty()) {
        png_set_tRNS(png, info, spec.transparency.data(), int(spec.transparency.size()), nullptr);
    }
    png_write_info(png, info);
    // Rows are rounded up to whole bytes: 10 grey pixels of 1 bit take (10 + 7) / 8 = 2.
    const size_t rowBytes =
        (size_t(spec.width) * samplesPerPixel(spec.colourType) * spec.bitDepth + 7) / 8;
    std::vector<png_bytep> rows(size_t(spec.height));
    std::vector<uint8_t> samples = spec.samples;
    // Samples left out become zeros, so every row pointer has a full row behind it.
    samples.resize(rowBytes * size_t(spec.height));
    for (int y = 0; y < spec.height; ++y) {
        rows[size_t(y)] = samples.data() + rowBytes * size_t(y);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<uint8_t> encodeJpeg(int width, int height, int components,
                                const std::vector<uint8_t>& samples, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one with malloc and grows it as needed. buffer and
    // size are final only after jpeg_finish_compress, and freeing the buffer is left to the
    // caller.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    // The defaults depend on in_color_space, so it has to be set first.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> padded = samples;
    padded.resize(size_t(width) * size_t(height) * size_t(components));
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = padded.data() + size_t(cinfo.next_scanline) * size_t(width) * components;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

} // namespace KUtils::imageTesting

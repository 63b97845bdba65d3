#include "core/image/tiff/tiff_reader_internal.h"

#include "core/critical_section_lock.h"
#include "core/image/image_file.h"
#include "platform/os/clock.h"
#include "platform/os/regular_file.h"

#include <Imath/half.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace KUtils {

namespace {

constexpr int kOpenAttempts = 10;

std::atomic<tiffTesting::OpenFunction> g_open{nullptr};
std::atomic<bool> g_byteSampleDecoding{true};

// Made on first use: the readers may run before or after the module's static initialisation.
ModuleLock& handlersLock() {
    static ModuleLock lock;
    return lock;
}
std::atomic<bool> g_handlersSet{false};

ModuleLock& colourMapLock() {
    static ModuleLock lock;
    return lock;
}

// 2^bits - 1 and 2^(bits-1) - 1 as floats; reads wider than 32 bits are cut to 32.
float unsignedMax(unsigned bits) {
    return float(std::ldexp(1.0, int(bits > 32 ? 32 : bits)) - 1.0);
}

float readUnsigned(BitReader& reader, unsigned bits) {
    const float max = unsignedMax(bits);
    return max > 0.0f ? float(reader.readBits(int(bits))) / max : 0.0f;
}

float readSigned(BitReader& reader, unsigned bits) {
    const unsigned b = bits > 32 ? 32 : bits;
    uint32_t raw = reader.readBits(int(b));
    if (b < 32 && (raw & (uint32_t(1) << (b - 1)))) {
        raw |= ~((uint32_t(1) << b) - 1);
    }
    int64_t v = int32_t(raw);
    const int64_t lowest = -(int64_t(1) << (b - 1));
    if (v == lowest) {
        ++v;
    }
    const float max = float(std::ldexp(1.0, int(b) - 1) - 1.0);
    return max > 0.0f ? float(v) / max : 0.0f;
}

float readSample(BitReader& reader, uint16_t sampleFormat, unsigned bits) {
    switch (sampleFormat) {
    case SAMPLEFORMAT_INT:
        return readSigned(reader, bits);
    case SAMPLEFORMAT_IEEEFP:
        return reader.readFloatSample(int(bits));
    default:
        return readUnsigned(reader, bits);
    }
}

// CIE XYZ to linear RGB.
void xyzToRgb(float x, float y, float z, float* rgba) {
    rgba[0] = 2.5656195f * x - 1.1669891f * y - 0.39851087f * z;
    rgba[1] = -1.0220947f * x + 1.9782606f * y + 0.04382098f * z;
    rgba[2] = 0.07469799f * x - 0.2518506f * y + 1.1767995f * z;
    rgba[3] = 1.0f;
}

} // namespace

void tiffTesting::setOpenFunction(OpenFunction open) {
    g_open.store(open);
}

void tiffTesting::setByteSampleDecoding(bool on) {
    g_byteSampleDecoding.store(on);
}

namespace {

// One attempt. The file is opened here and handed to libtiff, so that the retry rule sees the
// open's own errno: libtiff leaves EINVAL behind for a file it cannot parse, and a damaged file
// must fail at once rather than after nine sleeps. fileFailed tells the two apart.
TIFF* openOnce(const char* path, const char* mode, bool& fileFailed) {
    fileFailed = true;
    if (const tiffTesting::OpenFunction open = g_open.load()) {
        return open(path, mode);
    }
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    if (std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+')) {
        return TIFFOpen(path, mode);
    }
    std::string why;
    const int fd = KovaOS::openRegularFile(path, &why);
    if (fd < 0) {
        // A FIFO or device stays one: no retry.
        fileFailed = why != KovaOS::kNotRegularFile;
        return nullptr;
    }
    fileFailed = false;
    TIFF* tif = TIFFFdOpen(fd, path, mode);
    if (!tif) {
        const int err = errno;
        ::close(fd); // libtiff closes the descriptor only with a handle it made
        errno = err;
    }
    return tif;
}

} // namespace

TIFF* TIFFOpenUtf8(const char* path, const char* mode) {
    for (int attempt = 1;; ++attempt) {
        bool fileFailed = false;
        TIFF* tif = openOnce(path, mode, fileFailed);
        if (tif) {
            return tif;
        }
        const int err = errno;
        if (attempt == kOpenAttempts || !fileFailed || err != EINVAL) {
            errno = err;
            return nullptr;
        }
        KovaOS::sleepMs(imageOpenRetryDelayMs(KovaOS::getTickCount()));
    }
}

void initTIFFHandlersOnce() {
    if (g_handlersSet.load(std::memory_order_acquire)) {
        return;
    }
    CriticalSectionLock hold(handlersLock());
    if (!g_handlersSet.load(std::memory_order_relaxed)) {
        TIFFSetErrorHandler(nullptr);
        TIFFSetErrorHandlerExt(nullptr);
        TIFFSetWarningHandler(nullptr);
        TIFFSetWarningHandlerExt(nullptr);
        g_handlersSet.store(true, std::memory_order_release);
    }
}

TIFFLayout readTIFFLayout(TIFF* tif) {
    TIFFLayout layout;
    uint16_t v = 0;
    if (TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &v) && v != SAMPLEFORMAT_VOID) {
        layout.sampleFormat = v;
    }
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &v)) {
        layout.photometric = v;
        layout.hasPhotometric = true;
    }
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &v)) {
        layout.planar = v;
    }
    if (TIFFGetField(tif, TIFFTAG_COMPRESSION, &v)) {
        layout.compression = v;
    }
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &v)) {
        layout.orientation = v;
    }
    return layout;
}

bool isDirectTIFFLayout(const TIFFLayout& layout, unsigned channels, unsigned bitsPerSample) {
    if (channels != 1 && channels != 3 && channels != 4) {
        return false;
    }
    if (!layout.hasPhotometric) {
        return false;
    }
    const uint16_t p = layout.photometric;
    const bool logLuminance = p == PHOTOMETRIC_LOGL || p == PHOTOMETRIC_LOGLUV;
    if (p != PHOTOMETRIC_MINISWHITE && p != PHOTOMETRIC_MINISBLACK && p != PHOTOMETRIC_RGB &&
        p != PHOTOMETRIC_PALETTE && !logLuminance) {
        return false;
    }
    if (layout.planar == PLANARCONFIG_SEPARATE && p != PHOTOMETRIC_RGB && channels != 1) {
        return false;
    }
    switch (layout.sampleFormat) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_INT:
        break;
    case SAMPLEFORMAT_IEEEFP:
        if (bitsPerSample != 16 && bitsPerSample != 32 && bitsPerSample != 64) {
            return false;
        }
        break;
    default:
        return false;
    }
    if (logLuminance && layout.compression != COMPRESSION_SGILOG &&
        layout.compression != COMPRESSION_SGILOG24) {
        return false;
    }
    return true;
}

unsigned tiffDecodedBitsPerPixel(const TIFFLayout& layout, unsigned channels,
                                 unsigned bitsPerSample) {
    const bool logLuminance =
        layout.photometric == PHOTOMETRIC_LOGL || layout.photometric == PHOTOMETRIC_LOGLUV;
    if (layout.planar == PLANARCONFIG_SEPARATE) {
        return logLuminance ? 32 : bitsPerSample;
    }
    switch (layout.photometric) {
    case PHOTOMETRIC_RGB:
        return bitsPerSample * (channels == 4 ? 4 : 3);
    case PHOTOMETRIC_LOGL:
        return 32;
    case PHOTOMETRIC_LOGLUV:
        return 96;
    default:
        return bitsPerSample;
    }
}

int buildTIFFColourTable(TIFF* tif, uint16_t photometric, unsigned bitsPerSample, unsigned,
                         TIFFColourTable& table) {
    if (photometric != PHOTOMETRIC_PALETTE) {
        return 1;
    }
    if (bitsPerSample > 16) {
        return 2;
    }
    CriticalSectionLock hold(colourMapLock());
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) {
        return 0;
    }
    // libtiff holds 2^(its bits per sample) entries; the table is sized by ours.
    const int entries = 1 << bitsPerSample;
    table.setCount(entries);
    constexpr float kScale = 1.0f / 65535.0f;
    for (int i = 0; i < entries; ++i) {
        table[i] = {float(red[i]) * kScale, float(green[i]) * kScale, float(blue[i]) * kScale};
    }
    return 1;
}

void TIFFPixelWriter::setTile(int tileX0, int tileY0) {
    x0 = tileX0;
    y0 = tileY0;
    clippedWidth = width - x0 < tileWidth ? width - x0 : tileWidth;
    clippedHeight = height - y0 < tileHeight ? height - y0 : tileHeight;
}

void TIFFPixelWriter::imagePosition(int64_t index, int64_t& x, int64_t& y) const {
    if (tiled) {
        x = x0 + index % tileWidth;
        y = y0 + index / tileWidth;
    } else {
        x = index;
        y = row;
    }
}

void TIFFPixelWriter::put(int64_t index, const float* rgba) const {
    int64_t x;
    int64_t y;
    imagePosition(index, x, y);
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    switch (orientation) {
    case ORIENTATION_TOPRIGHT:
    case ORIENTATION_RIGHTTOP:
        x = width - 1 - x;
        break;
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
        x = width - 1 - x;
        y = height - 1 - y;
        break;
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_LEFTBOT:
        y = height - 1 - y;
        break;
    default:
        break;
    }
    target->setPixelFloat(unsigned(x), unsigned(y), rgba);
}

void TIFFPixelWriter::putRow(int64_t start, const float* rgba, int64_t count) const {
    int64_t x;
    int64_t y;
    imagePosition(start, x, y);
    const int64_t begin = x < 0 ? 0 : x;
    const int64_t end = x + count < width ? x + count : width;
    if (y < 0 || y >= height || begin >= end) {
        return;
    }
    const float* src = rgba + (begin - x) * 4;
    const int64_t n = end - begin;
    bool mirror = false;
    switch (orientation) {
    case ORIENTATION_TOPRIGHT:
    case ORIENTATION_RIGHTTOP:
        mirror = true;
        break;
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
        mirror = true;
        y = height - 1 - y;
        break;
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_LEFTBOT:
        y = height - 1 - y;
        break;
    default:
        break;
    }
    if (!mirror) {
        target->setRowFloat(unsigned(begin), unsigned(y), src, unsigned(n));
        return;
    }
    // Mirrored, pixel begin lands at width - 1 - begin: the row goes reversed from width - end.
    flipped.resize(size_t(n) * 4);
    for (int64_t i = 0; i < n; ++i) {
        std::memcpy(flipped.data() + (n - 1 - i) * 4, src + i * 4, 4 * sizeof(float));
    }
    target->setRowFloat(unsigned(width - end), unsigned(y), flipped.data(), unsigned(n));
}

float* TIFFPixelWriter::rowStorage(int64_t start, int64_t count) const {
    int64_t x;
    int64_t y;
    imagePosition(start, x, y);
    if (x < 0 || y < 0 || y >= height || count <= 0 || x + count > width) {
        return nullptr;
    }
    switch (orientation) {
    case ORIENTATION_TOPRIGHT:
    case ORIENTATION_RIGHTTOP:
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
        return nullptr; // mirrored: putRow reverses the row
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_LEFTBOT:
        y = height - 1 - y;
        break;
    default:
        break;
    }
    return target->rowFloatStorage(unsigned(x), unsigned(y), unsigned(count));
}

namespace {

// Collects a run's pixels a run row at a time and hands each full row to the writer.
class RunRows {
public:
    RunRows(const TIFFPixelWriter& writer, int64_t count)
        : m_writer(writer), m_count(count), m_rowLength(writer.rowLength()) {
        const int64_t row = m_rowLength < count ? m_rowLength : count;
        writer.decoded.resize(size_t(row > 0 ? row : 0) * 4);
        m_row = writer.decoded.data();
    }
    // Where pixel i of the run goes (pixels come in order).
    float* slot() { return m_row + m_filled * 4; }
    // Pixel i is in place.
    void done(int64_t i) {
        if (++m_filled == m_rowLength || i + 1 == m_count) {
            m_writer.putRow(i + 1 - m_filled, m_row, m_filled);
            m_filled = 0;
        }
    }

private:
    const TIFFPixelWriter& m_writer;
    int64_t m_count;
    int64_t m_rowLength;
    float* m_row = nullptr;
    int64_t m_filled = 0;
};

} // namespace

namespace {

// Whole-byte sample formats that a run decodes from its bytes in place, each converted as
// readSample converts it.
enum class ByteSamples { None, U8, S8, U16, S16, F16, F32 };

ByteSamples byteSamples(uint16_t sampleFormat, unsigned bits) {
    switch (sampleFormat) {
    case SAMPLEFORMAT_INT:
        return bits == 8 ? ByteSamples::S8 : bits == 16 ? ByteSamples::S16 : ByteSamples::None;
    case SAMPLEFORMAT_IEEEFP:
        return bits == 16 ? ByteSamples::F16 : bits == 32 ? ByteSamples::F32 : ByteSamples::None;
    default:
        return bits == 8 ? ByteSamples::U8 : bits == 16 ? ByteSamples::U16 : ByteSamples::None;
    }
}

// One whole-byte sample as readSample converts it. The divisions are those of readUnsigned
// and readSigned, so the results are the same to the bit; a loop of them vectorises, which
// a table lookup does not.
template <ByteSamples F>
float convertSample(const uint8_t* src) {
    if constexpr (F == ByteSamples::U8) {
        return float(*src) / 255.0f;
    } else if constexpr (F == ByteSamples::S8) {
        const int8_t v = int8_t(*src);
        return float(v == INT8_MIN ? INT8_MIN + 1 : v) / 127.0f;
    } else if constexpr (F == ByteSamples::U16) {
        uint16_t v;
        std::memcpy(&v, src, 2);
        return float(v) / 65535.0f;
    } else if constexpr (F == ByteSamples::S16) {
        int16_t v;
        std::memcpy(&v, src, 2);
        // The most negative value is raised by one, so that the range is -1 .. 1.
        return float(v == INT16_MIN ? INT16_MIN + 1 : v) / 32767.0f;
    } else if constexpr (F == ByteSamples::F16) {
        uint16_t v;
        std::memcpy(&v, src, 2);
        Imath::half h;
        h.setBits(v);
        return float(h);
    } else {
        float v;
        std::memcpy(&v, src, 4);
        return v;
    }
}

constexpr size_t sampleBytesOf(ByteSamples f) {
    return f == ByteSamples::U8 || f == ByteSamples::S8 ? 1 : f == ByteSamples::F32 ? 4 : 2;
}

// `count` pixels of `Used` channels (1 grey, 3 RGB, 4 RGBA) into RGBA floats in one pass:
// channel c of pixel i at c<c> + i * step samples. Grey is spread to red, green and blue
// (inverted for min-is-white); missing alpha is 1. The samples and the floats never overlap:
// the restrict parameters say so, which lets the loops vectorise (kept out of line, where the
// compiler honours them).
template <ByteSamples F, unsigned Used>
[[gnu::noinline]] void convertPixels(const uint8_t* __restrict c0, const uint8_t* __restrict c1,
                                     const uint8_t* __restrict c2, const uint8_t* __restrict c3,
                                     size_t step, size_t count, bool minIsWhite,
                                     float* __restrict out) {
    constexpr size_t bytes = sampleBytesOf(F);
    if (Used == 4 && step == 4 && c1 == c0 + bytes && c2 == c1 + bytes && c3 == c2 + bytes) {
        // Interleaved RGBA is already in the order of the floats.
        if constexpr (F == ByteSamples::F32) {
            std::memcpy(out, c0, count * 4 * sizeof(float));
            return;
        }
        for (size_t k = 0; k < count * 4; ++k) {
            out[k] = convertSample<F>(c0 + k * bytes);
        }
        return;
    }
    const size_t stride = step * bytes;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * stride;
        if constexpr (Used == 1) {
            const float v = convertSample<F>(c0 + at);
            const float g = minIsWhite ? 1.0f - v : v;
            out[i * 4] = g;
            out[i * 4 + 1] = g;
            out[i * 4 + 2] = g;
            out[i * 4 + 3] = 1.0f;
        } else {
            out[i * 4] = convertSample<F>(c0 + at);
            out[i * 4 + 1] = convertSample<F>(c1 + at);
            out[i * 4 + 2] = convertSample<F>(c2 + at);
            out[i * 4 + 3] = Used == 4 ? convertSample<F>(c3 + at) : 1.0f;
        }
    }
}

template <ByteSamples F>
void convertRow(unsigned used, const uint8_t* const* channel, size_t step, int64_t count,
                bool minIsWhite, float* out) {
    const uint8_t* c[4] = {channel[0], channel[used > 1 ? 1 : 0], channel[used > 1 ? 2 : 0],
                           channel[used > 3 ? 3 : 0]};
    const size_t n = size_t(count);
    switch (used) {
    case 1:
        return convertPixels<F, 1>(c[0], c[1], c[2], c[3], step, n, minIsWhite, out);
    case 3:
        return convertPixels<F, 3>(c[0], c[1], c[2], c[3], step, n, minIsWhite, out);
    default:
        return convertPixels<F, 4>(c[0], c[1], c[2], c[3], step, n, minIsWhite, out);
    }
}

void convertRow(ByteSamples format, unsigned used, const uint8_t* const* channel, size_t step,
                int64_t count, bool minIsWhite, float* out) {
    switch (format) {
    case ByteSamples::U8:
        return convertRow<ByteSamples::U8>(used, channel, step, count, minIsWhite, out);
    case ByteSamples::S8:
        return convertRow<ByteSamples::S8>(used, channel, step, count, minIsWhite, out);
    case ByteSamples::U16:
        return convertRow<ByteSamples::U16>(used, channel, step, count, minIsWhite, out);
    case ByteSamples::S16:
        return convertRow<ByteSamples::S16>(used, channel, step, count, minIsWhite, out);
    case ByteSamples::F16:
        return convertRow<ByteSamples::F16>(used, channel, step, count, minIsWhite, out);
    case ByteSamples::F32:
        return convertRow<ByteSamples::F32>(used, channel, step, count, minIsWhite, out);
    case ByteSamples::None:
        break;
    }
}

// Grey and RGB runs of whole-byte samples, a run row at a time: each channel converted with
// its format's loop, the orientation applied by the writer once per row. False (nothing
// decoded) for other layouts and for readers that do not hold the whole run, which the
// sample-by-sample decoder handles.
bool decodeByteSamples(BitReader* readers, uint16_t sampleFormat, uint16_t planar,
                       uint16_t photometric, const IMGINFO& info, const TIFFPixelWriter& writer) {
    const unsigned channels = info.channels;
    const unsigned bits = channels ? info.bitsPerPixel / channels : 0;
    const ByteSamples format = byteSamples(sampleFormat, bits);
    const bool grey =
        photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    if (format == ByteSamples::None || (!grey && photometric != PHOTOMETRIC_RGB) ||
        !g_byteSampleDecoding.load(std::memory_order_relaxed)) {
        return false;
    }
    const int64_t count = writer.runLength();
    const int64_t rowLength = writer.rowLength();
    if (count <= 0 || rowLength <= 0) {
        return true;
    }
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    // Grey takes one sample a pixel whatever the channel count; RGB three, or four with alpha.
    const unsigned used = grey ? 1 : channels == 4 ? 4 : 3;
    const size_t step = separate ? 1 : used;
    const size_t sampleBytes = bits / 8;
    const uint8_t* base[4] = {};
    const unsigned planes = separate ? used : 1;
    for (unsigned p = 0; p < planes; ++p) {
        int size = 0;
        if (!readers[p].unreadBytes(base[p], size) ||
            uint64_t(size) < uint64_t(count) * step * sampleBytes) {
            return false;
        }
    }
    const uint8_t* channel[4] = {};
    for (unsigned c = 0; c < used; ++c) {
        channel[c] = separate ? base[c] : base[0] + c * sampleBytes;
    }
    writer.decoded.resize(size_t(rowLength < count ? rowLength : count) * 4);
    float* row = writer.decoded.data();
    for (int64_t start = 0; start < count; start += rowLength) {
        const int64_t n = count - start < rowLength ? count - start : rowLength;
        const size_t offset = size_t(start) * step * sampleBytes;
        const uint8_t* at[4] = {};
        for (unsigned c = 0; c < used; ++c) {
            at[c] = channel[c] + offset;
        }
        const bool minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
        if (float* storage = writer.rowStorage(start, n)) {
            convertRow(format, used, at, step, n, minIsWhite, storage);
            continue;
        }
        convertRow(format, used, at, step, n, minIsWhite, row);
        writer.putRow(start, row, n);
    }
    return true;
}

} // namespace

void decodeTIFFPixels(BitReader* readers, uint16_t sampleFormat, uint16_t planar,
                      uint16_t photometric, const TIFFColourTable* table, const IMGINFO& info,
                      const TIFFPixelWriter& writer) {
    if (decodeByteSamples(readers, sampleFormat, planar, photometric, info, writer)) {
        return;
    }
    const unsigned channels = info.channels;
    const unsigned bits = channels ? info.bitsPerPixel / channels : 0;
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const int64_t count = writer.runLength();
    RunRows rows(writer, count);
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        for (int64_t i = 0; i < count; ++i) {
            float* rgba = rows.slot();
            float v = readSample(readers[0], sampleFormat, bits);
            if (photometric == PHOTOMETRIC_MINISWHITE) {
                v = 1.0f - v;
            }
            rgba[0] = rgba[1] = rgba[2] = v;
            rgba[3] = 1.0f;
            rows.done(i);
        }
        break;
    case PHOTOMETRIC_PALETTE: {
        const int entries = table ? table->count() : 0;
        for (int64_t i = 0; i < count; ++i) {
            float* rgba = rows.slot();
            const uint32_t index = readers[0].readBits(int(bits));
            if (index < uint32_t(entries)) {
                const TIFFColour& c = (*table)[int(index)];
                rgba[0] = c.red;
                rgba[1] = c.green;
                rgba[2] = c.blue;
            } else {
                rgba[0] = rgba[1] = rgba[2] = 0.0f;
            }
            rgba[3] = 1.0f;
            rows.done(i);
        }
        break;
    }
    case PHOTOMETRIC_RGB:
        for (int64_t i = 0; i < count; ++i) {
            float* rgba = rows.slot();
            for (int c = 0; c < 3; ++c) {
                rgba[c] = readSample(readers[separate ? c : 0], sampleFormat, bits);
            }
            rgba[3] =
                channels == 4 ? readSample(readers[separate ? 3 : 0], sampleFormat, bits) : 1.0f;
            rows.done(i);
        }
        break;
    case PHOTOMETRIC_LOGL:
        for (int64_t i = 0; i < count; ++i) {
            float* rgba = rows.slot();
            const float y = readers[0].readFloatSample(32);
            xyzToRgb(y, y, y, rgba);
            rows.done(i);
        }
        break;
    case PHOTOMETRIC_LOGLUV:
        for (int64_t i = 0; i < count; ++i) {
            float* rgba = rows.slot();
            const float x = readers[0].readFloatSample(32);
            const float y = readers[0].readFloatSample(32);
            const float z = readers[0].readFloatSample(32);
            xyzToRgb(x, y, z, rgba);
            rows.done(i);
        }
        break;
    default:
        break;
    }
}

uint64_t tiffMaxTilePixels(uint32_t width, uint32_t height) {
    const uint64_t padded =
        ((uint64_t(width) + 15) / 16 * 16) * ((uint64_t(height) + 15) / 16 * 16);
    const uint64_t limit = std::min(padded, 4 * uint64_t(width) * height);
    return std::max(limit, uint64_t(1) << 20);
}

uint64_t tiffChunkBudget(uint32_t width, uint32_t height) {
    return std::max<uint64_t>(uint64_t(width) * height * 32, uint64_t(16) << 20);
}

// The decoded size up to which an image may have chunks of no stored bytes.
constexpr uint64_t kSparseImageBytes = uint64_t(16) << 20;

bool tiffChunksFit(TIFF* tif, uint32_t width, uint32_t height, uint64_t bufferBytes) {
    if (bufferBytes > tiffChunkBudget(width, height)) {
        return false;
    }
    const bool tiled = TIFFIsTiled(tif);
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    if (tiled && TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) &&
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) &&
        uint64_t(tileWidth) * tileLength > tiffMaxTilePixels(width, height)) {
        return false;
    }
    const tmsize_t chunk = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (chunk <= 0) {
        return false;
    }
    const toff_t fileSize = TIFFGetSizeProc(tif)(TIFFClientdata(tif));
    uint64_t largest = 0;
    uint64_t stored = 0;
    const uint32_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t i = 0; i < chunks; ++i) {
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
        const uint64_t count = err ? 0 : TIFFGetStrileByteCountWithErr(tif, i, &err);
        if (err || count > fileSize || offset > fileSize - count) {
            return false;
        }
        largest = std::max(largest, count);
        stored += count;
    }
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // The most bytes one stored byte decodes to (a PackBits pair gives 128; a 12-bit LZW code
    // up to 4096; Deflate 1032); other codecs have no useful bound.
    uint64_t expansion = 0;
    switch (compression) {
    case COMPRESSION_NONE:
        expansion = 1;
        break;
    case COMPRESSION_PACKBITS:
        expansion = 64;
        break;
    case COMPRESSION_LZW:
        expansion = 4096;
        break;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        expansion = 1032;
        break;
    default:
        break;
    }
    if (expansion == 0) {
        return true;
    }
    if (uint64_t(chunk) > largest * expansion) {
        return false;
    }
    // Every chunk but the last is full: a large image whose stored bytes cannot decode to that
    // much (a few hundred bytes declaring millions of pixels in chunks of no bytes) is refused
    // before its raster is made and walked. Small images may keep sparse chunks.
    const uint64_t full = chunks > 0 ? uint64_t(chunks - 1) * uint64_t(chunk) : 0;
    return full <= kSparseImageBytes || stored * expansion >= full;
}

bool hasTIFFAlphaSample(TIFF* tif) {
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || !kinds) {
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        if (kinds[i] == EXTRASAMPLE_ASSOCALPHA || kinds[i] == EXTRASAMPLE_UNASSALPHA) {
            return true;
        }
    }
    return false;
}

ErrorCode readTIFFRGBAImage(TIFF* tif, ImgBuffer* sink, const IMGINFO& info) {
    const uint64_t width = uint64_t(info.width > 0 ? info.width : 0);
    const uint64_t height = uint64_t(info.height > 0 ? info.height : 0);
    const uint64_t words = width * height;
    if (words == 0) {
        return makeImgErrorCode(IMG_NOT_SUPPORTED);
    }
    // A codec this libtiff lacks can never decode: refused before anything as large as the
    // image is made (a few bytes can declare millions of pixels in such a codec).
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression)) {
        return makeImgErrorCode(IMG_NOT_SUPPORTED);
    }
    // The sink first: its limit applies before the raster, as large as the image, is made.
    sink->setSize(info.width, info.height);
    if (!sink->allocMem()) {
        return makeImgErrorCode(IMG_NO_MEMORY);
    }
    // libtiff reads a tile or a strip at a time, into a buffer of its declared size: a tile far
    // larger than the image, a tile or strip of more than 32 bytes a pixel of the image (absurd
    // sample counts) or one its file cannot fill is refused before the raster is made for
    // nothing.
    const tmsize_t chunk = TIFFIsTiled(tif) ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (chunk > 0 && !tiffChunksFit(tif, uint32_t(width), uint32_t(height), uint64_t(chunk))) {
        sink->freeMem();
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    uint32_t* raster = words <= SIZE_MAX / sizeof(uint32_t)
                           ? static_cast<uint32_t*>(std::malloc(size_t(words) * sizeof(uint32_t)))
                           : nullptr;
    if (!raster) {
        sink->freeMem();
        return makeImgErrorCode(IMG_NO_MEMORY);
    }
    struct Free {
        void* p;
        ~Free() { std::free(p); }
    } freeRaster{raster};
    if (!TIFFReadRGBAImage(tif, uint32_t(width), uint32_t(height), raster, 0)) {
        sink->freeMem();
        return makeImgErrorCode(IMG_NOT_SUPPORTED);
    }
    constexpr float kScale = 0.003921569f;
    // libtiff's raster carries the alpha of an alpha extra sample (grey with alpha included);
    // other images without four channels are opaque.
    const bool alpha = info.channels == 4 || (info.channels == 2 && hasTIFFAlphaSample(tif));
    std::vector<float> row(size_t(width) * 4);
    for (uint64_t j = 0; j < height; ++j) {
        const uint32_t* p = raster + j * width;
        const unsigned y = unsigned(height - 1 - j);
        float* rgba = row.data();
        for (uint64_t x = 0; x < width; ++x, rgba += 4) {
            const uint32_t abgr = p[x];
            rgba[0] = float(TIFFGetR(abgr)) * kScale;
            rgba[1] = float(TIFFGetG(abgr)) * kScale;
            rgba[2] = float(TIFFGetB(abgr)) * kScale;
            rgba[3] = alpha ? float(TIFFGetA(abgr)) * kScale : 1.0f;
        }
        sink->setRowFloat(0, y, row.data(), unsigned(width));
    }
    return {};
}

void expandTileRows(uint8_t* buffer, int bytesPerPixel, int pitch, int width, int rows) {
    const size_t rowBytes = size_t(width) * size_t(bytesPerPixel);
    for (int r = rows - 1; r > 0; --r) {
        std::memmove(buffer + size_t(r) * size_t(pitch) * size_t(bytesPerPixel),
                     buffer + size_t(r) * rowBytes, rowBytes);
    }
}

} // namespace KUtils

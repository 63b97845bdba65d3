/*
 * Decodes a DDS file into floating-point pixels for an ImgBuffer. readDDS measures the data, reads
 * the 128-byte header, fills the optional record and, if there is a sink, picks one of three
 * Decoder paths: compressed blocks, masked integers or wide samples. Each path first calls start,
 * which checks the size against the file and allocates the sink, then reads unit by unit and hands
 * colours to put. Header and pixels must come through the same ChunkReader, because its first
 * chunk already holds pixel bytes.
 */
#include "core/image/dds/dds_reader.h"

#include "core/image/image_source.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace KUtils {

namespace {

// Four signature bytes and the 124-byte header, read in one go.
constexpr size_t kHeaderBytes = 128;
constexpr size_t kChunkBytes = 65536;

constexpr uint32_t kMagic = 0x20534444; // "DDS "
constexpr uint32_t kAlphaPixels = 0x1;
constexpr uint32_t kAlphaOnly = 0x2;
constexpr uint32_t kFourCC = 0x4;
constexpr uint32_t kRGB = 0x40;
constexpr uint32_t kLuminance = 0x20000;

// Puts the first character in the low byte, as readLE32 sees it in the file: "DXT1" becomes
// 0x31545844. The array of 5 includes the terminator, and constexpr lets the results serve as case
// labels.
constexpr uint32_t fourCC(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
           uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

// Direct3D 9 formats named by number in the FourCC field.
constexpr uint32_t kFormatRGBA16 = 36;
constexpr uint32_t kFormatRGBA16F = 113;
constexpr uint32_t kFormatRGBA32F = 116;

// Values exactly as stored in the file; readDDS checks only the signature and structure sizes
// before filling it, so the dimensions are unchecked until Decoder::start.
struct Header {
    uint32_t width;
    uint32_t height;
    uint32_t pfFlags;
    uint32_t fourCC;
    uint32_t bitCount;
    uint32_t redMask;
    uint32_t greenMask;
    uint32_t blueMask;
    uint32_t alphaMask;
};

// The file in 64 KiB chunks; a read that spans two chunks is joined.
class ChunkReader {
public:
    explicit ChunkReader(FILE* file) : m_file(file), m_buffer(kChunkBytes) {}

    // Fails only when the file gives no more bytes, and by then part of the output may have been
    // written. With 24-bit pixels a full first chunk holds 65408 bytes after the header, which is
    // 21802 pixels and 2 bytes; the next pixel takes those 2 and its third byte from the following
    // chunk.
    bool read(void* out, size_t n) {
        uint8_t* to = static_cast<uint8_t*>(out);
        while (n > 0) {
            if (m_position == m_fill) {
                // A short chunk is normal at the end of the file, so only a count of 0 ends the
                // read.
                m_fill = std::fread(m_buffer.data(), 1, m_buffer.size(), m_file);
                m_position = 0;
                if (m_fill == 0) {
                    return false;
                }
            }
            const size_t take = std::min(n, m_fill - m_position);
            std::memcpy(to, m_buffer.data() + m_position, take);
            m_position += take;
            to += take;
            n -= take;
        }
        return true;
    }

    // The status of a read that came up short.
    int failure() const { return std::ferror(m_file) ? kDDSReadFailed : kDDSBadData; }

private:
    FILE* m_file;
    std::vector<uint8_t> m_buffer;
    size_t m_position = 0;
    size_t m_fill = 0;
};

struct Colour {
    float r, g, b, a;
};

// Each channel is masked in place and divided by its own mask, 63488 being 0xF800 and 2016 being
// 0x07E0, so no shift is needed and a full channel gives exactly 1.
Colour colour565(uint16_t c) {
    return {float(c & 0xF800) / 63488.0f, float(c & 0x07E0) / 2016.0f, float(c & 0x001F) / 31.0f,
            1.0f};
}

// The alpha of both inputs is ignored and the result is opaque.
Colour mix(const Colour& p, float wp, const Colour& q, float wq, float divisor) {
    return {(wp * p.r + wq * q.r) / divisor, (wp * p.g + wq * q.g) / divisor,
            (wp * p.b + wq * q.b) / divisor, 1.0f};
}

// The 16 pixels of a colour block, k = 4 * row + column. BC1 has a three-colour mode with
// transparent black; BC2 and BC3 always use four colours.
void decodeColourBlock(const uint8_t* block, bool threeColourMode, Colour* out) {
    const uint16_t c0 = readLE16(block);
    const uint16_t c1 = readLE16(block + 2);
    Colour p[4];
    p[0] = colour565(c0);
    p[1] = colour565(c1);
    // The order of the two raw 16-bit values selects the mode, so equal endpoints fall into the
    // three-colour branch. With c0 = 0xF800 (red) and c1 = 0x001F (blue), p[2] is two thirds red
    // and one third blue.
    if (c0 > c1 || !threeColourMode) {
        p[2] = mix(p[0], 2, p[1], 1, 3);
        p[3] = mix(p[0], 1, p[1], 2, 3);
    } else {
        p[2] = mix(p[0], 1, p[1], 1, 2);
        p[3] = {0, 0, 0, 0};
    }
    const uint32_t indices = readLE32(block + 4);
    for (int k = 0; k < 16; ++k) {
        // The first pixel has the lowest two bits; k = 5, the second pixel of the second row, uses
        // bits 10 and 11.
        out[k] = p[indices >> (2 * k) & 3];
    }
}

// Replaces only the alpha, so it has to run after decodeColourBlock, which writes whole colours.
// Each row is one 16-bit value with its leftmost pixel in the low nibble: k = 6 reads bits 8 to 11
// of the second row, and 0xF gives 1.
void decodeExplicitAlpha(const uint8_t* block, Colour* out) {
    for (int k = 0; k < 16; ++k) {
        const uint16_t row = readLE16(block + 2 * (k / 4));
        out[k].a = float(row >> (4 * (k % 4)) & 0xF) / 15.0f;
    }
}

void decodeInterpolatedAlpha(const uint8_t* block, Colour* out) {
    const float a0 = float(block[0]) / 255.0f;
    const float a1 = float(block[1]) / 255.0f;
    float table[8] = {a0, a1};
    // The order of the endpoint bytes selects the table. With 255 and 0 the six steps between them
    // run from 6/7 down to 1/7. Otherwise there are four steps, and the last two entries are fixed
    // at 0 and 1.
    if (block[0] > block[1]) {
        for (int i = 1; i <= 6; ++i) {
            table[i + 1] = (float(7 - i) * a0 + float(i) * a1) / 7.0f;
        }
    } else {
        for (int i = 1; i <= 4; ++i) {
            table[i + 1] = (float(5 - i) * a0 + float(i) * a1) / 5.0f;
        }
        table[6] = 0.0f;
        table[7] = 1.0f;
    }
    // The 3-bit indices cross byte boundaries, the third one using bits 6 to 8, so the six bytes
    // are joined into one 48-bit number first.
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) {
        bits |= uint64_t(block[2 + i]) << (8 * i);
    }
    for (int k = 0; k < 16; ++k) {
        out[k].a = table[bits >> (3 * k) & 7];
    }
}

enum class BlockKind { BC1, BC2, BC3 };

// Holds references to the reader, sink and header, which must outlive it. The paths consume the
// reader's position, so one Decoder serves one image.
class Decoder {
public:
    // Goes on with the reader that read the header.
    Decoder(ChunkReader& reader, ImgBuffer& sink, const Header& h, int64_t dataBytes)
        : m_reader(reader), m_sink(sink), m_h(h), m_dataBytes(dataBytes) {}

    int blocks(BlockKind kind, bool premultiplied) {
        // Rounds up, since a partly used block is stored whole: a width of 5 takes 2 blocks.
        const uint64_t across = (uint64_t(m_h.width) + 3) / 4;
        const uint64_t down = (uint64_t(m_h.height) + 3) / 4;
        const size_t blockBytes = kind == BlockKind::BC1 ? 8 : 16;
        if (const int status = start(blockBytes, across, down)) {
            return status;
        }
        uint8_t block[16];
        Colour pixels[16];
        for (uint64_t by = 0; by < down; ++by) {
            for (uint64_t bx = 0; bx < across; ++bx) {
                if (!m_reader.read(block, blockBytes)) {
                    return m_reader.failure();
                }
                if (kind == BlockKind::BC1) {
                    decodeColourBlock(block, true, pixels);
                } else {
                    // The first 8 bytes hold alpha and the last 8 hold colour. Colour goes first
                    // because it sets every alpha to 1, which the alpha decoder then overwrites.
                    decodeColourBlock(block + 8, false, pixels);
                    if (kind == BlockKind::BC2) {
                        decodeExplicitAlpha(block, pixels);
                    } else {
                        decodeInterpolatedAlpha(block, pixels);
                    }
                }
                for (int k = 0; k < 16; ++k) {
                    const uint64_t x = bx * 4 + uint64_t(k % 4);
                    const uint64_t y = by * 4 + uint64_t(k / 4);
                    if (x >= m_h.width || y >= m_h.height) {
                        continue; // blocks at the right and bottom edges are cut
                    }
                    Colour& c = pixels[k];
                    // Undoes the multiplication by alpha: 0.25 at alpha 0.5 becomes 0.5. Pixels
                    // with almost no alpha keep their colour, which avoids a division by zero.
                    if (premultiplied && c.a > 0.000001f) {
                        c.r /= c.a;
                        c.g /= c.a;
                        c.b /= c.a;
                    }
                    put(x, y, c);
                }
            }
        }
        return kDDSSuccess;
    }

    int masked() {
        // readDDS comes here only with 8, 16, 24 or 32 bits, so this is 1 to 4 and fits the pixel
        // buffer below.
        const size_t bytes = m_h.bitCount / 8;
        if (const int status = start(bytes, m_h.width, m_h.height)) {
            return status;
        }
        // Local copies, because the header is const and the exchange below must affect this decode
        // only.
        uint32_t redMask = m_h.redMask;
        uint32_t blueMask = m_h.blueMask;
        // 10:10:10:2 files with these masks have red and blue the other way round.
        if (m_h.alphaMask == 0xC0000000u && m_h.greenMask == 0x000FFC00u) {
            std::swap(redMask, blueMask);
        }
        // A channel whose mask is 0 keeps its starting value.
        auto ratio = [](uint32_t v, uint32_t mask, float& out) {
            if (mask) {
                // Dividing by the mask scales to 0..1 wherever the channel lies: 0x0400 under mask
                // 0x07E0 is 1024 / 2016, about 0.51.
                out = float(v & mask) / float(mask);
            }
        };
        uint8_t p[4];
        for (uint32_t y = 0; y < m_h.height; ++y) {
            for (uint32_t x = 0; x < m_h.width; ++x) {
                if (!m_reader.read(p, bytes)) {
                    return m_reader.failure();
                }
                uint32_t v = 0;
                for (size_t i = 0; i < bytes; ++i) {
                    v |= uint32_t(p[i]) << (8 * i);
                }
                // Opaque black is the starting value, so an alpha-only file gets black pixels and
                // a file without an alpha flag stays opaque.
                Colour c = {0, 0, 0, 1};
                if (m_h.pfFlags & (kRGB | kLuminance)) {
                    ratio(v, redMask, c.r);
                    if (m_h.pfFlags & kLuminance) {
                        // Luminance is read through the red mask and copied to all three channels,
                        // even if the RGB flag is set as well.
                        c.g = c.b = c.r;
                    } else {
                        ratio(v, m_h.greenMask, c.g);
                        ratio(v, blueMask, c.b);
                    }
                }
                if (m_h.pfFlags & (kAlphaPixels | kAlphaOnly)) {
                    ratio(v, m_h.alphaMask, c.a);
                }
                put(x, y, c);
            }
        }
        return kDDSSuccess;
    }

    // 8 bytes a pixel of unsigned 16-bit or half-float samples, 16 of floats, red first.
    int wide(uint32_t format) {
        const size_t bytes = format == kFormatRGBA32F ? 16 : 8;
        if (const int status = start(bytes, m_h.width, m_h.height)) {
            return status;
        }
        uint8_t p[16];
        for (uint32_t y = 0; y < m_h.height; ++y) {
            for (uint32_t x = 0; x < m_h.width; ++x) {
                if (!m_reader.read(p, bytes)) {
                    return m_reader.failure();
                }
                float v[4];
                for (int i = 0; i < 4; ++i) {
                    if (format == kFormatRGBA16) {
                        v[i] = float(readLE16(p + 2 * i)) / 65535.0f;
                    } else if (format == kFormatRGBA16F) {
                        v[i] = widenHalf(readLE16(p + 2 * i));
                    } else {
                        // The stored bits are taken as they are, so values outside 0..1,
                        // infinities and NaNs reach the sink.
                        v[i] = std::bit_cast<float>(readLE32(p + 4 * i));
                    }
                }
                put(x, y, {v[0], v[1], v[2], v[3]});
            }
        }
        return kDDSSuccess;
    }

    // Subnormal halves become zero; infinities and NaNs keep their mantissa.
    static float widenHalf(uint16_t h) {
        const uint32_t sign = uint32_t(h >> 15) << 31;
        const uint32_t exponent = h >> 10 & 0x1F;
        const uint32_t mantissa = h & 0x3FF;
        uint32_t bits;
        if (exponent == 0) {
            bits = sign;
        } else if (exponent == 31) {
            bits = sign | 0x7F800000u | mantissa << 13;
        } else {
            // Moves the exponent from a bias of 15 to one of 127, a difference of 112. 0x3C00 has
            // exponent 15, which becomes 127, and so widens to 1.0.
            bits = sign | (exponent + 112) << 23 | mantissa << 13;
        }
        return std::bit_cast<float>(bits);
    }

private:
    // Sizes the sink once the file is known to hold the units the size asks for: a hostile
    // header must not make the sink allocate what the file cannot fill.
    int start(uint64_t unitBytes, uint64_t across, uint64_t down) {
        // 128 bits are needed because the sides have not been limited yet, and two 32-bit sides
        // times 16 bytes can pass 64 bits. A zero side counts as 1, so even an empty image needs
        // one unit of data.
        const unsigned __int128 need = (unsigned __int128)unitBytes *
                                       std::max<uint64_t>(across, 1) * std::max<uint64_t>(down, 1);
        if (m_h.width > 0x7FFFFFFFu || m_h.height > 0x7FFFFFFFu ||
            need > (unsigned __int128)std::max<int64_t>(m_dataBytes, 0)) {
            return kDDSBadData;
        }
        m_sink.setSize(int(m_h.width), int(m_h.height));
        // The size must be set before allocMem is called, and no pixel may be put until this has
        // succeeded.
        return m_sink.allocMem() ? kDDSSuccess : kDDSNoBuffer;
    }

    void put(uint64_t x, uint64_t y, const Colour& c) {
        const float rgba[4] = {c.r, c.g, c.b, c.a};
        m_sink.setPixelFloat(unsigned(x), unsigned(y), rgba);
    }

    ChunkReader& m_reader;
    ImgBuffer& m_sink;
    const Header& m_h;
    int64_t m_dataBytes;
};

// Must run before anything is read, since it takes the current position as the start of the
// header. If the file cannot seek it answers 0, and start then refuses every image because each
// needs at least one byte.
int64_t fileBytesAfterHeader(FILE* file) {
    const int64_t at = ftello(file);
    if (at < 0 || fseeko(file, 0, SEEK_END) != 0) {
        return 0;
    }
    const int64_t end = ftello(file);
    // Puts the position back so that the reader begins at the header and not at the end.
    fseeko(file, at, SEEK_SET);
    return end - at - int64_t(kHeaderBytes);
}

} // namespace

// Without a sink this stops after the record, so a format the decoder does not know still counts
// as a success there.
int readDDS(FILE* file, ImgBuffer* sink, IMGINFO* info) {
    if (!file) {
        return kDDSNoBuffer;
    }
    // Has to come before the first read, which moves the file position by up to a whole chunk and
    // not just by the header.
    const int64_t dataBytes = fileBytesAfterHeader(file);
    ChunkReader reader(file);
    uint8_t b[kHeaderBytes];
    if (!reader.read(b, sizeof b)) {
        return reader.failure();
    }
    Header h;
    const uint32_t headerSize = readLE32(b + 4);
    // The size field may hold 124 or repeat the signature value; the pixel format structure at
    // byte 76 must declare 32 bytes.
    if (readLE32(b) != kMagic || (headerSize != 124 && headerSize != kMagic) ||
        readLE32(b + 76) != 32) {
        return kDDSBadData;
    }
    h.height = readLE32(b + 12);
    h.width = readLE32(b + 16);
    h.pfFlags = readLE32(b + 80);
    h.fourCC = readLE32(b + 84);
    h.bitCount = readLE32(b + 88);
    h.redMask = readLE32(b + 92);
    h.greenMask = readLE32(b + 96);
    h.blueMask = readLE32(b + 100);
    h.alphaMask = readLE32(b + 104);

    // Counted from the flags and not from the masks: RGB with alpha gives 4. A file with none of
    // these flags would give 0, and the lower limit of 1 also keeps the division below valid.
    int channels = (h.pfFlags & (kAlphaPixels | kAlphaOnly) ? 1 : 0) + (h.pfFlags & kRGB ? 3 : 0) +
                   (h.pfFlags & kLuminance ? 1 : 0);
    channels = std::clamp(channels, 1, 4);
    // The record is not cleared, so its other fields keep what the caller had. It is filled before
    // the format is checked and stays filled if decoding then fails.
    if (info) {
        info->width = int32_t(h.width);
        info->height = int32_t(h.height);
        info->bitsPerPixel = h.bitCount;
        info->channels = uint32_t(channels);
        info->bytesPerPixel = int32_t(h.bitCount / uint32_t(channels));
    }
    if (!sink) {
        return kDDSSuccess;
    }
    Decoder decoder(reader, *sink, h, dataBytes);

    // Compares the code without asking for the FourCC flag, so a block format wins over any masks.
    // DXT2 and DXT4 differ from DXT3 and DXT5 only in having colours premultiplied by alpha.
    switch (h.fourCC) {
    case fourCC("DXT1"):
        return decoder.blocks(BlockKind::BC1, false);
    case fourCC("DXT2"):
        return decoder.blocks(BlockKind::BC2, true);
    case fourCC("DXT3"):
        return decoder.blocks(BlockKind::BC2, false);
    case fourCC("DXT4"):
        return decoder.blocks(BlockKind::BC3, true);
    case fourCC("DXT5"):
        return decoder.blocks(BlockKind::BC3, false);
    default:
        break;
    }
    const uint32_t bits = h.bitCount;
    // Tried before the numbered formats, so those are reached only when no channel flag is set or
    // the bit count is another one, such as 64 or 128.
    if ((h.pfFlags & (kAlphaPixels | kAlphaOnly | kRGB | kLuminance)) &&
        (bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
        return decoder.masked();
    }
    if ((h.pfFlags & kFourCC) &&
        (h.fourCC == kFormatRGBA16 || h.fourCC == kFormatRGBA16F || h.fourCC == kFormatRGBA32F)) {
        return decoder.wide(h.fourCC);
    }
    return kDDSUnsupported;
}

} // namespace KUtils

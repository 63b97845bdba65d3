/*
 * Turns raw bytes into numbers for image readers, from memory or from a C runtime file. BitReader
 * walks a buffer with the current byte loaded ahead: init and nextByte keep m_value in step with
 * m_current, readBits consumes it, and readFloatSample reinterprets what readBits returns. The
 * file functions keep no state of their own, so successive calls continue from the file position.
 * Short input is handled in two ways: some functions throw an ImgErrorCode, others fill with
 * zeros.
 */
#include "core/image/bit_reader.h"

#include "core/error_code.h"

#include <Imath/half.h>

#include <bit>
#include <cstring>

namespace KUtils {

namespace {
constexpr bool kLittleEndian = std::endian::native == std::endian::little;
} // namespace

void BitReader::init(const uint8_t* data, int size) {
    m_start = data;
    m_current = data;
    // A null pointer or a negative size becomes an empty buffer; m_value is then 0 and stays 0, so
    // reads give zeros.
    m_size = data ? (size > 0 ? size : 0) : 0;
    m_value = m_size > 0 ? data[0] : 0;
    m_bitsLeft = 8;
}

void BitReader::nextByte() {
    // Stopping at the last byte, not one past it, keeps m_current valid to dereference whenever
    // m_size > 0.
    if (m_size > 0 && m_current < m_start + (m_size - 1)) {
        ++m_current;
    }
    m_value = m_size > 0 ? *m_current : 0;
}

uint32_t BitReader::readBits(int n) {
    if (n <= 0) {
        return 0;
    }
    uint64_t result = 0;
    if (n % 8 == 0) {
        const int bytes = n / 8;
        for (int i = 0; i < bytes; ++i) {
            const uint64_t b = uint64_t(m_value & 0xFF);
            if (kLittleEndian) {
                // Shifting a 64-bit value by 64 or more is undefined, so from the ninth byte on
                // the bytes are consumed but not stored.
                if (i < 8) {
                    result |= b << (8 * i);
                }
            } else {
                result = (result << 8) | b;
            }
            nextByte();
        }
        return uint32_t(result);
    }
    int wanted = n;
    // Example: 12 bits from 0xAB 0xCD. The 8 bits left are fewer than 12, so result becomes 0xAB
    // and 4 are still wanted; after nextByte the upper half of 0xCD gives 0xAB << 4 | 0xC = 0xABC,
    // with 4 bits left for the next read.
    while (wanted > 0) {
        if (m_bitsLeft >= wanted) {
            const int shift = m_bitsLeft - wanted;
            result = (result << wanted) | ((uint32_t(m_value) >> shift) & ((1u << wanted) - 1));
            m_bitsLeft -= wanted;
            wanted = 0;
        } else {
            // A read that ended exactly on a byte's last bit leaves m_bitsLeft at 0; the next byte
            // is loaded here, once more bits are wanted.
            if (m_bitsLeft > 0) {
                result = (result << m_bitsLeft) | (uint32_t(m_value) & ((1u << m_bitsLeft) - 1));
                wanted -= m_bitsLeft;
            }
            nextByte();
            m_bitsLeft = 8;
        }
    }
    return uint32_t(result);
}

float BitReader::readFloatSample(int bits) {
    switch (bits) {
    case 16: {
        Imath::half h;
        h.setBits(uint16_t(readBits(16)));
        return float(h);
    }
    case 32:
        return std::bit_cast<float>(readBits(32));
    case 64: {
        // Two reads, because readBits returns at most 32 bits; on a little-endian machine the
        // first one holds the low half of the double.
        const uint64_t first = readBits(32);
        const uint64_t second = readBits(32);
        const uint64_t word = kLittleEndian ? (second << 32 | first) : (first << 32 | second);
        return float(std::bit_cast<double>(word));
    }
    default:
        throw IMG_NOT_SUPPORTED;
    }
}

uint32_t readBigEndian(FILE* file, int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        // c stays an int so that the byte 0xFF, which is 255, differs from EOF.
        const int c = std::fgetc(file);
        if (c == EOF) {
            throw IMG_READ_ERROR;
        }
        value = (value << 8) | uint32_t(c);
    }
    return value;
}

uint32_t readBigEndian32(FILE* file) {
    uint8_t b[4] = {};
    const size_t got = std::fread(b, 1, 4, file); // bytes not read stay zero
    (void)got;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

int readSGIHeader(FILE* file, SGIHeader* header) {
    if (!file) {
        return 0;
    }
    uint8_t b[512] = {};
    if (std::fread(b, 1, sizeof b, file) == 0) {
        return 0;
    }
    // Fields are decoded by byte offset instead of reading into the struct, so neither its padding
    // nor the machine's byte order matters.
    auto be16 = [&](int at) { return uint16_t(b[at] << 8 | b[at + 1]); };
    auto be32 = [&](int at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
               uint32_t(b[at + 3]);
    };
    header->magic = be16(0);
    header->storage = b[2];
    header->bytesPerChannel = b[3];
    header->dimension = be16(4);
    header->xSize = be16(6);
    header->ySize = be16(8);
    header->zSize = be16(10);
    header->minValue = be32(12);
    header->maxValue = be32(16);
    header->reserved = be32(20);
    // Bytes 24 to 103 are copied as they are, with no terminating zero added.
    std::memcpy(header->imageName, b + 24, sizeof header->imageName);
    header->colourMapId = be32(104);
    std::memcpy(header->reserved2, b + 108, sizeof header->reserved2);
    return 1;
}

namespace {

uint32_t readPICByte(FILE* file) {
    const int c = std::fgetc(file);
    if (c == EOF) {
        throw IMG_READ_ERROR;
    }
    return uint32_t(c);
}

// One value: a byte per channel, each in its place.
uint32_t readPICValue(FILE* file, const int* shifts, int channelCount) {
    uint32_t value = 0;
    for (int j = 0; j < channelCount; ++j) {
        // With shifts {16, 8, 0} the bytes 0x11 0x22 0x33 give 0x112233.
        value |= readPICByte(file) << shifts[j];
    }
    return value;
}

} // namespace

// Since values are ORed in, several packets can each add their channels to the same row; the row
// has to be zero before the first of them.
void decodePICPacket(uint32_t* row, int width, FILE* file, const int* shifts, int channelCount,
                     int kind) {
    // A packet without a channel would walk the row without consuming the file.
    if (channelCount <= 0) {
        throw IMG_READ_ERROR;
    }
    switch (kind) {
    case 0:
        for (int x = 0; x < width; ++x) {
            row[x] |= readPICValue(file, shifts, channelCount);
        }
        return;
    case 1:
        for (int x = 0; x < width;) {
            const int count = int(readPICByte(file));
            const uint32_t value = readPICValue(file, shifts, channelCount);
            // Checked before anything is written, so a run that is too long leaves the rest of the
            // row untouched.
            if (count > width - x) {
                throw IMG_READ_ERROR;
            }
            for (int i = 0; i < count; ++i) {
                row[x++] |= value;
            }
        }
        return;
    case 2:
        for (int x = 0; x < width;) {
            const int c = int(readPICByte(file));
            if (c < 128) {
                if (c + 1 > width - x) {
                    throw IMG_READ_ERROR;
                }
                for (int i = 0; i <= c; ++i) {
                    row[x++] |= readPICValue(file, shifts, channelCount);
                }
                continue;
            }
            // 129 to 255 stand for runs of 2 to 128 pixels; 128 announces a 16-bit count, for runs
            // up to 65535.
            const int count = c == 128 ? int(readBigEndian(file, 2)) : c - 127;
            const uint32_t value = readPICValue(file, shifts, channelCount);
            if (count > width - x) {
                throw IMG_READ_ERROR;
            }
            for (int i = 0; i < count; ++i) {
                row[x++] |= value;
            }
        }
        return;
    default:
        throw IMG_NOT_SUPPORTED;
    }
}

uint32_t tgaPixelValue(const uint8_t* bytes, int count, const uint32_t* palette,
                       uint32_t paletteSize) {
    if (palette) {
        uint32_t index = 0;
        // The limit of 4 keeps the shift below 32.
        for (int i = 0; i < count && i < 4; ++i) {
            index |= uint32_t(bytes[i]) << (8 * i);
        }
        return index < paletteSize ? palette[index] : 0;
    }
    switch (count) {
    case 1:
        // The multiplication copies the grey level into three bytes without a carry: 0x80 gives
        // 0xFF808080.
        return 0xFF000000u + uint32_t(bytes[0]) * 0x010101u;
    case 3:
        return 0xFF000000u + uint32_t(bytes[2]) * 65536u + uint32_t(bytes[1]) * 256u + bytes[0];
    case 4:
        return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
               uint32_t(bytes[3]) << 24;
    default:
        return 0;
    }
}

} // namespace KUtils

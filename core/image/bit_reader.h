// Small decoders that several image readers share: packed samples of any width, big-endian
// integers from a C runtime file and the TGA pixel lookup.
#pragma once

#include <cstdint>
#include <cstdio>

namespace KUtils {

// Takes packed samples out of a decoded strip or tile. Bit reads go most significant bit
// first; reads of whole bytes assemble the bytes in the machine's byte order and assume the
// reader stands on a byte boundary. Reading never leaves the buffer: at the last byte the
// reader stays and reads that byte again.
class BitReader {
public:
    BitReader() = default;
    BitReader(const uint8_t* data, int size) { init(data, size); }

    void init(const uint8_t* data, int size);

    // n bits (0 when n <= 0); a read wider than 32 bits is cut to 32.
    uint32_t readBits(int n);
    // A 16-bit half, a 32-bit float or a 64-bit double rounded to float; any other width throws
    // ImgErrorCode 5.
    float readFloatSample(int bits);

private:
    void nextByte();

    const uint8_t* m_current = nullptr;
    const uint8_t* m_start = nullptr;
    int m_value = 0;    // the byte at m_current, loaded ahead
    int m_bitsLeft = 0; // bits of m_value not yet taken
    int m_size = 0;
};

// n bytes (1 to 4) read with fgetc as a big-endian number; the end of the file throws
// ImgErrorCode 2.
uint32_t readBigEndian(FILE* file, int n);

// 4 bytes read with one fread as a big-endian number; bytes not read count as zero.
uint32_t readBigEndian32(FILE* file);

// One TGA pixel of `count` bytes (1 to 4) as 0xAARRGGBB. With a palette the bytes, read
// little-endian, index it and an index at or beyond paletteSize gives 0. Without one: 1 byte is
// opaque grey, 3 bytes blue-green-red (opaque), 4 bytes blue-green-red-alpha; other counts give
// 0.
uint32_t tgaPixelValue(const uint8_t* bytes, int count, const uint32_t* palette,
                       uint32_t paletteSize);

} // namespace KUtils

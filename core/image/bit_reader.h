// Small decoders that several image readers share: packed samples of any width, big-endian
// integers from a C runtime file, the SGI file header, Softimage PIC channel packets and the
// TGA pixel lookup.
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

    // The bytes not yet read, for callers that take whole bytes in bulk: true when the reader
    // stands on a byte boundary with nothing of the current byte taken, and then the reads of
    // the next `size` bytes would give exactly these bytes.
    bool unreadBytes(const uint8_t*& data, int& size) const {
        if (m_bitsLeft != 8 || m_size <= 0) {
            return false;
        }
        data = m_current;
        size = int(m_start + m_size - m_current);
        return true;
    }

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

// The 512-byte header of an SGI image file (big-endian on disk).
struct SGIHeader {
    uint16_t magic;          // 474
    uint8_t storage;         // 1: run-length encoded
    uint8_t bytesPerChannel; // 1 or 2
    uint16_t dimension;
    uint16_t xSize;
    uint16_t ySize;
    uint16_t zSize; // channels
    uint32_t minValue;
    uint32_t maxValue;
    uint32_t reserved;
    char imageName[80];
    uint32_t colourMapId;
    uint8_t reserved2[404];
};

// Reads the 512 header bytes with fread (bytes missing at the end read as zero). 0 when the
// file is null or nothing could be read, else 1; the caller checks the magic.
int readSGIHeader(FILE* file, SGIHeader* header);

// ORs one Softimage PIC channel packet's bytes for a row of `width` pixels into `row`: each
// channel's byte shifted left by its entry of `shifts`. kind is the packet's compression: 0
// uncompressed, 1 pure run-length, 2 mixed run-length. The end of the file, or a run or
// literal that passes the end of the row, throws IMG_READ_ERROR, as does a packet without a
// channel (it would walk the row reading nothing); another kind throws IMG_NOT_SUPPORTED.
void decodePICPacket(uint32_t* row, int width, FILE* file, const int* shifts, int channelCount,
                     int kind);

// One TGA pixel of `count` bytes (1 to 4) as 0xAARRGGBB. With a palette the bytes, read
// little-endian, index it and an index at or beyond paletteSize gives 0. Without one: 1 byte is
// opaque grey, 3 bytes blue-green-red (opaque), 4 bytes blue-green-red-alpha; other counts give
// 0.
uint32_t tgaPixelValue(const uint8_t* bytes, int count, const uint32_t* palette,
                       uint32_t paletteSize);

} // namespace KUtils

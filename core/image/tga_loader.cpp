/*
 * Decodes TGA images from an ImageSource into an ImgBuffer, or reads just the header. decodeTGA
 * refuses unsupported types and depths, and sizes the file cannot hold, before it asks the sink
 * for memory; then it reads the colour map and the pixels, which follow each other in the file.
 * tgaPixelValue turns stored bytes into colours and Placer decides where each pixel goes. The
 * path-based loaders reach the same two decoders through loadImageFile and readTGA.
 */
#include "core/image/tga_loader.h"

#include "core/image/bit_reader.h"
#include "core/image/image_file.h"

#include <vector>

namespace KUtils {

namespace {

constexpr size_t kHeaderSize = 18;

struct TgaHeader {
    uint8_t idLength;
    uint8_t colourMapType;
    uint8_t imageType;
    uint16_t firstIndex;
    uint16_t mapLength;
    uint8_t mapEntryBits;
    // Unsigned 16-bit: a size with the top bit set is a large image, not a negative one.
    uint16_t width;
    uint16_t height;
    uint8_t pixelDepth;
    uint8_t descriptor;
};

// Picks the fields out of a byte array at fixed offsets, so struct padding does not matter; bytes
// 8 to 11 are not kept. False means that the 18 bytes could not be read.
bool readHeader(ImageSource& source, TgaHeader& h) {
    uint8_t b[kHeaderSize];
    if (!source.read(b, sizeof b)) {
        return false;
    }
    h.idLength = b[0];
    h.colourMapType = b[1];
    h.imageType = b[2];
    h.firstIndex = readLE16(b + 3);
    h.mapLength = readLE16(b + 5);
    h.mapEntryBits = b[7];
    h.width = readLE16(b + 12);
    h.height = readLE16(b + 14);
    h.pixelDepth = b[16];
    h.descriptor = b[17];
    return true;
}

void fillInfo(IMGINFO* info, const TgaHeader& h, uint32_t bits) {
    if (!info) {
        return;
    }
    info->width = h.width;
    info->height = h.height;
    info->bitsPerPixel = bits;
    // The division rounds down: 12 or 15 bits are reported as 1 channel.
    info->channels = bits / 8;
    info->bytesPerPixel = int32_t(bits / 8);
}

// Places the n-th pixel read, honouring the row order (0x20) and mirror (0x10) flags.
class Placer {
public:
    Placer(ImgBuffer* sink, const TgaHeader& h)
        : m_sink(sink), m_width(h.width), m_mirror(h.descriptor & 0x10),
          m_y(h.descriptor & 0x20 ? 0 : int(h.height) - 1), m_step(h.descriptor & 0x20 ? 1 : -1) {}

    // Takes pixels in file order and wraps at row ends by itself, so runs may cross rows. On a 2x2
    // image with descriptor 0 the positions (x, y) are (0,1), (1,1), (0,0), (1,0). Must not be
    // called more than width * height times.
    void put(uint32_t argb) {
        const unsigned x = m_mirror ? m_width - 1 - m_column : m_column;
        m_sink->setPixel(x, unsigned(m_y), argb);
        if (++m_column == m_width) {
            m_column = 0;
            m_y += m_step;
        }
    }

private:
    ImgBuffer* m_sink;
    unsigned m_width;
    bool m_mirror;
    unsigned m_column = 0;
    // Signed because it reaches -1 after the last row of a bottom-to-top image.
    int m_y;
    int m_step;
};

bool readablePixelDepth(uint8_t depth) {
    return depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
}

// 15-bit pixels are stored in two bytes.
size_t tgaPixelBytes(uint8_t depth) {
    return (depth + 7u) / 8u;
}

} // namespace

ImgErrorCode decodeTGA(ImageSource& source, ImgBuffer* sink, IMGINFO* info) {
    TgaHeader h;
    if (!readHeader(source, h)) {
        return IMG_FORMAT_ERROR;
    }
    if (!source.skip(h.idLength)) {
        return IMG_READ_ERROR;
    }
    // The run-length types 9 to 11 are the plain types 1 to 3 plus 8, which is why the code below
    // tests for `< 9`.
    switch (h.imageType) {
    case 1:
    case 2:
    case 3:
    case 9:
    case 10:
    case 11:
        break;
    default:
        return IMG_FORMAT_ERROR;
    }
    // A depth below 8 bits would read pixels without consuming the file.
    if (!readablePixelDepth(h.pixelDepth)) {
        return IMG_FORMAT_ERROR;
    }
    const size_t pixelBytes = tgaPixelBytes(h.pixelDepth);
    const uint64_t total = uint64_t(h.width) * h.height;
    // The pixels must fit in what the file still holds (run-length packets at their best, 128
    // pixels for one value), so a tiny file cannot make the sink allocate a huge image.
    const uint64_t mapBytes =
        h.colourMapType != 0 ? (uint64_t(h.firstIndex) + h.mapLength) * (h.mapEntryBits / 8u) : 0;
    // A lower bound: 300 pixels of 3 bytes need 900 bytes plain, but only (300 + 127) / 128 = 3
    // packets of 4 bytes when run-length encoded. Passing it does not promise enough data, so the
    // reads below are still checked.
    const uint64_t leastPixelBytes =
        h.imageType < 9 ? total * pixelBytes : (total + 127) / 128 * (1 + pixelBytes);
    if (mapBytes + leastPixelBytes > source.remaining()) {
        return IMG_READ_ERROR;
    }
    sink->setSize(h.width, h.height);
    if (!sink->allocMem()) {
        return IMG_NO_MEMORY;
    }

    uint32_t bits = h.pixelDepth;
    std::vector<uint32_t> palette;
    const bool mapped = h.colourMapType != 0;
    if (mapped) {
        bits = h.mapEntryBits;
        const size_t entryBytes = h.mapEntryBits / 8u;
        if (!source.skip(int64_t(h.firstIndex) * int64_t(entryBytes))) {
            return IMG_READ_ERROR;
        }
        palette.resize(h.mapLength);
        // Large enough for any header: 255 / 8 = 31 bytes at most.
        uint8_t entry[32];
        for (uint32_t& word : palette) {
            if (!source.read(entry, entryBytes)) {
                return IMG_READ_ERROR;
            }
            // No map is passed, as the entry is itself a colour and not an index.
            word = tgaPixelValue(entry, int(entryBytes), nullptr, 0);
        }
    }
    // The lookup is told the map's size, so an index beyond it gives 0 instead of a read
    // outside the map.
    static const uint32_t kEmptyMap = 0;
    // A non-null pointer marks the pixels as indices, so an empty map still needs an address; with
    // null they would be taken as colours.
    const uint32_t* map = mapped ? (palette.empty() ? &kEmptyMap : palette.data()) : nullptr;
    const uint32_t mapSize = uint32_t(palette.size());

    uint8_t pixel[32];
    Placer placer(sink, h);
    if (h.imageType < 9) {
        for (uint64_t i = 0; i < total; ++i) {
            if (!source.read(pixel, pixelBytes)) {
                return IMG_READ_ERROR;
            }
            placer.put(tgaPixelValue(pixel, int(pixelBytes), map, mapSize));
        }
    } else {
        uint64_t written = 0;
        while (written < total) {
            uint8_t packet;
            if (!source.read(&packet, 1)) {
                return IMG_READ_ERROR;
            }
            // The low seven bits hold the count less one: 0x83 is a run of 4.
            uint64_t count = (packet & 0x7Fu) + 1;
            if (count > total - written) {
                count = total - written; // a packet running past the image is cut
            }
            if (packet & 0x80) {
                if (!source.read(pixel, pixelBytes)) {
                    return IMG_READ_ERROR;
                }
                const uint32_t value = tgaPixelValue(pixel, int(pixelBytes), map, mapSize);
                for (uint64_t i = 0; i < count; ++i) {
                    placer.put(value);
                }
            } else {
                for (uint64_t i = 0; i < count; ++i) {
                    if (!source.read(pixel, pixelBytes)) {
                        return IMG_READ_ERROR;
                    }
                    placer.put(tgaPixelValue(pixel, int(pixelBytes), map, mapSize));
                }
            }
            written += count;
        }
    }
    // Reached only on success; the error returns leave info untouched.
    fillInfo(info, h, bits);
    return IMG_NO_ERROR;
}

// Checks neither type nor depth, and reports the pixel depth even for a mapped image, where
// decodeTGA reports the map's entry width.
ImgErrorCode decodeTGAHeader(ImageSource& source, IMGINFO* info) {
    TgaHeader h;
    if (!readHeader(source, h)) {
        return IMG_FORMAT_ERROR;
    }
    fillInfo(info, h, h.pixelDepth);
    return IMG_NO_ERROR;
}

namespace {

ImgErrorCode readTGA(FILE* file, ImgBuffer* sink, IMGINFO* info) {
    ImageSource source(file);
    // A null sink is how LoadTGAHeader asks for the header alone.
    return sink ? decodeTGA(source, sink, info) : decodeTGAHeader(source, info);
}

} // namespace

ErrorCode LoadTGAFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    return loadImageFile<readTGA>(path, "LoadTGAFile", sink, info);
}

ErrorCode LoadTGAHeader(const char* path, IMGINFO* info) {
    return loadImageFile<readTGA>(path, "LoadTGAHeader", nullptr, info);
}

} // namespace KUtils

#include "core/image/sgi_loader.h"

#include "core/image/bit_reader.h"
#include "core/image/image_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace KUtils {

namespace {

constexpr uint16_t kSGIMagic = 474;
constexpr int64_t kHeaderBytes = 512;
constexpr int kChannelsUsed = 4; // channels past the fourth take no part in a pixel

void fillInfo(IMGINFO* info, const SGIHeader& h) {
    if (!info) {
        return;
    }
    info->setAllZero();
    info->width = int16_t(h.xSize);
    info->height = int16_t(h.ySize);
    info->bitsPerPixel = uint32_t(h.bytesPerChannel) * h.zSize * 8;
    info->channels = h.zSize;
}

int64_t fileSize(FILE* file) {
    const int64_t at = ftello(file);
    if (fseeko(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const int64_t size = ftello(file);
    fseeko(file, at, SEEK_SET);
    return size;
}

void seekTo(FILE* file, int64_t offset, int64_t size) {
    if (offset >= size || fseeko(file, offset, SEEK_SET) != 0) {
        throw IMG_READ_ERROR;
    }
}

class SGIRows {
public:
    SGIRows(FILE* file, const SGIHeader& h)
        : m_file(file), m_h(h), m_wide(h.bytesPerChannel != 1), m_size(fileSize(file)) {}

    // Offsets of the run-length rows, file row r of channel c at r + c * ySize; the length
    // table after them is not needed.
    void readOffsets() {
        const int64_t entries = int64_t(m_h.zSize) * m_h.ySize;
        if (m_size < kHeaderBytes + 8 * entries) {
            throw IMG_READ_ERROR;
        }
        seekTo(m_file, kHeaderBytes, m_size);
        m_offsets.resize(size_t(entries));
        for (uint32_t& offset : m_offsets) {
            offset = readBigEndian32(m_file);
        }
    }

    // The samples of file row r of channel c.
    void read(int r, int c, std::vector<int32_t>& samples) {
        if (samples.empty()) {
            return;
        }
        std::fill(samples.begin(), samples.end(), 0);
        if (m_h.storage == 1) {
            readEncoded(m_offsets[size_t(r) + size_t(c) * m_h.ySize], samples);
        } else {
            readVerbatim(r, c, samples);
        }
    }

private:
    int sample() {
        const int first = std::fgetc(m_file);
        if (first == EOF || (m_wide && std::fgetc(m_file) == EOF)) {
            throw IMG_READ_ERROR;
        }
        return first; // of a 16-bit sample, the high byte
    }

    // Of a 16-bit file the counts are 16-bit words too; their low byte holds the count.
    int count() {
        int c = std::fgetc(m_file);
        if (m_wide && c != EOF) {
            c = std::fgetc(m_file);
        }
        if (c == EOF) {
            throw IMG_READ_ERROR;
        }
        return c;
    }

    void readEncoded(uint32_t offset, std::vector<int32_t>& samples) {
        seekTo(m_file, offset, m_size);
        const int width = int(samples.size());
        for (int x = 0; x < width;) {
            const int b = count();
            const int n = b & 0x7F;
            if (n == 0) {
                break;
            }
            if (n > width - x) {
                throw IMG_READ_ERROR; // a run past the end of the row
            }
            if (b & 0x80) {
                for (int i = 0; i < n; ++i) {
                    samples[size_t(x++)] = sample();
                }
            } else {
                const int value = sample();
                for (int i = 0; i < n; ++i) {
                    samples[size_t(x++)] = value;
                }
            }
        }
    }

    void readVerbatim(int r, int c, std::vector<int32_t>& samples) {
        const int64_t rowBytes = int64_t(m_h.bytesPerChannel) * m_h.xSize;
        seekTo(m_file, kHeaderBytes + (r + int64_t(c) * m_h.ySize) * rowBytes, m_size);
        const size_t sampleBytes = m_wide ? 2 : 1;
        m_bytes.resize(samples.size() * sampleBytes);
        if (std::fread(m_bytes.data(), 1, m_bytes.size(), m_file) != m_bytes.size()) {
            throw IMG_READ_ERROR;
        }
        for (size_t x = 0; x < samples.size(); ++x) {
            samples[x] = m_bytes[x * sampleBytes];
        }
    }

    FILE* m_file;
    const SGIHeader& m_h;
    bool m_wide;
    int64_t m_size;
    std::vector<uint32_t> m_offsets;
    std::vector<uint8_t> m_bytes;
};

uint32_t packPixel(const std::vector<int32_t>* s, int channels, size_t x) {
    const uint32_t c0 = uint32_t(s[0][x]);
    switch (channels) {
    case 1:
        return 0xFF000000u | c0 * 0x010101u;
    case 2: // grey and alpha
        return uint32_t(s[1][x]) << 24 | c0 * 0x010101u;
    case 3:
        return 0xFF000000u | c0 << 16 | uint32_t(s[1][x]) << 8 | uint32_t(s[2][x]);
    default:
        return uint32_t(s[3][x]) << 24 | c0 << 16 | uint32_t(s[1][x]) << 8 | uint32_t(s[2][x]);
    }
}

// The whole image into sink, or the header alone when sink is null.
ImgErrorCode readSGI(FILE* file, ImgBuffer* sink, IMGINFO* info) {
    SGIHeader h;
    if (!readSGIHeader(file, &h) || h.magic != kSGIMagic) {
        return IMG_FORMAT_ERROR;
    }
    fillInfo(info, h);
    if (!sink) {
        return IMG_NO_ERROR;
    }
    if (h.zSize == 0) {
        return IMG_FORMAT_ERROR; // no channel to read
    }
    // Samples are one or two bytes; any other width would read rows the file does not hold.
    if (h.bytesPerChannel != 1 && h.bytesPerChannel != 2) {
        return IMG_FORMAT_ERROR;
    }
    // Verbatim rows must all be in the file, so a short file cannot have its size asked of the
    // sink and every row sought and read for nothing.
    if (h.storage != 1) {
        const int64_t channels = h.zSize < kChannelsUsed ? h.zSize : kChannelsUsed;
        const int64_t rows = kHeaderBytes + channels * h.ySize * h.xSize * h.bytesPerChannel;
        if (fileSize(file) < rows) {
            return IMG_READ_ERROR;
        }
    }
    sink->setSize(h.xSize, h.ySize);
    if (!sink->allocMem()) {
        return IMG_NO_MEMORY;
    }
    try {
        SGIRows rows(file, h);
        if (h.storage == 1) {
            rows.readOffsets();
        }
        const int channels = h.zSize < kChannelsUsed ? int(h.zSize) : kChannelsUsed;
        std::vector<int32_t> samples[kChannelsUsed];
        for (int c = 0; c < channels; ++c) {
            samples[c].resize(h.xSize);
        }
        std::vector<uint32_t> packed(h.xSize);
        // The file's first row is the bottom row of the image.
        for (int r = 0; r < h.ySize; ++r) {
            const unsigned y = unsigned(h.ySize - 1 - r);
            for (int c = 0; c < channels; ++c) {
                rows.read(r, c, samples[c]);
            }
            for (size_t x = 0; x < h.xSize; ++x) {
                packed[x] = packPixel(samples, channels, x);
            }
            sink->setRow(0, y, packed.data(), unsigned(h.xSize));
        }
    } catch (ImgErrorCode code) {
        return code;
    }
    return IMG_NO_ERROR;
}

} // namespace

ErrorCode LoadSGIFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    return loadImageFile<readSGI>(path, "LoadSGIFile", sink, info);
}

ErrorCode LoadSGIHeader(const char* path, IMGINFO* info) {
    return loadImageFile<readSGI>(path, "LoadSGIHeader", nullptr, info);
}

} // namespace KUtils

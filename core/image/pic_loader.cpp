#include "core/image/pic_loader.h"

#include "core/image/bit_reader.h"
#include "core/image/image_file.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace KUtils {

namespace {

constexpr uint32_t kPICMagic = 0x5380F634;
constexpr uint32_t kPICT = 0x50494354;
constexpr long kPICTOffset = 88;

// The channel bits of a mask with the byte position each takes in a 0xAARRGGBB pixel.
struct ChannelBit {
    int32_t bit;
    int shift;
};
constexpr ChannelBit kChannelBits[] = {{0x80, 16}, {0x40, 8}, {0x20, 0}, {0x10, 24}};

int readHeader(FILE* file, IMGINFO* info, PICPacketTable& packets) {
    if (readBigEndian(file, 4) != kPICMagic) {
        return 3;
    }
    if (std::fseek(file, kPICTOffset, SEEK_SET) != 0 || readBigEndian(file, 4) != kPICT) {
        return 3;
    }
    info->width = int32_t(readBigEndian(file, 2));
    info->height = int32_t(readBigEndian(file, 2));
    if (std::fseek(file, 8, SEEK_CUR) != 0) {
        return 2;
    }
    int32_t mask = 0;
    uint32_t chained;
    do {
        chained = readBigEndian(file, 1);
        PICPacket packet;
        packet.size = int32_t(readBigEndian(file, 1));
        packet.type = int32_t(readBigEndian(file, 1));
        packet.channelMask = int32_t(readBigEndian(file, 1));
        if ((packet.type & 0xF0) || packet.size != 8) {
            return 5;
        }
        packets.append(packet);
        mask |= packet.channelMask;
    } while (chained);
    if (mask & ~0xF0) {
        return 5;
    }
    const uint32_t channels = uint32_t(std::popcount(uint32_t(mask)));
    info->bitsPerPixel = 8 * channels;
    info->channels = channels;
    info->bytesPerPixel = int32_t(channels);
    return 0;
}

int decodePIC(FILE* file, ImgBuffer* sink, IMGINFO* info) {
    IMGINFO header;
    PICPacketTable packets;
    int result;
    try {
        result = readHeader(file, &header, packets);
    } catch (ImgErrorCode code) {
        result = code;
    }
    if (info) {
        *info = header;
    }
    if (result != 0) {
        return result;
    }
    sink->setSize(header.width, header.height);
    if (!sink->allocMem()) {
        return 4;
    }
    try {
        std::vector<uint32_t> row(size_t(header.width));
        for (int y = 0; y < header.height; ++y) {
            std::fill(row.begin(), row.end(), 0u);
            for (const PICPacket& packet : packets) {
                int shifts[4];
                int count = 0;
                for (const ChannelBit& c : kChannelBits) {
                    if (packet.channelMask & c.bit) {
                        shifts[count++] = c.shift;
                    }
                }
                decodePICPacket(row.data(), header.width, file, shifts, count, packet.type & 0xF);
            }
            for (int x = 0; x < header.width; ++x) {
                sink->setPixel(unsigned(x), unsigned(y), row[size_t(x)]);
            }
        }
    } catch (ImgErrorCode code) {
        sink->freeMem();
        return code;
    }
    return 0;
}

} // namespace

ErrorCode readPICHeader(FILE* file, IMGINFO* info, PICPacketTable& packets) {
    try {
        return makeImgErrorCode(readHeader(file, info, packets));
    } catch (ImgErrorCode code) {
        return makeImgErrorCode(code);
    }
}

ErrorCode LoadPICFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    return withImageFile(path, "LoadPICFile",
                         [&](FILE* file) { return makeImgErrorCode(decodePIC(file, sink, info)); });
}

ErrorCode LoadPICHeader(const char* path, IMGINFO* info) {
    return withImageFile(path, "LoadPICHeader", [&](FILE* file) {
        PICPacketTable packets;
        return readPICHeader(file, info, packets);
    });
}

} // namespace KUtils

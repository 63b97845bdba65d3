/*
 * Reads Softimage PIC files in two stages: the header gives the size and a table of channel
 * packets, then the rows are decoded from the same file position onwards. For each row every
 * packet in the table adds its channels to one row buffer, which is then passed to the sink pixel
 * by pixel. Read and format errors may arrive as thrown ImgErrorCode values, so the functions that
 * call the stages catch them and return them as codes.
 */
#include "core/image/pic_loader.h"

#include "core/image/bit_reader.h"
#include "core/image/image_file.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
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
// The order of the entries is the order of a packet's bytes in the file. A mask of 0x90 gives the
// shifts 16 and 24: first red, then alpha.
constexpr ChannelBit kChannelBits[] = {{0x80, 16}, {0x40, 8}, {0x20, 0}, {0x10, 24}};

ImgErrorCode readHeader(FILE* file, IMGINFO* info, PICPacketTable& packets) {
    if (readBigEndian(file, 4) != kPICMagic) {
        return IMG_FORMAT_ERROR;
    }
    if (std::fseek(file, kPICTOffset, SEEK_SET) != 0 || readBigEndian(file, 4) != kPICT) {
        return IMG_FORMAT_ERROR;
    }
    info->width = int32_t(readBigEndian(file, 2));
    info->height = int32_t(readBigEndian(file, 2));
    if (info->width == 0 || info->height == 0) {
        return IMG_FORMAT_ERROR; // no image, and nothing a sink could take
    }
    // Skips the eight bytes between the size and the first packet, which therefore starts at 88 +
    // 4 + 4 + 8 = 104.
    if (std::fseek(file, 8, SEEK_CUR) != 0) {
        return IMG_READ_ERROR;
    }
    // Each packet takes 4 bytes: the table is made once, no larger than the bytes left allow.
    const long start = std::ftell(file);
    long end = -1;
    if (start >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        end = std::ftell(file);
    }
    // If the first ftell fails, start and end are both -1 and the seek to -1 fails, so that case
    // ends here too.
    if (end < start || std::fseek(file, start, SEEK_SET) != 0) {
        return IMG_READ_ERROR;
    }
    // With 11 bytes left, 11 / 4 = 2 packets can fit. With fewer than 4 the limit is 0 and the
    // first pass of the loop returns an error. The INT_MAX cap keeps the cast to int in range.
    const int64_t most = std::min<int64_t>((end - start) / 4, INT_MAX);
    packets.reserve(int(most), true);
    int32_t mask = 0;
    uint32_t chained;
    do {
        if (packets.count() >= most) {
            return IMG_READ_ERROR; // the chain runs past the end of the file
        }
        chained = readBigEndian(file, 1);
        PICPacket packet;
        packet.size = int32_t(readBigEndian(file, 1));
        packet.type = int32_t(readBigEndian(file, 1));
        packet.channelMask = int32_t(readBigEndian(file, 1));
        // Checked before the append, so each packet in the table has size 8 and a type below 16.
        // Whether the compression kind is a known one is left to the decoding.
        if ((packet.type & 0xF0) || packet.size != 8) {
            return IMG_NOT_SUPPORTED;
        }
        packets.append(packet);
        mask |= packet.channelMask;
    } while (chained);
    if (mask & ~0xF0) {
        return IMG_NOT_SUPPORTED;
    }
    // The masks are joined before counting, so a channel named by two packets counts once: 0xE0
    // and 0x10 give 4 channels and 32 bits.
    const uint32_t channels = uint32_t(std::popcount(uint32_t(mask)));
    info->bitsPerPixel = 8 * channels;
    info->channels = channels;
    info->bytesPerPixel = int32_t(channels);
    return IMG_NO_ERROR;
}

ImgErrorCode decodePIC(FILE* file, ImgBuffer* sink, IMGINFO* info) {
    IMGINFO header;
    PICPacketTable packets;
    ImgErrorCode result;
    try {
        result = readHeader(file, &header, packets);
    } catch (ImgErrorCode code) {
        result = code;
    }
    // Copied before the result is checked, so the caller sees what was read even after a failure.
    // The whole record is replaced, defaults included.
    if (info) {
        *info = header;
    }
    if (result != 0) {
        return result;
    }
    sink->setSize(header.width, header.height);
    if (!sink->allocMem()) {
        return IMG_NO_MEMORY;
    }
    try {
        std::vector<uint32_t> row(size_t(header.width));
        for (int y = 0; y < header.height; ++y) {
            // Channels without a packet keep this 0, and nothing of the previous row shows
            // through.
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
        // Header errors return before allocMem, so storage is released just for failures after it.
        sink->freeMem();
        return code;
    }
    return IMG_NO_ERROR;
}

} // namespace

ErrorCode readPICHeader(FILE* file, IMGINFO* info, PICPacketTable& packets) {
    try {
        return makeImgErrorCode(readHeader(file, info, packets));
    } catch (ImgErrorCode code) {
        return makeImgErrorCode(code);
    }
}

namespace {

ImgErrorCode readPIC(FILE* file, ImgBuffer* sink, IMGINFO* info) {
    // Without a sink the header goes straight into the caller's record, and fields that it does
    // not set keep their values.
    if (sink) {
        return decodePIC(file, sink, info);
    }
    PICPacketTable packets;
    try {
        return readHeader(file, info, packets);
    } catch (ImgErrorCode code) {
        return code;
    }
}

} // namespace

ErrorCode LoadPICFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    return loadImageFile<readPIC>(path, "LoadPICFile", sink, info);
}

ErrorCode LoadPICHeader(const char* path, IMGINFO* info) {
    return loadImageFile<readPIC>(path, "LoadPICHeader", nullptr, info);
}

} // namespace KUtils

// A small writer of Photoshop documents for the reader tests: header, colour-mode data,
// resources, layer records with their channels, and the merged image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KUtils::psdTesting {

// Big-endian byte output.
struct Bytes {
    std::vector<uint8_t> data;
    Bytes& u8(uint32_t v);
    Bytes& u16(uint32_t v);
    Bytes& u32(uint32_t v);
    Bytes& key(const char* fourChars);
    Bytes& append(const std::vector<uint8_t>& bytes);
    Bytes& zeros(size_t n);
    size_t size() const { return data.size(); }
};

struct ChannelSpec {
    ChannelSpec(int16_t id_ = 0, std::vector<uint8_t> data_ = {}, uint16_t compression_ = 0)
        : id(id_), data(std::move(data_)), compression(compression_) {}
    int16_t id = 0;
    std::vector<uint8_t> data; // as stored, after the compression field
    uint16_t compression = 0;
    std::optional<uint32_t> length; // the record's length, when it is to lie
};

struct MaskSpec {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    uint8_t defaultColour = 0;
    uint8_t flags = 0; // 0x02 disabled, 0x04 inverted
};

struct LayerSpec {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::string name; // written as "luni" unless empty
    std::string key = "norm";
    uint8_t opacity = 255;
    uint8_t clipping = 0;
    uint8_t flags = 0;      // 0x02 hidden
    int section = -1;       // "lsct" type when not -1
    std::string sectionKey; // with a section: the blend key of a 12-byte block
    std::optional<MaskSpec> mask;
    std::vector<ChannelSpec> channels;
    std::vector<uint8_t> extraBlocks; // further additional-information blocks, as written
};

struct DocSpec {
    uint16_t version = 1;
    uint16_t channels = 3;
    uint32_t width = 1, height = 1;
    uint16_t depth = 8;
    uint16_t mode = 3;
    std::vector<uint8_t> colourModeData;
    std::vector<uint8_t> resources; // resource blocks, as written
    std::vector<LayerSpec> layers;  // bottom first, as the file lists them
    bool negativeLayerCount = false;
    uint16_t mergedCompression = 0;
    // Per channel, the raw samples (zeros where missing); with compression 1 they are written
    // PackBits-encoded, the row counts of all channels first.
    std::vector<std::vector<uint8_t>> merged;
};

std::vector<uint8_t> buildPsd(const DocSpec& doc);

std::vector<uint8_t> resourceBlock(uint16_t id, const std::string& name,
                                   const std::vector<uint8_t>& data);
// Resource 1045: each name as a count and UTF-16 units with a terminating zero.
std::vector<uint8_t> alphaNamesResource(const std::vector<std::u16string>& names);
// An additional-information block "8BIM" key length data.
std::vector<uint8_t> infoBlock(const char* key, const std::vector<uint8_t>& data);

// Channel data in the stored forms.
std::vector<uint8_t> packBitsRows(const std::vector<uint8_t>& samples, size_t rowBytes);
std::vector<uint8_t> zipBytes(const std::vector<uint8_t>& samples);

// A layer of one colour over a rectangle: transparency first, then the colour channels.
LayerSpec solidLayer(int32_t top, int32_t left, int32_t bottom, int32_t right,
                     std::vector<uint8_t> colour, uint8_t alpha = 255, std::string name = {});
// Group records: the opening one (file order puts it above its children) and the end marker.
LayerSpec groupOpen(const std::string& name, const std::string& key = "norm",
                    uint8_t opacity = 255);
LayerSpec groupEnd();

// The test document: 8-bit RGB whose merged image is one colour, with layers (bottom first)
// at the top level.
DocSpec rgbDocument(uint32_t width, uint32_t height, std::vector<uint8_t> merged = {0, 0, 0},
                    std::vector<LayerSpec> layers = {});

} // namespace KUtils::psdTesting

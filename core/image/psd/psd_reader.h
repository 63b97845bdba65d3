// Reading Photoshop documents: the file structure, channel decoding, the reduction to 8 bits and
// the conversion of each colour mode to RGB. What is drawn from the decoded data is
// psd_compositor.h; the result is an 8-bit RGBA canvas of the document's size.
#pragma once

#include "core/error_code.h"
#include "core/image/image_source.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KUtils {

// Layer names, alpha-channel names and the caller's names, compared by code points.
using PSDText = std::u32string;

PSDText psdTextFromAscii(const char* text);
// 1- to 4-byte sequences decoded; a malformed byte stands for itself. Null gives an empty text.
PSDText psdTextFromUtf8(const char* text);
// UTF-16 code units to code points (surrogate pairs joined).
PSDText psdTextFromUtf16(const std::vector<uint16_t>& units);

// Reader status codes; psdStatusToImgErrorCode turns them into loader codes.
enum PSDStatus : int {
    kPSDSuccess = 0,
    kPSDCannotOpen = 1,
    kPSDReadError = 2, // a read failed, a resource without "8BIM", no such layer group
    kPSDUnused = 3,
    kPSDFormatError = 4, // header checks, palette size, layer record without "8BIM"
    kPSDNotSupported = 5,
    kPSDZlibError = 6,
    kPSDNoMemory = 8, // the document size was refused (acceptSize)
};

enum PSDColourMode : uint16_t {
    kPSDBitmap = 0,
    kPSDGrayscale = 1,
    kPSDIndexed = 2,
    kPSDRGB = 3,
    kPSDCMYK = 4,
    kPSDMultichannel = 7,
    kPSDDuotone = 8,
    kPSDLab = 9,
};

enum PSDSectionType : int { kPSDLayer = 0, kPSDGroup = 1, kPSDGroupEnd = 2 };

// The largest decoded channel (rectangle area x depth / 8) or layer plane the reader allocates.
// Compressed data legitimately expand and layers may reach outside the document, so neither
// the file size nor the document size can bound it.
constexpr uint64_t kPSDMaxDecodedBytes = uint64_t(1) << 31;

struct PSDRect {
    int32_t top = 0;
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t right = 0;

    int64_t width() const { return right > left ? int64_t(right) - left : 0; }
    int64_t height() const { return bottom > top ? int64_t(bottom) - top : 0; }
    bool isEmpty() const { return width() == 0 || height() == 0; }
    uint64_t area() const { return uint64_t(width()) * uint64_t(height()); }
    bool contains(int64_t row, int64_t column) const {
        return row >= top && row < bottom && column >= left && column < right;
    }
};

// Four 8-bit planes over a rectangle, zero when made: the canvas, and the pixels of a layer or
// of a flattened group.
struct PSDPlanes {
    PSDRect rect;
    std::vector<uint8_t> red, green, blue, alpha;

    // False (and nothing allocated) when the area exceeds kPSDMaxDecodedBytes.
    bool create(const PSDRect& r);
    void release();
    bool isEmpty() const { return alpha.empty(); }
    size_t index(int64_t row, int64_t column) const {
        return size_t((row - rect.top) * rect.width() + (column - rect.left));
    }
};

struct PSDChannel {
    int16_t id = 0; // 0, 1, 2 ... colour; -1 transparency; -2 user mask
    PSDRect rect;
    uint16_t compression = 0;
    uint32_t dataLength = 0; // bytes of compressed data, the compression field not counted
    int64_t offset = 0;      // file offset of the compressed data
    bool hasData = false;    // the record's length covered a compression field
    std::vector<uint8_t> data;
};

struct PSDMask {
    PSDRect rect;
    uint8_t defaultColour = 0;
    bool disabled = false;
    bool invert = false;
    std::vector<uint8_t> plane; // over rect, once loaded
};

struct PSDLayer {
    std::vector<PSDChannel> channels;
    PSDRect rect;
    PSDRect bounds; // of a group: the union of its children
    std::array<char, 4> blendMode{'n', 'o', 'r', 'm'};
    uint8_t opacity = 255;
    bool visible = true;
    uint8_t clipping = 0;
    PSDText name;
    uint16_t layerId = 0;
    int sectionType = kPSDLayer;
    int parent = -1;           // index of the parent group, -1 at the top level
    std::vector<int> children; // bottom to top, once the tree is built
    std::optional<PSDMask> mask;
    PSDPlanes planes; // red, green, blue, alpha over rect while the layer is drawn

    bool hasBlendMode(const char* key) const;
    void setBlendMode(const char* key);
};

struct PSDFileCloser {
    void operator()(FILE* file) const {
        if (file) {
            std::fclose(file);
        }
    }
};

// The reader's state. It keeps the file open while drawing reads layer channels from it.
struct PSDFile {
    // header
    uint16_t version = 0;
    uint16_t channelCount = 0;
    uint32_t height = 0;
    uint32_t width = 0;
    uint16_t depth = 0;
    uint16_t colourMode = 0;

    std::unique_ptr<FILE, PSDFileCloser> file;
    std::optional<ImageSource> source;
    int64_t sourcePosition = 0;

    std::array<uint8_t, 768> palette{}; // 256 red, 256 green, 256 blue
    bool hasDuotonePalette = false;
    std::vector<PSDLayer> layers;
    std::vector<PSDChannel> merged; // over the document rectangle
    std::vector<PSDText> alphaNames;
    PSDPlanes canvas;
    // Damage that did not stop the read (channels that failed to decode): reported as warnings.
    std::vector<std::string> warnings;
    // Asked with the document size once the header is read, before anything of that size is
    // allocated; false ends the read with kPSDNoMemory.
    std::function<bool(uint32_t width, uint32_t height)> acceptSize;

    PSDRect documentRect() const { return {0, 0, int32_t(height), int32_t(width)}; }
};

// Opens the file, parses it and draws the result into the canvas; a status.
int readPSD(const char* path, const PSDText& layerName, const PSDText& alphaName, PSDFile& psd);
// The same over a document in memory (which must outlive psd).
int readPSDMemory(const void* data, size_t size, const PSDText& layerName, const PSDText& alphaName,
                  PSDFile& psd);

// Reads and checks the 26-byte header at the source's position: 0 or 4.
int readPSDHeader(ImageSource& source, PSDFile& psd);
// Width and height from the header of an open file: a status.
int readPSDSize(FILE* file, int& width, int& height);

ImgErrorCode psdStatusToImgErrorCode(int status);

// The common part of two rectangles; an empty rectangle when they do not overlap.
PSDRect psdIntersect(const PSDRect& a, const PSDRect& b);

// Channels of a colour mode's source (1 to 4).
int psdSourceChannelCount(uint16_t colourMode);

// Decodes the layer's channels (all but id -3), reduces them to 8 bits and converts the layer
// into its planes (and its mask plane). False when the layer cannot be drawn (too few channels,
// or too large).
bool loadPSDLayerChannels(PSDFile& psd, PSDLayer& layer);
// Decodes the layer's mask channel into its mask plane (a group needs only its mask).
void loadPSDLayerMask(PSDFile& psd, PSDLayer& layer);

// Reduces decoded samples of the depth to 8 bits in place.
void reducePSDChannelTo8Bit(std::vector<uint8_t>& data, int depth);
// Converts 8-bit source channels (nullptr where a channel is missing) to red, green, blue.
void convertPSDPixels(const PSDFile& psd, const uint8_t* const* sources, size_t count, uint8_t* red,
                      uint8_t* green, uint8_t* blue);

// PackBits: decodes in into out, at most outLimit bytes; answers the bytes written.
size_t decodePackBits(const uint8_t* in, size_t inSize, uint8_t* out, size_t outLimit);
// Undoes the row prediction of ZIP-with-prediction data (32-bit data stay as they are).
void undoPSDPrediction(uint8_t* data, size_t size, int64_t rowBytes, int depth);
// Lab to sRGB, each component clamped to 0..1.
void psdLabToRGB(float L, float a, float b, float rgb[3]);

} // namespace KUtils

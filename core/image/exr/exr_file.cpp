#include "core/image/exr/exr_file_internal.h"

#include "core/module_startup.h"
#include "core/thread_count.h"

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfThreading.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <string>
#include <strings.h>
#include <vector>

namespace KUtils {

namespace {

std::atomic<bool> g_openEXRReady{false};

std::string streamFailure(const char* what, const ErrorCode& error) {
    std::string text(what);
    text += error.toCharString().ptr();
    text += ")";
    return text;
}

// One band row to the sink as RGBA floats; grey rows are widened into `row` first.
void deliverRow(ImgBuffer& sink, unsigned y, const EXRGreyPixel* p, int width,
                std::vector<float>& row) {
    row.resize(size_t(width) * 4);
    for (int x = 0; x < width; ++x) {
        float* out = &row[size_t(x) * 4];
        out[0] = out[1] = out[2] = p[x].value;
        out[3] = p[x].alpha;
    }
    sink.setRowFloat(0, y, row.data(), unsigned(width));
}
void deliverRow(ImgBuffer& sink, unsigned y, const EXRColourPixel* p, int width,
                std::vector<float>&) {
    sink.setRowFloat(0, y, p->rgba, unsigned(width));
}

template <class Pixel>
ErrorCode readBands(EXRInputFile& file, ImgBuffer& sink, const Imath::Box2i& window, int width,
                    int height, bool grey, const EXRChannelNames& names, int64_t bandBytes) {
    const int bandHeight = exrBandHeight(width, height, grey, bandBytes);
    const int64_t bandPixels = int64_t(width) * bandHeight;
    if (bandPixels > INT_MAX) {
        return makeImgErrorCode(IMG_NO_MEMORY);
    }
    Table<Pixel, 100> band;
    band.setCount(int(bandPixels));
    std::vector<float> row;
    for (int64_t first = window.min.y; first <= window.max.y; first += bandHeight) {
        const int last = int(std::min<int64_t>(first + bandHeight - 1, window.max.y));
        Imf::FrameBuffer frame;
        insertEXRSlices(frame, reinterpret_cast<char*>(band.data()), window.min.x, int(first),
                        size_t(width), grey, names, names.grey);
        file.setFrameBuffer(frame);
        file.readPixels(int(first), last);
        const Pixel* p = band.data();
        for (int y = int(first); y <= last; ++y, p += width) {
            deliverRow(sink, unsigned(y - window.min.y), p, width, row);
        }
    }
    return ErrorCode();
}

// The sink's storage when every row of the image lies in it as RGBA floats a constant number of
// bytes apart, rows not overlapping; null otherwise. OpenEXR then writes the pixels in place.
float* lentRGBAImage(ImgBuffer& sink, int width, int height, size_t& rowBytes) {
    float* first = sink.rowFloatStorage(0, 0, unsigned(width));
    if (!first) {
        return nullptr;
    }
    const uintptr_t base = uintptr_t(first);
    rowBytes = size_t(width) * sizeof(EXRColourPixel);
    for (int y = 1; y < height; ++y) {
        const uintptr_t at = uintptr_t(sink.rowFloatStorage(0, unsigned(y), unsigned(width)));
        if (y == 1) {
            if (at < base + rowBytes) {
                return nullptr;
            }
            rowBytes = at - base;
        } else if (at != base + uintptr_t(y) * rowBytes) {
            return nullptr;
        }
    }
    return first;
}

// OpenEXR reads names of up to 255 characters whatever the long-names flag says.
constexpr int kEXRMaxName = 255;

// One NUL-terminated name; false when the stream ends first. A name longer than OpenEXR reads
// is refused.
bool readEXRName(PStream& stream, std::string& name) {
    name.clear();
    for (int i = 0; i <= kEXRMaxName; ++i) {
        char c;
        if (stream.ReadBuffer(&c, 1).isError()) {
            return false;
        }
        if (c == 0) {
            return true;
        }
        name += c;
    }
    throw Iex::InputExc("Header name longer than " + std::to_string(kEXRMaxName) + " characters");
}

int32_t readLE32(const uint8_t* b) {
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                   uint32_t(b[3]) << 24);
}

// Bytes OpenEXR reads for a value of a type whose reader ignores the declared size; -1 for the
// other types.
int fixedEXRValueBytes(const std::string& type) {
    static const struct {
        const char* type;
        int bytes;
    } kFixed[] = {{"box2i", 16},
                  {"box2f", 16},
                  {"chromaticities", 32},
                  {"compression", 1},
                  {"deepImageState", 1},
                  {"double", 8},
                  {"envmap", 1},
                  {"float", 4},
                  {"int", 4},
                  {"keycode", 28},
                  {"lineOrder", 1},
                  {"m33d", 72},
                  {"m33f", 36},
                  {"m44d", 128},
                  {"m44f", 64},
                  {"rational", 8},
                  {"tiledesc", 9},
                  {"timecode", 8},
                  {"v2d", 16},
                  {"v2f", 8},
                  {"v2i", 8},
                  {"v3d", 24},
                  {"v3f", 12},
                  {"v3i", 12}};
    for (const auto& f : kFixed) {
        if (type == f.type) {
            return f.bytes;
        }
    }
    return -1;
}

[[noreturn]] void refuseEXRAttribute(const std::string& name, const std::string& type,
                                     int64_t bytes, int64_t left) {
    throw Iex::InputExc("Attribute \"" + name + "\" of type \"" + type + "\" declares " +
                        std::to_string(bytes) + " bytes; the file holds " + std::to_string(left) +
                        " more");
}

// What the walk keeps of a header: the data window's size, the bytes of one pixel over all
// channels and the tile size, from which OpenEXR sizes a tile buffer when it opens the file.
struct EXRHeaderSizes {
    double width = 64, height = 64; // OpenEXR's default data window
    double pixelBytes = 0;
    double tileWidth = -1, tileHeight = -1;

    void reset() { *this = EXRHeaderSizes(); }
    // A tile larger than the image it tiles (rounded up to 16 pixels but no more than four
    // times the image, and never less than 1024 x 1024), or one whose buffer would pass
    // 256 MiB, is refused.
    void check() const {
        if (width <= 0 || height <= 0 || tileWidth < 0 || tileHeight < 0) {
            return;
        }
        const double padded = std::ceil(width / 16) * 16 * std::ceil(height / 16) * 16;
        const double limit = std::max(std::min(padded, 4 * width * height), 1048576.0);
        const double tile = tileWidth * tileHeight;
        if (tile > limit || tile * pixelBytes > 268435456.0) {
            throw Iex::InputExc("Tiles of " + std::to_string(int64_t(tileWidth)) + " x " +
                                std::to_string(int64_t(tileHeight)) + " pixels for an image of " +
                                std::to_string(int64_t(width)) + " x " +
                                std::to_string(int64_t(height)));
        }
    }
};

// Steps over one value as OpenEXR's reader of its type does, refusing what that reader would
// allocate beyond the rest of the file. False when the stream ends first.
bool skipEXRValue(PStream& stream, int64_t fileSize, const std::string& name,
                  const std::string& type, int32_t size, EXRHeaderSizes& sizes) {
    auto left = [&] { return fileSize - stream.Tell(); };
    if ((type == "box2i" && name == "dataWindow") || type == "tiledesc") {
        uint8_t b[16];
        const int n = type == "box2i" ? 16 : 9;
        if (stream.ReadBuffer(b, n).isError()) {
            return false;
        }
        if (type == "box2i") {
            sizes.width = double(readLE32(b + 8)) - double(readLE32(b)) + 1;
            sizes.height = double(readLE32(b + 12)) - double(readLE32(b + 4)) + 1;
        } else {
            sizes.tileWidth = double(uint32_t(readLE32(b)));
            sizes.tileHeight = double(uint32_t(readLE32(b + 4)));
        }
        return true;
    }
    const int fixed = fixedEXRValueBytes(type);
    if (fixed >= 0) {
        return stream.SeekOff(fixed).isSuccess();
    }
    if (type == "chlist") {
        // Entries until an empty name, whatever the size says: a name, then the pixel type
        // (0 uint, 1 half, 2 float) and 12 more bytes.
        std::string channel;
        for (;;) {
            if (!readEXRName(stream, channel)) {
                return false;
            }
            if (channel.empty()) {
                return true;
            }
            uint8_t entry[16];
            if (stream.ReadBuffer(entry, 16).isError()) {
                return false;
            }
            sizes.pixelBytes += readLE32(entry) == 1 ? 2 : 4;
        }
    }
    if (size < 0 || int64_t(size) > left()) {
        refuseEXRAttribute(name, type, size, left());
    }
    if (type == "stringvector") {
        // Strings with their own lengths, each allocated before it is read.
        for (int64_t read = 0; read < size;) {
            uint8_t b[4];
            if (stream.ReadBuffer(b, 4).isError()) {
                return false;
            }
            const int32_t length = readLE32(b);
            if (length < 0 || int64_t(length) > left()) {
                refuseEXRAttribute(name, type, length, left());
            }
            if (stream.SeekOff(length).isError()) {
                return false;
            }
            read += 4 + int64_t(length);
        }
        return true;
    }
    if (type == "preview") {
        // Width and height, then the pixels they make room for.
        uint8_t b[8];
        if (stream.ReadBuffer(b, 8).isError()) {
            return false;
        }
        // Up to 2^64 pixels: compared without multiplying by the 4 bytes each takes.
        const uint64_t pixels = uint64_t(uint32_t(readLE32(b))) * uint32_t(readLE32(b + 4));
        if (pixels > uint64_t(left()) / 4) {
            refuseEXRAttribute(name, type,
                               int64_t(std::min<uint64_t>(pixels, uint64_t(INT64_MAX) / 4) * 4),
                               left());
        }
        const int64_t bytes = int64_t(pixels * 4);
        return stream.SeekOff(bytes).isSuccess();
    }
    // Strings, float vectors, manifests and types OpenEXR does not know take the declared size.
    return stream.SeekOff(size).isSuccess();
}

// OpenEXR allocates what an attribute declares before it finds the file too short for it, so
// the attribute list of every header (name, type, size, value) is walked first, as OpenEXR
// will read it, and an attribute larger than the rest of the file is refused. Anything else
// that is wrong is left to OpenEXR.
void checkEXRAttributeSizes(PStream& stream) {
    const int64_t fileSize = stream.GetSize();
    uint8_t head[8];
    if (fileSize < 8 || stream.ReadBuffer(head, 8).isError() || head[0] != 0x76 ||
        head[1] != 0x2f || head[2] != 0x31 || head[3] != 0x01) {
        return;
    }
    const uint32_t flags = uint32_t(readLE32(head + 4));
    const bool multipart = flags & 0x1000;
    std::string name, type;
    EXRHeaderSizes sizes;
    bool headerStart = true;
    for (;;) {
        if (!readEXRName(stream, name)) {
            return;
        }
        if (name.empty()) {
            // The end of a header; in a multi-part file an empty header ends the list.
            sizes.check();
            sizes.reset();
            if (!multipart || headerStart) {
                return;
            }
            headerStart = true;
            continue;
        }
        headerStart = false;
        uint8_t sizeBytes[4];
        if (!readEXRName(stream, type) || stream.ReadBuffer(sizeBytes, 4).isError()) {
            return;
        }
        if (!skipEXRValue(stream, fileSize, name, type, readLE32(sizeBytes), sizes)) {
            return;
        }
    }
}

} // namespace

void insertEXRSlices(Imf::FrameBuffer& frame, char* first, int x0, int y0, size_t rowPixels,
                     bool grey, const EXRChannelNames& names, const CharString& greyName,
                     size_t rowBytes) {
    const size_t xStride = grey ? sizeof(EXRGreyPixel) : sizeof(EXRColourPixel);
    const size_t yStride = rowBytes ? rowBytes : rowPixels * xStride;
    // OpenEXR addresses pixel (x, y) at base + x * xStride + y * yStride; unsigned arithmetic
    // wraps where a far-off data window would take a pointer out of range.
    const uintptr_t base =
        uintptr_t(first) - uintptr_t(intptr_t(x0)) * xStride - uintptr_t(intptr_t(y0)) * yStride;
    auto slice = [&](const CharString& name, const char* fallback, size_t offset, double fill) {
        frame.insert(name.isEmpty() ? fallback : name.ptr(),
                     Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(base + offset), xStride,
                                yStride, 1, 1, fill));
    };
    if (grey) {
        slice(greyName, "Y", 0, 0.0);
        slice(names.alpha, "A", sizeof(float), 1.0);
    } else {
        slice(names.red, "R", 0, 0.0);
        slice(names.green, "G", sizeof(float), 0.0);
        slice(names.blue, "B", 2 * sizeof(float), 0.0);
        slice(names.alpha, "A", 3 * sizeof(float), 1.0);
    }
}

void ensureOpenEXRInit() {
    if (g_openEXRReady.load(std::memory_order_acquire)) {
        return;
    }
    CriticalSectionLock lock(exrInitLock());
    if (!g_openEXRReady.load(std::memory_order_relaxed)) {
        Imf::staticInitialize();
        // OpenEXR decodes line chunks on its own pool, which starts empty; give it the core's
        // thread count unless the host has already chosen one.
        if (Imf::globalThreadCount() == 0) {
            Imf::setGlobalThreadCount(getNumThreads());
        }
        g_openEXRReady.store(true, std::memory_order_release);
    }
}

bool isOpenEXRInitialised() {
    return g_openEXRReady.load(std::memory_order_acquire);
}

EXRInputStream::EXRInputStream(const char* fileName, int bufferSize)
    : Imf::IStream(fileName), m_active(bufferSize >= 1 ? static_cast<PStream*>(&m_buffered)
                                                       : static_cast<PStream*>(&m_file)) {
    ErrorCode opened = m_file.Open(fileName, KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ, 0);
    if (bufferSize >= 1) {
        m_buffered.attach(PBufferedStream::kRead, &m_file, unsigned(bufferSize));
    }
    if (opened.isError()) {
        throw Iex::IoExc(streamFailure("Failed to open EXR file (", opened));
    }
    checkEXRAttributeSizes(*m_active);
    ErrorCode rewound = m_active->Seek(0);
    if (rewound.isError()) {
        throw Iex::IoExc(streamFailure("EXR file seek failed (", rewound));
    }
}

EXRInputStream::~EXRInputStream() = default;

bool EXRInputStream::read(char c[], int n) {
    ErrorCode result = m_active->ReadBuffer(c, n);
    if (result.isError()) {
        throw Iex::IoExc(streamFailure("EXR file read failed (", result));
    }
    return !m_active->IsEof();
}

uint64_t EXRInputStream::tellg() {
    return uint64_t(m_active->Tell());
}

void EXRInputStream::seekg(uint64_t pos) {
    ErrorCode result = m_active->Seek(int64_t(pos));
    if (result.isError()) {
        throw Iex::IoExc(streamFailure("Seek input  EXR file failed (", result));
    }
}

EXRInputFile::EXRInputFile(const char* fileName, int threads)
    : EXRIStreamHolder(fileName, kBufferSize), Imf::InputFile(m_stream, threads) {}

EXRTiledInputFile::EXRTiledInputFile(const char* fileName, int threads)
    : EXRIStreamHolder(fileName, kBufferSize), Imf::TiledInputFile(m_stream, threads) {}

bool getEXRChannelNames(const Imf::Header& header, IMGINFO* info, EXRChannelNames& names) {
    ensureOpenEXRInit();
    names = EXRChannelNames{"R", "G", "B", "A", CharString()};
    bool coloured = false;
    bool hasAlpha = false;
    int colourCount = 0;
    Imf::PixelType colourType = Imf::HALF;
    Imf::PixelType greyType = Imf::HALF;
    const char* lastColour = nullptr;
    const char* luminance = nullptr;
    bool seen[3] = {false, false, false};
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
        const char* name = it.name();
        int colour = -1;
        if (strcasecmp(name, "R") == 0) {
            colour = 0;
        } else if (strcasecmp(name, "G") == 0) {
            colour = 1;
        } else if (strcasecmp(name, "B") == 0) {
            colour = 2;
        }
        if (colour >= 0) {
            coloured = true;
            ++colourCount;
            colourType = it.channel().type;
            lastColour = name;
            if (!seen[colour]) {
                seen[colour] = true;
                CharString* slot[3] = {&names.red, &names.green, &names.blue};
                *slot[colour] = name;
            }
        } else if (strcasecmp(name, "A") == 0) {
            if (!hasAlpha) {
                names.alpha = name;
            }
            hasAlpha = true;
        } else if (strcasecmp(name, "Y") == 0) {
            luminance = name;
            greyType = it.channel().type;
        }
    }
    const char* greyChannel = luminance;
    if (colourCount == 1 && !luminance) {
        greyChannel = lastColour;
        greyType = colourType;
        coloured = false;
    }
    const bool grey = !coloured && greyChannel;
    if (grey) {
        names.grey = greyChannel;
    }
    if (info) {
        const Imath::Box2i& data = header.dataWindow();
        const Imath::Box2i& display = header.displayWindow();
        const int width = data.max.x - data.min.x + 1;
        const int height = data.max.y - data.min.y + 1;
        info->width = width;
        info->height = height;
        info->dataWindowX = data.min.x;
        info->dataWindowY = data.min.y;
        info->dataWindowWidth = width;
        info->dataWindowHeight = height;
        info->displayWindowX = uint32_t(display.min.x);
        info->displayWindowY = uint32_t(display.min.y);
        info->displayWindowWidth = uint32_t(display.max.x - display.min.x + 1);
        info->displayWindowHeight = uint32_t(display.max.y - display.min.y + 1);
        info->channels = (grey ? 1u : 3u) + (hasAlpha ? 1u : 0u);
        const Imf::PixelType type = grey ? greyType : colourType;
        info->bitsPerPixel = (type == Imf::HALF ? 16u : 32u) * info->channels;
    }
    return grey;
}

void getEXRImageLayout(const Imf::Header& header, IMGINFO* info, CharString* greyName) {
    EXRChannelNames names;
    if (getEXRChannelNames(header, info, names) && greyName) {
        *greyName = names.grey;
    }
}

int exrBandHeight(int width, int height, bool grey, int64_t bandBytes) {
    const int64_t rowBytes = int64_t(width) * (grey ? 8 : 16);
    int64_t rows = rowBytes > 0 ? bandBytes / rowBytes : height;
    rows = std::min<int64_t>(height, rows);
    return int(std::max<int64_t>(rows, 1));
}

ErrorCode readEXRPixels(EXRInputFile& file, ImgBuffer& sink, IMGINFO* info, int64_t bandBytes) {
    EXRChannelNames names;
    const bool grey = getEXRChannelNames(file.header(), info, names);
    const Imath::Box2i& window = file.header().dataWindow();
    const int width = window.max.x - window.min.x + 1;
    const int height = window.max.y - window.min.y + 1;
    sink.setSize(width, height);
    if (!sink.allocMem()) {
        return makeImgErrorCode(IMG_NO_MEMORY);
    }
    if (grey) {
        return readBands<EXRGreyPixel>(file, sink, window, width, height, true, names, bandBytes);
    }
    size_t rowBytes = 0;
    if (float* lent = lentRGBAImage(sink, width, height, rowBytes)) {
        // One read of the whole window lets OpenEXR spread its line buffers over its threads.
        Imf::FrameBuffer frame;
        insertEXRSlices(frame, reinterpret_cast<char*>(lent), window.min.x, window.min.y,
                        size_t(width), false, names, names.grey, rowBytes);
        file.setFrameBuffer(frame);
        file.readPixels(window.min.y, window.max.y);
        return ErrorCode();
    }
    return readBands<EXRColourPixel>(file, sink, window, width, height, false, names, bandBytes);
}

EXRFileData::EXRFileData(void* context) : context(context) {}

EXRFileData::~EXRFileData() {
    delete file;
}

void EXRFileData::open(int tileWidth, int tileHeight, bool grey, const char* fileName) {
    ensureOpenEXRInit();
    const int64_t pixels = int64_t(tileWidth) * tileHeight;
    if (tileWidth <= 0 || tileHeight <= 0 || pixels > INT_MAX) {
        throw Iex::InputExc("Invalid tile size");
    }
    if (grey) {
        rgbaTiles.freeMem();
        greyTiles.setCount(int(pixels), true);
    } else {
        greyTiles.freeMem();
        rgbaTiles.setCount(int(pixels), true);
    }
    delete file;
    file = nullptr;
    auto* opened = new CachedTiledInputFile(fileName, 0);
    // The tile table holds tiles of the size the header gave: a file whose tiles have changed
    // since is not kept, and the entry stays without a file.
    if (int64_t(opened->tileXSize()) != tileWidth || int64_t(opened->tileYSize()) != tileHeight) {
        delete opened;
        return;
    }
    getEXRChannelNames(opened->header(), nullptr, channels);
    file = opened;
}

} // namespace KUtils

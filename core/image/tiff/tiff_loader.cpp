#include "core/image/tiff/tiff_loader.h"
#include "core/image/tiff_strip_pool.h"

#include "core/image/sha1_text.h"
#include "core/image/tiff/tiff_file_data_internal.h"
#include "core/image/tiff/tiff_reader_internal.h"
#include "core/multi_threaded_for.h"
#include "core/thread_count.h"
#include "platform/os/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace KUtils {

namespace {

ErrorCode tiffOpenError(const char* function) {
    const int err = errno;
    return makeErrorCode(function, IMG_CANNOT_OPEN, "Failed to open file: %i (%i)", err,
                         int(KovaOS::getLastError()));
}

// A zeroed block from the C runtime heap, freed at the end of the scope.
struct ZeroedBuffer {
    explicit ZeroedBuffer(uint64_t bytes)
        : data(bytes && bytes <= SIZE_MAX ? static_cast<uint8_t*>(std::calloc(size_t(bytes), 1))
                                          : nullptr),
          size(data ? bytes : 0) {}
    ~ZeroedBuffer() { std::free(data); }
    ZeroedBuffer(const ZeroedBuffer&) = delete;
    ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
    uint8_t* data;
    uint64_t size;
};

// BitReader sizes are ints; a reader never needs more than one run's bytes ahead of it.
int readerSize(uint64_t bytes) {
    return bytes > uint64_t(INT_MAX) ? INT_MAX : int(bytes);
}

uint64_t bytesFor(uint64_t pixels, unsigned bitsPerPixel) {
    return (pixels * bitsPerPixel + 7) / 8;
}

// Images whose decoded strips come to fewer bytes than this are decoded on the caller alone.
constexpr uint64_t kDefaultPoolStripBytes = uint64_t(4) << 20;
// The strips decoded ahead of the caller at most.
constexpr uint64_t kStripRingBytes = uint64_t(64) << 20;

std::atomic<uint64_t> g_poolStripBytes{kDefaultPoolStripBytes};
std::atomic<int> g_poolStripThreads{0};

// The pool that decodes strips; made at the first large image and kept for the process.
ThreadManager* stripPool() {
    static ThreadManager* const pool = createThreadManager();
    return pool;
}

struct DirectRead {
    const char* path;
    TIFF* tif;
    const IMGINFO& info;
    const TIFFLayout& layout;
    unsigned bitsPerSample;
    const TIFFColourTable* table;
    TIFFPixelWriter& writer;

    unsigned planes() const { return layout.planar == PLANARCONFIG_SEPARATE ? info.channels : 1; }
    unsigned planeBits() const {
        return tiffDecodedBitsPerPixel(layout, info.channels, bitsPerSample);
    }
    void decode(BitReader* readers) const {
        decodeTIFFPixels(readers, layout.sampleFormat, layout.planar, layout.photometric, table,
                         info, writer);
    }

    ImgErrorCode tiles() const;
    ImgErrorCode strips() const;
    // Hands the rows of one decoded strip (of every plane) to the writer, top row first.
    void convertStrip(uint32_t first, uint32_t rows, uint64_t rowBytes, uint8_t* const* data,
                      const tmsize_t* got) const;
    // The strips decoded on the pool, converted here in order; false when the pool cannot be
    // used for this file (nothing was written then).
    bool poolStrips(tmsize_t stripSize, uint32_t rowsPerStrip, uint64_t rowBytes,
                    ImgErrorCode& code) const;
};

// Every byte count libtiff answers is checked against what the decoder takes, so no pixel is
// ever decoded from bytes libtiff did not write; the tile buffer needs no clearing (and a large
// one stays untouched where libtiff writes nothing).
ImgErrorCode DirectRead::tiles() const {
    const tmsize_t tileSize = TIFFTileSize(tif);
    if (tileSize <= 0) {
        return IMG_READ_ERROR;
    }
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) ||
        !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) || !tileWidth || !tileLength) {
        return IMG_READ_ERROR;
    }
    // A tile far larger than the image it tiles is no image of this size: refused before its
    // buffer is made.
    if (uint64_t(tileWidth) * tileLength >
        tiffMaxTilePixels(uint32_t(info.width), uint32_t(info.height))) {
        return IMG_READ_ERROR;
    }
    // Interleaved samples share one plane.
    const unsigned n = planes();
    if (!tiffChunksFit(tif, uint32_t(info.width), uint32_t(info.height),
                       uint64_t(n) * uint64_t(tileSize))) {
        return IMG_READ_ERROR;
    }
    ZeroedBuffer buffer(uint64_t(n) * uint64_t(tileSize));
    if (!buffer.data) {
        return IMG_NO_MEMORY;
    }
    const uint64_t needed = bytesFor(tileWidth, planeBits()) * tileLength;
    if (needed > uint64_t(tileSize)) {
        return IMG_READ_ERROR;
    }
    writer.tiled = true;
    writer.tileWidth = int(tileWidth);
    writer.tileHeight = int(tileLength);
    // 64-bit positions: the step past the last tile must not wrap.
    const uint64_t width = uint64_t(info.width);
    const uint64_t height = uint64_t(info.height);
    for (uint64_t y0 = 0; y0 < height; y0 += tileLength) {
        for (uint64_t x0 = 0; x0 < width; x0 += tileWidth) {
            writer.setTile(int(x0), int(y0));
            BitReader readers[4];
            for (unsigned c = 0; c < n; ++c) {
                uint8_t* plane = buffer.data + size_t(c) * size_t(tileSize);
                const uint32_t tile =
                    TIFFComputeTile(tif, uint32_t(x0), uint32_t(y0), 0, uint16_t(c));
                const tmsize_t got = TIFFReadEncodedTile(tif, tile, plane, tileSize);
                if (got < 0 || uint64_t(got) < needed) {
                    return IMG_READ_ERROR;
                }
                readers[c].init(plane, readerSize(uint64_t(got)));
            }
            decode(readers);
        }
    }
    return IMG_NO_ERROR;
}

ImgErrorCode DirectRead::strips() const {
    const tmsize_t stripSize = TIFFStripSize(tif);
    if (stripSize <= 0) {
        return IMG_READ_ERROR;
    }
    const unsigned n = planes();
    if (!tiffChunksFit(tif, uint32_t(info.width), uint32_t(info.height),
                       uint64_t(n) * uint64_t(stripSize))) {
        return IMG_READ_ERROR;
    }
    ZeroedBuffer buffer(uint64_t(n) * uint64_t(stripSize));
    if (!buffer.data) {
        return IMG_NO_MEMORY;
    }
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    const uint32_t height = uint32_t(info.height);
    if (rowsPerStrip == 0 || rowsPerStrip > height) {
        rowsPerStrip = height;
    }
    const uint64_t rowBytes = bytesFor(uint32_t(info.width), planeBits());
    writer.tiled = false;
    ImgErrorCode pooled = IMG_NO_ERROR;
    if (poolStrips(stripSize, rowsPerStrip, rowBytes, pooled)) {
        return pooled;
    }
    uint8_t* planes[4] = {};
    for (unsigned c = 0; c < n; ++c) {
        planes[c] = buffer.data + size_t(c) * size_t(stripSize);
    }
    tmsize_t got[4] = {};
    for (uint32_t first = 0; first < height; first += rowsPerStrip) {
        const uint32_t rows = height - first < rowsPerStrip ? height - first : rowsPerStrip;
        const uint64_t needed = rowBytes * rows;
        // No clearing: the readers stop at what libtiff wrote, which covers every row.
        for (unsigned c = 0; c < n; ++c) {
            const uint32_t strip = TIFFComputeStrip(tif, first, uint16_t(c));
            got[c] = TIFFReadEncodedStrip(tif, strip, planes[c], stripSize);
            if (got[c] < 0 || (c > 0 && got[c] != got[0]) || uint64_t(got[c]) < needed) {
                return IMG_READ_ERROR;
            }
        }
        convertStrip(first, rows, rowBytes, planes, got);
    }
    return IMG_NO_ERROR;
}

void DirectRead::convertStrip(uint32_t first, uint32_t rows, uint64_t rowBytes,
                              uint8_t* const* data, const tmsize_t* got) const {
    BitReader readers[4];
    const unsigned n = planes();
    for (uint32_t i = first; i < first + rows; ++i) {
        // Rows start on byte boundaries.
        const uint64_t offset = uint64_t(i - first) * rowBytes;
        for (unsigned c = 0; c < n; ++c) {
            readers[c].init(data[c] + offset, readerSize(uint64_t(got[c]) - offset));
        }
        writer.row = int(i);
        decode(readers);
    }
}

// Decodes strips into a ring of slots on pool threads, each with a libtiff handle of its own;
// strip k waits for its slot until the caller has converted strip k - ring. The caller takes
// the strips in order, so the sink is only ever called from the caller's thread.
class StripDecodeJob : public MultiThreadedFor {
public:
    StripDecodeJob(std::vector<TIFF*>& handles, unsigned planes, tmsize_t stripSize,
                   uint32_t rowsPerStrip, uint32_t height, uint64_t rowBytes, uint32_t ring,
                   uint8_t* ringData)
        : m_handles(handles), m_planes(planes), m_stripSize(stripSize),
          m_rowsPerStrip(rowsPerStrip), m_height(height), m_rowBytes(rowBytes), m_ring(ring),
          m_data(ringData), m_slots(ring) {
        for (uint32_t i = 0; i < ring; ++i) {
            m_slots[i].item = i;
        }
    }

    uint8_t* plane(uint32_t slot, unsigned c) const {
        return m_data + (size_t(slot) * m_planes + c) * size_t(m_stripSize);
    }
    uint32_t rowsOf(uint32_t item) const {
        const uint32_t first = item * m_rowsPerStrip;
        return m_height - first < m_rowsPerStrip ? m_height - first : m_rowsPerStrip;
    }

    void processItem(int32_t item, std::atomic<int32_t>* stopFlag, int32_t threadIndex,
                     int32_t) override {
        const uint32_t slot = uint32_t(item) % m_ring;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_changed.wait(hold, [&] { return m_abort || m_slots[slot].item == item; });
            if (m_abort) {
                stopFlag->store(1);
                return;
            }
        }
        TIFF* tif = m_handles[size_t(threadIndex)];
        const uint32_t first = uint32_t(item) * m_rowsPerStrip;
        const uint64_t needed = m_rowBytes * rowsOf(uint32_t(item));
        tmsize_t got[4] = {};
        bool ok = true;
        for (unsigned c = 0; c < m_planes && ok; ++c) {
            const uint32_t strip = TIFFComputeStrip(tif, first, uint16_t(c));
            got[c] = TIFFReadEncodedStrip(tif, strip, plane(slot, c), m_stripSize);
            ok = got[c] >= 0 && (c == 0 || got[c] == got[0]) && uint64_t(got[c]) >= needed;
        }
        {
            std::lock_guard<std::mutex> hold(m_lock);
            Slot& s = m_slots[slot];
            std::copy(got, got + 4, s.got);
            s.state = ok ? kReady : kFailed;
        }
        m_changed.notify_all();
    }

    // Waits for strip item; false when it failed or will never come.
    bool take(uint32_t item, tmsize_t* got) {
        std::unique_lock<std::mutex> hold(m_lock);
        Slot& s = m_slots[item % m_ring];
        m_changed.wait(hold, [&] { return s.state != kEmpty || m_runEnded; });
        if (s.state != kReady) {
            return false;
        }
        std::copy(s.got, s.got + 4, got);
        return true;
    }
    // The caller is done with strip item: its slot may take strip item + ring.
    void give(uint32_t item) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            Slot& s = m_slots[item % m_ring];
            s.state = kEmpty;
            s.item = int64_t(item) + m_ring;
        }
        m_changed.notify_all();
    }
    void abort() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_abort = true;
        }
        m_changed.notify_all();
    }
    void runEnded() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_runEnded = true;
        }
        m_changed.notify_all();
    }

private:
    enum State { kEmpty, kReady, kFailed };
    struct Slot {
        int64_t item = 0; // the strip the slot is free for, or holds
        State state = kEmpty;
        tmsize_t got[4] = {};
    };

    std::vector<TIFF*>& m_handles;
    unsigned m_planes;
    tmsize_t m_stripSize;
    uint32_t m_rowsPerStrip;
    uint32_t m_height;
    uint64_t m_rowBytes;
    uint32_t m_ring;
    uint8_t* m_data;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Slot> m_slots;
    bool m_abort = false;
    bool m_runEnded = false;
};

// Closes the extra handles of a pooled read.
struct TIFFHandles {
    std::vector<TIFF*> list;
    ~TIFFHandles() {
        for (TIFF* t : list) {
            TIFFClose(t);
        }
    }
};

bool DirectRead::poolStrips(tmsize_t stripSize, uint32_t rowsPerStrip, uint64_t rowBytes,
                            ImgErrorCode& code) const {
    const uint32_t height = uint32_t(info.height);
    const uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    const unsigned n = planes();
    const int configured = g_poolStripThreads.load();
    const int threads = int(std::min<uint32_t>(
        uint32_t(std::max(configured > 0 ? configured : getNumThreads(), 1)), strips));
    // Handles of their own need the file again; log-luminance data needs a setting on each.
    const bool logLuminance =
        layout.photometric == PHOTOMETRIC_LOGL || layout.photometric == PHOTOMETRIC_LOGLUV;
    // Uncompressed strips are a copy out of the file: decoded elsewhere they only come back
    // colder to the caller that converts them.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!path || logLuminance || compression == COMPRESSION_NONE || threads < 2 || strips < 2 ||
        rowBytes * height * n < g_poolStripBytes.load()) {
        return false;
    }
    const uint64_t slotBytes = uint64_t(n) * uint64_t(stripSize);
    const uint64_t ring =
        std::min<uint64_t>({kStripRingBytes / slotBytes, uint64_t(2) * threads, uint64_t(strips)});
    if (ring < 2) {
        return false;
    }
    // The same directory through every handle, or the pool is not used.
    TIFFHandles handles;
    for (int i = 0; i < threads; ++i) {
        TIFF* t = TIFFOpenUtf8(path, "r");
        if (!t) {
            return false;
        }
        handles.list.push_back(t);
        if (TIFFStripSize(t) != stripSize || TIFFNumberOfStrips(t) != TIFFNumberOfStrips(tif) ||
            TIFFIsTiled(t)) {
            return false;
        }
    }
    uint8_t* ringData = static_cast<uint8_t*>(std::malloc(size_t(ring * slotBytes)));
    if (!ringData) {
        return false;
    }
    struct Freed {
        uint8_t* p;
        ~Freed() { std::free(p); }
    } freed{ringData};
    StripDecodeJob job(handles.list, n, stripSize, rowsPerStrip, height, rowBytes, uint32_t(ring),
                       ringData);
    std::thread runner([&] {
        try {
            MultiThreadedFor::run(&job, stripPool(), int32_t(strips), threads, nullptr, 0);
        } catch (...) {
            // Strips not decoded read as failed below.
        }
        job.runEnded();
    });
    // The runner is joined also when a conversion throws.
    struct Joined {
        StripDecodeJob& job;
        std::thread& runner;
        ~Joined() {
            job.abort();
            runner.join();
        }
    } joined{job, runner};
    code = IMG_NO_ERROR;
    for (uint32_t item = 0; item < strips; ++item) {
        tmsize_t got[4] = {};
        if (!job.take(item, got)) {
            code = IMG_READ_ERROR;
            break;
        }
        const uint32_t slot = item % uint32_t(ring);
        uint8_t* slotPlanes[4] = {};
        for (unsigned c = 0; c < n; ++c) {
            slotPlanes[c] = job.plane(slot, c);
        }
        convertStrip(item * rowsPerStrip, job.rowsOf(item), rowBytes, slotPlanes, got);
        job.give(item);
    }
    return true;
}

} // namespace

void tiffTesting::setStripPool(uint64_t minBytes, int threads) {
    g_poolStripBytes.store(minBytes);
    g_poolStripThreads.store(threads);
}

void setTIFFStripPool(uint64_t minBytes, int threads) {
    tiffTesting::setStripPool(minBytes, threads);
}

ErrorCode getTIFFImageInfo(TIFF* tif, IMGINFO* info) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 4;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    if (!TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample)) {
        bitsPerSample = 8;
    }
    if (!TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel)) {
        samplesPerPixel = 4;
    }
    if (!TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat)) {
        sampleFormat = SAMPLEFORMAT_UINT;
    }
    info->sampleFormat = sampleFormat == SAMPLEFORMAT_INT      ? 1
                         : sampleFormat == SAMPLEFORMAT_IEEEFP ? 2
                                                               : 0;
    info->width = int32_t(width);
    info->height = int32_t(height);
    info->bitsPerPixel = uint32_t(bitsPerSample) * samplesPerPixel;
    info->channels = samplesPerPixel;
    info->bytesPerPixel = int32_t(info->bitsPerPixel / 8);
    return {};
}

ErrorCode LoadTIFHeader(const char* path, IMGINFO* info) {
    initTIFFHandlersOnce();
    TIFF* tif = TIFFOpenUtf8(path, "r");
    if (!tif) {
        return tiffOpenError("LoadTIFHeader");
    }
    TIFFCloser closer{tif};
    return getTIFFImageInfo(tif, info);
}

ErrorCode LoadTIFFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    initTIFFHandlersOnce();
    TIFF* tif = TIFFOpenUtf8(path, "r");
    if (!tif) {
        return tiffOpenError("LoadTIFFile");
    }
    TIFFCloser closer{tif};
    IMGINFO header;
    ErrorCode result = getTIFFImageInfo(tif, &header);
    if (result.isError()) {
        return result;
    }
    if (info) {
        *info = header;
    }
    const TIFFLayout layout = readTIFFLayout(tif);
    const unsigned bitsPerSample = header.channels ? header.bitsPerPixel / header.channels : 0;
    const bool direct = isDirectTIFFLayout(layout, header.channels, bitsPerSample);
    // A file that cannot fill its tiles or strips (or declares them out of all proportion to
    // the image) is refused before the sink makes an image of the declared size: a texture's
    // sink holds every pixel.
    if (header.width > 0 && header.height > 0) {
        const tmsize_t chunk = TIFFIsTiled(tif) ? TIFFTileSize(tif) : TIFFStripSize(tif);
        const uint64_t planes =
            direct && layout.planar == PLANARCONFIG_SEPARATE ? uint64_t(header.channels) : 1;
        if (chunk <= 0 || !tiffChunksFit(tif, uint32_t(header.width), uint32_t(header.height),
                                         planes * uint64_t(chunk))) {
            return makeImgErrorCode(IMG_READ_ERROR);
        }
    }
    if (!direct || header.width <= 0 || header.height <= 0) {
        return readTIFFRGBAImage(tif, sink, header);
    }
    // A codec this libtiff lacks never decodes (and bounds nothing above): refused before the
    // sink's image and the chunk buffer are made.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression)) {
        return makeImgErrorCode(IMG_NOT_SUPPORTED);
    }
    const bool logLuminance =
        layout.photometric == PHOTOMETRIC_LOGL || layout.photometric == PHOTOMETRIC_LOGLUV;
    if (logLuminance) {
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    }
    TIFFColourTable table;
    const int tableState =
        buildTIFFColourTable(tif, layout.photometric, bitsPerSample, header.channels, table);
    if (tableState == 0) {
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    if (layout.photometric == PHOTOMETRIC_PALETTE && tableState != 1) {
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    sink->setSize(header.width, header.height);
    if (!sink->allocMem()) {
        return makeImgErrorCode(IMG_NO_MEMORY);
    }
    TIFFPixelWriter writer;
    writer.target = sink;
    writer.width = header.width;
    writer.height = header.height;
    writer.orientation = layout.orientation;
    const DirectRead read{
        path, tif, header, layout, bitsPerSample, tableState == 1 ? &table : nullptr, writer};
    ImgErrorCode code;
    try {
        code = TIFFIsTiled(tif) ? read.tiles() : read.strips();
    } catch (ImgErrorCode thrown) {
        code = thrown;
    }
    if (code != IMG_NO_ERROR) {
        sink->freeMem();
    }
    return makeImgErrorCode(code);
}

ErrorCode LoadTIFHeaderEx(const char* path, MipMapTileLoaderParams* params) {
    initTIFFHandlersOnce();
    TIFF* tif = TIFFOpenUtf8(path, "r");
    if (!tif) {
        return tiffOpenError("LoadTIFHeaderEx");
    }
    TIFFCloser closer{tif};
    ErrorCode result = getTIFFImageInfo(tif, params);
    if (result.isError()) {
        return result;
    }
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    const bool hasWidth = TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    const bool hasLength = TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
    if (hasWidth) {
        params->tileWidth = int32_t(tileWidth);
    }
    if (hasLength) {
        params->tileHeight = int32_t(tileLength);
    }
    const bool tiled = hasWidth && hasLength && TIFFIsTiled(tif);
    const char* textureFormat = nullptr;
    if (!tiled || !TIFFGetField(tif, TIFFTAG_PIXAR_TEXTUREFORMAT, &textureFormat) ||
        !textureFormat || !tileWidth || !tileLength) {
        return {};
    }
    // The tile buffers of the texture are made from this header: a tile out of proportion to
    // the image or to the file is refused here.
    if (params->width <= 0 || params->height <= 0 ||
        !tiffChunksFit(tif, uint32_t(params->width), uint32_t(params->height),
                       uint64_t(TIFFTileSize(tif)) *
                           (readTIFFLayout(tif).planar == PLANARCONFIG_SEPARATE
                                ? uint64_t(params->channels)
                                : 1))) {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }
    // No more directories than halvings of the larger side, plus one.
    int n = 1;
    uint32_t m = uint32_t(params->width > params->height ? params->width : params->height) / 2;
    while (m > 0 && n <= 0xFFFF && TIFFSetDirectory(tif, uint16_t(n))) {
        ++n;
        if (m < 2) {
            break;
        }
        m /= 2;
    }
    if (n <= 1) {
        return {};
    }
    params->tiled = 1;
    params->setLevelCount(n);
    std::vector<TIFFTileExtent> tiles(static_cast<size_t>(n));
    tiles[0] = {int32_t(tileWidth), int32_t(tileLength)};
    const auto across = [](uint32_t size, uint32_t tile) {
        return int32_t((size + tile - 1) / tile);
    };
    params->levels[0] = {across(uint32_t(params->width), tileWidth),
                         across(uint32_t(params->height), tileLength), params->width,
                         params->height};
    const unsigned bitsPerPixel = params->bitsPerPixel;
    const unsigned bitsPerChannel = params->channels ? bitsPerPixel / params->channels : 0;
    auto* tiffParams = dynamic_cast<TIFTileLoaderParams*>(params);
    ImgErrorCode code = IMG_NO_ERROR;
    for (int j = 1; j < n && code == IMG_NO_ERROR; ++j) {
        uint32_t w = 0;
        uint32_t h = 0;
        uint32_t tw = 0;
        uint32_t th = 0;
        if (!TIFFSetDirectory(tif, uint16_t(j)) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) ||
            !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) ||
            !TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || !w || !h || !tw || !th) {
            code = IMG_FORMAT_ERROR;
            break;
        }
        tiles[size_t(j)] = {int32_t(tw), int32_t(th)};
        params->levels[j] = {across(w, tw), across(h, th), int32_t(w), int32_t(h)};
        if (tw > tileWidth || th > tileLength) {
            code = IMG_FORMAT_ERROR;
        } else if ((tw < tileWidth || th < tileLength) &&
                   (params->levels[j].tilesAcross != 1 || params->levels[j].tilesDown != 1 ||
                    bitsPerPixel % 8 != 0 || bitsPerChannel % 8 != 0)) {
            code = IMG_FORMAT_ERROR;
        }
    }
    if (tiffParams && tiffParams->fileData) {
        tiffParams->fileData->directoryTiles = std::move(tiles);
    }
    return makeImgErrorCode(code);
}

int getTIFFImageHash(const char* path, char* out, int outSize) {
    if (!path || !out || outSize <= 40) {
        return 0;
    }
    initTIFFHandlersOnce();
    TIFF* tif = TIFFOpenUtf8(path, "r");
    if (!tif) {
        return 0;
    }
    TIFFCloser closer{tif};
    const char* description = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) || !description) {
        return 0;
    }
    return extractSHA1Text(description, out) ? 1 : 0;
}

} // namespace KUtils

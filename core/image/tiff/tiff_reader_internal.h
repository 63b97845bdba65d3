// What the image library adds on top of libtiff: the UTF-8 open with retry, the silenced
// handlers, the decoder that turns decoded strips and tiles into RGBA floats, the pixel writer
// that applies the orientation tag, and the whole-image RGBA fallback.
// Internal to the image library (it includes the codec's headers): only core/image/ includes it.
#pragma once

#include "core/error_code.h"
#include "core/image/bit_reader.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"
#include "core/table.h"

#include <tiffio.h>

#include <cstdint>
#include <vector>

namespace KUtils {

// libtiff's open with a UTF-8 name. At most 10 attempts: another one only when opening the file
// failed with EINVAL, after sleeping the delay of the image-file open rule; a file that opens but
// that libtiff cannot read fails at once. Null when no attempt succeeded; errno is the last
// attempt's.
TIFF* TIFFOpenUtf8(const char* path, const char* mode);

// Sets libtiff's error and warning handlers to none, once per process: libtiff prints and shows
// nothing. Every TIFF reader calls it before opening a file.
void initTIFFHandlersOnce();

namespace tiffTesting {
using OpenFunction = TIFF* (*)(const char* path, const char* mode);
// Replaces the open call of TIFFOpenUtf8 (null restores TIFFOpen).
void setOpenFunction(OpenFunction open);
// Off: decodeTIFFPixels reads whole-byte samples one at a time as it reads every other kind,
// the reference its bulk row conversion is held to. On by default.
void setByteSampleDecoding(bool on);
// Compressed strips are decoded on the pool for images of at least minBytes of decoded strips
// (4 MiB by default), on `threads` threads (0: the core's thread count).
void setStripPool(uint64_t minBytes, int threads);
} // namespace tiffTesting

// Closes a libtiff handle at the end of a scope.
struct TIFFCloser {
    TIFF* tif;
    ~TIFFCloser() {
        if (tif) {
            TIFFClose(tif);
        }
    }
};

// The tags that decide how a file's samples are decoded.
struct TIFFLayout {
    uint16_t sampleFormat = SAMPLEFORMAT_UINT; // 339; absent or 4 (void) read as unsigned
    uint16_t photometric = 0;                  // 262
    bool hasPhotometric = false;
    uint16_t planar = PLANARCONFIG_CONTIG;      // 284, libtiff's default
    uint16_t compression = COMPRESSION_NONE;    // 259
    uint16_t orientation = ORIENTATION_TOPLEFT; // 274
};
TIFFLayout readTIFFLayout(TIFF* tif);

// True when decodeTIFFPixels handles the layout; the others are read through libtiff's RGBA
// interface.
bool isDirectTIFFLayout(const TIFFLayout& layout, unsigned channels, unsigned bitsPerSample);

// The bits decodeTIFFPixels takes of one plane for each pixel (rows of a strip start on byte
// boundaries, so a row of a plane holds ceil(width * this / 8) bytes).
unsigned tiffDecodedBitsPerPixel(const TIFFLayout& layout, unsigned channels,
                                 unsigned bitsPerSample);

struct TIFFColour {
    float red;
    float green;
    float blue;
};
using TIFFColourTable = Table<TIFFColour, 100>;

// Fills the table from the colour map (tag 320) of a palette image: 0 when the map is missing,
// 2 for more than 16 bits a sample (no table), else 1. Other photometric interpretations need
// no table: 1.
int buildTIFFColourTable(TIFF* tif, uint16_t photometric, unsigned bitsPerSample, unsigned channels,
                         TIFFColourTable& table);

// Hands the decoded pixels of a run to the sink. A tiled writer takes a whole tile, pixel i at
// (x0 + i mod tile width, y0 + i div tile width), and drops what falls outside the image; an
// untiled one a row, pixel i at (i, row). The orientation tag flips the result (5 to 8 are not
// transposed).
struct TIFFPixelWriter {
    ImgBuffer* target = nullptr;
    int row = 0;
    int width = 0;
    int height = 0;
    int orientation = ORIENTATION_TOPLEFT;
    bool tiled = false;
    int tileWidth = 0;
    int tileHeight = 0;
    int x0 = 0;
    int y0 = 0;
    int clippedWidth = 0;
    int clippedHeight = 0;

    // Points a tiled writer at the tile with origin (x0, y0).
    void setTile(int tileX0, int tileY0);
    // Pixels of one run: a whole tile, or a row.
    int64_t runLength() const { return tiled ? int64_t(tileWidth) * tileHeight : width; }
    // Where pixel index of the run stands in the image before the orientation is applied.
    void imagePosition(int64_t index, int64_t& x, int64_t& y) const;
    void put(int64_t index, const float* rgba) const;
    // Pixels start to start + count of the run, all in one row of the run, as the same puts
    // would place them but in one sink row call.
    void putRow(int64_t start, const float* rgba, int64_t count) const;
    // The sink's storage for the pixels putRow(start, ..., count) would place, when they land
    // in it unmirrored and whole (TIFFPixelWriter::putRow is then not needed); else null.
    float* rowStorage(int64_t start, int64_t count) const;
    // Pixels a row of the run holds: a tile's width, or the image's.
    int64_t rowLength() const { return tiled ? tileWidth : width; }

    // Rows on their way to the sink, reused from run to run.
    mutable std::vector<float> decoded;
    mutable std::vector<float> flipped;
};

// Decodes one run (writer.runLength() pixels) from the readers (one a plane; reader 0 for
// interleaved data) and hands each pixel to the writer. sampleFormat is the tag value (1
// unsigned, 2 signed, 3 float); the table is used for palette images. Float widths other than
// 16, 32 and 64 throw ImgErrorCode 5.
void decodeTIFFPixels(BitReader* readers, uint16_t sampleFormat, uint16_t planar,
                      uint16_t photometric, const TIFFColourTable* table, const IMGINFO& info,
                      const TIFFPixelWriter& writer);

// The largest tile of a width x height image that is read: the image rounded up to the 16-pixel
// grid of tile sizes but no more than four times the image (a thin image rounds up far), and
// never below 1024 x 1024 (tiles larger than small images are common and cheap). A larger tile
// would make a buffer out of all proportion to the image.
uint64_t tiffMaxTilePixels(uint32_t width, uint32_t height);

// The most bytes a tile or strip buffer of a width x height image may take: 32 bytes a pixel
// (four 64-bit samples), and never less than 16 MiB. More means absurd sample sizes or counts.
uint64_t tiffChunkBudget(uint32_t width, uint32_t height);

// Whether one tile or strip buffer of bufferBytes (all planes) may be made for the current
// directory of a width x height image: within tiffChunkBudget, a tile no larger than
// tiffMaxTilePixels, every declared tile or strip inside the file, and a decoded size the
// stored bytes can give (uncompressed: no more than the largest stored chunk; PackBits, LZW
// and Deflate: within their largest expansion), and, past 16 MiB of decoded chunks, stored bytes
// that can decode to all chunks but the last. A buffer of a file that cannot fill it is refused
// before it is made.
bool tiffChunksFit(TIFF* tif, uint32_t width, uint32_t height, uint64_t bufferBytes);

// True when the extra samples (tag 338) hold an alpha, associated or not.
bool hasTIFFAlphaSample(TIFF* tif);

// The whole image through libtiff's RGBA interface: bytes / 255, alpha for 4 channels and for
// 2 with an alpha extra sample (else 1). The sink is sized and allocated before the raster.
// ImgErrorCode 4 when the sink or the raster cannot be allocated, 5 when libtiff cannot read
// the image as RGBA.
ErrorCode readTIFFRGBAImage(TIFF* tif, ImgBuffer* sink, const IMGINFO& info);

// Spreads `rows` packed rows of `width` pixels to a pitch of `pitch` pixels, in place, last row
// first.
void expandTileRows(uint8_t* buffer, int bytesPerPixel, int pitch, int width, int rows);

} // namespace KUtils

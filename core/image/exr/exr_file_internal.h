// OpenEXR files read through the core library's own streams, the channel layout of an image,
// whole-image reading, and the per-texture file record of tiled textures.
// Internal to the image library (it includes the codec's headers): only core/image/ includes it.
#pragma once

#include "core/char_string.h"
#include "core/critical_section_lock.h"
#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"
#include "core/pstream.h"
#include "core/table.h"

#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfTiledInputFile.h>

#include <cstdint>

namespace KUtils {

// Runs OpenEXR's static initialisation once per process, under the EXR lock of the module
// start-up. Safe from any thread.
void ensureOpenEXRInit();
bool isOpenEXRInitialised();

// OpenEXR's input-stream interface over a PFileStream with a PBufferedStream in front.
class EXRInputStream : public Imf::IStream {
public:
    // bufferSize < 1 reads the file stream directly. Throws Iex::IoExc when the file cannot be
    // opened.
    EXRInputStream(const char* fileName, int bufferSize);
    ~EXRInputStream() override;

    bool isMemoryMapped() const override { return false; }
    // Throws Iex::IoExc when the n bytes cannot all be read; false when the end is reached.
    bool read(char c[], int n) override;
    uint64_t tellg() override;
    void seekg(uint64_t pos) override;
    void clear() override {}

private:
    PFileStream m_file;
    PBufferedStream m_buffered; // destroyed before the file stream it reads from
    PStream* m_active;
};

// Holds the stream of an input file. A base listed before the OpenEXR reader, so the stream is
// made before, and destroyed after, the reader that uses it.
class EXRIStreamHolder {
public:
    EXRIStreamHolder(const char* fileName, int bufferSize) : m_stream(fileName, bufferSize) {}

protected:
    EXRInputStream m_stream;
};

class EXRInputFile : private EXRIStreamHolder, public Imf::InputFile {
public:
    static constexpr int kBufferSize = 0x80000;
    EXRInputFile(const char* fileName, int threads);
};

class EXRTiledInputFile : private EXRIStreamHolder, public Imf::TiledInputFile {
public:
    static constexpr int kBufferSize = 4096;
    EXRTiledInputFile(const char* fileName, int threads);
    virtual ~EXRTiledInputFile() = default;
};

// A tiled file kept open by the file pool of a texture.
class CachedTiledInputFile : public EXRTiledInputFile {
public:
    using EXRTiledInputFile::EXRTiledInputFile;
    // Set while a tile load works on the file.
    int32_t inUse = 0;
};

// The channels an image is read from: the names as the header spells them, empty for a channel
// the file lacks (its slice then reads the fill value).
struct EXRChannelNames {
    CharString red, green, blue, alpha;
    CharString grey; // set for a grey image only
};

// Chooses the channels ("R", "G", "B", "A", "Y", compared without regard to case) and fills
// info (when given) with the data and display windows, the channel count (1 grey or 3 RGB, plus
// 1 with alpha) and the bits per pixel (16 per channel for HALF, else 32). A grey image's
// channel is "Y", or the one colour channel present; its name goes to greyName when given.
void getEXRImageLayout(const Imf::Header& header, IMGINFO* info, CharString* greyName);
// The same, with every channel's name. True for a grey image.
bool getEXRChannelNames(const Imf::Header& header, IMGINFO* info, EXRChannelNames& names);

// Float slices of one pixel layout (EXRGreyPixel or EXRColourPixel) over a buffer whose first
// element is pixel (x0, y0) and whose rows are rowPixels wide, or rowBytes apart when that is
// nonzero; a missing name reads its fill.
void insertEXRSlices(Imf::FrameBuffer& frame, char* first, int x0, int y0, size_t rowPixels,
                     bool grey, const EXRChannelNames& names, const CharString& greyName,
                     size_t rowBytes = 0);

// Rows of a band of a whole-image read: bands hold at most 200 MiB of float pixels, and at
// least one row.
constexpr int64_t kEXRBandBytes = 209715200;
int exrBandHeight(int width, int height, bool grey, int64_t bandBytes = kEXRBandBytes);

// Reads the whole image into sink: an RGB image straight into the sink's storage when the sink
// lends all of it as RGBA floats, otherwise in bands, reusing one band buffer. OpenEXR's
// exceptions pass to the caller.
ErrorCode readEXRPixels(EXRInputFile& file, ImgBuffer& sink, IMGINFO* info,
                        int64_t bandBytes = kEXRBandBytes);

// A grey pixel as read: value and alpha.
struct EXRGreyPixel {
    float value;
    float alpha;
};
struct EXRColourPixel {
    float rgba[4];
};

// The file pool entry of one tiled OpenEXR texture: the open file and the tile buffer, shared
// by every tile of the texture under the lock.
struct EXRFileData {
    explicit EXRFileData(void* context);
    ~EXRFileData();
    EXRFileData(const EXRFileData&) = delete;
    EXRFileData& operator=(const EXRFileData&) = delete;

    // Sizes the tile table for tileWidth x tileHeight pixels and opens the file. Throws what
    // the stream or OpenEXR throws; a file whose tiles are not of that size is closed again,
    // leaving no file.
    void open(int tileWidth, int tileHeight, bool grey, const char* fileName);

    CriticalSection lock{kCriticalSectionSpinCount};
    Table<EXRColourPixel, 100> rgbaTiles;
    Table<EXRGreyPixel, 100> greyTiles;
    CachedTiledInputFile* file = nullptr; // owned
    void* context;
    int32_t opened = 0;
    CharString greyChannel;   // from the header
    EXRChannelNames channels; // as the open file names them
};

} // namespace KUtils

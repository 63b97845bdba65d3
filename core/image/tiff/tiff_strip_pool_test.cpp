// Large images of compressed strips are decoded on the pool and converted on the caller; the
// single-thread read is the reference, pixel for pixel and code for code. Strips are deflated
// unless a case says otherwise.
#include "core/image/float_image_buffer.h"
#include "core/image/testing/image_testing.h"
#include "core/image/testing/tiff_testing.h"
#include "core/image/tiff/tiff_loader.h"
#include "core/image/tiff/tiff_reader_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// Atomic, so the count stays right when opens overlap on several threads.
std::atomic<int> g_opens{0};
TIFF* countingOpen(const char* path, const char* mode) {
    ++g_opens;
    return TIFFOpen(path, mode);
}

// Counts the file's opens; the pool path opens it once more for each of its threads.
struct PoolSetting {
    // The pool settings, the open hook and the counter are process-wide, so only one PoolSetting
    // may be alive at a time. The counter starts from zero for each of them, which lets loadWith
    // read the opens of a single load.
    PoolSetting(uint64_t minBytes, int threads) {
        tiffTesting::setStripPool(minBytes, threads);
        tiffTesting::setOpenFunction(countingOpen);
        g_opens = 0;
    }
    // Puts back fixed defaults, 4 MiB and the core's thread count, not whatever was set before.
    // Running on scope exit, it keeps a case's thread count and hook from leaking into the next
    // load.
    ~PoolSetting() {
        tiffTesting::setStripPool(uint64_t(4) << 20, 0);
        tiffTesting::setOpenFunction(nullptr);
    }
};

// A recording sink that also notes calls from any thread but the one that made it.
struct ThreadCheckingSink : RecordingSink {
    // Taken when the sink is made, so a sink must be constructed on the same thread that calls the
    // loader.
    std::thread::id owner = std::this_thread::get_id();
    int foreignCalls = 0;
    void note() {
        if (std::this_thread::get_id() != owner) {
            ++foreignCalls;
        }
    }
    void setPixel(unsigned x, unsigned y, uint32_t argb) override {
        note();
        RecordingSink::setPixel(x, y, argb);
    }
    void setPixelFloat(unsigned x, unsigned y, const float* rgba) override {
        note();
        RecordingSink::setPixelFloat(x, y, rgba);
    }
};

// One load's outcome. lent stays empty when the load fails, so two failed reads still compare
// equal there.
struct Result {
    int code;
    int opens;
    ThreadCheckingSink sink;
    std::vector<float> lent; // through FloatImageBuffer's lent rows
};

// Loads the file twice under the same setting: once into the recording sink, once into a
// FloatImageBuffer, which takes the other delivery route. Both must end with the same code.
void loadWith(const std::string& path, uint64_t minBytes, int threads, Result& r) {
    PoolSetting setting(minBytes, threads);
    r.code = LoadTIFFile(path.c_str(), &r.sink, nullptr).getCode(0);
    // Read before the second load, whose opens go to the same counter.
    r.opens = g_opens.load();
    FloatImageBuffer buffer;
    const int again = LoadTIFFile(path.c_str(), &buffer, nullptr).getCode(0);
    EXPECT_EQ(again, r.code) << path;
    if (again == 0) {
        // Four floats a pixel, so a 37 by 21 image gives 3108 values. They are copied because the
        // buffer dies with this function.
        r.lent.assign(buffer.pixels(),
                      buffer.pixels() + size_t(buffer.width()) * buffer.height() * 4);
    }
}

// Every byte of a strip image, counting up so that rows differ.
std::vector<uint8_t> rampSamples(size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        // Stepping by 7 alone would repeat every 256 bytes; the i / 97 term breaks that pattern.
        // The second row of an 8-bit RGB image starts at byte 111: 777 + 1 = 778, stored as 10,
        // while the first row starts with 0.
        out[i] = uint8_t(i * 7 + i / 97);
    }
    return out;
}

// The odd size is deliberate ground for edge cases: 37 one-bit pixels do not fill their last byte,
// and 21 rows at 4 a strip leave a last strip of one row. Two or four samples declare the last one
// as unassociated alpha. The caller still has to fill samples.
TiffDirectory strips(uint32_t rowsPerStrip, uint16_t bits, uint16_t spp, uint16_t photometric) {
    TiffDirectory d;
    d.width = 37;
    d.height = 21;
    d.bitsPerSample = bits;
    d.samplesPerPixel = spp;
    d.photometric = photometric;
    d.rowsPerStrip = rowsPerStrip;
    d.compression = COMPRESSION_ADOBE_DEFLATE;
    if (spp == 4 || spp == 2) {
        d.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    }
    return d;
}

} // namespace

// Each layout is read once on the caller and then with 2, 3 and 8 threads, and everything the
// sinks recorded must match exactly.
TEST(TiffStripPool, PoolDecodingGivesTheSingleThreadPixels) {
    struct Case {
        const char* name;
        TiffDirectory d;
        bool pooled = true; // false: a layout the strip reader leaves to libtiff's RGBA reader
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, TiffDirectory d, bool pooled = true) {
        // Rows are padded to whole bytes: 37 one-bit samples give (37 + 7) / 8 = 5 bytes, 8-bit
        // RGB gives 111.
        const size_t rowBytes = (size_t(d.width) * d.bitsPerSample * d.samplesPerPixel + 7) / 8;
        d.samples = rampSamples(rowBytes * d.height);
        cases.push_back({name, d, pooled});
    };
    add("8-bit RGB, 1 row a strip", strips(1, 8, 3, PHOTOMETRIC_RGB));
    add("8-bit RGBA, 4 rows a strip, short last strip", strips(4, 8, 4, PHOTOMETRIC_RGB));
    add("16-bit grey, 3 rows a strip", strips(3, 16, 1, PHOTOMETRIC_MINISBLACK));
    add("grey and alpha, 2 rows a strip", strips(2, 8, 2, PHOTOMETRIC_MINISBLACK), false);
    add("1-bit grey, 5 rows a strip", strips(5, 1, 1, PHOTOMETRIC_MINISWHITE));
    {
        TiffDirectory d = strips(2, 32, 4, PHOTOMETRIC_RGB);
        d.sampleFormat = SAMPLEFORMAT_IEEEFP;
        // Real float values rather than ramp bytes, since arbitrary bits could form a NaN, which
        // never equals itself and would fail the comparison. They run from -3 to 773.75, so values
        // below 0 and above 1 are covered too.
        std::vector<float> values(size_t(d.width) * d.height * 4);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = float(i) * 0.25f - 3.0f;
        }
        d.samples = bytesOfFloat(values);
        cases.push_back({"float RGBA, 2 rows a strip", d});
    }
    {
        TiffDirectory d = strips(3, 8, 3, PHOTOMETRIC_RGB);
        d.planar = PLANARCONFIG_SEPARATE;
        d.samples = rampSamples(size_t(d.width) * d.height * 3);
        cases.push_back({"separate planes, 3 rows a strip", d});
    }
    // These orientations flip rows, columns or both, so a strip's place in the file is not simply
    // its place in the image.
    for (uint16_t orientation : {ORIENTATION_BOTLEFT, ORIENTATION_BOTRIGHT, ORIENTATION_TOPRIGHT}) {
        TiffDirectory d = strips(2, 8, 3, PHOTOMETRIC_RGB);
        d.orientation = orientation;
        d.samples = rampSamples(size_t(d.width) * d.height * 3);
        cases.push_back({"orientation", d});
    }
    for (uint16_t compression :
         {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS}) {
        TiffDirectory d = strips(3, 8, 4, PHOTOMETRIC_RGB);
        // Replaces the deflate that strips() sets.
        d.compression = compression;
        d.samples = rampSamples(size_t(d.width) * d.height * 4);
        cases.push_back({"compressed", d});
    }
    // Must outlive the read loop below, which opens the files by path.
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<bool> pooledPaths;
    for (size_t i = 0; i < cases.size(); ++i) {
        paths.push_back(dir.path("strips" + std::to_string(i) + ".tif"));
        pooledPaths.push_back(cases[i].pooled);
        writeTiff(paths.back(), {cases[i].d});
    }
    const struct {
        const char* name;
        bool pooled; // the tool-made fixtures are uncompressed or not read as strips
    } fixtures[] = {
        {"tiff_grey_alpha.tif", false}, {"tiff_planar.tif", false}, {"tiff_g4.tif", false}};
    for (const auto& f : fixtures) {
        paths.push_back(fixturePath(f.name));
        pooledPaths.push_back(f.pooled);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string what = i < cases.size()
                                     ? std::string(cases[i].name) + " (" + std::to_string(i) + ")"
                                     : paths[i];
        Result serial;
        // No image reaches UINT64_MAX bytes, so this read decodes on the caller and serves as the
        // reference.
        loadWith(paths[i], UINT64_MAX, 0, serial);
        // Eight threads can outnumber the strips: 21 rows at 5 a strip make only 5.
        for (int threads : {2, 3, 8}) {
            Result pooled;
            loadWith(paths[i], 0, threads, pooled);
            // Fatal, because comparing pixels after differing codes would only add noise.
            ASSERT_EQ(pooled.code, serial.code) << what;
            EXPECT_EQ(serial.opens, 1) << what;
            // Without this check a pool that never started would pass, as both reads would take
            // the same path.
            EXPECT_EQ(pooled.opens > 1, bool(pooledPaths[i])) << what << ": pool use";
            // Workers may decode, but the sink is called on the loading thread alone.
            EXPECT_EQ(pooled.sink.foreignCalls, 0) << what;
            EXPECT_EQ(pooled.sink.floats, serial.sink.floats) << what << ", " << threads;
            EXPECT_EQ(pooled.sink.argb, serial.sink.argb) << what << ", " << threads;
            EXPECT_EQ(pooled.sink.writes, serial.sink.writes) << what << ", " << threads;
            EXPECT_EQ(pooled.lent, serial.lent) << what << ", " << threads;
        }
    }
}

TEST(TiffStripPool, ABadStripStopsBothWaysAtTheSameRow) {
    // Deflate strips of 2 rows; the zlib header of strip 5 is spoilt, so libtiff fails it and
    // rows 0 to 9 are all that reach the sink.
    TempDir dir;
    TiffDirectory d = strips(2, 8, 3, PHOTOMETRIC_RGB);
    d.compression = COMPRESSION_ADOBE_DEFLATE;
    d.samples = rampSamples(size_t(d.width) * d.height * 3);
    const std::string path = dir.path("bad.tif");
    writeTiff(path, {d});
    uint64_t offset = 0;
    {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        // The array belongs to the TIFF handle, so the offset is copied out before TIFFClose.
        uint64_t* offsets = nullptr;
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets));
        offset = offsets[5];
        TIFFClose(t);
    }
    {
        // Opening for both in and out keeps the existing contents; out alone would truncate the
        // file. The scope closes the stream, so the bytes are on file before the first load.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(offset));
        // Read as a zlib header, 0xffff names method 15 instead of 8, and 65535 leaves 1 when
        // divided by 31 where a valid header leaves 0.
        const char spoilt[4] = {'\xff', '\xff', '\xff', '\xff'};
        f.write(spoilt, sizeof spoilt);
    }
    Result serial;
    loadWith(path, UINT64_MAX, 0, serial);
    EXPECT_EQ(serial.code, IMG_READ_ERROR);
    EXPECT_EQ(serial.sink.freeCalls, 1);
    for (int threads : {2, 8}) {
        Result pooled;
        loadWith(path, 0, threads, pooled);
        EXPECT_EQ(pooled.code, IMG_READ_ERROR) << threads;
        // Shows that the failure was met on the pool path and not after falling back to one
        // thread.
        EXPECT_GT(pooled.opens, 1) << threads;
        EXPECT_EQ(pooled.sink.freeCalls, 1) << threads;
        // Strips after the bad one may already be decoded by other threads; equal records prove
        // that none of them reached the sink.
        EXPECT_EQ(pooled.sink.floats, serial.sink.floats) << threads;
        EXPECT_EQ(pooled.sink.writes, serial.sink.writes) << threads;
    }
}

// An open count of 1 is the evidence that no pool was used.
TEST(TiffStripPool, SmallImagesAndOneThreadStayOnTheCaller) {
    TempDir dir;
    TiffDirectory d = strips(2, 8, 3, PHOTOMETRIC_RGB);
    d.samples = rampSamples(size_t(d.width) * d.height * 3);
    const std::string path = dir.path("small.tif");
    writeTiff(path, {d});
    const struct {
        const char* name;
        // The decoded strips hold 37 * 21 * 3 = 2331 bytes, so a minimum of 2332 misses by a
        // single byte. With a minimum of 0 the size would qualify, and only the thread count of 1
        // keeps the work on the caller.
        uint64_t minBytes;
        int threads;
    } cases[] = {
        {"below the size", uint64_t(37) * 21 * 3 + 1, 4},
        {"one thread", 0, 1},
        {"the default size", uint64_t(4) << 20, 4},
    };
    for (const auto& c : cases) {
        Result r;
        loadWith(path, c.minBytes, c.threads, r);
        EXPECT_EQ(r.code, 0) << c.name;
        EXPECT_EQ(r.opens, 1) << c.name;
    }
}

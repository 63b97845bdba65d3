/*
 * Writes test TIFFs through libtiff, one pass per TiffDirectory: writeTags sets the fields,
 * writeTiles or writeStrips cuts the flat `samples` buffer into the pieces libtiff encodes, and
 * TIFFWriteDirectory finishes the directory. The tags must come first, since libtiff lays out and
 * encodes the data by them. check turns failure results into exceptions, and writeTiff closes the
 * file before passing one on. The bytesOf functions turn typed values into such a buffer in the
 * machine's own byte order, leaving any swapping to libtiff.
 */
#include "core/image/testing/tiff_testing.h"

#include <cstring>
#include <stdexcept>

namespace KUtils::imageTesting {

namespace {

void check(int ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("writing a test TIFF: ") + what);
    }
}

void writeTags(TIFF* tif, const TiffDirectory& d) {
    check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, d.width), "width");
    check(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, d.height), "height");
    check(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, d.bitsPerSample), "bits");
    if (d.writeSamplesPerPixel) {
        check(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, d.samplesPerPixel), "samples");
    }
    if (d.writePhotometric) {
        check(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, d.photometric), "photometric");
    }
    if (d.sampleFormat) {
        check(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, d.sampleFormat), "sample format");
    }
    check(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, d.planar), "planar");
    if (d.orientation) {
        check(TIFFSetField(tif, TIFFTAG_ORIENTATION, d.orientation), "orientation");
    }
    // Has to be set before the log data format, because libtiff recognises that tag only once the
    // codec is chosen.
    check(TIFFSetField(tif, TIFFTAG_COMPRESSION, d.compression), "compression");
    if (d.logFloatInput) {
        check(TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT), "log format");
    }
    if (!d.extraSamples.empty()) {
        // The count may not exceed the samples per pixel set above.
        check(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(d.extraSamples.size()),
                           d.extraSamples.data()),
              "extra samples");
    }
    if (!d.colourMap.empty()) {
        // Three equal parts: with 8 bits, 768 entries give offsets 0, 256 and 512. libtiff reads
        // 2^bits entries from each pointer, so a shorter map would be read past its end.
        const size_t n = d.colourMap.size() / 3;
        check(TIFFSetField(tif, TIFFTAG_COLORMAP, d.colourMap.data(), d.colourMap.data() + n,
                           d.colourMap.data() + 2 * n),
              "colour map");
    }
    if (!d.description.empty()) {
        check(TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, d.description.c_str()), "description");
    }
    if (!d.textureFormat.empty()) {
        check(TIFFSetField(tif, TIFFTAG_PIXAR_TEXTUREFORMAT, d.textureFormat.c_str()),
              "texture format");
    }
    if (d.tileWidth && d.tileHeight) {
        check(TIFFSetField(tif, TIFFTAG_TILEWIDTH, d.tileWidth), "tile width");
        check(TIFFSetField(tif, TIFFTAG_TILELENGTH, d.tileHeight), "tile length");
    } else {
        check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, d.rowsPerStrip ? d.rowsPerStrip : d.height),
              "rows per strip");
    }
}

// Bits of one pixel in one plane of the samples.
unsigned planeBits(const TiffDirectory& d) {
    // Log input is given as floats whatever bitsPerSample says: a LogLuv pixel is 3 * 32 = 96
    // bits, a LogL pixel 32.
    const unsigned bits = d.logFloatInput ? 32 : d.bitsPerSample;
    if (d.planar == PLANARCONFIG_SEPARATE) {
        return bits;
    }
    const unsigned samples =
        d.logFloatInput ? (d.photometric == PHOTOMETRIC_LOGLUV ? 3 : 1) : d.samplesPerPixel;
    return bits * samples;
}

void writeStrips(TIFF* tif, const TiffDirectory& d) {
    // Rounded up to whole bytes: 10 one-bit pixels take 2 bytes.
    const size_t rowBytes = (size_t(d.width) * planeBits(d) + 7) / 8;
    const uint32_t rps = d.rowsPerStrip ? d.rowsPerStrip : d.height;
    const unsigned planes = d.planar == PLANARCONFIG_SEPARATE ? d.samplesPerPixel : 1;
    const size_t planeBytes = rowBytes * d.height;
    check(d.samples.size() >= planeBytes * planes, "too few samples");
    // Not reset between planes: with separate planes libtiff numbers the second plane's strips on
    // from the first's.
    uint32_t strip = 0;
    for (unsigned p = 0; p < planes; ++p) {
        for (uint32_t y = 0; y < d.height; y += rps) {
            // The last strip may be short: 5 rows in strips of 2 give 2, 2 and 1.
            const uint32_t rows = d.height - y < rps ? d.height - y : rps;
            // A copy, as libtiff may swap bytes in place in the buffer it is given, and the
            // directory is const.
            std::vector<uint8_t> bytes(d.samples.begin() + long(p * planeBytes + y * rowBytes),
                                       d.samples.begin() +
                                           long(p * planeBytes + (y + rows) * rowBytes));
            check(TIFFWriteEncodedStrip(tif, strip++, bytes.data(), tmsize_t(bytes.size())) >= 0,
                  "strip");
        }
    }
}

void writeTiles(TIFF* tif, const TiffDirectory& d) {
    // planeBits is divided by 8 below, which must leave no remainder.
    check(d.bitsPerSample % 8 == 0, "tiles of byte-sized samples only");
    const unsigned planes = d.planar == PLANARCONFIG_SEPARATE ? d.samplesPerPixel : 1;
    const size_t pixelBytes = planeBits(d) / 8;
    const size_t rowBytes = size_t(d.width) * pixelBytes;
    const size_t planeBytes = rowBytes * d.height;
    check(d.samples.size() >= planeBytes * planes, "too few samples");
    const size_t tileRow = size_t(d.tileWidth) * pixelBytes;
    for (unsigned p = 0; p < planes; ++p) {
        for (uint32_t y0 = 0; y0 < d.height; y0 += d.tileHeight) {
            for (uint32_t x0 = 0; x0 < d.width; x0 += d.tileWidth) {
                // A fresh zeroed tile each time, because libtiff takes a whole tile even at the
                // right and bottom edges. With width 5 and tiles 4 wide, the second one holds 1
                // column of image and 3 of zeros.
                std::vector<uint8_t> tile(tileRow * d.tileHeight, 0);
                for (uint32_t y = 0; y < d.tileHeight && y0 + y < d.height; ++y) {
                    const uint32_t columns =
                        d.width - x0 < d.tileWidth ? d.width - x0 : d.tileWidth;
                    std::memcpy(tile.data() + y * tileRow,
                                d.samples.data() + p * planeBytes + (y0 + y) * rowBytes +
                                    x0 * pixelBytes,
                                columns * pixelBytes);
                }
                check(TIFFWriteTile(tif, tile.data(), x0, y0, 0, uint16_t(p)) >= 0, "tile");
            }
        }
    }
}

} // namespace

void writeTiff(const std::string& path, const std::vector<TiffDirectory>& directories,
               const char* mode) {
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    // Outside the try block, as there is no handle to close when opening failed.
    check(tif != nullptr, "open");
    try {
        for (const TiffDirectory& d : directories) {
            writeTags(tif, d);
            // Must be the same test as in writeTags, or the data would not match the layout tags.
            if (d.tileWidth && d.tileHeight) {
                writeTiles(tif, d);
            } else {
                writeStrips(tif, d);
            }
            // Also starts an empty directory, so no tag carries over to the next.
            check(TIFFWriteDirectory(tif), "directory");
        }
    } catch (...) {
        TIFFClose(tif);
        throw;
    }
    TIFFClose(tif);
}

std::vector<uint8_t> bytesOf16(const std::vector<uint16_t>& values) {
    std::vector<uint8_t> out(values.size() * 2);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::vector<uint8_t> bytesOfFloat(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::vector<uint8_t> bytesOfDouble(const std::vector<double>& values) {
    std::vector<uint8_t> out(values.size() * 8);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

} // namespace KUtils::imageTesting

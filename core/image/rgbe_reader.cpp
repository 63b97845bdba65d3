/*
 * Decodes Radiance RGBE pictures from a byte stream into an image sink, four floats a pixel. The
 * header reader runs first: it leaves the stream at the first pixel byte and supplies the width
 * and height that the pixel readers take. The run-length reader looks for a marker at the start of
 * each scan line and hands the rest of the image to the flat reader at the first line without one.
 * None of this code sizes or allocates the sink, so the caller does that before reading pixels.
 */
#include "core/image/rgbe_reader.h"

#include "core/module_startup.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace KUtils {

namespace {

constexpr int kMinEncodedWidth = 8;
// The marker states the width in 15 bits, because the top bit of its third byte must be clear.
constexpr int kMaxEncodedWidth = 0x7FFF;

int formatError(const char* detail) {
    std::fprintf(stderr, "RGBE bad file format: %s\n", detail);
    return -1;
}

int readError() {
    std::perror("RGBE read error");
    return -1;
}

// The fourth byte selects one factor for all three mantissas: 255, 0, 64 with exponent byte 137
// has the factor 2 and gives 510, 0, 128. Alpha is fixed at 1.
void toFloat(const uint8_t* rgbe, float* pixel) {
    const float scale = rgbeScaleTable[rgbe[3]];
    pixel[0] = float(rgbe[0]) * scale;
    pixel[1] = float(rgbe[1]) * scale;
    pixel[2] = float(rgbe[2]) * scale;
    pixel[3] = 1.0f;
}

// Serves the one pixel whose bytes were already consumed in the search for a marker.
void deliver(ImgBuffer& sink, int x, int y, const uint8_t* rgbe) {
    float pixel[4];
    toFloat(rgbe, pixel);
    sink.setPixelFloat(unsigned(x), unsigned(y), pixel);
}

// A successful read of zero bytes also counts as failure, so the end of the data is not taken for
// a character.
bool readByte(PStream& stream, char& c) {
    int got = 0;
    return stream.Read(&c, 1, got).isSuccess() && got == 1;
}

bool readExactly(PStream& stream, void* buffer, int size) {
    int got = 0;
    return stream.Read(buffer, size, got).isSuccess() && got == size;
}

} // namespace

char* readRGBELine(char* buffer, int size, PStream& stream) {
    int n = 0;
    while (n < size - 2) {
        char c;
        if (!readByte(stream, c)) {
            return nullptr;
        }
        buffer[n++] = c;
        if (c == '\n') {
            break;
        }
        // The carriage return stays in the line and a line feed after it is dropped. Any other
        // byte belongs to the next line and is put back, so the stream must be able to seek
        // backwards. At the end of the data there is nothing to put back and the line still
        // counts.
        if (c == '\r') {
            char next;
            if (readByte(stream, next) && next != '\n') {
                stream.SeekOff(-1);
            }
            break;
        }
    }
    buffer[n] = '\0';
    return buffer;
}

// width and height are stored only on success; info is reset first and after a failure holds what
// was parsed until then.
int readRGBEHeader(PStream& stream, int* width, int* height, RGBEHeaderInfo* info) {
    if (info) {
        *info = RGBEHeaderInfo{};
    }
    char line[kRGBELineSize];
    if (!readRGBELine(line, kRGBELineSize, stream)) {
        return readError();
    }
    if (line[0] == '#' && line[1] == '?') {
        if (info) {
            info->valid |= RGBEHeaderInfo::kValidProgramType;
            int i = 0;
            // Stopping at 15 keeps the last array element for the terminator.
            for (const char* p = line + 2; i < 15; ++p, ++i) {
                if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\0') {
                    break;
                }
                info->programType[i] = *p;
            }
            info->programType[i] = '\0';
        }
        if (!readRGBELine(line, kRGBELineSize, stream)) {
            return readError();
        }
    }
    // Only a bare line feed ends the header: a line "\r" is one more header line.
    while (line[0] != '\n') {
        if (line[0] == '\0') {
            return formatError("no FORMAT specifier found");
        }
        if (info) {
            float value;
            if (std::sscanf(line, "GAMMA=%g", &value) == 1) {
                info->gamma = value;
                info->valid |= RGBEHeaderInfo::kValidGamma;
            } else if (std::sscanf(line, "EXPOSURE=%g", &value) == 1) {
                info->exposure = value;
                info->valid |= RGBEHeaderInfo::kValidExposure;
            }
        }
        if (!readRGBELine(line, kRGBELineSize, stream)) {
            return readError();
        }
    }
    if (!readRGBELine(line, kRGBELineSize, stream)) {
        return readError();
    }
    // The signs are not used: scan lines are delivered in the order they are stored, and in
    // either form the first number is the scan-line count.
    char sign1, sign2;
    int first, second;
    // All four conversions must succeed: "-Y 2 +Z 3" stops after three and is refused.
    if (std::sscanf(line, "%cY %d %cX %d", &sign1, &first, &sign2, &second) == 4 ||
        std::sscanf(line, "%cX %d %cY %d", &sign1, &first, &sign2, &second) == 4) {
        *height = first;
        *width = second;
        return 0;
    }
    return formatError("missing image size specifier");
}

int readRGBEPixelsFlat(PStream& stream, ImgBuffer& sink, int x, int y, int width, int height) {
    constexpr int kChunkPixels = 256;
    uint8_t chunk[kChunkPixels * 4];
    float floats[kChunkPixels * 4];
    for (; y < height; ++y, x = 0) {
        while (x < width) {
            // A chunk never crosses the end of a row: a row of 600 pixels is read as 256, 256 and
            // 88.
            const int wanted = width - x < kChunkPixels ? width - x : kChunkPixels;
            int got = 0;
            const ErrorCode e = stream.Read(chunk, wanted * 4, got);
            // The division drops an incomplete last pixel, so 6 bytes deliver one pixel before the
            // failure.
            const int pixels = e.isSuccess() ? got / 4 : 0;
            for (int i = 0; i < pixels; ++i) {
                toFloat(chunk + 4 * i, floats + 4 * i);
            }
            // What was read before a short read still reaches the sink.
            if (pixels > 0) {
                sink.setRowFloat(unsigned(x), unsigned(y), floats, unsigned(pixels));
            }
            if (pixels != wanted) {
                return readError();
            }
            x += pixels;
        }
    }
    return 0;
}

int readRGBEPixelsRLE(PStream& stream, ImgBuffer& sink, int width, int height) {
    // No marker is looked for at these widths, so a first pixel 2, 2, 0, 7 in an image 7 wide
    // stays a pixel.
    if (width < kMinEncodedWidth || width > kMaxEncodedWidth) {
        return readRGBEPixelsFlat(stream, sink, 0, 0, width, height);
    }
    std::unique_ptr<uint8_t[]> line; // the four component quarters of one scan line
    std::unique_ptr<float[]> floats; // the scan line as the sink takes it
    for (int y = 0; y < height; ++y) {
        uint8_t rgbe[4];
        if (!readExactly(stream, rgbe, 4)) {
            return readError();
        }
        if (rgbe[0] != 2 || rgbe[1] != 2 || (rgbe[2] & 0x80)) {
            // Not run-length encoded: this is the first flat pixel.
            deliver(sink, 0, y, rgbe);
            return readRGBEPixelsFlat(stream, sink, 1, y, width, height);
        }
        if ((int(rgbe[2]) << 8 | rgbe[3]) != width) {
            return formatError("wrong scanline width");
        }
        // Allocated at the first encoded line and reused for the later ones; an image that is flat
        // from the start needs neither buffer.
        if (!line) {
            line.reset(new (std::nothrow) uint8_t[size_t(width) * 4]);
            floats.reset(new (std::nothrow) float[size_t(width) * 4]);
            if (!line || !floats) {
                std::fprintf(stderr, "RGBE error: %s\n", "unable to allocate buffer space");
                return -1;
            }
        }
        for (int c = 0; c < 4; ++c) {
            uint8_t* p = line.get() + size_t(c) * size_t(width);
            uint8_t* const end = p + width;
            while (p < end) {
                // Every packet has at least two bytes: a run is complete with them, a literal has
                // its count and first value.
                uint8_t pair[2];
                if (!readExactly(stream, pair, 2)) {
                    return readError();
                }
                int count = pair[0];
                if (count > 128) {
                    count -= 128;
                    if (count > end - p) {
                        return formatError("bad scanline data");
                    }
                    std::memset(p, pair[1], size_t(count));
                    p += count;
                } else {
                    // A zero count would leave p where it was, and a larger one than the room left
                    // would write into the next component.
                    if (count == 0 || count > end - p) {
                        return formatError("bad scanline data");
                    }
                    *p++ = pair[1];
                    if (count > 1 && !readExactly(stream, p, count - 1)) {
                        return readError();
                    }
                    p += count - 1;
                }
            }
        }
        const uint8_t* q = line.get();
        float* out = floats.get();
        for (int x = 0; x < width; ++x, out += 4) {
            const uint8_t pixel[4] = {q[x], q[width + x], q[2 * width + x], q[3 * width + x]};
            toFloat(pixel, out);
        }
        // The sink gets a line only when all four components are decoded, so a bad line delivers
        // nothing.
        sink.setRowFloat(0, unsigned(y), floats.get(), unsigned(width));
    }
    return 0;
}

} // namespace KUtils

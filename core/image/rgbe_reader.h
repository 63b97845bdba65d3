// Radiance RGBE pictures: the text header with its resolution line, and scan lines of 4-byte
// pixels, flat or run-length encoded per component. Failures print their reason to the
// standard error stream and answer -1.
#pragma once

#include "core/image/img_buffer.h"
#include "core/pstream.h"

namespace KUtils {

struct RGBEHeaderInfo {
    static constexpr int kValidProgramType = 0x1;
    static constexpr int kValidGamma = 0x2;
    static constexpr int kValidExposure = 0x4;

    int valid = 0;
    char programType[16] = {}; // at most 15 characters
    float gamma = 1.0f;
    float exposure = 1.0f;
};

constexpr int kRGBELineSize = 128;

// One header line of at most size - 2 characters with its end (a line feed, or a carriage
// return; a line feed after it is consumed). A longer line is cut and the rest read as the
// next one. Null when a read fails or the data end first.
char* readRGBELine(char* buffer, int size, PStream& stream);

// The header up to and including the resolution line. width receives the scan-line length and
// height the scan-line count; info (may be null) the program type, gamma and exposure.
int readRGBEHeader(PStream& stream, int* width, int* height, RGBEHeaderInfo* info);

// Every pixel of a width x height image, each scan line run-length encoded or, when the first
// one is not, the whole rest of the image flat. Widths below 8 or above 32767 are always flat.
int readRGBEPixelsRLE(PStream& stream, ImgBuffer& sink, int width, int height);

// Flat pixels from (x, y) to the end of the image: the first row from column x, the later ones
// from column 0.
int readRGBEPixelsFlat(PStream& stream, ImgBuffer& sink, int x, int y, int width, int height);

} // namespace KUtils

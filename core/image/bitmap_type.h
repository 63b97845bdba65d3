// The in-memory pixel type a texture buffer should have for an image file, chosen from the
// file's content and header, and whether the file can be read tile by tile.
#pragma once

namespace KUtils {

enum BitmapPixelFormat {
    kBitmapRGB32 = 0,        // 8 bits a channel, red, green, blue, alpha
    kBitmapAColor = 1,       // 32-bit float red, green, blue, alpha
    kBitmapRGBE32 = 2,       // shared-exponent RGBE
    kBitmapRGB64 = 3,        // 16 bits a channel, four channels
    kBitmapRGB24 = 4,        // 8 bits a channel, red, green, blue
    kBitmapHalf = 5,         // 16-bit float, four channels
    kBitmapMonoFP = 6,       // one 32-bit float channel
    kBitmapMonoU8 = 7,       // one unsigned 8-bit channel
    kBitmapMonoHalf = 8,     // one 16-bit float channel
    kBitmapMonoS8 = 9,       // one signed 8-bit channel
    kBitmapRGB24Signed = 10, // signed 8 bits a channel, three channels
    kBitmapRGB32Signed = 11, // signed 8 bits a channel, four channels
    kBitmapRGB64Signed = 12, // signed 16 bits a channel, four channels
};

enum BitmapMipKind {
    kBitmapMipNone = 0, // load the whole image
    kBitmapMipEXR = 1,  // tiled, mip-mapped OpenEXR file
    kBitmapMipTiff = 2, // tiled TIFF file with one directory a level
};

// The names the buffer factory prints; "Unknown" for a code outside the enums.
const char* bitmapPixelFormatName(int format);
const char* bitmapMipKindName(int kind);

// The pixel type for the file at path (UTF-8). *mipKind (when not null) becomes the way the
// file can be read tile by tile, kBitmapMipNone unless its header reads without error as a
// tiled texture with levels. KOVA_TEXTURES_LOAD_16BIT_AS_8BIT, read on every call, makes
// 16-bit integer PNG and TIFF samples load at 8 bits when its first character is '1'.
// Unreadable or unrecognised files get a type too: the load that follows reports their error.
BitmapPixelFormat getBitmapTypeForFile(const char* path, int* mipKind);

} // namespace KUtils

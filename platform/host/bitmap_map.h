// The host's bitmap texture map: an image file read once at Update into RGBA floats and sampled
// nearest or bilinear through the map's UV generator. The file is found through the host's file
// resolution (regular files only); a file that is missing, too large or undecodable gives a
// magenta map and one warning. PPM (P3, P6; 8 or 16 bits) is read here; every other format
// goes through the image decoder the program installs (the kova tool's reads core/image).
#pragma once

#include "platform/host/texmap.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// A bitmap's pixels: 16-bit width and height as the SDK reports them.
class BitmapStorage {
public:
    WORD Width() const { return WORD(width_); }
    WORD Height() const { return WORD(height_); }
    // Pixel (x, y) from the top left, RGBA; clamped to the image. Inline: a bilinear sample
    // reads four a call.
    AColor Pixel(int x, int y) const {
        if (width_ <= 0 || height_ <= 0) {
            return AColor(0, 0, 0, 0);
        }
        x = std::clamp(x, 0, width_ - 1);
        y = std::clamp(y, 0, height_ - 1);
        const float* p = &rgba_[(size_t(y) * size_t(width_) + size_t(x)) * 4];
        return AColor(p[0], p[1], p[2], p[3]);
    }
    int fullWidth() const { return width_; }
    int fullHeight() const { return height_; }

private:
    friend class Bitmap;
    int width_ = 0, height_ = 0;
    std::vector<float> rgba_;
};

class Bitmap {
public:
    BitmapStorage* Storage() { return storage_.fullWidth() > 0 ? &storage_ : nullptr; }
    int Width() const { return storage_.Width(); }
    int Height() const { return storage_.Height(); }
    // Replaces the pixels (rgba holds width * height * 4 floats).
    void assign(int width, int height, std::vector<float> rgba);

private:
    BitmapStorage storage_;
};

// The bitmap texture's interface.
constexpr Interface_ID BITMAPTEX_INTERFACE_ID(0x55b4400e, 0x29ff7cc9);
class IBitmapTex : public BaseInterface {
public:
    Interface_ID GetID() override { return BITMAPTEX_INTERFACE_ID; }
    // The bitmap of frame t (loaded at the last Update), or null.
    virtual Bitmap* GetBitmap(TimeValue t) = 0;
    virtual const MCHAR* GetMapName() = 0;
};

namespace KovaHost {

// The asset type of bitmap files.
constexpr int kAssetTypeBitmap = 1;

// Images above this many pixels are refused before any pixel is allocated.
constexpr long long kMaxBitmapPixels = 1LL << 28;

// Decodes the image file at path (resolved, a regular file) into RGBA floats, top row first.
// Refuses images above maxPixels. False with error on failure.
using ImageDecoder = bool (*)(const std::string& path, long long maxPixels, int& width, int& height,
                              std::vector<float>& rgba, std::string& error);
void setImageDecoder(ImageDecoder decoder);
// The PPM reader the host carries; answers false with "not a PPM file" for other content.
bool decodePPM(const std::string& path, long long maxPixels, int& width, int& height,
               std::vector<float>& rgba, std::string& error);

class BitmapMap : public UVMappedTexmap, public IBitmapTex {
public:
    Class_ID ClassID() override { return BITMAP_MAP_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"Bitmap"; }
    BaseInterface* GetInterface(Interface_ID id) override;
    void* GetInterface(ULONG id) override { return UVMappedTexmap::GetInterface(id); }
    // Loads the file when the path changed since the last load.
    void Update(TimeValue t, Interval& valid) override;
    Bitmap* GetBitmap(TimeValue t) override;
    const MCHAR* GetMapName() override { return path.c_str(); }
    // The loaded image's size; (-1, -1) before a load, (0, 0) after a failed one.
    void GetImageSize(int& width, int& height) const;
    // The warning of the last load ("" when it succeeded).
    const std::string& loadError() const { return error_; }

    std::u16string path;
    int filtering = 0; // 0 bilinear, 1 nearest

protected:
    AColor Sample(ShadeContext& sc, Point3 uv) override;

private:
    bool load();
    Bitmap bitmap_;
    bool loaded_ = false;
    bool failed_ = false;
    std::u16string loadedPath_;
    std::string error_;
};

} // namespace KovaHost

// A new "Bitmap" map of the host's (the caller owns it until a reference holds it).
Texmap* NewDefaultBitmapTex();

// The texture-buffer interfaces: BmpFloatBuf (the whole-bitmap operations), MipMapBmpFloatBuf
// (levels and filters) and BmpFloatBufCheckPixels (whether the image is opaque or grey), with
// the small records their operations take. The operations are declared in the order every
// user drives them; MipMapBuffer<T,P> (mip_map_buffer.h) implements them.
#pragma once

#include "core/error_code.h"
#include "core/plugin_base.h"

#include <cstdint>

namespace KUtils {

// An RGBA colour of four floats.
struct TexColor {
    float rgba[4] = {0.0f, 0.0f, 0.0f, 0.0f};

    float& operator[](int i) { return rgba[i]; }
    float operator[](int i) const { return rgba[i]; }
};

// A point or a footprint in texture space.
struct TexUV {
    float u = 0.0f;
    float v = 0.0f;
};

// Wrap modes of the lookups.
enum TexWrap : int32_t { kWrapNone = 0, kWrapBoth = 1, kWrapU = 2, kWrapV = 3 };

// Interpolation kinds; any other stored value interpolates bilinearly.
enum TexInterpolation : int32_t { kInterpBilinear = 0, kInterpBicubic = 1, kInterpQuadratic = 2 };

// Filters of filteredLookup.
enum FilterKind : int32_t {
    kFilterBox = 0,
    kFilterEWA = 1,
    kFilterProbes = 2,
    kFilterAxisTrilinear = 3,
};

struct FilterParams {
    float blur = 1.0f;
    float gaussAlpha = 2.0f;
    float maxAnisotropy = 16.0f;
    // Nonzero: the elliptical filter uses only the finer of the two levels around its level.
    int32_t ewaSingleLevel = 0;
};

// The display window (what the unit uv square covers) and the data window (what the stored
// texels cover) of the base image; useWindows is 1 when they differ.
struct TextureWindow {
    int32_t displayX = 0, displayY = 0, displayWidth = 0, displayHeight = 0;
    int32_t dataX = 0, dataY = 0, dataWidth = 0, dataHeight = 0;
    int32_t useWindows = 0;

    // uv to normalised coordinates of the stored image (v = 1 is its first row); a nonzero
    // wrap reduces them into [0, 1). Answers 1 inside, 0 outside; a coordinate that is not a
    // finite number is outside.
    int uvToUnit(TexUV uv, double* u, double* v, int wrap) const;
    // uv to level-0 texel coordinates (the caller floors them); inside is half-open.
    int uvToTexel(TexUV uv, double* x, double* y, int wrap) const;
    // Sets both windows (x, y, width, height each); useWindows is 1 when they differ.
    void setWindows(const int32_t* data, const int32_t* display);
};

// loadFromMemory's source for a nonzero layout: colour values of the pixel type's channel
// type, R, G, B per texel (one value for the grey types; B, G, R, E bytes for RGBE), and
// alpha values (layout 1: one for every texel; other layouts: one per texel; null: full).
struct ColorAlphaArrays {
    const void* color;
    const void* alpha;
};

class MipMapBmpFloatBuf;

class BmpFloatBuf : public PluginBase {
public:
    // getInterface, releaseInterface, addInterface and removeInterface come from PluginBase.

    // Drops every level and level table (file-backed: hands the tiles back to the cache and
    // releases the file).
    virtual void freeMem() = 0;
    // Level 0 from the caller's texels (layout 0: packed texels of the buffer's type; else
    // colour and alpha arrays).
    virtual ErrorCode loadFromMemory(const void* data, int width, int height, int layout) = 0;
    // Level 0 from an image file (file-backed: the header and the level layout).
    virtual ErrorCode load(const char* fileName, const char* layerName, const char* layerMode,
                           void* reserved, int useDataWindow) = 0;
    virtual int isTiled() const { return 0; }
    virtual void alphaFromLuminance() = 0;
    // Lays out the level tables; the levels themselves are built on first use.
    virtual void buildMipmaps(int enable) = 0;
    virtual TexColor lookupNearest(TexUV uv, int wrap) = 0;
    virtual TexColor lookupLevel0(TexUV uv, int wrap) = 0;
    virtual TexColor lookupTrilinear(TexUV uv, TexUV footprint, int wrap) = 0;
    // A new empty level 0 when the size changes.
    virtual void setSize(int width, int height) = 0;
    virtual int getWidth() const = 0;
    virtual int width() const { return getWidth(); }
    virtual int getHeight() const = 0;
    virtual int height() const { return getHeight(); }
    virtual int queryInt() const = 0;
    virtual float getUnitFactor() const = 0;
    // The colour range of the image, through the colour transfer when one is bound.
    virtual void getMinMax(float* minOut, float* maxOut) = 0;
    virtual TexColor lookupLevel0Tiled(TexUV uv) { return lookupLevel0(uv, kWrapBoth); }
    virtual void setPixel(unsigned x, unsigned y, const float* rgba) {}
    // A level-0 texel as stored, without colour transfer.
    virtual TexColor getPixel(unsigned x, unsigned y) { return {}; }
    // Bytes of texel storage held by all level images.
    virtual int64_t memUsage() { return 0; }
    // A new buffer of a smaller pixel type holding the same image, or null.
    virtual MipMapBmpFloatBuf* createReduced(int alphaIsLuminance) { return nullptr; }
    // The class name: a constant text, or text formatted into the caller's buffer of length
    // bytes (always terminated, cut when longer).
    virtual const char* getClassName(char* text, int length) const { return "BmpFloatBuf"; }
};

class MipMapBmpFloatBuf : public BmpFloatBuf {
public:
    const char* getClassName(char* text, int length) const override { return "MipMapBmpFloatBuf"; }

    virtual int getNumLevels() const = 0;
    virtual const int32_t* getLevelPixelCounts() const = 0;
    virtual const int32_t* getLevelWidths() const = 0;
    virtual const int32_t* getLevelHeights() const = 0;
    // One texel of a level through the texel converter, building or loading what it needs.
    virtual TexColor getLevelTexel(int x, int y, int level) { return {}; }
    // 0 bilinear, 1 bicubic, 2 quadratic; 3 picks by pixel type.
    virtual void setInterpolation(int kind) {}
    virtual TexColor filteredLookup(TexUV uv, TexUV du, TexUV dv, int wrap) = 0;
    virtual TexColor lookupAtLevel(TexUV uv, int level, int wrap) { return {}; }
    virtual void setFilterKind(int kind) {}
    virtual void setFilterParams(const FilterParams& params) {}
};

// Whether a buffer's image is opaque or grey. Embedded in every buffer; deleting it deletes
// the buffer (its destructor is the buffer's).
struct BmpFloatBufCheckPixels : PluginInterface {
    static constexpr int kInterfaceId = 0x784866ee;
    static constexpr const char* kExtensionName = "EXT_BMPFLOATBUF_CHECK_PIXELS";

    int getInterfaceID() const override { return kInterfaceId; }
    const char* getExtensionName() const override { return kExtensionName; }
    // 1 when every texel is opaque.
    virtual int checkOpacity() = 0;
    // 1 when every texel has red = green = blue.
    virtual int checkIfMonochrome() = 0;
};

} // namespace KUtils

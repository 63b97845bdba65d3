// The in-memory form of a measured (scanned) material: the shared DataHolder that one kvscan
// file fills, the small structures it is made of, and MatScanned, the render core's base that
// points to one holder. The reader (scan_loader.cpp) fills a holder; from then on it is
// read-only and shared by every core that names the same file.
#pragma once

#include "core/trace_types.h"
#include "materials/scanned/kvscan/kvscan_format.h"
#include "materials/scanned/util/iarray.h"
#include "materials/scanned/util/mt_jobs.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace KovaScan {

using KUtils::Color;
using KUtils::Vector;
using uchar = unsigned char;

struct PointF {
    float x;
    float y;
};

// A two-dimensional field, row by row, x fastest. Its buffer is its own.
template <class T>
class R2Field {
public:
    R2Field() = default;
    R2Field(const R2Field&) = delete;
    R2Field& operator=(const R2Field&) = delete;
    R2Field(R2Field&& other) noexcept { stealFrom(other); }
    R2Field& operator=(R2Field&& other) noexcept {
        if (this != &other) {
            Clear();
            stealFrom(other);
        }
        return *this;
    }

    // Frees the data; width, height and mode become 0.
    virtual void Clear() {
        if (data) {
            KUtils::vfree(data);
        }
        data = nullptr;
        width = height = mode = 0;
    }
    // Clear, then takes other's size, data and mode; other keeps its size, not its data.
    virtual void TakeFrom(R2Field& other) {
        if (&other == this) {
            return;
        }
        Clear();
        width = other.width;
        height = other.height;
        mode = other.mode;
        data = other.data;
        other.data = nullptr;
    }
    virtual ~R2Field() {
        if (data) {
            KUtils::vfree(data);
        }
    }
    virtual T Get(int64_t i) const { return data[i]; }
    // Clear, then the size; width × height elements when the product is at least 1, zeroed
    // with zero. False when the allocator refuses them (the field then holds no data).
    virtual bool SetSize(int w, int h, bool zero) {
        Clear();
        width = w;
        height = h;
        const int64_t n = cells();
        if (n < 1) {
            return true;
        }
        data = KUtils::allocOrNull<T>(size_t(n));
        if (!data) {
            return false;
        }
        if (zero) {
            std::memset(static_cast<void*>(data), 0, size_t(n) * sizeof(T));
        }
        return true;
    }

    // The cell count when both sides are positive, else 0.
    int64_t cells() const { return width > 0 && height > 0 ? int64_t(width) * height : 0; }
    bool hasCells() const { return data && cells() > 0; }

    int32_t width = 0;
    int32_t height = 0;
    T* data = nullptr;
    int32_t mode = 0;

private:
    void stealFrom(R2Field& other) {
        width = other.width;
        height = other.height;
        data = other.data;
        mode = other.mode;
        other.data = nullptr;
        other.width = other.height = other.mode = 0;
    }
};

// A colour image: plain pixels, or (with indices) a 256-colour palette in data and one index
// per pixel; with source, a view of another image that owns nothing.
class Img : public R2Field<Color> {
public:
    Img() = default;
    Img(Img&& other) noexcept : R2Field<Color>(std::move(other)) {
        indices = other.indices;
        source = other.source;
        other.indices = nullptr;
        other.source = nullptr;
    }
    Img& operator=(Img&& other) noexcept {
        if (this != &other) {
            Clear();
            R2Field<Color>::operator=(std::move(other));
            indices = other.indices;
            source = other.source;
            other.indices = nullptr;
            other.source = nullptr;
        }
        return *this;
    }
    ~Img() override { Clear(); }

    void Clear() override;
    Color Get(int64_t i) const override { return indices ? data[indices[i]] : data[i]; }
    // Shares other's pixels, palette and size.
    void redirect(const Img& other);
    bool isPalette() const { return indices != nullptr; }
    // XORs the colour data, 6 × pixelCount 16-bit words in order, with the pixel stream.
    void descramble(uint32_t& state, int64_t pixelCount);
    // Bilinear, wrapping both ways; pixel (i, j) sits at integer coordinates. Black without
    // pixels or at non-finite coordinates.
    Color sampleBilinear(float x, float y) const;

    uchar* indices = nullptr;
    const Img* source = nullptr;
};

// A scalar field with its range.
class FImg : public R2Field<float> {
public:
    // minValue and maxValue over every cell, from 1e24 and -1e24.
    void calcMinMax();

    float minValue = 0.0f;
    float maxValue = 0.0f;
    float spare = 0.0f;
};

// The enlargement map; mode is shortCells: nonzero, data holds 16-bit cells.
class WMAP : public R2Field<int32_t> {
public:
    int32_t Get(int64_t i) const override {
        return mode ? int32_t(reinterpret_cast<const uint16_t*>(data)[i]) : data[i];
    }
    int32_t& shortCells() { return mode; }
    int32_t shortCells() const { return mode; }
};

// The clear-coat spectrum curve, ordered by wavelength.
class CCS : public iArray<PointF> {
public:
    bool isLess(const PointF& a, const PointF& b) const override { return a.x > b.x; }
};

// A table entry: weight × weightScale is the blend weight of view or light `index`.
struct WTBL {
    uint16_t weight;
    uint8_t index;
    uint8_t reserved;
};

struct PAIR {
    float weight;
    int32_t cell;
};

struct ColorKey {
    // The key of colour d: its largest channel by magnitude, smallest by value, their range and
    // the softness of the mask's edge; the given mode.
    void init(const Color& d, int keyMode);
    // Moves c's key colour towards paint by strength s (mode 0 linear, 1 logarithmic).
    void paint(Color& c, const Color& paintColor, float s) const;

    Color color;
    int32_t minChannel = 0;
    int32_t maxChannel = 0;
    float range = 0.0f;
    float softness = 0.0f;
    int32_t mode = 0;
};

// A light of the calibration (24 bytes in files). Plain: an array of them keeps its old bytes
// when it grows back within its buffer.
struct LightInfo {
    Vector direction;
    float rotationCos;
    float rotationSin;
    int32_t symmetry;
};
static_assert(sizeof(LightInfo) == 24);

inline constexpr uint32_t kDefaultWeightScaleBits = 0x37810E36u; // 1 / 65000
float defaultWeightScale();

inline constexpr int kDirectionCells = 262144;

struct BlendTable {
    // Deterministic form (indices given): up to 20 (index, weight) pairs, their number.
    // Stochastic form (no indices): weights[0] carries the random number in and out; the
    // chosen index, -1 for an empty cell. flags 2: weights[1] = the cell's total weight;
    // flags 4: the total is 1 / weightScale - 1.
    int lookup(Vector d, int* indices, float* weights, int flags, float jitter) const;

    float weightScale = defaultWeightScale();
    iArray<WTBL> entries;
    iArray<int32_t> cellStart;

    void Clear() {
        entries.Free();
        cellStart.Free();
        weightScale = defaultWeightScale();
    }
};

struct LightShot {
    LightShot() = default;
    LightShot(LightShot&&) noexcept = default;
    LightShot& operator=(LightShot&&) noexcept = default;
    LightShot(const LightShot&) = delete;
    LightShot& operator=(const LightShot&) = delete;

    iArray<Img> images;
    iArray<Color> averageColors;
    iArray<Color> symmetricColors;
    iArray<PAIR> inverseTable;
    iArray<Color> transferColors;
    float inverseNorm = 0.0f;
};

class DataHolder;

struct ZONE {
    ZONE() = default;
    ZONE(ZONE&&) noexcept = default;
    ZONE& operator=(ZONE&&) noexcept = default;
    ZONE(const ZONE&) = delete;
    ZONE& operator=(const ZONE&) = delete;

    // The zone's smooth BRDF for L and V (random: the stochastic form's number, in and out).
    Color evaluate(const Vector& L, const Vector& V, float* random) const;
    // Mirrored-repeat bilinear read of brdf, x and y in texels; black for an empty table.
    Color sampleBrdf(float x, float y) const;

    Img brdf;
    Img divisor;
    iArray<Vector> vectors;
    int32_t model = 1;
    Color baseColor;
    float exponent = 1.0f;
    float mix = 1.0f;
    DataHolder* holder = nullptr;
    bool unscrambled = false;
};

struct SmoothModel {
    // The zone of texture position (u, v); border texels choose among their neighbours.
    int pickZone(float u, float v, float* random) const;
    // Every zone's brightness divisor (lightCount × views) from the holder's measurement;
    // forced recomputes divisors that already have data.
    void CalcContDivizor(DataHolder& holder, bool forced);

    iArray<ZONE> zones;
    R2Field<uchar> zoneMap;
    iArray<PointF> lightRotations;

    void Clear() {
        zones.Free();
        zoneMap.Clear();
        lightRotations.Free();
    }
};

// A two-dimensional spectrum on the job system: every line of both dimensions transformed in
// place by the jobs.
class Spectrum2 : public MTJobs {
public:
    // The sizes of a w × h field (powers of two); false for a side of 0 or with bit 30 set.
    bool setSizes(int w, int h);
    // Transforms the lines along dimension 0, then along dimension 1 (sign -1: not scaled).
    void Transform(int sign);
    virtual void lineTransform(Job& job) = 0;
    virtual float magnitude(int64_t i) const = 0;
    virtual void setReal(int64_t i, float value) = 0;
    virtual bool allocate() = 0;

    int32_t total = 0;
    int32_t size[2] = {0, 0};
    int32_t log2Size[2] = {0, 0};
    int32_t stride[2] = {1, 0};
};

class CplxSpectrum2 : public Spectrum2 {
public:
    void lineTransform(Job& job) override;
    float magnitude(int64_t i) const override;
    void setReal(int64_t i, float value) override;
    bool allocate() override;
    ~CplxSpectrum2() override;

    PointF* data = nullptr;
};

// The 30-word settings record of a file, named words and their defaults.
struct ScanSettings {
    enum Word {
        ccIor = 0,
        plainMode = 1,
        bumpMul = 2,
        bumpStart = 3,
        displacementMul = 4,
        ccBump = 5,
        ccMul = 12,
        shadowHeight = 13,
        shadowLevel = 14,
        flakeMode = 15,
        zoneMode = 16,
        normalSpread = 17,
        normalGloss = 20,
        fuzz = 21,
        topViewWarp = 22,
        topViewBackWarp = 23,
        flakeKeepUV = 24,
        indirectMul = 25,
        ccMetalRefl = 26,
        thickness = 27,
        triplanarFlags = 28,
        absorptionCutoff = 29,
    };
    void setDefaults();
    float f(int word) const;
    int32_t i(int word) const;
    void setF(int word, float value);
    void setI(int word, int32_t value);

    uint32_t words[kSettingsWords] = {};
};
static_assert(sizeof(ScanSettings) == kSettingsBytes);

// One loaded file, shared by reference count between the render cores that name it.
class DataHolder {
public:
    enum Flags : uint32_t { compactViewsFlag = 1, sampleRotationFlag = 2 };

    DataHolder();
    DataHolder(const DataHolder&) = delete;
    DataHolder& operator=(const DataHolder&) = delete;

    virtual ~DataHolder();
    // Every member empty and its defaults restored.
    virtual void Reset();
    // A chunk id the reader does not know: false stops reading.
    virtual bool ReadUnknownChunk(uint32_t tag, class ScanFile& file, uint32_t length);
    virtual void progressBegin(const char* title, int total, int zero) {}
    virtual void progressEnd() {}
    virtual void progressHook5() {}
    virtual void progressHook6() {}
    virtual void progressStep(int count) {}

    // Reads the file into this holder; false on failure (the log tells why).
    bool Load(const char* name);
    // Fills views, both blend tables, lightCount and lights; the calibration version, 0 when
    // the block is invalid.
    uint32_t loadCalibration(ScanFile& file);
    // The information text the host material shows.
    void infoText(std::string& out) const;
    // Drops one reference; the last one deletes the holder.
    void release();

    // The texel resolution: the reference image, else the enlargement map, else the first
    // image of the first shot.
    void texelResolution(int& w, int& h) const;
    // The required renderer level (0 or 4).
    int requiredLevel() const;
    bool wideColorSpace() const;

    // The sample lookups (lookup.cpp, modifiers.cpp).
    Color sampleDeterministic(Color& out, float u, float v, Vector L, Vector V, uint32_t selector,
                              const Color* paint, float strength) const;
    Color sampleStochastic(Color& out, float u, float v, Vector L, Vector V, uint32_t selector,
                           float random, const Color* paint, float strength) const;
    void lightCdf(const Vector& V, float* out) const;

    // The precomputation passes (passes_*.cpp).
    // Per-view average colours, their symmetric form, the key light and the two colour keys;
    // skipAverages keeps the loaded averages, clampAverages raises channels to 0.001.
    void CalcPlain(bool skipAverages, bool clampAverages);
    // The view (0 .. views - 1) that stands for (light, view) under the material's symmetry.
    int symmetryView(int light, int view) const;
    // Lets compact (1 × 1) images share the pixels of their symmetric root; force: every image,
    // and the statistics recomputed.
    void MakeCompact(bool force);
    // The clear-coat normal field (1024 × 1024 slopes) from the spectrum curve.
    void InitCCN();
    // Logs whether the single zone's smooth BRDF matches the material's colour; true when it
    // warned.
    bool CheckSmoothColor();
    // The number of images with a pixel brighter than threshold × the image's average.
    int CheckSparks(float threshold);
    // The per-light inverse tables, the light probability buffer and the transfer colours.
    void BuildInverse();
    // lightCount probabilities (cumulative over the lights) of the direction's cell.
    void lightProbabilities(const Vector& d, float* out) const;
    void shuffleTile(float& u, float& v) const;
    void pickEnlargementTexel(float u, float v, int& x, int& y, float random) const;
    Vector warpTopViewLight(const Vector& L, const Vector& V) const;
    float reliefVisibility(float u, float v, const Vector& L) const;
    Color flakeLookup(Color& out, float u, float v, const Vector& L, const Vector& V,
                      uint32_t selector, const Color* paint, float strength) const;

    bool compactViews() const { return flags & compactViewsFlag; }
    bool sampleRotation() const { return flags & sampleRotationFlag; }
    // The default entry `index` of the light array for the current lightCount.
    LightInfo defaultLight(int index) const;

    uint32_t flags = 0;
    int32_t refCount = 1;
    int32_t loadTime = 0;
    int32_t reloadPending = 0;
    float uvMatrix[4] = {1, 0, 0, 1};
    float uvMatrixInverse[4] = {1, 0, 0, 1};
    iArray<PointF> rtePoints;
    ColorKey colorKey;
    int32_t keyLight = 0;
    ColorKey colorKey2;
    iArray<char> byteList;
    WMAP enlargementMap;
    int32_t buildStamp = 0;
    int32_t lastStamp = 0;
    uint8_t stampRest[16] = {};
    R2Field<uchar> horizonMaps[16];
    float colorMatrix[9] = {};
    float colorMatrixInverse[9] = {};
    uint32_t lightFade = 0;
    int32_t lightCount = 0;
    BlendTable viewBlendTable;
    BlendTable lightBlendTable;
    iArray<LightInfo> lights;
    iArray<Vector> views;
    iArray<LightShot> lightShots;
    iArray<uint16_t> lightProbabilityBuffer;
    char fileName[512] = {};
    char keyChunk[512] = {};
    FImg valueMap;
    float texelSize = 0.0066f;
    R2Field<PointF> ccn;
    CCS ccs;
    FImg heightMap;
    Img referenceImage;
    uint32_t stopTag = 0xFFFFFFFFu;
    ScanSettings settings;
    uint32_t version = 0;
    uint32_t previewLight = 0;
    SmoothModel smoothModel;
    // Pixels of images that compaction redirected while other images still show them.
    std::vector<Img> retainedImages;

    // What the calibration reader saw (for the tool's report): version, Uangle.
    uint32_t calibrationVersion = 0;
    float Uangle = 0.0f;
    // Bytes of the last key block, and the last failure message of Load (no line end).
    int32_t keyChunkBytes = 0;
    std::string loadError;
};

// The holders that loaded, found by file name (byte for byte) under holderLock.
iArray<DataHolder*>& holderList();
std::recursive_mutex& holderLock();
DataHolder* findHolder(const char* name);

// The settings record of a file: from its loaded holder, else from a settings chunk in its last
// 512 bytes. Bytes the chunk does not cover keep out's values.
bool readFileSettings(const char* name, void* out);
// Copies the body of the first sized chunk `tag` in the last 512 bytes of the file (at most
// what the window holds after its length field, at most capacity bytes).
bool findTrailingChunk(const char* name, uint32_t tag, void* out, int capacity);

inline constexpr int kMaterialSettingsWords = 53;

// The render core's base: one holder, shared through the cache.
class MatScanned {
public:
    using DataHolder = KovaScan::DataHolder;
    // Sets the settings record's defaults; the render core installs its own.
    using SettingsInitialiser = void (*)(uint32_t* words);
    static SettingsInitialiser& settingsInitialiser();

    MatScanned();
    MatScanned(const MatScanned&) = delete;
    MatScanned& operator=(const MatScanned&) = delete;
    virtual ~MatScanned();

    // Makes this core use the holder of name, loading the file when no holder has it.
    bool attachFile(const char* name);
    // The lookup flag word of the settings record's plainMode word.
    uint32_t lookupFlags() const;

    uint32_t materialSettings[kMaterialSettingsWords];
    DataHolder* holder = nullptr;
    // The failure message of the last load that attachFile made (no line end), or empty.
    std::string lastLoadError;
};

} // namespace KovaScan

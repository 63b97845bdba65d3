/*
 * Puts a measured material's holder into its default state and answers questions about what a load
 * left in it. DataHolder's constructor and destructor both go through Reset, which empties the
 * containers and rebuilds the default matrices and settings; the resolution and level queries then
 * just read those members. An image either owns its pixels or, after redirect, borrows another's,
 * and clearing it depends on which. MatScanned holds one counted reference to a holder and gives
 * it back when destroyed.
 */
#include "materials/scanned/kvscan/scan_model.h"

#include "materials/scanned/kvscan/scan_serial.h"
#include "materials/scanned/util/module_log.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace KovaScan {

float defaultWeightScale() {
    return std::bit_cast<float>(kDefaultWeightScaleBits);
}

void Img::Clear() {
    // With source set, both pointers belong to the other image, so they are dropped here without
    // being freed.
    if (!source) {
        if (data) {
            KUtils::vfree(data);
        }
        if (indices) {
            KUtils::vfree(indices);
        }
    }
    data = nullptr;
    indices = nullptr;
    source = nullptr;
    width = height = mode = 0;
}

void Img::redirect(const Img& other) {
    // Clear frees pixels this image owned; setting source afterwards marks it as a borrower. The
    // pointers are plain copies, so other must keep its buffers for as long as this view is used.
    Clear();
    source = &other;
    data = other.data;
    indices = other.indices;
    width = other.width;
    height = other.height;
}

void Img::descramble(uint32_t& state, int64_t pixelCount) {
    if (data && pixelCount > 0) {
        // A colour is 12 bytes, so six 16-bit words: a 256-colour palette takes 1536 steps of the
        // stream. Without data the state stays where it was.
        scrambleWords(reinterpret_cast<uint16_t*>(data), size_t(pixelCount) * 6, state);
    }
}

void FImg::calcMinMax() {
    minValue = 1e24f;
    maxValue = -1e24f;
    const int64_t n = cells();
    // A field without data or cells keeps the start values, so its minimum is above its maximum.
    // NaN cells fail both comparisons and are passed over.
    for (int64_t i = 0; data && i < n; ++i) {
        const float v = Get(i);
        if (v < minValue) {
            minValue = v;
        }
        // Not an else branch: the first cell usually has to set both ends of the range.
        if (v > maxValue) {
            maxValue = v;
        }
    }
}

void ScanSettings::setDefaults() {
    // All-zero bits read as 0 through i() and as 0.0f through f(), so words not set below default
    // to zero in either type.
    std::memset(words, 0, sizeof words);
    setF(ccIor, 1.0f);
    setF(bumpStart, 0.5f);
    setF(displacementMul, 1.0f);
    setF(ccMul, 1.0f);
    setI(zoneMode, 1);
    setF(normalSpread, 400.0f);
    setF(18, 1.0f);
    setF(topViewWarp, 1.0f);
    setF(indirectMul, 1.0f);
    setF(absorptionCutoff, 0.5f);
}
float ScanSettings::f(int word) const {
    // The bits are reinterpreted, not converted, so the caller must know a word's type: a word set
    // to 1.0f reads as 1065353216 through i().
    return std::bit_cast<float>(words[word]);
}
int32_t ScanSettings::i(int word) const {
    return int32_t(words[word]);
}
void ScanSettings::setF(int word, float value) {
    words[word] = std::bit_cast<uint32_t>(value);
}
void ScanSettings::setI(int word, int32_t value) {
    words[word] = uint32_t(value);
}

namespace {

constexpr float kDefaultColorMatrix[9] = {0.412424f, 0.212656f, 0.019332f, 0.357579f, 0.715158f,
                                          0.119193f, 0.180464f, 0.072186f, 0.950444f};

} // namespace

DataHolder::DataHolder() {
    // A virtual call made here runs this class's Reset, not an override in a derived class. Reset
    // leaves the reference count alone, so resetting a holder in use does not lose its owners.
    Reset();
    refCount = 1;
    stopTag = 0xFFFFFFFFu;
    reloadPending = 0;
}

DataHolder::~DataHolder() {
    // Logged before Reset, which wipes the file name.
    logPrintf("#scanmat: unload %s\n", fileName);
    Reset();
}

void DataHolder::Reset() {
    logPrintf("MatScanned::DataHolder::Reset\n");
    flags = 0;
    enlargementMap.Clear();
    heightMap.Clear();
    // Clear knows nothing of the range, so it is zeroed separately.
    heightMap.minValue = heightMap.maxValue = 0.0f;
    valueMap.Clear();
    valueMap.minValue = valueMap.maxValue = 0.0f;
    ccn.Clear();
    ccs.Free();
    smoothModel.Clear();
    referenceImage.Clear();
    for (R2Field<uchar>& map : horizonMaps) {
        map.Clear();
    }
    lightShots.Free();
    // Dropped after the light shots, whose images may still point at these pixels.
    retainedImages.clear();
    views.Free();
    lights.Free();
    viewBlendTable.Clear();
    lightBlendTable.Clear();
    lightProbabilityBuffer.Free();
    rtePoints.Free();
    byteList.Free();
    std::memset(fileName, 0, sizeof fileName);
    std::memset(keyChunk, 0, sizeof keyChunk);
    keyChunkBytes = 0;
    texelSize = 0.0066f;
    previewLight = 0;
    lightCount = 0;
    buildStamp = lastStamp = 0;
    std::memset(stampRest, 0, sizeof stampRest);
    settings.setDefaults();
    std::memcpy(colorMatrix, kDefaultColorMatrix, sizeof colorMatrix);
    // The default matrix's inverse, in double precision as the loader computes it.
    double m[9], inv[9];
    for (int i = 0; i < 9; ++i) {
        m[i] = colorMatrix[i];
    }
    // Cofactor expansion along the first row. The inverse below is the transposed cofactors
    // divided by this; for the default matrix it is about 0.207, so the division is well defined.
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    inv[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    inv[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    inv[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    inv[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    inv[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    inv[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    inv[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    inv[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    inv[8] = (m[0] * m[4] - m[1] * m[3]) / det;
    for (int i = 0; i < 9; ++i) {
        colorMatrixInverse[i] = float(inv[i]);
    }
    calibrationVersion = 0;
    Uangle = 0.0f;
    lightFade = 0;
    keyLight = 0;
    colorKey = ColorKey{};
    colorKey2 = ColorKey{};
    uvMatrix[0] = uvMatrix[3] = uvMatrixInverse[0] = uvMatrixInverse[3] = 1.0f;
    uvMatrix[1] = uvMatrix[2] = uvMatrixInverse[1] = uvMatrixInverse[2] = 0.0f;
}

bool DataHolder::ReadUnknownChunk(uint32_t tag, ScanFile& file, uint32_t length) {
    return SkipSizedChunk(tag, file, length);
}

LightInfo DataHolder::defaultLight(int index) const {
    // Straight along z with a rotation of zero (cosine 1, sine 0). With lightCount 10, entries 11
    // and 12 get symmetry 6, while entry 10 keeps 0.
    LightInfo light{Vector{0.0f, 0.0f, 1.0f}, 1.0f, 0.0f, 0};
    if (index == lightCount + 1 || index == lightCount + 2) {
        light.symmetry = 6;
    }
    return light;
}

void DataHolder::texelResolution(int& w, int& h) const {
    // Stays 0 × 0 when none of the three sources has a size.
    w = h = 0;
    if (referenceImage.cells() > 0) {
        w = referenceImage.width;
        h = referenceImage.height;
    } else if (enlargementMap.cells() > 0) {
        w = enlargementMap.width;
        h = enlargementMap.height;
    } else if (lightShots.count > 0 && lightShots[0].images.count > 0) {
        w = lightShots[0].images[0].width;
        h = lightShots[0].images[0].height;
    }
}

bool DataHolder::wideColorSpace() const {
    const float* m = colorMatrix;
    const double det = double(m[0]) * (double(m[4]) * m[8] - double(m[5]) * m[7]) -
                       double(m[1]) * (double(m[3]) * m[8] - double(m[5]) * m[6]) +
                       double(m[2]) * (double(m[3]) * m[7] - double(m[4]) * m[6]);
    // The default matrix gives about 0.2071, just under the limit, so it does not count as wide.
    // The magnitude is used because swapping two columns only flips the sign.
    return std::fabs(det) > 0.208;
}

int DataHolder::requiredLevel() const {
    bool zoneModel0 = false;
    for (int i = 0; i < smoothModel.zones.count; ++i) {
        zoneModel0 = zoneModel0 || smoothModel.zones[i].model == 0;
    }
    // One condition is enough. A freshly reset holder meets none of them (no zones, indirectMul 1,
    // reflection and thickness 0, default matrix) and gets level 0; flakeMode counts only together
    // with flakeKeepUV.
    const bool needed =
        rtePoints.count > 0 || zoneModel0 ||
        (settings.i(ScanSettings::flakeMode) != 0 && settings.i(ScanSettings::flakeKeepUV) != 0) ||
        settings.f(ScanSettings::indirectMul) < 0.95f ||
        settings.f(ScanSettings::ccMetalRefl) > 0.1f ||
        settings.f(ScanSettings::thickness) > 0.01f || wideColorSpace();
    return needed ? 4 : 0;
}

MatScanned::SettingsInitialiser& MatScanned::settingsInitialiser() {
    // A local static exists from the first call on, so another file's start-up code can install
    // its function whatever the initialisation order. Objects built before that keep the fill
    // pattern.
    static SettingsInitialiser initialiser = nullptr;
    return initialiser;
}

MatScanned::MatScanned() {
    // Words the initialiser leaves alone stay 0xF0F0F0F0, which lookupFlags matches to neither of
    // its cases.
    std::memset(materialSettings, 0xF0, sizeof materialSettings);
    if (settingsInitialiser()) {
        settingsInitialiser()(materialSettings);
    }
}

MatScanned::~MatScanned() {
    if (holder) {
        holder->release();
        holder = nullptr;
    }
}

uint32_t MatScanned::lookupFlags() const {
    // Value 2 sets bit 17 in addition to the bit 16 that value 1 sets.
    switch (int32_t(materialSettings[0])) {
    case 1:
        return 0x10000u;
    case 2:
        return 0x30000u;
    default:
        return 0;
    }
}

} // namespace KovaScan

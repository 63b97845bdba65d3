/*
 * Lets render settings be set by name from text. One constant table ties each name to a value kind
 * and a byte offset in VolumeShaderParams; setVolumeShaderParam finds the entry, parses the text
 * by its kind and writes the result straight into the struct. Nothing is written unless the whole
 * text is valid, so a rejected value leaves the old setting in place.
 */
#include "fluid/volume/volume_shader_params.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace TrnVolume {

namespace {

// The member name yields both the lookup string and the offset, so the two cannot drift apart;
// renaming a member also renames the setting callers must use.
#define KOVA_PARAM(name, kind)                                                                     \
    { #name, ParamKind::kind, offsetof(VolumeShaderParams, name) }

// The kind is given by hand and must match the member's type, because the setter writes through a
// cast pointer: a wrong kind would write the wrong size or representation.
const ParamField kFields[] = {
    KOVA_PARAM(sampler, Int),
    KOVA_PARAM(simpleColor, Float3),
    KOVA_PARAM(surfLevel, Float),
    KOVA_PARAM(heatHaze, Float),
    KOVA_PARAM(smokeTranspLog, Float),
    KOVA_PARAM(stopTransp, Float),
    KOVA_PARAM(skipTransp, Float),
    KOVA_PARAM(rendStep, Float),
    KOVA_PARAM(rendShadStep, Float),
    KOVA_PARAM(difMul, Float),
    KOVA_PARAM(transfExt, Float),
    KOVA_PARAM(transfOwn, Float),
    KOVA_PARAM(fireOpacityMode, Int),
    KOVA_PARAM(borderFade, Float),
    KOVA_PARAM(displMul, Float),
    KOVA_PARAM(playSpeed, Float),
    KOVA_PARAM(frameSeconds, Float),
    KOVA_PARAM(mbMult, Float),
    KOVA_PARAM(bias, Float),
    KOVA_PARAM(noScatter, Int),
    KOVA_PARAM(brdfScatter, Float),
    KOVA_PARAM(brdfScatterNoGI, Float),
    KOVA_PARAM(multipliers, Float5),
    KOVA_PARAM(reservedScale, Float),
    KOVA_PARAM(shutterLength, Float),
    KOVA_PARAM(shutterCenter, Float),
    KOVA_PARAM(bounces, Int),
    KOVA_PARAM(displ2d, Int),
    KOVA_PARAM(volNorm, Int),
    KOVA_PARAM(volZDepth, Int),
    KOVA_PARAM(reservedWord, Int),
    KOVA_PARAM(subRed, Float),
    KOVA_PARAM(selfShadowGI, Bool),
    KOVA_PARAM(gridReductInv, Float),
    KOVA_PARAM(selfIllumMinPow, Float),
    KOVA_PARAM(alDecay, Int),
    KOVA_PARAM(reservedFlag, Bool),
    KOVA_PARAM(reservedOne, Float),
    KOVA_PARAM(requestMask, UInt),
    KOVA_PARAM(diffuseFromRGB, Bool),
    KOVA_PARAM(shadStrength, Float),
    KOVA_PARAM(colorExponent, Float),
    KOVA_PARAM(mbGrid, Bool),
    KOVA_PARAM(mbSmooth, Int),
    KOVA_PARAM(optVolPass, Int),
    KOVA_PARAM(fadeByLevel, Bool),
    KOVA_PARAM(displFade, Float),
    KOVA_PARAM(fadeByVel, Bool),
    KOVA_PARAM(displVelFade, Float),
    KOVA_PARAM(useFadeObj, Bool),
    KOVA_PARAM(displGeomFade, Float),
    KOVA_PARAM(nodeMotion, Bool),
    KOVA_PARAM(eMult, Float),
    KOVA_PARAM(etMult, Float),
};

#undef KOVA_PARAM

// Adding or removing a table entry means updating this count; a struct member without an entry is
// not noticed here.
static_assert(sizeof(kFields) / sizeof(kFields[0]) == 54);

// Wants exactly n numbers separated by commas: for n = 3, "1,2,3" and "1, 2, 3" pass, while "1,2",
// "1,2,3,4" and "1 ,2,3" fail. out may be partly filled on failure. strtof also accepts nan and
// inf.
bool parseFloats(const char* text, float* out, int n) {
    const char* p = text;
    for (int i = 0; i < n; ++i) {
        char* end = nullptr;
        errno = 0;
        const float v = std::strtof(p, &end);
        if (end == p) {
            return false;
        }
        out[i] = v;
        p = end;
        if (i + 1 < n) {
            if (*p != ',') {
                return false;
            }
            ++p;
        }
    }
    return *p == '\0';
}

bool parseInteger(const char* text, long long& out) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old error would reject a good
    // number. Base 0 reads "0x10" as 16 and "010" as 8.
    errno = 0;
    out = std::strtoll(text, &end, 0);
    return end != text && *end == '\0' && errno == 0;
}

} // namespace

const ParamField* volumeShaderParamFields(int* count) {
    if (count) {
        *count = int(sizeof(kFields) / sizeof(kFields[0]));
    }
    return kFields;
}

const ParamField* findVolumeShaderParamField(const char* name) {
    if (!name) {
        return nullptr;
    }
    // Names must match exactly, including case. The pointer returned leads into the static table
    // and stays valid.
    for (const ParamField& f : kFields) {
        if (std::strcmp(f.name, name) == 0) {
            return &f;
        }
    }
    return nullptr;
}

bool setVolumeShaderParam(VolumeShaderParams& p, const char* name, const char* value) {
    const ParamField* f = findVolumeShaderParamField(name);
    if (!f || !value) {
        return false;
    }
    auto* at = reinterpret_cast<unsigned char*>(&p) + f->offset;
    long long n = 0;
    // Sized for the largest kind, Float5; a longer kind needs a larger buffer.
    float v[5];
    switch (f->kind) {
    case ParamKind::Int:
        // The range is checked before narrowing: "3000000000" fits long long but is refused here,
        // while UInt takes it.
        if (!parseInteger(value, n) || n < INT32_MIN || n > INT32_MAX) {
            return false;
        }
        *reinterpret_cast<int32_t*>(at) = int32_t(n);
        return true;
    case ParamKind::UInt:
        // Refuses "-1" instead of letting it wrap to 0xffffffff.
        if (!parseInteger(value, n) || n < 0 || n > INT64_C(0xffffffff)) {
            return false;
        }
        *reinterpret_cast<uint32_t*>(at) = uint32_t(n);
        return true;
    case ParamKind::Bool:
        // Takes integers only: "2" gives true, but the word "true" is refused.
        if (!parseInteger(value, n)) {
            return false;
        }
        *reinterpret_cast<bool*>(at) = n != 0;
        return true;
    case ParamKind::Float:
        if (!parseFloats(value, v, 1)) {
            return false;
        }
        *reinterpret_cast<float*>(at) = v[0];
        return true;
    case ParamKind::Float3:
    case ParamKind::Float5: {
        const int k = f->kind == ParamKind::Float3 ? 3 : 5;
        if (!parseFloats(value, v, k)) {
            return false;
        }
        // Copied in one go after all numbers have parsed, so a bad third component does not leave
        // the first two changed.
        std::memcpy(at, v, sizeof(float) * size_t(k));
        return true;
    }
    }
    return false;
}

} // namespace TrnVolume

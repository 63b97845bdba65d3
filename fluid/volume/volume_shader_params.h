// VolumeShaderParams: the render settings of one volume shader, reset as a whole by copying a
// default-constructed record. The renderer-side settings fill writes them by parameter name;
// the shader only reads them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TrnVolume {

struct VolumeShaderParams {
    int32_t sampler = 2;               // 0 box, 1 linear, 2 spherical
    float simpleColor[3] = {0, 0, 0};  // constant smoke colour
    float surfLevel = 1500.0f;         // isosurface level
    float heatHaze = 1e-5f;            // heat-haze strength
    float smokeTranspLog = -0.693147f; // ln of the smoke transparency per unit of step
    float stopTransp = 0.01f;          // the march stops below this transmittance
    float skipTransp = 0.01f;          // samples not above this opacity per unit are passed
    float rendStep = 0.8f;             // shading march step, in cells
    float rendShadStep = 2.0f;         // shadow march step, in cells
    float difMul = 1.0f;
    float transfExt = 1.0f;
    float transfOwn = 1.0f;
    int32_t fireOpacityMode = 0; // 0 smoke opacity, 1 fully visible, 2 own opacity
    float borderFade = 0.0f;     // world units, 0 off
    float displMul = 1.0f;
    float playSpeed = 0.0f;
    float frameSeconds = 0.0f;
    float mbMult = 1.0f;
    float bias = 0.0f;
    int32_t noScatter = 2;
    float brdfScatter = 0.25f;
    float brdfScatterNoGI = 0.25f;
    // Kept at 1 by the settings; [2] scales the smoke opacity of shadow marches, [3] and [4]
    // are the x and y length scales of the march state.
    float multipliers[5] = {1, 1, 1, 1, 1};
    float reservedScale = 1.0f; // the z length scale of the march state
    float shutterLength = 0.0f; // frames
    float shutterCenter = 0.0f; // frames, relative to the render time
    int32_t bounces = 0;
    int32_t displ2d = 0; // displacement kind
    int32_t volNorm = 0;
    int32_t volZDepth = 0;
    int32_t reservedWord = 0;
    float subRed = 0.0f; // scattering reduction, 0 .. 0.999
    bool selfShadowGI = false;
    float gridReductInv = 1.0f; // 1 / (grid reduction percentage / 100)
    float selfIllumMinPow = 0.1f;
    int32_t alDecay = 2;
    bool reservedFlag = false;
    float reservedOne = 1.0f;
    uint32_t requestMask = 0; // channels a shading sample requests
    bool diffuseFromRGB = false;
    float shadStrength = 1.0f;
    float colorExponent = 1.0f; // applied by the renderer side; 1 = off
    bool mbGrid = false;
    int32_t mbSmooth = 3;
    int32_t optVolPass = 1;
    bool fadeByLevel = false;
    float displFade = 0.0f;
    bool fadeByVel = false;
    float displVelFade = 0.0f;
    bool useFadeObj = false;
    float displGeomFade = 0.0f;
    bool nodeMotion = false; // transforms interpolate between open and close
    float eMult = 1.0f;
    float etMult = 1.0f;
};

// The fields by name, for tools and tests that set them from text.
enum class ParamKind { Int, UInt, Float, Bool, Float3, Float5 };
struct ParamField {
    const char* name;
    ParamKind kind;
    size_t offset;
};
// The 54 fields in record order.
const ParamField* volumeShaderParamFields(int* count);
const ParamField* findVolumeShaderParamField(const char* name);
// Sets a field from text ("0.5", "7", "1,0.5,0.25" for the colour, five numbers for the
// multipliers). False for an unknown name or text that is not a number of the field's kind.
bool setVolumeShaderParam(VolumeShaderParams& p, const char* name, const char* value);

} // namespace TrnVolume

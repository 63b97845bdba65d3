// Running a pixel program for one pixel, and the texel fetch and filtering of the samplers.
// Private to the library.
#pragma once

#include "platform/os/d3d9/d3d9.h"
#include "platform/os/d3d9/shader_program.h"

#include <cstddef>
#include <cstdint>

namespace KovaOS::d3d9 {

// Level 0 of a texture as the sampler reads it.
struct TextureView {
    const uint8_t* bits = nullptr;
    D3DFORMAT format = D3DFMT_UNKNOWN;
    int width = 0, height = 0, depth = 0; // depth 1 for a two-dimensional texture
    size_t rowPitch = 0, slicePitch = 0;
    bool volume = false;
};

struct SamplerSetup {
    bool linear = false;
    bool wrap[3] = {true, true, true};
};

// One texel as (r, g, b, a): missing channels of R32F read 1.
void fetchTexel(const TextureView& t, int x, int y, int z, float out[4]);
// Texel centres at (i + 0.5) / size; clamp or wrap per axis; point or trilinear (bilinear for a
// two-dimensional texture). Non-finite coordinates read as 0.
void sampleTexture(const TextureView& t, const SamplerSetup& s, const float coord[4], float out[4]);

// What a draw hands every invocation: the constants (run-time values over the program's defs)
// and the bound textures.
struct ShaderState {
    float f[kConsts][4];
    int32_t i[kInts][4];
    bool b[kBools];
    const TextureView* textures[kSamplers];
    SamplerSetup samplers[kSamplers];
};

struct PixelInputs {
    float v[kInputs][4];
    float pos[4];
    float face[4];
};

enum class PixelResult { Written, Killed, OverBudget };

// Runs the program; out receives oC0 (zero when never written). executed grows by the
// instructions run; past kInstructionBudget the pixel is given up.
PixelResult runPixel(const Program& program, const ShaderState& state, const PixelInputs& in,
                     float out[4], uint64_t& executed);

} // namespace KovaOS::d3d9

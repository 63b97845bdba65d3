// The kova fluid tool's look at a grid: an illuminator with one directional light whose gather
// marches a shadow ray through the same shader, and an orthographic view along an axis that
// composites each pixel's march front to back. A tool for looking; the renderer's integration
// is the real driver.
#pragma once

#include "fluid/volume/illuminator.h"
#include "fluid/volume/volume_shader.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kovatool {

// A shader that counts its grid samples.
class CountingShader : public TrnVolume::VolumeShader {
public:
    void sample(const TrnVolume::Vector& p, TrnVolume::SampleResult& r, int request,
                TrnVolume::DisplacementSample* d, float time, int sampler) const override {
        samples.fetch_add(1, std::memory_order_relaxed);
        VolumeShader::sample(p, r, request, d, time, sampler);
    }
    mutable std::atomic<int64_t> samples{0};
};

class DirectionalIlluminator : public TrnVolume::VolumeShader::Illuminator {
public:
    // toLight: the direction towards the light in grid space (normalised here); null shader:
    // the light arrives unshadowed.
    DirectionalIlluminator(const TrnVolume::VolumeShader* shader, TrnVolume::Vector toLight,
                           float intensity);
    TrnVolume::AColor& gatherLight(TrnVolume::AColor& out, const TrnVolume::Vector& p,
                                   const TrnVolume::AColor& diffuse, void*, void*) override;

private:
    const TrnVolume::VolumeShader* m_shader;
    TrnVolume::Vector m_toLight;
    float m_intensity;
};

// The transmittance along a grid-space segment (shadow marches), the product of 1 - opacity.
TrnVolume::Color shadowTransmittance(const TrnVolume::VolumeShader& shader,
                                     const TrnVolume::GridRay& ray, uint32_t seed);

// A ray clipped to the grid box; false when it misses.
bool clipToGrid(const TrnVolume::VolumeShader& shader, const TrnVolume::Vector& origin,
                const TrnVolume::Vector& dir, float& t0, float& t1);

struct ViewOptions {
    char axis = 'z'; // x, y, z
    bool negative = false;
    int width = 256;
    int height = 256;
    bool colour = false; // else transmittance
    TrnVolume::Vector toLight{0.4f, 1.0f, 0.3f};
    int threads = 1;
};

struct ViewResult {
    std::vector<float> rgb; // width * height * 3, rows from the top
    double meanTransmittance = 0.0;
};

// Sets the view's width and height from "W,H" (whole numbers from 1 to 8192); a usage error
// naming the option otherwise.
void setViewSize(const std::string& option, const std::string& text, ViewOptions& view);

ViewResult renderView(const TrnVolume::VolumeShader& shader, const ViewOptions& options);

// 8-bit sRGB bytes of linear RGB floats (clamped to 0..1, NaN as 0).
std::vector<uint8_t> toSrgb8(const std::vector<float>& rgb);

} // namespace kovatool

/*
 * Marches parallel rays through a grid and returns either the light that passes or the shaded
 * colour over black. Each pixel's ray is first clipped to the shader's box and then marched step
 * by step, front to back. For colour, the march is handed a DirectionalIlluminator, whose
 * gatherLight clips and marches a second ray towards the light with the same helpers. Random
 * states come from the pixel index, so the result does not depend on the number of threads.
 */
#include "tools/kova/fluid/fluid_render_view.h"

#include "tools/kova/command.h"
#include "tools/kova/fluid/fluid_grid_input.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kovatool {

using namespace TrnVolume;

// Cuts the ray against the box one axis at a time and keeps the overlap of the three ranges. For a
// box from 0 to 10 on an axis, origin 4 and direction -1 give 4 and -6, swapped to -6..4, so t0
// stays 0 and t1 becomes 4. t0 and t1 are written even when the ray misses.
bool clipToGrid(const VolumeShader& shader, const Vector& origin, const Vector& dir, float& t0,
                float& t1) {
    Vector lo, hi;
    shader.box(lo, hi);
    t0 = 0.0f;
    t1 = INFINITY;
    for (int a = 0; a < 3; ++a) {
        // A ray parallel to these faces would divide by zero. It either misses outright or is not
        // limited by this axis.
        if (dir[a] == 0.0f) {
            if (origin[a] < lo[a] || origin[a] > hi[a]) {
                return false;
            }
            continue;
        }
        float n = (lo[a] - origin[a]) / dir[a];
        float f = (hi[a] - origin[a]) / dir[a];
        if (n > f) {
            std::swap(n, f);
        }
        t0 = std::max(t0, n);
        t1 = std::min(t1, f);
    }
    // Strict, so a ray that only touches an edge or corner is a miss and no march gets an empty
    // range.
    return t0 < t1;
}

// Multiplies what each step of the march lets through: opacities 0.5 and 0.2 leave 0.4. The march
// stops early once the three channels sum to less than 1e-4, so dense smoke may return a tiny
// value instead of zero.
Color shadowTransmittance(const VolumeShader& shader, const GridRay& ray, uint32_t seed) {
    VolumeShader::Illuminator il;
    il.rayKind = kRayKindTransparency;
    il.randomState = seed;
    MarchState st;
    initMarchState(st, ray, &shader, true);
    Color T{1.0f, 1.0f, 1.0f};
    bool first = true;
    while (shader.marchRay(st, &il, 0.0f, first, nullptr)) {
        first = false;
        T = {T.r * (1.0f - st.opacity[0]), T.g * (1.0f - st.opacity[1]),
             T.b * (1.0f - st.opacity[2])};
        if (T.r + T.g + T.b < 1e-4f) {
            break;
        }
    }
    return T;
}

// The body replaces the direction from the initialiser list with one of unit length. A zero vector
// becomes straight up along y.
DirectionalIlluminator::DirectionalIlluminator(const VolumeShader* shader, Vector toLight,
                                               float intensity)
    : m_shader(shader), m_toLight(toLight), m_intensity(intensity) {
    const float len = length(toLight);
    m_toLight = len > 0.0f ? toLight * (1.0f / len) : Vector(0, 1, 0);
}

// Dims the diffuse colour by the smoke between p and the point where the light's ray leaves the
// grid. Without a shader, or when that ray misses the box, T stays 1 and the point is fully lit.
// randomState is passed on as the seed, so callers set it for each pixel first.
AColor& DirectionalIlluminator::gatherLight(AColor& out, const Vector& p, const AColor& diffuse,
                                            void*, void*) {
    Color T{1.0f, 1.0f, 1.0f};
    float t0 = 0.0f, t1 = 0.0f;
    if (m_shader && clipToGrid(*m_shader, p, m_toLight, t0, t1)) {
        T = shadowTransmittance(*m_shader, GridRay::make(p, m_toLight, 0.0f, t1), randomState);
    }
    out = {diffuse.r * T.r * m_intensity, diffuse.g * T.g * m_intensity,
           diffuse.b * T.b * m_intensity, diffuse.a * T.b * m_intensity};
    return out;
}

void setViewSize(const std::string& option, const std::string& text, ViewOptions& view) {
    std::vector<float> v;
    // The parse test comes first because the others index v. The range is tested before the
    // conversion to int.
    if (!parseFloatList(text, v, 2) || v[0] < 1 || v[1] < 1 || v[0] > 8192 || v[1] > 8192 ||
        v[0] != float(int(v[0])) || v[1] != float(int(v[1]))) {
        usageError(option + " '" + text + "' must be W,H, whole numbers from 1 to 8192");
    }
    view.width = int(v[0]);
    view.height = int(v[1]);
}

ViewResult renderView(const VolumeShader& shader, const ViewOptions& o) {
    ViewResult result;
    result.rgb.assign(size_t(o.width) * size_t(o.height) * 3, 0.0f);
    std::vector<double> rowT(size_t(o.height), 0.0);
    const int axis = o.axis - 'x';
    const int u = (axis + 1) % 3; // image x
    const int v = (axis + 2) % 3; // image y (up)
    const float n[3] = {float(shader.gridSize[0]), float(shader.gridSize[1]),
                        float(shader.gridSize[2])};
    Vector dir;
    dir[axis] = o.negative ? -1.0f : 1.0f;
    auto renderRow = [&](int j) {
        double sumT = 0.0;
        for (int i = 0; i < o.width; ++i) {
            Vector origin;
            origin[u] = (float(i) + 0.5f) / float(o.width) * n[u];
            origin[v] = (1.0f - (float(j) + 0.5f) / float(o.height)) * n[v];
            origin[axis] = o.negative ? n[axis] : 0.0f;
            float t0 = 0.0f, t1 = 0.0f;
            Color C{0, 0, 0};
            Color T{1, 1, 1};
            const uint32_t seed = uint32_t(j) * uint32_t(o.width) + uint32_t(i);
            // A ray that misses the grid keeps C at 0 and T at 1: black in the colour picture,
            // white in the other, and fully clear in the mean.
            if (clipToGrid(shader, origin, dir, t0, t1)) {
                const GridRay ray = GridRay::make(origin, dir, t0, t1);
                if (!o.colour) {
                    T = shadowTransmittance(shader, ray, seed);
                } else {
                    DirectionalIlluminator il(&shader, o.toLight, 1.0f);
                    il.randomState = seed;
                    MarchState st;
                    initMarchState(st, ray, &shader, true);
                    // Shading is asked for here because the emission is needed;
                    // shadowTransmittance reads only opacities.
                    st.flags = kMarchShading;
                    bool first = true;
                    while (shader.marchRay(st, &il, 0.0f, first, nullptr)) {
                        first = false;
                        // Adds the step's light before T takes in its opacity, as a step does not
                        // hide itself. Two steps of emission 0.4 and opacity 0.5 give 0.4 + 0.5 *
                        // 0.4 = 0.6.
                        C = {C.r + T.r * st.emission[0], C.g + T.g * st.emission[1],
                             C.b + T.b * st.emission[2]};
                        T = {T.r * (1.0f - st.opacity[0]), T.g * (1.0f - st.opacity[1]),
                             T.b * (1.0f - st.opacity[2])};
                        if (T.r + T.g + T.b < 1e-4f) {
                            break;
                        }
                    }
                }
            }
            float* px = &result.rgb[(size_t(j) * size_t(o.width) + size_t(i)) * 3];
            if (o.colour) {
                px[0] = C.r;
                px[1] = C.g;
                px[2] = C.b;
            } else {
                px[0] = T.r;
                px[1] = T.g;
                px[2] = T.b;
            }
            sumT += (T.r + T.g + T.b) / 3.0;
        }
        rowT[size_t(j)] = sumT;
    };
    const int threads = std::max(1, std::min(o.threads, 64));
    if (threads == 1) {
        for (int j = 0; j < o.height; ++j) {
            renderRow(j);
        }
    } else {
        std::vector<std::thread> pool;
        for (int k = 0; k < threads; ++k) {
            pool.emplace_back([&, k] {
                for (int j = k; j < o.height; j += threads) {
                    renderRow(j);
                }
            });
        }
        // The threads use renderRow and the locals by reference, so they must end before the
        // totals are read.
        for (std::thread& t : pool) {
            t.join();
        }
    }
    double total = 0.0;
    for (double t : rowT) {
        total += t;
    }
    // The max avoids a division by zero for a picture without pixels.
    result.meanTransmittance = total / double(std::max(1, o.width * o.height));
    return result;
}

std::vector<uint8_t> toSrgb8(const std::vector<float>& rgb) {
    std::vector<uint8_t> out(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
        float c = rgb[i];
        c = c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f; // NaN as 0
        // The sRGB curve, with its straight part near black: 0.5 becomes 188.
        const float s = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
        out[i] = uint8_t(std::lround(s * 255.0f));
    }
    return out;
}

} // namespace kovatool

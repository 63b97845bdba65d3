// Test support: an illuminator that records every call in order and answers light from a
// script (a constant, a directional falloff or a callback). Deterministic; traces no rays.
#pragma once

#include "fluid/volume/illuminator.h"

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace volumeTesting {

using namespace TrnVolume;

class RecordingIlluminator : public VolumeShader::Illuminator {
public:
    struct Call {
        std::string op;       // "gather", "random", "beginSample", "segmentSample", "footprint",
                              // "scale", "addWeighted", "rayDepth"
        Vector point;         // gather: the point
        AColor colour;        // gather: the diffuse colour; segmentSample: the sample colour
        uint32_t rayKind = 0; // the flags word at the call
        uint32_t randomState = 0;
        const void* object = nullptr; // beginSample: the shader; segmentSample: the part
    };

    using LightFunction = std::function<AColor(const Vector& p, const AColor& diffuse)>;

    RecordingIlluminator() { setConstantLight({1.0f, 1.0f, 1.0f, 1.0f}); }

    // Light L everywhere, times the diffuse colour's components.
    void setConstantLight(const AColor& L) {
        light = [L](const Vector&, const AColor& d) {
            return AColor{L.r * d.r, L.g * d.g, L.b * d.b, L.a * d.a};
        };
    }
    // L * exp(-falloff * (p . dir)) times the diffuse colour: light from -dir, dimming along it.
    void setDirectionalFalloff(const AColor& L, const Vector& dir, float falloff) {
        light = [L, dir, falloff](const Vector& p, const AColor& d) {
            const float k = std::exp(-falloff * (p.x * dir.x + p.y * dir.y + p.z * dir.z));
            return AColor{L.r * k * d.r, L.g * k * d.g, L.b * k * d.b, L.a * k * d.a};
        };
    }
    void setLight(LightFunction f) { light = std::move(f); }

    AColor& gatherLight(AColor& out, const Vector& p, const AColor& diffuse, void*,
                        void*) override {
        record({"gather", p, diffuse, rayKind, randomState, nullptr});
        out = light(p, diffuse);
        return out;
    }
    int rayDepth() const override { return depth; }
    float random() override {
        record({"random", {}, {}, rayKind, randomState, nullptr});
        return Illuminator::random();
    }
    void beginSample(const VolumeShader* shader) override {
        record({"beginSample", {}, {}, rayKind, randomState, shader});
        Illuminator::beginSample(shader);
    }
    void segmentSampleHook(Color& c, void* part) override {
        record({"segmentSample", {}, {c.r, c.g, c.b, 0.0f}, rayKind, randomState, part});
    }
    void pixelFootprint(Vector out[4]) override {
        record({"footprint", {}, {}, rayKind, randomState, nullptr});
        if (hasFootprint) {
            for (int i = 0; i < 4; ++i) {
                out[i] = footprint[i];
            }
        }
    }
    void scaleResults(float a, float b, float c) override {
        record({"scale", {a, b, c}, {}, rayKind, randomState, nullptr});
    }
    void addWeightedResults(const Color& w) override {
        record({"addWeighted", {}, {w.r, w.g, w.b, 0.0f}, rayKind, randomState, nullptr});
    }

    // Calls of one kind, in order.
    std::vector<Call> callsOf(const std::string& op) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Call> out;
        for (const Call& c : calls) {
            if (c.op == op) {
                out.push_back(c);
            }
        }
        return out;
    }
    // Gathers at exactly this point.
    int gathersAt(const Vector& p) const {
        int n = 0;
        for (const Call& c : callsOf("gather")) {
            n += c.point.x == p.x && c.point.y == p.y && c.point.z == p.z;
        }
        return n;
    }
    int gatherCount() const { return int(callsOf("gather").size()); }
    void forget() {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.clear();
    }

    std::vector<Call> calls;
    LightFunction light;
    int depth = 0;
    bool hasFootprint = false;
    Vector footprint[4];

private:
    void record(Call c) {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(std::move(c));
    }
    mutable std::mutex m_mutex;
};

} // namespace volumeTesting

// Test support: a VolumeShader whose texture maps are analytic functions by index, whose
// progress asks to abort after a number of updates, and which records its hook calls and
// counts its grid samples.
#pragma once

#include "fluid/volume/volume_shader.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace volumeTesting {

using namespace TrnVolume;

class ScriptedShader : public VolumeShader {
public:
    using MapFunction = std::function<AColor(const Vector& uvw, const Vector& p)>;

    // Map `index` answers f; a map without a function does not exist.
    void setMap(int index, MapFunction f) { m_maps[index] = std::move(f); }
    // A constant map.
    void setConstantMap(int index, const AColor& c) {
        setMap(index, [c](const Vector&, const Vector&) { return c; });
    }

    AColor& evalTexmap(AColor& out, int map, const Vector& uvw, const Vector& p) const override {
        char text[16];
        std::snprintf(text, sizeof text, "%d", map);
        record("evalTexmap ", text);
        out = (map >= 0 && map < kMaps && m_maps[map]) ? m_maps[map](uvw, p) : AColor{};
        return out;
    }
    bool hasTexmap(int map) const override { return map >= 0 && map < kMaps && bool(m_maps[map]); }

    void progressTitle(const char* text) override { record("progressTitle ", text); }
    int progressUpdate(int done, int total) override {
        char text[32];
        std::snprintf(text, sizeof text, "%d %d", done, total);
        record("progressUpdate ", text);
        return abortAfter >= 0 && ++m_updates > abortAfter ? 1 : 0;
    }
    void progressEnd() override { record("progressEnd"); }
    void velocityAt(Vector& out, const Vector& p) const override {
        out = velocity ? velocity(p) : Vector{};
    }

    void sample(const Vector& p, SampleResult& r, int request, DisplacementSample* d, float time,
                int sampler) const override {
        samples.fetch_add(1, std::memory_order_relaxed);
        if (onSample) {
            onSample(p, request, sampler);
        }
        VolumeShader::sample(p, r, request, d, time, sampler);
    }

    std::vector<std::string> callLog() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    static constexpr int kMaps = 12;
    int abortAfter = -1; // -1 never aborts
    std::function<Vector(const Vector&)> velocity;
    std::function<void(const Vector&, int request, int sampler)> onSample;
    mutable std::atomic<int64_t> samples{0};

private:
    // A record that cannot be allocated (tests inject failures) is left out: the log's own
    // allocations must not fail the code under test.
    void record(const char* what, const char* detail = "") const noexcept {
        try {
            std::string s = what;
            s += detail;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(std::move(s));
        } catch (...) {
        }
    }
    MapFunction m_maps[kMaps];
    int m_updates = 0;
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
};

} // namespace volumeTesting

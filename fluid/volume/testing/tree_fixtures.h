// Test support for the quasi n-dimensional tree: random boxes and rays, a brute-force answer
// over every box, and primitives that record the order they are intersected in or stand for
// keyed on-demand entries.
#pragma once

#include "fluid/volume/quasi_nd_tree.h"
#include "platform/kova/render/testing/test_primitives.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace volumeTesting {

using KUtils::testing::ShapePrimitive;

struct TestRay {
    KUtils::Vector o, d;
    float tMin, tMax;
};

// n boxes (centre, half size) in a 100-unit cube.
inline std::vector<std::unique_ptr<ShapePrimitive>> randomBoxes(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, 100.0f), size(0.05f, 3.0f);
    std::vector<std::unique_ptr<ShapePrimitive>> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(std::make_unique<ShapePrimitive>(
            i, KUtils::Vector(pos(rng), pos(rng), pos(rng)), size(rng), false));
    }
    return out;
}

inline std::vector<TestRay> randomRays(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(-10.0f, 110.0f), dir(-1.0f, 1.0f), t(0.0f, 1.0f);
    std::vector<TestRay> out;
    for (int i = 0; i < n; ++i) {
        KUtils::Vector d(dir(rng), dir(rng), dir(rng));
        const float l = std::sqrt(KUtils::dot(d, d));
        d = d * (1.0f / std::max(l, 1e-3f));
        const float a = t(rng) * 60.0f, b = a + t(rng) * 150.0f;
        out.push_back({KUtils::Vector(pos(rng), pos(rng), pos(rng)), d, a, b});
    }
    return out;
}

// Sets KOVA_DOZ_BUILDER for one scope (null: unset).
class BuilderScope {
public:
    explicit BuilderScope(const char* name) {
        if (const char* old = std::getenv("KOVA_DOZ_BUILDER")) {
            m_old = old;
            m_had = true;
        }
        if (name) {
            setenv("KOVA_DOZ_BUILDER", name, 1);
        } else {
            unsetenv("KOVA_DOZ_BUILDER");
        }
    }
    ~BuilderScope() {
        if (m_had) {
            setenv("KOVA_DOZ_BUILDER", m_old.c_str(), 1);
        } else {
            unsetenv("KOVA_DOZ_BUILDER");
        }
    }

private:
    std::string m_old;
    bool m_had = false;
};

// A box primitive that writes its id into a shared log when intersected and never hits.
class RecordingBox : public KUtils::StaticPrimitive {
public:
    RecordingBox(int id, KUtils::StaticBox b, std::vector<int>* log)
        : m_id(id), m_box(b), m_log(log) {}
    int intersect(KUtils::RaycastQuery&) override {
        m_log->push_back(m_id);
        return 0;
    }
    KUtils::StaticBox computeBounds() override { return m_box; }

private:
    int m_id;
    KUtils::StaticBox m_box;
    std::vector<int>* m_log;
};

// An on-demand primitive of a keyed type: recorded with its own address as key.
class KeyedPrimitive : public KUtils::StaticPrimitive {
public:
    explicit KeyedPrimitive(KUtils::StaticBox b) : m_box(b) {}
    int canUnload() override { return 1; }
    int primitiveTypeId() override { return 4916; }
    KUtils::StaticBox computeBounds() override { return m_box; }

private:
    KUtils::StaticBox m_box;
};

} // namespace volumeTesting

// Test support: volume shaders placed in world space, one cell per world unit, each with its own
// world-to-grid translation, and the instance tree over them.
#pragma once

#include "fluid/volume/volume_instances_tree.h"

#include <memory>
#include <vector>

namespace volumeTesting {

// A shader of n^3 cells whose grid corner lies at world point at.
inline std::unique_ptr<TrnVolume::VolumeShader> placedShader(const TrnVolume::Vector& at, int n) {
    auto s = std::make_unique<TrnVolume::VolumeShader>();
    const int size[3] = {n, n, n};
    s->setGridSize(size);
    TrnVolume::GridTM w2g;
    w2g.t = at * -1.0f;
    s->setTransforms(w2g, w2g, TrnVolume::GridTM::identity());
    return s;
}

inline KUtils::StaticBox worldBoxOf(const TrnVolume::Vector& at, int n) {
    return KUtils::StaticBox(at, at + TrnVolume::Vector(float(n), float(n), float(n)));
}

struct VolumeSet {
    std::vector<std::unique_ptr<TrnVolume::VolumeShader>> shaders;
    std::vector<TrnVolume::Vector> corners;
    int n = 4;

    void add(const TrnVolume::Vector& at) {
        shaders.push_back(placedShader(at, n));
        corners.push_back(at);
    }
    void into(TrnVolume::VolumeInstancesTree& tree) const {
        for (size_t i = 0; i < shaders.size(); ++i) {
            tree.addVolume(shaders[i].get(), worldBoxOf(corners[i], n));
        }
    }
    int indexOf(const TrnVolume::VolumeShader* s) const {
        for (size_t i = 0; i < shaders.size(); ++i) {
            if (shaders[i].get() == s) {
                return int(i);
            }
        }
        return -1;
    }
};

} // namespace volumeTesting

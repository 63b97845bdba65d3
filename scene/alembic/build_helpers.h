// Small pieces the geometry sources' voxel builds share: channels that free themselves unless
// handed on, selectors clamped to a property's samples, and box helpers.
#pragma once

#include "core/trace_types.h"
#include "platform/alembic/alembic.h"
#include "scene/alembic/sample_selection.h"
#include "scene/proxymesh/mesh_channel.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace KUtils::buildDetail {

// A channel that frees its owned data unless handed on.
struct Chan {
    MeshChannel c;
    Chan() = default;
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;
    ~Chan() { c.freeData(); }
    MeshChannel release() { return std::exchange(c, MeshChannel()); }
    bool hasData() const { return c.data && c.elementCount; }
};

// The channels of a build, freed on an early return.
struct ChannelList {
    std::vector<MeshChannel> list;
    ChannelList() = default;
    ChannelList(const ChannelList&) = delete;
    ChannelList& operator=(const ChannelList&) = delete;
    ~ChannelList() {
        for (MeshChannel& c : list) {
            c.freeData();
        }
    }
    void add(Chan& c) { list.push_back(c.release()); }
    void add(const MeshChannel& c) { list.push_back(c); }
    std::vector<MeshChannel> take() { return std::exchange(list, {}); }
};

// A selector valid for a property of n samples: index requests clamp to its last sample.
inline Alembic::Abc::ISampleSelector clampTo(size_t n, const Alembic::Abc::ISampleSelector& sel) {
    if (sel.isByTime() || n == 0) {
        return sel;
    }
    return Alembic::Abc::ISampleSelector(
        std::min<Alembic::Abc::index_t>(sel.getRequestedIndex(), Alembic::Abc::index_t(n) - 1));
}

template <class TRAITS>
std::shared_ptr<Alembic::Abc::TypedArraySample<TRAITS>>
readArray(const Alembic::Abc::ITypedArrayProperty<TRAITS>& p,
          const Alembic::Abc::ISampleSelector& sel) {
    std::shared_ptr<Alembic::Abc::TypedArraySample<TRAITS>> out;
    if (p.valid() && p.getNumSamples() > 0) {
        p.get(out, clampTo(p.getNumSamples(), sel));
    }
    return out;
}

// p through t in single precision (the offset rounded to float).
inline Vector applyTransform(const TraceTransform& t, Vector p) {
    const Vector o(float(t.offset.x), float(t.offset.y), float(t.offset.z));
    return t.m.m[0] * p.x + t.m.m[1] * p.y + t.m.m[2] * p.z + o;
}

inline void extendBox(Box& box, Vector p) {
    for (int k = 0; k < 3; ++k) {
        box.min[k] = std::min(box.min[k], p[k]);
        box.max[k] = std::max(box.max[k], p[k]);
    }
}

inline void growBox(Box& box, float margin) {
    for (int k = 0; k < 3; ++k) {
        box.min[k] -= margin;
        box.max[k] += margin;
    }
}

// The stored self bounds at sel.first, blended toward sel.second when interpolating with a
// weight that is not zero and two indices, through world (eight corners); the empty box for an
// empty or absent one.
inline Box storedBounds(const Alembic::Abc::IBox3dProperty& bounds, const SampleSelection& sel,
                        bool interpolate, const TraceTransform& world) {
    Box box;
    if (!bounds.valid() || bounds.getNumSamples() == 0) {
        return box;
    }
    const size_t n = bounds.getNumSamples();
    Imath::Box3d b = bounds.getValue(clampTo(n, sel.first));
    if (interpolate && !weightIsZero(sel.weight) &&
        sel.first.getRequestedIndex() != sel.second.getRequestedIndex()) {
        const Imath::Box3d c = bounds.getValue(clampTo(n, sel.second));
        const double w = sel.weight;
        b.min = b.min * (1.0 - w) + c.min * w;
        b.max = b.max * (1.0 - w) + c.max * w;
    }
    if (b.min.x > b.max.x || b.min.y > b.max.y || b.min.z > b.max.z) {
        return box;
    }
    for (int corner = 0; corner < 8; ++corner) {
        const Vector p(float(corner & 1 ? b.max.x : b.min.x), float(corner & 2 ? b.max.y : b.min.y),
                       float(corner & 4 ? b.max.z : b.min.z));
        extendBox(box, applyTransform(world, p));
    }
    return box;
}

} // namespace KUtils::buildDetail

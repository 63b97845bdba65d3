// A module-style primitive whose hits answer the hit-interface chain (2004353029) with a
// candidate filter (2005090101) that drops the candidate when told: the one geometry a callback
// query's drop can be tested on (the core's own geometry answers no chain).
#pragma once

#include "platform/kova/render/primitive.h"
#include "platform/kova/render/render_sequence.h"
#include "platform/kova/render/shade_data.h"

#include <atomic>

namespace KUtils::testing {

// The square [x0, x1] x [y0, y1] at height z, facing up, hit from either side.
class FilteredSquare final : public DynamicPrimitive<StaticBox> {
public:
    FilteredSquare(float x0, float x1, float y0, float y1, float z, bool drop)
        : x0_(x0), x1_(x1), y0_(y0), y1_(y1), z_(z), data_(*this) {
        filter_.drop = drop;
    }
    int intersect(RaycastQuery& q) override {
        if (q.direction.z == 0.0f) {
            return 0;
        }
        const float t = (z_ - q.origin.z) / q.direction.z;
        const Vector p = q.pointAt(t);
        if (!(t > q.tMin && t < q.tMax && t < q.hitDistance) || p.x < x0_ || p.x > x1_ ||
            p.y < y0_ || p.y > y1_) {
            return 0;
        }
        q.hitDistance = t;
        q.hitPrimitive = this;
        return 1;
    }
    void fillHitRecord(const RaycastQuery&, HitRecord& rec) override {
        rec.geometricNormal = rec.shadingNormal = Vector(0, 0, 1);
    }
    ShadeData* getShadeData() override { return &data_; }
    StaticBox computeBounds() override {
        return StaticBox(Vector(x0_, y0_, z_ - 1e-3f), Vector(x1_, y1_, z_ + 1e-3f));
    }
    // How often the filter was asked.
    int asked() const { return filter_.asked.load(); }

private:
    struct Filter final : HitCandidateFilter {
        PluginBase* getPlugin() const override { return nullptr; }
        int dropCandidate(const RaycastQuery&) override {
            asked.fetch_add(1);
            return drop ? 1 : 0;
        }
        bool drop = false;
        std::atomic<int> asked{0};
    };
    struct Chain final : HitInterfaceChain {
        explicit Chain(Filter& f) : filter(f) {}
        PluginBase* getPlugin() const override { return nullptr; }
        PluginInterface* getChainedInterface(int64_t id) override {
            return id == HitCandidateFilter::kId ? &filter : nullptr;
        }
        Filter& filter;
    };
    struct Data final : ShadeData {
        explicit Data(FilteredSquare& s) : chain(s.filter_) {}
        PluginInterface* getInterface(int64_t id) override {
            return id == HitInterfaceChain::kId ? &chain : ShadeData::getInterface(id);
        }
        Chain chain;
    };
    float x0_, x1_, y0_, y1_, z_;
    Filter filter_;
    Data data_;
};

} // namespace KUtils::testing

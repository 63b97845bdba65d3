#include "fluid/volume/segment_shading.h"

#include "fluid/util/testing/log_capture.h"
#include "fluid/util/trn_kdtree.h"
#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/recording_illuminator.h"
#include "fluid/volume/testing/scripted_shader.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

// A smoke volume of nx x ny x nz cells whose grid corner lies at world point at (one cell per
// world unit), without jitter or light cache, with grey smoke.
struct Placed {
    std::unique_ptr<TorvaneFrameData> frame;
    ScriptedShader shader;

    Placed(Vector at, int nx, int ny, int nz, CellFunction smoke) {
        frame = makeDenseFrame(nx, ny, nz, {{2, std::move(smoke)}});
        setGrid(shader, nx, ny, nz);
        bindChannel(shader, kSlotTransparency, *frame, 2);
        shader.flags &= ~(kVolFlagJitter | kVolFlagLightCache);
        shader.flags |= kVolFlagDiffuse | kVolFlagVolumetric;
        for (int c = 0; c < 3; ++c) {
            shader.params.simpleColor[c] = 0.8f;
        }
        shader.params.stopTransp = 1e-4f;
        GridTM w2g;
        w2g.t = at * -1.0f;
        shader.setTransforms(w2g, w2g, GridTM::identity());
    }
};

CellFunction constant(float v) {
    return [v](int, int, int) { return v; };
}

struct Shaded {
    int result = 0;
    float color[3] = {0, 0, 0};
    float alpha[3] = {0, 0, 0};
};

Shaded shade(const std::vector<const VolumeShader*>& list, Vector p0, Vector p1,
             VolumeShader::Illuminator& il, bool colour = true, int strata = 0,
             VolumeInstancesTree* tree = nullptr, float exponent = 1.0f, Color behind = {0, 0, 0}) {
    Shaded s;
    s.color[0] = behind.r;
    s.color[1] = behind.g;
    s.color[2] = behind.b;
    s.result = VolumeInstancesTree::shadeSegment(tree, p0, p1, colour ? s.color : nullptr, s.alpha,
                                                 &il, 0.0f, list.data(), int(list.size()), false,
                                                 exponent, strata);
    return s;
}

// Records the distance of every composited sample of a segment-lit volume, by shader.
class OrderIlluminator : public RecordingIlluminator {
public:
    void segmentSampleHook(Color& c, void* part) override {
        auto* p = static_cast<MarchState*>(part);
        order.push_back({p->shader, p->ray.tmin});
    }
    std::vector<std::pair<const VolumeShader*, float>> order;
};

// A render cutter of one solid box, its surface as two primitives as a mesh would have it:
// primitive 0 the faces a ray enters by (code 1), primitive 1 those it leaves by (code 2).
class BoxCutter : public TRNUtils::TrnKDTree {
public:
    BoxCutter(Vector lo, Vector hi) : m_lo(lo), m_hi(hi) { build(2, false, false, false); }
    void getBox(int, KUtils::Box& b) override {
        for (int k = 0; k < 3; ++k) {
            b.min[k] = m_lo[k];
            b.max[k] = m_hi[k];
        }
    }
    int intersectPrimitive(int primitive, Ray& r, uint32_t) override {
        float tn = -INFINITY, tf = INFINITY;
        for (int k = 0; k < 3; ++k) {
            float a = (m_lo[k] - r.origin[k]) * r.invDir[k],
                  b = (m_hi[k] - r.origin[k]) * r.invDir[k];
            if (a > b) {
                std::swap(a, b);
            }
            tn = std::max(tn, a);
            tf = std::min(tf, b);
        }
        if (tn > tf) {
            return 0;
        }
        if (primitive == 0 && tn > r.tmin && tn < r.tmax) {
            r.tmax = tn;
            return 1;
        }
        if (primitive == 1 && tf > r.tmin && tf < r.tmax) {
            r.tmax = tf;
            return 2;
        }
        return 0;
    }

private:
    Vector m_lo, m_hi;
};

} // namespace

TEST(SegmentShading, OverlappingVolumesCompositeByDistance) {
    fluidTesting::LogCapture log(false);
    Placed a({0, 0, 0}, 8, 8, 8, constant(0.05f));
    Placed b({3.5f, 0, 0}, 8, 8, 8, constant(0.05f));
    a.shader.flags |= kVolFlagSegmentLighting;
    b.shader.flags |= kVolFlagSegmentLighting;
    OrderIlluminator il;
    const Shaded s = shade({&a.shader, &b.shader}, {-1, 4, 4}, {13, 4, 4}, il);
    EXPECT_EQ(s.result, 2);
    ASSERT_GT(il.order.size(), 10u);
    int switches = 0;
    for (size_t i = 1; i < il.order.size(); ++i) {
        // t is the world distance in both volumes: strictly increasing across them.
        EXPECT_LT(il.order[i - 1].second, il.order[i].second) << i;
        switches += il.order[i - 1].first != il.order[i].first;
    }
    // Interleaved where they overlap.
    EXPECT_GT(switches, 4);
    EXPECT_GT(s.alpha[0], 0.0f);
    EXPECT_GT(s.color[0], 0.0f);
}

TEST(SegmentShading, SeparateVolumesMultiplyTheirTransmittances) {
    fluidTesting::LogCapture log(false);
    Placed a({0, 0, 0}, 8, 8, 8, constant(0.2f));
    Placed b({12, 0, 0}, 8, 8, 8, constant(0.5f));
    RecordingIlluminator il;
    const Vector p0(-1, 4.5f, 4.5f), p1(25, 4.5f, 4.5f);
    const Shaded both = shade({&b.shader, &a.shader}, p0, p1, il, false);
    const Shaded onlyA = shade({&a.shader}, p0, p1, il, false);
    const Shaded onlyB = shade({&b.shader}, p0, p1, il, false);
    ASSERT_GT(onlyA.alpha[0], 0.1f);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(1 - both.alpha[c], (1 - onlyA.alpha[c]) * (1 - onlyB.alpha[c]), 1e-5f);
    }
    // In colour the nearer volume hides part of the farther one's light, whatever the list order.
    const Shaded ab = shade({&a.shader, &b.shader}, p0, p1, il);
    const Shaded ba = shade({&b.shader, &a.shader}, p0, p1, il);
    const Shaded colourA = shade({&a.shader}, p0, p1, il);
    const Shaded colourB = shade({&b.shader}, p0, p1, il);
    for (int c = 0; c < 3; ++c) {
        EXPECT_FLOAT_EQ(ab.color[c], ba.color[c]);
        EXPECT_NEAR(1 - ab.alpha[c], (1 - colourA.alpha[c]) * (1 - colourB.alpha[c]), 1e-5f);
        EXPECT_NEAR(ab.color[c], colourA.color[c] + (1 - colourA.alpha[c]) * colourB.color[c],
                    1e-5f);
    }
}

TEST(SegmentShading, ShadowTransmittanceIsTheMarchProduct) {
    fluidTesting::LogCapture log(false);
    for (int sampler = 0; sampler < 3; ++sampler) {
        Placed a({0, 0, 0}, 10, 10, 10, constant(0.3f));
        a.shader.params.sampler = sampler;
        a.shader.params.noScatter = 0;
        RecordingIlluminator il;
        const Shaded s = shade({&a.shader}, {-2, 5, 5}, {12, 5, 5}, il, false);
        EXPECT_EQ(s.result, 1);
        // The same grid-space ray marched directly.
        MarchState st;
        initMarchState(st, GridRay::make({-2, 5, 5}, {1, 0, 0}, 2.0f, 12.0f), &a.shader, true);
        float T = 1.0f;
        for (bool first = true; a.shader.marchRay(st, &il, 0.0f, first, nullptr); first = false) {
            T *= 1.0f - st.opacity[0];
        }
        EXPECT_NEAR(s.alpha[0], 1.0f - T, 1e-4f) << sampler;
    }
}

TEST(SegmentShading, ApproximateWhiteMedium) {
    fluidTesting::LogCapture log(false);
    Placed a({0, 0, 0}, 10, 10, 10, constant(0.3f));
    a.shader.params.noScatter = 3;
    for (int c = 0; c < 3; ++c) {
        a.shader.params.simpleColor[c] = 1.0f;
    }
    RecordingIlluminator il;
    const Shaded s = shade({&a.shader}, {-2, 5, 5}, {12, 5, 5}, il, false);
    MarchState st;
    initMarchState(st, GridRay::make({-2, 5, 5}, {1, 0, 0}, 2.0f, 12.0f), &a.shader, true);
    float P = 0.0f;
    for (bool first = true; a.shader.marchRay(st, &il, 0.0f, first, nullptr); first = false) {
        P += st.opacity[0];
    }
    ASSERT_GT(P, 0.5f);
    EXPECT_NEAR(s.alpha[0], 1.0f - 1.0f / (P + 1.0f), 1e-4f);
}

TEST(SegmentShading, StopTransparencyAndStrata) {
    fluidTesting::LogCapture log(false);
    {
        // The first sample alone drives T below the stop: alpha 1, its colour only.
        Placed a({0, 0, 0}, 8, 8, 8, constant(1.0f));
        a.shader.params.stopTransp = 0.9f;
        RecordingIlluminator il;
        const Shaded s = shade({&a.shader}, {-1, 4, 4}, {9, 4, 4}, il);
        EXPECT_EQ(s.alpha[0], 1.0f);
        EXPECT_GT(s.color[0], 0.0f);
        a.shader.params.stopTransp = 1e-4f;
        const Shaded all = shade({&a.shader}, {-1, 4, 4}, {9, 4, 4}, il);
        EXPECT_GT(all.color[0], s.color[0]);
    }
    {
        Placed empty({0, 0, 0}, 8, 8, 8, constant(0.0f));
        RecordingIlluminator il;
        const Shaded s = shade({&empty.shader}, {-1, 4, 4}, {9, 4, 4}, il, true, 4, nullptr, 1.0f,
                               {0.25f, 0.5f, 1.0f});
        EXPECT_EQ(s.alpha[0], 0.0f);
        EXPECT_EQ(s.color[1], 0.5f); // the light from behind passes unchanged
    }
    {
        Placed opaque({0, 0, 0}, 8, 8, 8, constant(40.0f));
        RecordingIlluminator il;
        const Shaded s = shade({&opaque.shader}, {-1, 4, 4}, {9, 4, 4}, il, true, 4);
        EXPECT_EQ(s.alpha[0], 1.0f);
        EXPECT_EQ(il.sampleCounter, 1); // all strata on the first sample
    }
}

TEST(SegmentShading, ColourExponent) {
    fluidTesting::LogCapture log(false);
    Placed a({0, 0, 0}, 8, 8, 8, constant(0.1f));
    RecordingIlluminator il;
    const Shaded one = shade({&a.shader}, {-1, 4, 4}, {9, 4, 4}, il, true, 0, nullptr, 1.0f);
    const Shaded two = shade({&a.shader}, {-1, 4, 4}, {9, 4, 4}, il, true, 0, nullptr, 2.0f);
    ASSERT_GT(one.alpha[0], 0.0f);
    EXPECT_NEAR(two.color[0], one.alpha[0] * std::pow(one.color[0] / one.alpha[0], 2.0f), 1e-6f);
    Placed faint({0, 0, 0}, 8, 8, 8, constant(1e-8f));
    const Shaded f1 = shade({&faint.shader}, {-1, 4, 4}, {9, 4, 4}, il, true, 0, nullptr, 1.0f);
    const Shaded f2 = shade({&faint.shader}, {-1, 4, 4}, {9, 4, 4}, il, true, 0, nullptr, 3.0f);
    ASSERT_LT(f1.alpha[0] + f1.alpha[1] + f1.alpha[2], 1e-6f);
    EXPECT_EQ(f2.color[0], f1.color[0]);
}

TEST(SegmentShading, CutterWithNoSurfaceOnTheSegment) {
    fluidTesting::LogCapture log(false);
    Placed a({0, 0, 0}, 8, 8, 8, constant(0.3f));
    BoxCutter far({100, 100, 100}, {101, 101, 101});
    a.shader.cutter = &far;
    RecordingIlluminator il;
    EXPECT_EQ(shade({&a.shader}, {-1, 4, 4}, {9, 4, 4}, il).result, 0);
    a.shader.flags |= kVolFlagInvertCutter;
    const Shaded whole = shade({&a.shader}, {-1, 4, 4}, {9, 4, 4}, il);
    a.shader.cutter = nullptr;
    const Shaded plain = shade({&a.shader}, {-1, 4, 4}, {9, 4, 4}, il);
    EXPECT_EQ(whole.result, 1);
    EXPECT_NEAR(whole.alpha[0], plain.alpha[0], 1e-6f);
    // A cutter box over the middle: inside only, or outside only.
    BoxCutter mid({3, -10, -10}, {5, 10, 10});
    a.shader.cutter = &mid;
    a.shader.flags &= ~kVolFlagInvertCutter;
    const Shaded inside = shade({&a.shader}, {-1, 4, 4}, {9, 4, 4}, il);
    a.shader.flags |= kVolFlagInvertCutter;
    const Shaded outside = shade({&a.shader}, {-1, 4, 4}, {9, 4, 4}, il);
    EXPECT_EQ(inside.result, 1);
    EXPECT_EQ(outside.result, 2);
    // Transmittances of the pieces multiply to the whole.
    EXPECT_NEAR((1 - inside.alpha[0]) * (1 - outside.alpha[0]), 1 - plain.alpha[0], 0.05f);
}

TEST(SegmentShading, TreePathEqualsTheList) {
    fluidTesting::LogCapture log(false);
    for (int count : {11, 1100}) {
        std::vector<std::unique_ptr<Placed>> vols;
        std::vector<const VolumeShader*> list;
        for (int i = 0; i < count; ++i) {
            vols.push_back(std::make_unique<Placed>(
                Vector(float(3 * (i % 11)), float(5 * ((i / 11) % 10)), float(5 * (i / 110))), 4, 4,
                4, constant(0.05f)));
            list.push_back(&vols.back()->shader);
        }
        VolumeInstancesTree tree;
        tree.rebuild(1, true);
        for (int i = 0; i < count; ++i) {
            Vector lo, hi;
            vols[size_t(i)]->shader.box(lo, hi);
            const Vector at(float(3 * (i % 11)), float(5 * ((i / 11) % 10)), float(5 * (i / 110)));
            tree.addVolume(list[size_t(i)], KUtils::StaticBox(at, at + hi));
        }
        RecordingIlluminator il;
        const Shaded viaTree = shade(list, {-1, 2, 2}, {40, 2.5f, 2}, il, true, 0, &tree);
        const Shaded viaList = shade(list, {-1, 2, 2}, {40, 2.5f, 2}, il, true, 0, nullptr);
        EXPECT_GT(viaList.result, 5) << count;
        EXPECT_EQ(viaTree.result, viaList.result) << count;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(viaTree.color[c], viaList.color[c], 1e-5f) << count;
            EXPECT_NEAR(viaTree.alpha[c], viaList.alpha[c], 1e-5f) << count;
        }
        if (count == 11) {
            tree.failed = true;
            tree.built = false;
            const Shaded failed = shade(list, {-1, 2, 2}, {40, 2.5f, 2}, il, true, 0, &tree);
            EXPECT_EQ(failed.result, 0);
        }
    }
}

TEST(SegmentShading, BadInputTouchesNothing) {
    fluidTesting::LogCapture log(false);
    Placed a({0, 0, 0}, 8, 8, 8, constant(0.3f));
    VolumeShader unsized;
    RecordingIlluminator il;
    const std::vector<const VolumeShader*> list{nullptr, &unsized, &a.shader};
    for (Vector p0 : {Vector(NAN, 4, 4), Vector(INFINITY, 4, 4), Vector(4, 4, 4)}) {
        const Shaded s = shade(list, p0, {4, 4, 4}, il, true, 0, nullptr, 1.0f, {0.5f, 0.5f, 0.5f});
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.color[0], 0.5f);
        EXPECT_EQ(s.alpha[0], 0.0f);
    }
    const std::vector<const VolumeShader*> none{nullptr, &unsized};
    EXPECT_EQ(shade(none, {-1, 4, 4}, {9, 4, 4}, il).result, 0);
}

TEST(SegmentPool, RequestsAndReset) {
    const int64_t live = KUtils::vallocTesting::figures().liveBlocks;
    {
        SegmentPool pool;
        for (int n : {1, 17, 100}) {
            for (int i = 0; i < 1000; ++i) {
                MarchState* m = pool.take(n);
                ASSERT_NE(m, nullptr);
                for (int k = 0; k < n; ++k) {
                    EXPECT_EQ(m[k].flags, 0u);
                    EXPECT_EQ(m[k].shader, nullptr);
                    m[k].flags = 7; // dirty for the next request
                }
            }
            pool.reset();
            EXPECT_EQ(KUtils::vallocTesting::figures().liveBlocks, live);
        }
        KUtils::vallocTesting::failNext(1);
        EXPECT_NE(pool.take(16), nullptr); // inline records need no memory
        KUtils::vallocTesting::failNext(1);
        EXPECT_EQ(pool.take(1), nullptr);
        KUtils::vallocTesting::reset();
        SegmentPtrPool ptrs;
        MarchState** p = ptrs.take(40);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[39], nullptr);
    }
    EXPECT_EQ(KUtils::vallocTesting::figures().liveBlocks, live);
}

/*
 * Checks the splatting, the kernel weights, the blur and the abort path on small cubic grids. Most
 * cases give a MovingShader a velocity function, run calcMotionBlur on one thread and read cells
 * back from the map; others call motionBlurKernel or run the blur job directly. The shader raises
 * its abort flag when a chosen title is shown, so a test can stop at an exact pass.
 */
#include "fluid/volume/motion_blur.h"

#include "core/progress_callback.h"
#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/testing/scripted_shader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

class AbortingProgress : public KUtils::ProgressCallback {
public:
    int32_t pollAbort() override { return aborted ? 1 : 0; }
    bool aborted = false;
};

// A shader whose velocity is a function of the cell and whose progress aborts once a title
// containing `abortAt` was shown.
class MovingShader : public ScriptedShader {
public:
    KUtils::ProgressCallback* getProgress() override { return &progress; }
    void progressTitle(const char* text) override {
        // The empty case is tested first because strstr finds an empty string in every title.
        if (!abortAt.empty() && std::strstr(text, abortAt.c_str())) {
            progress.aborted = true;
        }
    }
    AbortingProgress progress;
    std::string abortAt;
};

// With these values path times run from -0.5 to 0.5 and a velocity reads as cells per frame.
// mbSmooth 0 skips the blur, so a test sees the bare normalised splats unless it sets a radius.
void setUp(MovingShader& s, int n, std::function<Vector(const Vector&)> v) {
    const int size[3] = {n, n, n};
    s.setGridSize(size);
    s.velocity = std::move(v);
    s.params.frameSeconds = 1.0f;
    s.params.shutterLength = 1.0f;
    s.params.shutterCenter = 0.0f;
    s.params.mbSmooth = 0;
}

// Works for cubic grids only, since the x size serves as the stride for y and z too.
Vector at(const VolumeShader& s, int x, int y, int z) {
    const int n = s.gridSize[0];
    return s.motionBlurMap.map->elements.data[x + n * (y + n * z)];
}

} // namespace

TEST(MotionBlur, AtRestAndAlongAPath) {
    MovingShader rest;
    setUp(rest, 6, [](const Vector&) { return Vector{}; });
    EXPECT_FALSE(rest.calcMotionBlur(1));
    ASSERT_TRUE(rest.motionBlurMap.valid);
    EXPECT_EQ(at(rest, 2, 3, 4), Vector(0, 0, 0));

    MovingShader one;
    setUp(one, 9,
          [](const Vector& p) { return p == Vector(4, 4, 4) ? Vector(2, 0, 0) : Vector{}; });
    EXPECT_FALSE(one.calcMotionBlur(1));
    // Splats of -v at x - 1, x, x + 1 (A = -0.5, 0, 0.5); the neighbours also keep their own
    // zero vector with weight 1.
    EXPECT_EQ(at(one, 4, 4, 4), Vector(-2, 0, 0));
    // The sum of -2 and 0 over a weight of 1 + 1 gives -1. The moving cell receives only its own
    // splat and so keeps the full -2.
    EXPECT_EQ(at(one, 3, 4, 4), Vector(-1, 0, 0));
    EXPECT_EQ(at(one, 5, 4, 4), Vector(-1, 0, 0));
    EXPECT_EQ(at(one, 6, 4, 4), Vector(0, 0, 0));

    // A shutter that ends before it starts splats nothing: the moving cell keeps weight 0.
    MovingShader backwards;
    setUp(backwards, 9,
          [](const Vector& p) { return p == Vector(4, 4, 4) ? Vector(2, 0, 0) : Vector{}; });
    backwards.params.shutterLength = -1.0f;
    EXPECT_FALSE(backwards.calcMotionBlur(1));
    EXPECT_EQ(at(backwards, 4, 4, 4), Vector(0, 0, 0));
    EXPECT_EQ(at(backwards, 5, 4, 4), Vector(0, 0, 0));
}

TEST(MotionBlur, Kernels) {
    const std::vector<float> k1 = motionBlurKernel(1), k2 = motionBlurKernel(2),
                             k3 = motionBlurKernel(3);
    // These are the counts before the division; they add up to 3, 12 and 27, which is 3 r^2 for
    // each radius.
    const float e1[] = {1, 1, 1}, e2[] = {1, 3, 4, 3, 1}, e3[] = {1, 3, 6, 7, 6, 3, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(k1[size_t(i)], e1[i] / 3.0f);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(k2[size_t(i)], e2[i] / 12.0f);
    }
    for (int i = 0; i < 7; ++i) {
        EXPECT_FLOAT_EQ(k3[size_t(i)], e3[i] / 27.0f);
    }
}

// Blurs a field of ones along x only, with radius 1 and the job's default axes. An inner cell sums
// three weights of 1/3, while a face cell lacks one neighbour and reaches 2/3.
TEST(MotionBlur, BlurAttenuatesAtTheFaces) {
    MovingShader s;
    setUp(s, 5, [](const Vector&) { return Vector{}; });
    const int size[3] = {5, 5, 5};
    ASSERT_TRUE(s.motionBlurMap.allocate(size));
    for (int64_t i = 0; i < 125; ++i) {
        s.motionBlurMap.map->elements.data[i] = {1, 1, 1};
    }
    const std::vector<float> kernel = motionBlurKernel(1);
    MTGaussBlurVelAxis job;
    job.shader = &s;
    job.radius = 1;
    job.kernel = kernel.data();
    job.elements = s.motionBlurMap.map->elements.data;
    job.init(1);
    // 5 is the size of the third axis, over which the blur splits its jobs.
    job.split(5);
    job.run(0, nullptr);
    EXPECT_FLOAT_EQ(at(s, 0, 2, 2).x, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(at(s, 4, 2, 2).x, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(at(s, 2, 2, 2).x, 1.0f);
}

TEST(MotionBlur, AbortAndJunk) {
    MovingShader s;
    setUp(s, 6, [](const Vector&) { return Vector(1, 0, 0); });
    s.params.mbSmooth = 2;
    // By then pass 2 has already blurred the map in place, so the map must come back marked as not
    // valid.
    s.abortAt = "pass 3";
    EXPECT_TRUE(s.calcMotionBlur(1));
    EXPECT_FALSE(s.motionBlurMap.valid);

    // An infinite velocity is taken as rest (with one warning); a huge one is walked only where
    // its splats can land: both finish at once.
    fluidTesting::LogCapture log(false);
    MovingShader junk;
    setUp(junk, 8,
          [](const Vector& p) { return p.x == 0 ? Vector(INFINITY, 0, 0) : Vector(1e30f, 0, 0); });
    EXPECT_FALSE(junk.calcMotionBlur(1));
    EXPECT_TRUE(junk.motionBlurMap.valid);
    // The cells with x = 0 form one 8 * 8 layer, hence 64, reported in one message and not one per
    // cell.
    EXPECT_EQ(log.occurrences("[WARNING] calcMotionBlur: 64 cells with a velocity that is not "
                              "finite, taken as at rest\n"),
              1);
    for (int64_t i = 0; i < 512; ++i) {
        const Vector v = junk.motionBlurMap.map->elements.data[i];
        EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
    }

    // mbSmooth 0 and below skip the blur.
    MovingShader flat;
    setUp(flat, 4, [](const Vector&) { return Vector{}; });
    flat.params.mbSmooth = -3;
    EXPECT_FALSE(flat.calcMotionBlur(1));
    EXPECT_TRUE(flat.motionBlurMap.valid);
}

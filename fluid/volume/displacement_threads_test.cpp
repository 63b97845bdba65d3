/*
 * Prepares displacement on two shaders from two threads and compares the results with those of
 * equal shaders prepared one after the other. Each Ball holds its own frame and shader, so the
 * threads share no input or output here. The comparison is exact, without a tolerance.
 */
#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/global_pool.h"
#include "fluid/volume/testing/scripted_shader.h"
#include "fluid/volume/volume_shader.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

struct Ball {
    // The field is the radius minus the distance to (8, 8, 8): with radius 5 it is 5 at the centre
    // and 0, the surface level, at (13, 8, 8).
    explicit Ball(float radius)
        : frame(makeDenseFrame(16, 16, 16, {{2, [radius](int x, int y, int z) {
                                                 return radius - length(Vector(float(x), float(y),
                                                                               float(z)) -
                                                                        Vector(8, 8, 8));
                                             }}})) {
        setGrid(shader, 16, 16, 16);
        bindChannel(shader, kSlotSurface, *frame, 2);
        shader.params.surfLevel = 0.0f;
        shader.params.displ2d = 1;
        shader.setConstantMap(kMapDisplacement, {1, 1, 1, 1});
    }
    // Declared before the shader, so it outlives the shader bound to it.
    std::unique_ptr<TorvaneFrameData> frame;
    ScriptedShader shader;
};

std::vector<Vector> normals(const VolumeShader& s) {
    return std::vector<Vector>(s.displacementShift.data,
                               s.displacementShift.data + s.displacementShift.count);
}

} // namespace

// The spectrum is one for the process: two preparations at once take turns and both come out
// as each alone.
TEST(DisplacementThreads, TwoShadersPrepareAtOnce) {
    GlobalPool pool;
    Ball a(5.0f), b(3.0f), soloA(5.0f), soloB(3.0f);
    ASSERT_FALSE(soloA.shader.prepareDisplacement(true));
    ASSERT_FALSE(soloB.shader.prepareDisplacement(true));
    // Both start at the failing value, so a result that is never stored fails the checks.
    bool ra = true, rb = true;
    std::thread ta([&] { ra = a.shader.prepareDisplacement(true); });
    std::thread tb([&] { rb = b.shader.prepareDisplacement(true); });
    ta.join();
    tb.join();
    EXPECT_FALSE(ra);
    EXPECT_FALSE(rb);
    EXPECT_EQ(normals(a.shader), normals(soloA.shader));
    EXPECT_EQ(normals(b.shader), normals(soloB.shader));
    // Two empty results would pass the equalities above but fail here.
    EXPECT_NE(normals(a.shader), normals(b.shader));
}

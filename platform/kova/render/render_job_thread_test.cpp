/*
 * Checks that the render job's threading leaves the results unchanged and that no two threads
 * shade with the same thread-data index. The first test renders one scene at 1 and at 8 threads
 * and compares the picture and the planes for exact equality. The second shades with a material
 * that records thread ids per index, then checks the record once the job has returned.
 */
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace KUtils;

// Two lights in two light-select planes over a Lambert plane with GI: the picture and every
// plane are the same bits at 1 and at 8 threads.
TEST(RenderJobThreads, TwoLightSceneIsBitIdenticalAtAnyThreadCount) {
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    TraceScene scene;
    KovaRenderer renderer(scene);
    std::vector<Vector> v = {{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0},
                             {-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}};
    std::vector<TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}, {{4, 5, 6}}, {{4, 6, 7}}};
    renderer.setMeshMaterial(scene.addTriangleMesh(v, t), &grey);
    scene.commit();
    renderer.settings.giDepth = 2;
    RenderChannelTable list;
    list.add("normal");
    list.add("zdepth");
    renderer.channels = &list;
    // The entry numbers match the lightSelect values given to the lights below, so each light has
    // its own planes.
    renderer.lightSelectPlanes = {{"a", 0}, {"b", 1}};
    CoreLightIntegrator lights;
    auto a = std::make_unique<PointLight>(Vector(-2, 0, 4), Color{20, 20, 20});
    a->lightSelect = 0;
    auto b = std::make_unique<RectLight>(Vector(2, 1, 3), Vector(0, 1, 0), Vector(1, 0, 0),
                                         Color{3, 3, 3});
    b->lightSelect = 1;
    b->subdivs = 2;
    lights.add(std::move(a));
    lights.add(std::move(b));
    renderer.lightIntegrator = &lights;
    RenderCamera cam;
    std::string error;
    // 24 x 16 pixels make two tiles, so at 8 threads at most two workers render and the others
    // find no tile left.
    ASSERT_TRUE(cam.setUp(true, {0, -8, 6}, {0, 0, 0}, {0, 0, 1}, 45, 1, 24, 16, error));
    FrameBuffer one(24, 16), eight(24, 16);
    RenderJob(renderer, cam).run(one, 4, 1);
    RenderJob(renderer, cam).run(eight, 4, 8);
    // Exact comparison without a tolerance: a change in the order in which samples are summed
    // could already show.
    EXPECT_EQ(one.rgba(), eight.rgba());
    ASSERT_EQ(one.channels().size(), eight.channels().size());
    for (size_t i = 0; i < one.channels().size(); ++i) {
        EXPECT_EQ(one.channels()[i].first, eight.channels()[i].first);
        EXPECT_EQ(one.channels()[i].second, eight.channels()[i].second) << one.channels()[i].first;
    }
}

// Records which OS thread shades with which thread-data index.
class IndexRecorder final : public Shadeable {
public:
    // Workers shade at the same time, so the lock guards both maps. A set per index keeps the
    // thread ids seen; a second id shows that the index was shared.
    void shade(KovaContext& ctx) override {
        const KovaThreadData* td = ctx.getThreadData();
        std::lock_guard<std::mutex> lock(mutex);
        seen[td->threadDataIndex()].insert(std::this_thread::get_id());
        owner[td->threadDataIndex()] = td->threadIndex();
        ctx.resultColor = Color{1, 1, 1};
    }
    std::mutex mutex;
    std::map<uint32_t, std::set<std::thread::id>> seen;
    std::map<uint32_t, uint32_t> owner;
};

// Stores kept per thread-data index (a primitive's ray records, a light's samplers) are only
// safe when no two threads share an index: thread t owns indices 2t and 2t + 1 here.
TEST(RenderJobThreads, EveryThreadDataIndexBelongsToOneThread) {
    TraceScene scene;
    KovaRenderer renderer(scene);
    IndexRecorder recorder;
    std::vector<Vector> v = {{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0}};
    std::vector<TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}};
    renderer.setMeshMaterial(scene.addTriangleMesh(v, t), &recorder);
    scene.commit();
    renderer.settings.gi = false;
    renderer.settings.threadDataCount = 2;
    RenderCamera cam;
    std::string error;
    ASSERT_TRUE(cam.setUp(true, {0, 0, 8}, {0, 0, 0}, {0, 1, 0}, 45, 1, 64, 64, error));
    FrameBuffer out(64, 64);
    // Two samples per pixel use both thread data of a worker; 4 workers with 2 each give the
    // indices 0 to 7.
    RenderJob(renderer, cam).run(out, 2, 4);
    ASSERT_FALSE(recorder.seen.empty());
    // Only indices that shaded are checked, since a worker may get no tile. Index 5 belongs to
    // thread 5 / 2 = 2.
    for (const auto& [index, threads] : recorder.seen) {
        EXPECT_LT(index, 8u);
        EXPECT_EQ(threads.size(), 1u) << "index " << index;
        EXPECT_EQ(recorder.owner[index], index / 2) << "index " << index;
    }
}

} // namespace

/*
 * Has eight threads ask one render object for instances at the same time and checks that no two
 * nodes share one. Everything that is prepared once is built on the main thread first, and the
 * results are read after all threads have joined. The shaders are then deleted before the scene is
 * reset.
 */
#include "fluid/render/host_volume_shader.h"
#include "fluid/render/render_objects.h"
#include "fluid/render/testing/fake_grid_object.h"
#include "fluid/render/testing/renderer_classes.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using renderTesting::FakeGridServices;

// The renderer may ask for instances from several threads: every node gets its own shader and
// instance, and the component's list holds each once.
TEST(VolumeRenderObjectThreads, ConcurrentInstancesOfOneRenderObject) {
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    host.resetScene();
    renderTesting::useRendererClass(KUtils::kProductionRendererClassId);
    FakeGridServices::instance().attach();
    FakeGridServices::instance().atmosphere = std::make_unique<renderTesting::TestAtmosphere>();
    auto* grid = new renderTesting::FakeGridObject;
    grid->pblock2->SetValue(renderTesting::fg_cells, 0, 4);
    constexpr int kThreads = 8, kPerThread = 4;
    std::vector<INode*> nodes;
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        nodes.push_back(host.CreateObjectNode(grid));
    }
    grid->renderParams();
    grid->frame(); // built before the threads: the grid object's preparation is single-threaded
    host.GetProductionRenderer(); // the host has its renderer before a render starts
    auto* object = static_cast<TrnRender::VolumeShaderKovaObjectMax*>(
        TrnRender::getRenderObject(&grid->component));
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    // Sized in advance so that threads write to separate elements and need no lock. Thread 2 with
    // k = 3 writes index 2 x 4 + 3 = 11.
    std::vector<KUtils::KRenderInstance*> made(nodes.size(), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                const size_t i = size_t(t * kPerThread + k);
                made[i] = object->newRenderInstance(nodes[i], &core, int(i));
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    // A set drops duplicates, so its size equals the node count just when all pointers differ. A
    // single null would still count as distinct, hence the extra check.
    std::set<KUtils::KRenderInstance*> distinct(made.begin(), made.end());
    EXPECT_EQ(distinct.size(), nodes.size());
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(grid->component.shaderCount, int(nodes.size()));
    // The list is in order of arrival, so cleanup walks the list and not the nodes.
    for (int i = 0; i < grid->component.shaderCount; ++i) {
        TrnRender::deleteHostVolumeShader(grid->component.shaders[i]);
    }
    grid->component.shaderCount = 0;
    host.resetScene();
    FakeGridServices::instance().detach();
}

} // namespace

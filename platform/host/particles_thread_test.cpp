// Eight threads read the fixture particle object's positions right after an update: the first
// read fills the cache under its lock, every thread sees the same answers.
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/particles.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Repeats the race three times, since each update gives the threads a new time for which positions
// must be found again.
TEST(FixtureParticlesThreads, PositionsAgreeRightAfterAnUpdate) {
    std::string error;
    ASSERT_NE(KovaHost::ModuleRegistry::instance().load(KOVA_HOST_FIXTURE, error), nullptr)
        << error;
    auto* obj = static_cast<Object*>(KovaHost::HostCore::instance().CreateInstance(
        GEOMOBJECT_CLASS_ID, Class_ID(0x4B564601, 3)));
    ASSERT_NE(obj, nullptr);
    constexpr int kCount = 500;
    ASSERT_TRUE(static_cast<IParamBlock2*>(obj->GetReference(0))->SetValue(0, 0, kCount));
    INode* node = KovaHost::HostCore::instance().CreateObjectNode(obj);
    auto* ext = static_cast<IParticleObjectExt*>(obj->GetInterface(PARTICLEOBJECTEXT_INTERFACE));
    ASSERT_NE(ext, nullptr);
    for (int round = 0; round < 3; ++round) {
        // One frame is 160 ticks, so the rounds run at 0, 160 and 320 ticks.
        ext->UpdateParticles(node, round * 160);
        constexpr int kThreads = 8;
        // All rows have their full size before a thread starts. Each thread writes only its own
        // row, so the results need no lock.
        std::vector<std::vector<Point3>> seen(kThreads, std::vector<Point3>(kCount));
        std::vector<std::thread> readers;
        for (int k = 0; k < kThreads; ++k) {
            // k is captured by value because the loop changes it while threads run. The rest is
            // captured by reference and outlives them through the joins below.
            readers.emplace_back([&, k] {
                for (int i = 0; i < kCount; ++i) {
                    seen[size_t(k)][size_t(i)] = *ext->GetParticlePositionByIndex(i);
                }
            });
        }
        for (std::thread& r : readers) {
            r.join();
        }
        for (int k = 1; k < kThreads; ++k) {
            EXPECT_EQ(seen[size_t(k)], seen[0]) << "thread " << k << " round " << round;
        }
        // With thread 0 checked against the formula, the others are covered too. In round 2 the
        // last particle lies at 499 + 2/30.
        EXPECT_FLOAT_EQ(seen[0][kCount - 1].x, float(kCount - 1) + round / 30.0f);
    }
    KovaHost::ModuleRegistry::instance().unloadAll();
}

} // namespace

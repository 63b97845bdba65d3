/*
 * Checks that one committed scene gives the same answers to eight threads as to a single caller.
 * Seeded generators build the geometry and the rays, and a helper turns each ray into a comparable
 * record of its nearest hit and its occlusion. One test compares the threads with an earlier
 * single-thread pass, the other with a brute-force loop over the children of an expandable
 * primitive. Results are read only after every thread has been joined.
 */
#include "platform/kova/render/testing/test_primitives.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace KUtils;
using namespace KUtils::testing;

// Equality is memberwise and exact, distance included, so a threaded run must reproduce the same
// float and not merely a close one.
struct Answer {
    int result = 0;
    float distance = 0;
    GeometryGenerator* primitive = nullptr;
    bool occluded = false;
    friend bool operator==(const Answer&, const Answer&) = default;
};

// Origins lie on the plane z = -20 and each ray moves at most 0.2 sideways per unit of z, so by z
// = 0 it has drifted at most 4 units on each axis.
std::vector<RaycastQuery> rays(unsigned seed, int count) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(-6.0f, 6.0f), dir(-1.0f, 1.0f);
    std::vector<RaycastQuery> out(static_cast<size_t>(count));
    for (RaycastQuery& q : out) {
        q.setRay(Vector(pos(rng), pos(rng), -20), Vector(dir(rng) * 0.2f, dir(rng) * 0.2f, 1), 0.0f,
                 1e18f);
    }
    return out;
}

Answer ask(TraceScene& scene, RaycastQuery q, uint32_t thread) {
    q.threadIndex = thread;
    Answer a;
    // Copied before intersect writes its hit into q, so the occlusion query starts from the ray's
    // original state.
    RaycastQuery any = q;
    a.result = scene.intersect(q);
    a.distance = q.hitDistance;
    a.primitive = q.hitPrimitive;
    a.occluded = scene.occluded(any);
    return a;
}

// Eight threads at once over one scene answer as one thread does.
TEST(TraceSceneThreads, ConcurrentQueriesAnswerAsOneThread) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> pos(-5.0f, 5.0f);
    std::vector<std::unique_ptr<ShapePrimitive>> shapes;
    TraceScene scene;
    for (int i = 0; i < 500; ++i) {
        // Every third shape, 167 of the 500, gets false for the last argument, so both settings
        // are mixed in one scene.
        shapes.push_back(std::make_unique<ShapePrimitive>(i, Vector(pos(rng), pos(rng), pos(rng)),
                                                          0.3f, i % 3 != 0));
        scene.addPrimitive(shapes.back().get());
    }
    // Two triangles sharing the edge 1-2 form a 12 by 12 square at z = 4.
    std::vector<Vector> vertices = {{-6, -6, 4}, {6, -6, 4}, {-6, 6, 4}, {6, 6, 4}};
    std::vector<TriangleIndices> triangles = {{{0, 1, 2}}, {{1, 3, 2}}};
    scene.addTriangleMesh(vertices, triangles);
    ASSERT_TRUE(scene.commit());

    std::vector<RaycastQuery> queries = rays(3, 4000);
    std::vector<Answer> expected;
    for (const RaycastQuery& q : queries) {
        expected.push_back(ask(scene, q, 0));
    }
    // Sized before the threads start: each thread appends only to its own inner vector, and the
    // outer one never reallocates, so no lock is needed.
    std::vector<std::vector<Answer>> got(8);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (const RaycastQuery& q : queries) {
                got[t].push_back(ask(scene, q, t));
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (const auto& answers : got) {
        EXPECT_TRUE(answers == expected);
    }
}

// First rays from eight threads reach an expandable box together: it loads exactly once and
// every ray gets the brute-force answer over its children.
TEST(TraceSceneThreads, ConcurrentFirstRaysLoadOnce) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-5.0f, 5.0f);
    std::vector<std::unique_ptr<ShapePrimitive>> children;
    std::vector<ShapePrimitive*> raw;
    for (int i = 0; i < 1000; ++i) {
        children.push_back(
            std::make_unique<ShapePrimitive>(i, Vector(pos(rng), pos(rng), pos(rng)), 0.25f, true));
        raw.push_back(children.back().get());
    }
    ExpandingPrimitive expanding(raw);
    TraceScene scene;
    ASSERT_TRUE(scene.addPrimitive(&expanding));
    ASSERT_TRUE(scene.commit());
    std::vector<RaycastQuery> queries = rays(5, 64);

    // The second pass shows that endFrame dropped the loaded children: the build count must rise
    // from 1 to 2.
    for (int frame = 1; frame <= 2; ++frame) {
        std::vector<Answer> answers(queries.size());
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                // Holds each thread until all eight have arrived, so that their first rays overlap
                // instead of running one thread after another.
                while (ready.load() < 8) {
                    std::this_thread::yield();
                }
                // Thread 3 takes rays 3, 11, ... 59. No two threads write the same answer.
                for (size_t i = t; i < queries.size(); i += 8) {
                    answers[i] = ask(scene, queries[i], t);
                }
            });
        }
        for (std::thread& th : threads) {
            th.join();
        }
        EXPECT_EQ(expanding.builds.load(), frame);
        for (size_t i = 0; i < queries.size(); ++i) {
            // hi shrinks to the nearest hit so far, so a later child is searched only up to that
            // distance; best stays -1 on a miss.
            double best = -1, hi = 1e18;
            int who = -1;
            for (ShapePrimitive* c : raw) {
                double t = c->reference(rayOf(queries[i]), 0.0, hi);
                if (t >= 0) {
                    hi = best = t;
                    who = c->id();
                }
            }
            // Asserted rather than expected, because the cast below dereferences the primitive and
            // needs a real hit.
            ASSERT_EQ(answers[i].result != 0, best >= 0) << i;
            ASSERT_EQ(answers[i].occluded, best >= 0) << i;
            if (best >= 0) {
                EXPECT_EQ(static_cast<ShapePrimitive*>(answers[i].primitive)->id(), who) << i;
            }
        }
        scene.endFrame();
        EXPECT_EQ(expanding.releases.load(), frame);
    }
}

} // namespace

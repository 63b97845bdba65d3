/*
 * Exercises the tree end to end: hierarchy shape, builder choice, log lines, level dumps, key
 * lookup and query results. The usual path is to set the environment, reset a tree, add
 * primitives, build, then inspect its public fields or run queries. That order matters, because
 * reset both reads the environment and empties the tree. The tree's records hold plain pointers,
 * so primitives are declared before the tree that uses them and are destroyed after it. Query
 * answers are compared with a direct scan over the same primitives.
 */
#include "fluid/volume/quasi_nd_tree.h"

#include "fluid/volume/testing/tree_fixtures.h"
#include "platform/kova/render/testing/recording_resource_manager.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

using namespace TRNUtils::QuasiNDTree;
using namespace volumeTesting;
using KUtils::StaticBox;
using KUtils::Vector;

namespace {

// Spellings that reset maps to builders 1, 2 and 3, in this order. Tests looping over them expect
// the same behaviour from each builder.
const char* const kBuilders[] = {"sah", "morton", "even"};

StaticBox cube(Vector lo, float size) {
    return StaticBox(lo, lo + Vector(size, size, size));
}

// Owns the primitives and the log they share. A primitive's id is its insertion index, so log
// entries can be read as positions in the add order. Each primitive keeps the address of the log,
// so an instance must stay in place once add has been called.
class Boxes {
public:
    void add(StaticBox b) {
        m_prims.push_back(std::make_unique<RecordingBox>(int(m_prims.size()), b, &log));
    }
    // Ignores the result of addPrimitive, so a set may contain boxes the tree refuses; tests then
    // check primitiveCount instead.
    void into(Tree& t) {
        for (auto& p : m_prims) {
            t.addPrimitive(0, p.get(), nullptr, 0);
        }
    }
    std::vector<int> log;

private:
    std::vector<std::unique_ptr<RecordingBox>> m_prims;
};

// Makes a fresh query for one run. The distance window is lo to hi, and a run leaves its result in
// hitDistance, so each check starts from a new query.
KUtils::RaycastQuery query(Vector o, Vector d, float lo, float hi) {
    KUtils::RaycastQuery q;
    q.setRay(o, d, lo, hi);
    return q;
}

class CapturingLogger : public TreeLogger {
public:
    // Formats at once, since the argument list is only valid during the call. Text beyond 255
    // characters is cut off, which leaves room for the terminator.
    void message(const char* format, ...) override {
        char text[256];
        va_list a;
        va_start(a, format);
        std::vsnprintf(text, sizeof text, format, a);
        va_end(a);
        lines.push_back(text);
    }
    std::vector<std::string> lines;
};

} // namespace

TEST(QuasiNDTree, BuildersOnSmallSets) {
    for (const char* name : kBuilders) {
        BuilderScope scope(name);
        SCOPED_TRACE(name);
        {
            Tree t;
            t.reset(1, nullptr, nullptr);
            // Building with no primitives is a success, not an error: root stays 0 and a query
            // answers 0.
            EXPECT_TRUE(t.build(nullptr, true));
            EXPECT_EQ(t.root, 0u);
            auto q = query({0, 0, 0}, {1, 0, 0}, 0, 100);
            EXPECT_EQ(t.runQuery(q), 0u);
        }
        {
            Boxes b;
            b.add(cube({0, 0, 0}, 1));
            Tree t;
            t.reset(1, nullptr, nullptr);
            b.into(t);
            t.build(nullptr, true);
            // The leaf reference is written out by hand rather than through leafCode, which pins
            // the encoding itself: count 1 in the upper 32 bits, first record 0 shifted left by
            // one, and bit 0 set to mark a leaf, giving 0x100000001.
            EXPECT_EQ(t.root, (uint64_t(1) << 32) | 1u);
        }
        {
            // Three identical boxes: S = 3, t = 6 > 3, one leaf under every builder.
            Boxes b;
            for (int i = 0; i < 3; ++i) {
                b.add(cube({0, 0, 0}, 1));
            }
            Tree t;
            t.reset(1, nullptr, nullptr);
            b.into(t);
            t.build(nullptr, true);
            EXPECT_EQ(t.root, Tree::leafCode(0, 3));
        }
        {
            // Distinct centroids, equal size: split into a node.
            Boxes b;
            b.add(cube({0, 0, 0}, 1));
            b.add(cube({5, 0, 0}, 1));
            Tree t;
            t.reset(1, nullptr, nullptr);
            b.into(t);
            t.build(nullptr, true);
            // A clear bit 0 with a non-zero value means a node reference; zero alone would mean an
            // empty tree. Depth counts the root as a level, so one node over its leaves gives 2.
            EXPECT_EQ(t.root & 1u, 0u);
            EXPECT_NE(t.root, 0u);
            EXPECT_EQ(t.depth, 2u);
        }
        {
            Boxes b;
            b.add(StaticBox(Vector(1, 0, 0), Vector(0, 1, 1))); // inverted in x
            b.add(StaticBox(Vector(0, 0, 0), Vector(INFINITY, 1, 1)));
            b.add(StaticBox(Vector(0, 0, 0), Vector(NAN, 1, 1)));
            b.add(cube({0, 0, 0}, 1));
            Tree t;
            t.reset(1, nullptr, nullptr);
            b.into(t);
            // The inverted, infinite and NaN boxes are turned away as they are added, so only the
            // cube is counted, before any build has run.
            EXPECT_EQ(t.primitiveCount, 1u);
        }
    }
}

// Matching is by the whole string: a different case, a trailing space, an unknown word or no value
// at all gives builder 0. The scope has to exist before reset, which is where the value is read.
TEST(QuasiNDTree, BuilderNamesAreExact) {
    const struct {
        const char* value;
        int builder;
    } cases[] = {{"sah", 1}, {"morton", 2}, {"even", 3}, {"SAH", 0},
                 {"bvh", 0}, {nullptr, 0},  {"even ", 0}};
    for (const auto& c : cases) {
        BuilderScope scope(c.value);
        Tree t;
        t.reset(1, nullptr, nullptr);
        EXPECT_EQ(t.builder, c.builder) << (c.value ? c.value : "(unset)");
    }
}

TEST(QuasiNDTree, LogLinesWithALogger) {
    Boxes b;
    for (int i = 0; i < 5; ++i) {
        b.add(cube({float(3 * i), 0, 0}, 1));
    }
    Tree t;
    t.reset(1, nullptr, nullptr);
    b.into(t);
    CapturingLogger log;
    t.build(&log, true);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "DOZ tree contains 5 primitives.");
    // The build time differs from run to run, so only the text before and after it is compared.
    // rfind with position 0 tests for a prefix without searching further.
    EXPECT_EQ(log.lines[1].rfind("DOZ tree built in ", 0), 0u);
    EXPECT_NE(log.lines[1].find(" ms, depth " + std::to_string(t.depth) + "."), std::string::npos);
}

TEST(QuasiNDTree, EqualNearDistanceVisitsTheRightChildFirst) {
    for (const char* name : {"sah", "even"}) {
        BuilderScope scope(name);
        Boxes b;
        b.add(cube({0, 0, 0}, 2)); // left: the lower centroid
        b.add(cube({1, 1, 1}, 2));
        Tree t;
        t.reset(1, nullptr, nullptr);
        b.into(t);
        t.build(nullptr, true);
        ASSERT_EQ(t.root & 1u, 0u);
        // From inside both boxes both child boxes are entered at tMin.
        auto q = query({1.5f, 1.5f, 1.5f}, {1, 0, 0}, 0, 100);
        t.runQuery(q);
        EXPECT_EQ(b.log, (std::vector<int>{1, 0})) << name;
    }
}

TEST(QuasiNDTree, LevelDumps) {
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("doz_dump_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Returns the vertex count of one OBJ file and checks its form on the way: all three headers
    // present and four vertices per face. A file that cannot be opened yields no headers and so
    // fails here, which means an expected count of 0 still demands that the file exists.
    auto vertices = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::string line;
        int v = 0, f = 0;
        bool headers[3] = {false, false, false};
        while (std::getline(in, line)) {
            v += line.rfind("v ", 0) == 0;
            f += line.rfind("f ", 0) == 0;
            headers[0] |= line == "# Vertices";
            headers[1] |= line == "# Faces";
            headers[2] |= line == "# Quad Faces";
        }
        EXPECT_TRUE(headers[0] && headers[1] && headers[2]) << p;
        EXPECT_EQ(f * 4, v) << p;
        return v;
    };
    {
        // Four boxes apart on a line: root, two nodes, four leaves, depth 3.
        const std::string prefix = (dir / "deep").string();
        // Must be set before reset, which stores the prefix; build then writes the files.
        setenv("KOVA_DOZ_DUMP", prefix.c_str(), 1);
        BuilderScope scope("sah");
        Boxes b;
        for (int i = 0; i < 4; ++i) {
            b.add(cube({float(10 * i), 0, 0}, 1));
        }
        Tree t;
        t.reset(1, nullptr, nullptr);
        b.into(t);
        t.build(nullptr, true);
        ASSERT_EQ(t.depth, 3u);
        // A box has six faces of four separate vertices, 24 in all. The four files therefore hold
        // 1, 0, 2 and 4 boxes, the second one being headers only.
        EXPECT_EQ(vertices(prefix + "_0.obj"), 24);
        EXPECT_EQ(vertices(prefix + "_1.obj"), 0);
        EXPECT_EQ(vertices(prefix + "_2.obj"), 48);
        EXPECT_EQ(vertices(prefix + "_3.obj"), 96);
        EXPECT_FALSE(std::filesystem::exists(prefix + "_4.obj"));
    }
    {
        const std::string prefix = (dir / "leaf").string();
        setenv("KOVA_DOZ_DUMP", prefix.c_str(), 1);
        Boxes b;
        b.add(cube({0, 0, 0}, 1));
        Tree t;
        t.reset(1, nullptr, nullptr);
        b.into(t);
        t.build(nullptr, true);
        EXPECT_EQ(vertices(prefix + "_0.obj"), 24);
        // When the root is itself a leaf, its single box goes to level 0 and no further file is
        // made.
        EXPECT_FALSE(std::filesystem::exists(prefix + "_1.obj"));
    }
    {
        // A folder that does not exist: nothing written, the build succeeds.
        setenv("KOVA_DOZ_DUMP", (dir / "missing" / "p").c_str(), 1);
        Boxes b;
        b.add(cube({0, 0, 0}, 1));
        b.add(cube({4, 0, 0}, 1));
        Tree t;
        t.reset(1, nullptr, nullptr);
        b.into(t);
        // A dump that cannot be written must not turn into a failed build.
        EXPECT_TRUE(t.build(nullptr, true));
    }
    // Stops resets in later tests of this process from picking up the dump prefix.
    unsetenv("KOVA_DOZ_DUMP");
    std::filesystem::remove_all(dir);
}

// Looks keys up in the built tree and compares record addresses with a plain scan. The key of a
// record is the address of its primitive, so keys are distinct while prims owns them all. A tree
// that was never reset or built must answer null.
TEST(QuasiNDTree, FindByKeyMatchesALinearSearch) {
    Tree empty;
    EXPECT_EQ(empty.findByKey(0), nullptr);
    EXPECT_EQ(empty.findByKey(12345), nullptr);

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> pos(0, 50);
    std::vector<std::unique_ptr<KeyedPrimitive>> prims;
    KUtils::testing::RecordingResourceManager manager;
    Tree t;
    t.reset(1, &manager, nullptr);
    for (int i = 0; i < 1000; ++i) {
        prims.push_back(std::make_unique<KeyedPrimitive>(cube({pos(rng), pos(rng), pos(rng)}, 1)));
        EXPECT_EQ(t.addPrimitive(0, prims.back().get(), nullptr, uint64_t(i)), 1);
    }
    EXPECT_EQ(manager.lines().size(), 1000u); // one registerPrimitive each
    t.build(nullptr, true);
    EXPECT_EQ(t.keyedList.count, 1000);
    for (int i = 0; i < 1000; i += 7) {
        const uint64_t key = reinterpret_cast<uint64_t>(prims[size_t(i)].get());
        const Tree::PrimitiveRecord* linear = nullptr;
        for (uint32_t r = 0; r < t.recordCount; ++r) {
            if (t.records[r].key == key) {
                linear = &t.records[r];
            }
        }
        ASSERT_NE(linear, nullptr);
        EXPECT_EQ(t.findByKey(key), linear);
        // One past the key is an address inside the same object, so it can't be the key of another
        // primitive; a lookup that settled for the nearest key would be caught here.
        EXPECT_EQ(t.findByKey(key + 1), nullptr);
    }
    EXPECT_EQ(t.findByKey(0), nullptr);
    // Keyed records stand for on-demand geometry: no primitive until it is attached.
    const uint64_t key = reinterpret_cast<uint64_t>(prims[0].get());
    EXPECT_EQ(t.findByKey(key)->primitive, nullptr);
    // Flags of 0 leave kRecordNoAcquire clear, so such a record has to be acquired before it is
    // intersected.
    EXPECT_EQ(t.findByKey(key)->flags, 0u);
}

// Compares closest-hit, any-hit and collecting queries with a scan over every box, for each
// builder. The seeds are fixed, so all builders face the same boxes and rays.
TEST(QuasiNDTree, QueriesEqualABruteForceScan) {
    const auto prims = randomBoxes(1000, 11);
    const auto rays = randomRays(400, 12);
    for (const char* name : kBuilders) {
        BuilderScope scope(name);
        SCOPED_TRACE(name);
        Tree t;
        t.reset(1, nullptr, nullptr);
        for (const auto& p : prims) {
            t.addPrimitive(0, p.get(), nullptr, 0);
        }
        t.build(nullptr, true);
        int closestChecked = 0;
        for (const TestRay& r : rays) {
            auto q = query(r.o, r.d, r.tMin, r.tMax);
            const KUtils::testing::Ray dr = KUtils::testing::rayOf(q);
            double best = 1e300;
            int bestId = -1;
            std::set<int> crossed, unsure;
            for (const auto& p : prims) {
                const double hit = p->reference(dr, r.tMin, r.tMax);
                if (hit >= 0 && hit < best) {
                    best = hit;
                    bestId = p->id();
                }
                const int c = KUtils::testing::boxCrossed(dr, p->computeBounds(), r.tMin, r.tMax);
                (c == 1 ? crossed : unsure).insert(c == 0 ? -1 : p->id());
            }
            const uint32_t got = t.runQuery(q);
            EXPECT_EQ(got != 0, bestId >= 0);
            if (bestId >= 0 && got) {
                // The tolerance grows with distance: at 99 it is 0.001, near 0 it is about
                // 0.00001.
                EXPECT_NEAR(q.hitDistance, best, 1e-5 * (1 + best));
                ++closestChecked;
            }
            auto any = query(r.o, r.d, r.tMin, r.tMax);
            any.queryFlags = KUtils::kQueryAnyHit;
            // Any-hit may stop at whichever box it meets first, so only the yes or no is compared,
            // not the distance.
            EXPECT_EQ(t.runQuery(any) != 0, bestId >= 0);

            KUtils::testing::CollectedIds ids;
            KUtils::IntersectCollector c;
            c.entries = &ids;
            auto col = query(r.o, r.d, r.tMin, r.tMax);
            col.collector = &c;
            t.runQuery(col);
            const std::set<int> got_ids(ids.ids.begin(), ids.ids.end());
            EXPECT_EQ(got_ids.size(), ids.ids.size()); // no box twice
            // Boxes surely crossed must be reported; those the scan could not decide may be
            // reported or not.
            for (int id : crossed) {
                EXPECT_TRUE(got_ids.count(id)) << "missed box " << id;
            }
            for (int id : got_ids) {
                EXPECT_TRUE(crossed.count(id) || unsure.count(id)) << "extra box " << id;
            }
        }
        // Guards against passing with nothing compared: more than 50 of the 400 rays must have had
        // their distance checked.
        EXPECT_GT(closestChecked, 50);
    }
}

// Checks that moving primitives are intersected where they are at the query's time, not only at
// their start position.
TEST(QuasiNDTree, MovingPrimitivesAtTheQueryTime) {
    std::vector<std::unique_ptr<KUtils::testing::MovingSphere>> spheres;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pos(0, 40), step(-5, 5);
    Tree t;
    t.reset(1, nullptr, nullptr);
    for (int i = 0; i < 300; ++i) {
        const Vector c0(pos(rng), pos(rng), pos(rng));
        spheres.push_back(std::make_unique<KUtils::testing::MovingSphere>(
            c0, c0 + Vector(step(rng), step(rng), step(rng)), 1.0f));
        t.addMovingPrimitive(0, spheres.back().get(), nullptr, 0);
    }
    t.build(nullptr, true);
    const auto rays = randomRays(300, 6);
    int hits = 0;
    for (size_t k = 0; k < rays.size(); ++k) {
        auto q = query(rays[k].o * 0.4f, rays[k].d, 0, 200);
        // Cycles through times 0 to 0.9 in tenths; ray 13, for example, runs at 0.3.
        q.time = float(k % 10) / 10.0f;
        const auto dr = KUtils::testing::rayOf(q);
        double best = 1e300;
        for (const auto& s : spheres) {
            // Recovers the motion from the bounds: the lower corner plus the radius 1 on each axis
            // is the centre at time 0, and the velocity is the step per unit of time. A centre at
            // 10 with step 4 is at 11.2 at time 0.3.
            const KUtils::MovingBox m = s->computeBounds();
            const Vector c0 =
                Vector(m.position.min[0], m.position.min[1], m.position.min[2]) + Vector(1, 1, 1);
            const Vector v(m.velocity.min[0], m.velocity.min[1], m.velocity.min[2]);
            const Vector c = c0 + v * q.time;
            const double cd[3] = {c.x, c.y, c.z};
            // Radius and window repeat those given to the sphere and the query; changing one side
            // alone would make the comparison meaningless.
            const double h = KUtils::testing::sphereHit(dr, cd, 1.0, 0, 200);
            if (h >= 0) {
                best = std::min(best, h);
            }
        }
        const bool hit = t.runQuery(q) != 0;
        EXPECT_EQ(hit, best < 1e300) << k;
        if (hit && best < 1e300) {
            EXPECT_NEAR(q.hitDistance, best, 1e-4 * (1 + best));
            ++hits;
        }
    }
    EXPECT_GT(hits, 10);
}

TEST(QuasiNDTree, SignificantExtent) {
    // The threshold is relative to the size of the ends, not absolute. Adding 1.2e-7 to 1 lands
    // one float step above it and is rejected, just as a single step of 0.0625 is at 1e6. Equal
    // ends, including 0 and 0, are never significant.
    const struct {
        float max, min;
        bool significant;
    } cases[] = {{1, 0, true},
                 {0, 0, false},
                 {1e6f, 1e6f, false},
                 // One float step at 1e6 is not resolvable, two are.
                 {1e6f + 0.0625f, 1e6f, false},
                 {1e6f + 0.125f, 1e6f, true},
                 {1.0f + 1.2e-7f, 1.0f, false},
                 {5, -5, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(isSignificantExtent(c.max, c.min), c.significant) << c.max << " " << c.min;
    }
}

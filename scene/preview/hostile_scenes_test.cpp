// Scene files made to exhaust the preview: a lattice of nested files whose paths multiply, and
// a chain of instancers deep enough to overflow the stack of a recursive walk. Each must end in
// bounded memory, stack and work, with one message.
#include "core/testing/scoped_env.h"
#include "platform/os/testing/cpu_time.h"
#include "scene/preview/asset_search_testing.h"
#include "scene/preview/preview_cache.h"
#include "scene/preview/preview_geometry.h"
#include "scene/preview/testing/preview_testing.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVA_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOVA_SANITIZER_HEAP 1
#endif
#endif
#ifdef KOVA_SANITIZER_HEAP
// The sanitizer allocator's statistics (GCC ships no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace KUtils;
using namespace KUtils::Kvscene::Preview;
using envTesting::ScopedEnv;
using previewTesting::RecordingLog;
using previewTesting::ScratchFolder;
using PBox = KUtils::Kvscene::Preview::Box;

namespace {

constexpr int64_t kMemoryLimit = 512ll << 20;

// Bytes the heap holds now, by whichever allocator the build uses.
int64_t heapInUse() {
#ifdef KOVA_SANITIZER_HEAP
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return int64_t(info.uordblks + info.hblkhd);
#endif
}

struct Loaded {
    KvsceneDesc desc;
    RecordingLog log;
    int visited = 0;
    int64_t heapGrowth = 0;
    double cpuSeconds = 0;
};

std::unique_ptr<Loaded> load(const std::string& path) {
    auto loaded = std::make_unique<Loaded>();
    loaded->desc.settings.logSink = &loaded->log;
    const int64_t before = heapInUse();
    const cpuTesting::ThreadStopwatch watch;
    loaded->desc.fileStamp = FileStamp(CharString(path.c_str()));
    loaded->visited = loadSceneFile(&loaded->desc, nullptr, nullptr);
    loaded->cpuSeconds = watch.seconds();
    loaded->heapGrowth = heapInUse() - before;
    return loaded;
}

int countMessages(const RecordingLog& log, const std::string& start) {
    return int(std::count_if(log.messages.begin(), log.messages.end(),
                             [&](const std::string& m) { return m.rfind(start, 0) == 0; }));
}

const char kBudgetMessage[] = "KovaScene: The scene files make too many preview objects";
const char kChainMessage[] = "KovaScene: instancer chain too deep at \"";

class HostileScenes : public ::testing::Test {
protected:
    HostileScenes() { assetSearchTesting::discardList(); }
    ~HostileScenes() override { assetSearchTesting::discardList(); }

    ScopedEnv assets{"KOVA_ASSETS_PATH", nullptr};
    ScopedEnv base{"KOVA_SCENE_BASE_PATH", nullptr};
    ScratchFolder folder;
};

// Files 0..levels-1 each hold `nodes` nodes and nest file i+1 `refs` times; the last holds the
// nodes alone. The paths multiply as refs^levels while the bytes grow linearly.
void writeLattice(const ScratchFolder& folder, int levels, int nodes, int refs) {
    for (int i = 0; i <= levels; ++i) {
        std::string text;
        for (int n = 0; n < nodes; ++n) {
            const std::string name = "f" + std::to_string(i) + "_n" + std::to_string(n);
            text += "Node " + name + " { geometry = " + name + "_m; }\nGeomStaticMesh " + name +
                    "_m {}\n";
        }
        if (i < levels) {
            const std::string next = folder.at("f" + std::to_string(i + 1) + ".kvscene");
            for (int r = 0; r < refs; ++r) {
                text += "KovaScene f" + std::to_string(i) + "_r" + std::to_string(r) +
                        " { filepath = \"" + next + "\"; }\n";
            }
        }
        folder.write("f" + std::to_string(i) + ".kvscene", text);
    }
}

} // namespace

TEST_F(HostileScenes, NestedLatticesEndAtTheObjectBudget) {
    struct Case {
        const char* name;
        int levels;
        int nodes;
        int refs;
    };
    // 21 files of 100 nodes and two references (~90 KB, 2^20 paths); 15 small files each
    // nesting the next twice (~2 KB, 2^14 paths).
    for (const Case& c : {Case{"lattice", 20, 100, 2}, Case{"fan-out", 14, 1, 2}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder files;
        writeLattice(files, c.levels, c.nodes, c.refs);
        auto loaded = load(files.at("f0.kvscene"));
        EXPECT_GT(loaded->visited, 0) << "the top file still loads";
        EXPECT_EQ(countMessages(loaded->log, kBudgetMessage), 1);
        EXPECT_EQ(loaded->desc.objectVisits, objectVisitBudget(loaded->desc));
        EXPECT_LE(objectVisitBudget(loaded->desc),
                  std::max<int64_t>(kMinObjectVisits, loaded->desc.parsedBytes));
        EXPECT_EQ(loaded->desc.parseCount, c.levels + 1) << "each file parsed once";
        EXPECT_LT(loaded->heapGrowth, kMemoryLimit);
        EXPECT_LT(loaded->cpuSeconds, 60.0);
    }
}

TEST_F(HostileScenes, LegitimateNestingStaysWholeUnderTheBudget) {
    // 12 levels of two references: 8,191 files walked, 3 objects each, all kept.
    writeLattice(folder, 12, 1, 2);
    auto loaded = load(folder.at("f0.kvscene"));
    EXPECT_EQ(countMessages(loaded->log, kBudgetMessage), 0);
    EXPECT_EQ(loaded->desc.nestedWalks, (1 << 13) - 2);
    EXPECT_LT(loaded->desc.objectVisits, kMinObjectVisits);
}

TEST_F(HostileScenes, InstancerChainsEndInBoundedStack) {
    constexpr int kPairs = 100000;
    std::string text = "GeomStaticMesh cube { vertices = ListVector(Vector(-1, -1, -1), "
                       "Vector(1, 1, 1), Vector(1, -1, 1)); faces = ListInt(0, 1, 2); }\n"
                       "Node n0 { geometry = cube; visible = 0; }\n";
    text.reserve(size_t(kPairs) * 160);
    const std::string place =
        "Transform(Matrix(Vector(1,0,0),Vector(0,1,0),Vector(0,0,1)),Vector(0,0,1))";
    for (int i = 1; i <= kPairs; ++i) {
        const std::string g = "g" + std::to_string(i);
        // Real transforms where the test reads boxes; above, a number (all zeros) parses
        // faster and keeps the chain's shape.
        text += "Instancer2 " + g + " { instances = List(0, List(0, " + (i <= 60 ? place : "0") +
                ", 0, n" + std::to_string(i - 1) + ")); }\nNode n" + std::to_string(i) +
                " { geometry = " + g + "; visible = " + (i == kPairs ? "1" : "0") + "; }\n";
    }
    folder.write("chain.kvscene", text);
    auto loaded = load(folder.at("chain.kvscene"));
    ASSERT_GT(loaded->visited, 0);
    KvsceneObjectBase** top = loaded->desc.objectMap.lookup(("n" + std::to_string(kPairs)).c_str());
    ASSERT_NE(top, nullptr);

    const cpuTesting::ThreadStopwatch watch;
    // Past the depth bound the chain is empty, so the top's box is empty too.
    EXPECT_FALSE((*top)->getBoundingBox(0.0).isValid());
    const SceneTotals totals = getSceneTotals(&loaded->desc, 0.0);
    EXPECT_EQ(totals.meshes, 0);
    EXPECT_EQ(countMessages(loaded->log, kChainMessage), 1) << "said once per load";
    EXPECT_EQ(loaded->desc.instancerDepth, 0) << "every level left again";

    // Within the bound the chain is whole: the box of a node 50 links up is the cube moved 50
    // times by one unit along z.
    KvsceneObjectBase** mid = loaded->desc.objectMap.lookup("n50");
    ASSERT_NE(mid, nullptr);
    const PBox box = (*mid)->getBoundingBox(0.0);
    EXPECT_EQ(box.pmin.z, 49.0f);
    EXPECT_EQ(box.pmax.z, 51.0f);
    EXPECT_EQ(box.pmin.x, -1.0f);
    EXPECT_LT(watch.seconds(), 60.0);
}

/*
 * Exercises the preview cache and the scene loader on real scene files written to a scratch
 * folder. The first tests go through the cache and use load counts, parse counts and object
 * pointers to tell a kept scene from a rebuilt one or one reloaded in place. The nested tests skip
 * the cache: a helper fills a description directly, and the checks read its log, object map and
 * counters to see which nested files were walked, parsed or refused. File times are set by hand
 * wherever a stamp matters, so those results do not depend on the clock.
 */
#include "scene/preview/preview_cache.h"

#include "core/testing/scoped_env.h"
#include "scene/lang/parser.h"
#include "scene/preview/asset_search_testing.h"
#include "scene/preview/testing/preview_testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace KUtils;
using namespace KUtils::Kvscene::Preview;
using envTesting::ScopedEnv;
using previewTesting::RecordingLog;
using previewTesting::ScratchFolder;

namespace {

// A node with a mesh, enough to give a preview. Tests edit copies of this text with replacements
// of equal length, so that the file size in the stamp stays the same.
const char kNodeScene[] = "Node a { geometry = m; }\nGeomStaticMesh m {}\n";

// Sets access and modification time alike, down to the nanosecond. The ASSERT leaves only this
// helper: on failure the test is marked failed but runs on with the old time.
void setTime(const std::string& path, time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every test keeps KOVA_ASSETS_PATH to itself: loads put their folders in front of it.
class PreviewCache : public ::testing::Test {
protected:
    // Members are built before this body runs and destroyed after the destructor body, so both
    // discards happen while the two environment variables are held by their ScopedEnv.
    PreviewCache() { assetSearchTesting::discardList(); }
    ~PreviewCache() override { assetSearchTesting::discardList(); }

    ScopedEnv assets{"KOVA_ASSETS_PATH", nullptr};
    ScopedEnv base{"KOVA_SCENE_BASE_PATH", nullptr};
    ScratchFolder folder;
};

} // namespace

// The extra "/./" names the same file but is another key, so each spelling gets its own
// description and its own load. Asking again with the first spelling returns the same pointer and
// leaves its load count at 1. An empty path gives null whether the string is default-made or built
// from "".
TEST_F(PreviewCache, OneFileUnderTwoTextsGivesTwoEntries) {
    const std::string path = folder.write("a.kvscene", kNodeScene);
    const std::string other = folder.path() + "/./a.kvscene";
    KvscenePreviewCache cache;
    KvsceneDesc* first = cache.getPreviewScene(CharString(path.c_str()), nullptr);
    KvsceneDesc* second = cache.getPreviewScene(CharString(other.c_str()), nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(cache.getPreviewScene(CharString(path.c_str()), nullptr), first);
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_EQ(cache.loadCount(path.c_str()), 1);
    EXPECT_EQ(cache.loadCount(other.c_str()), 1);
    EXPECT_EQ(first->parseCount, 1);
    EXPECT_EQ(cache.getPreviewScene(CharString(), nullptr), nullptr);
    EXPECT_EQ(cache.getPreviewScene(CharString(""), nullptr), nullptr);
}

TEST_F(PreviewCache, StampDecidesWhenToRebuild) {
    const std::string path = folder.write("a.kvscene", kNodeScene);
    // A fixed time replaces the one the write left, so the later steps can differ from it by a
    // known amount.
    setTime(path, 1600000000, 0);
    KvscenePreviewCache cache;
    const CharString key(path.c_str());
    ASSERT_NE(cache.getPreviewScene(key, nullptr), nullptr);
    EXPECT_EQ(cache.loadCount(path.c_str()), 1);

    // The time alone changes: rebuilt.
    setTime(path, 1600000100, 0);
    ASSERT_NE(cache.getPreviewScene(key, nullptr), nullptr);
    EXPECT_EQ(cache.loadCount(path.c_str()), 2);

    // The content changes, size and time kept: not noticed.
    std::string same = kNodeScene;
    // Both names are six characters long, so the size does not move and only the time could give
    // the change away.
    same.replace(same.find("Node a"), 6, "Node b");
    folder.write("a.kvscene", same);
    // Writing the file moved its modification time; it has to be put back, or the stamp would
    // differ and the load count would reach 3 here.
    setTime(path, 1600000100, 0);
    KvsceneDesc* kept = cache.getPreviewScene(key, nullptr);
    EXPECT_EQ(cache.loadCount(path.c_str()), 2);
    EXPECT_NE(kept->objectMap.lookup("a"), nullptr);

    // One nanosecond later with the same size: rebuilt.
    setTime(path, 1600000100, 1);
    KvsceneDesc* rebuilt = cache.getPreviewScene(key, nullptr);
    EXPECT_EQ(cache.loadCount(path.c_str()), 3);
    EXPECT_NE(rebuilt->objectMap.lookup("b"), nullptr);
}

// The request after the unlink runs a load that fails, reports to the sink given at construction
// and leaves no entry behind. The counts are 1 for the first load, 2 for the failed one and 3 once
// the file is back, so the load count outlives the dropped entry.
TEST_F(PreviewCache, DeletedFileDropsItsEntry) {
    const std::string path = folder.write("a.kvscene", kNodeScene);
    RecordingLog log;
    KvscenePreviewCache cache(&log);
    const CharString key(path.c_str());
    ASSERT_NE(cache.getPreviewScene(key, nullptr), nullptr);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(cache.getPreviewScene(key, nullptr), nullptr);
    EXPECT_EQ(cache.count(), 0u);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "KovaScene: Error reading file \"" + path + "\"!\n");
    folder.write("a.kvscene", kNodeScene);
    EXPECT_NE(cache.getPreviewScene(key, nullptr), nullptr);
    EXPECT_EQ(cache.loadCount(path.c_str()), 3) << "the failed load counts";
}

// One file parses but holds no object, the other has a syntax error. Both end as null and neither
// leaves an entry in the cache.
TEST_F(PreviewCache, FilesThatGiveNoPreview) {
    const std::string empty = folder.write("empty.kvscene", "// nothing here\n");
    const std::string broken = folder.write("broken.kvscene", "Node a { p = ; }\n");
    KvscenePreviewCache cache;
    EXPECT_EQ(cache.getPreviewScene(CharString(empty.c_str()), nullptr), nullptr);
    EXPECT_EQ(cache.getPreviewScene(CharString(broken.c_str()), nullptr), nullptr);
    EXPECT_EQ(cache.count(), 0u);
}

TEST_F(PreviewCache, SettingsChangesReloadInPlace) {
    const std::string path = folder.write("a.kvscene", kNodeScene);
    setTime(path, 1600000000, 0);
    KvscenePreviewCache cache;
    const CharString key(path.c_str());
    PreviewSettings settings;
    settings.animationMode = 2;
    KvsceneDesc* desc = cache.getPreviewScene(key, &settings);
    ASSERT_NE(desc, nullptr);
    // Put in by hand so that the test can see it survive: a reload in place clears the objects but
    // keeps the mesh file samples.
    desc->meshFileSamples[MeshFileKey{"f.kvmesh", CharString()}][0] = MeshFileSample();
    // The address of the loaded object marks this load; finding the same address later shows that
    // the objects were not made again.
    KvsceneObjectBase* node = *desc->objectMap.lookup("a");

    RecordingLog log;
    settings.logSink = &log;
    EXPECT_EQ(cache.getPreviewScene(key, &settings), desc);
    EXPECT_EQ(*desc->objectMap.lookup("a"), node) << "logSink alone does not reload";
    EXPECT_EQ(desc->settings.logSink, &log) << "but it is copied";

    // An integer field is enough to force a reload, whereas the sink changed above is a pointer
    // and is only copied.
    settings.reserved1 = 65;
    EXPECT_EQ(cache.getPreviewScene(key, &settings), desc);
    EXPECT_EQ(desc->settings.reserved1, 65);
    EXPECT_EQ(desc->meshFileSamples.size(), 1u);
    EXPECT_EQ(desc->parseCount, 1) << "reloaded";
    EXPECT_EQ(cache.loadCount(path.c_str()), 1) << "in place";

    // A reload that fails behind an unchanged stamp leaves the desc cached and empty.
    std::string broken = kNodeScene;
    // Turns "geometry = m;" into "geometry = ;;", a syntax error of the same length, so the size
    // in the stamp is unchanged.
    broken.replace(broken.find("m;"), 2, ";;");
    folder.write("a.kvscene", broken);
    setTime(path, 1600000000, 0);
    // With the time restored the stamp matches, so it takes a changed setting to make the cache
    // read the broken text at all.
    settings.reserved2 = 1;
    EXPECT_EQ(cache.getPreviewScene(key, &settings), desc);
    EXPECT_EQ(desc->objectMap.count(), 0u);
    EXPECT_EQ(cache.getPreviewScene(key, &settings), desc);
}

TEST_F(PreviewCache, LoadPutsTheFolderFirstInTheAssetsPath) {
    const std::string path = folder.write("sub/a.kvscene", kNodeScene);
    KvscenePreviewCache cache;
    ASSERT_NE(cache.getPreviewScene(CharString(path.c_str()), nullptr), nullptr);
    const std::string value = std::getenv("KOVA_ASSETS_PATH");
    // rfind with position 0 can match only at the start, so this tests for a prefix: the folder
    // with its closing slash, then the separator.
    EXPECT_EQ(value.rfind(folder.path() + "/sub/;", 0), 0u) << value;
}

// --- nested files ---

namespace {

// Gives a scene with three objects named after the node: for "t" they are t, t_mesh and t_ref,
// where t_ref is the reference to the target file. Distinct node names keep the objects of
// different files apart in the object map.
std::string nesting(const std::string& node, const std::string& target) {
    return "Node " + node + " { geometry = " + node + "_mesh; }\nGeomStaticMesh " + node +
           "_mesh {}\nKovaScene " + node + "_ref { filepath = \"" + target + "\"; }\n";
}

// The description holds a pointer to the log beside it, so the two must stay at one address; load
// therefore makes the struct on the heap and hands out the owning pointer.
struct Loaded {
    KvsceneDesc desc;
    RecordingLog log;
    int visited = 0;
};

// Does by hand what a load needs, in this order: the sink and the stamp are set first, because
// loadSceneFile reads the file named by the stamp and is given neither settings nor a sink of its
// own.
std::unique_ptr<Loaded> load(const std::string& path) {
    auto loaded = std::make_unique<Loaded>();
    loaded->desc.settings.logSink = &loaded->log;
    loaded->desc.fileStamp = FileStamp(CharString(path.c_str()));
    loaded->visited = loadSceneFile(&loaded->desc, nullptr, nullptr);
    return loaded;
}

// Counts the messages that begin with the given text, so the file names and details that follow it
// need not be spelled out.
int countMessages(const RecordingLog& log, const std::string& start) {
    return int(std::count_if(log.messages.begin(), log.messages.end(),
                             [&](const std::string& m) { return m.rfind(start, 0) == 0; }));
}

const char kParentMessage[] = "KovaScene: Resolved nested *.kvscene file";
const char kDeepMessage[] = "KovaScene: Nested *.kvscene files go too deep or too often";
const char kBudgetMessage[] = "KovaScene: The scene files make too many preview objects";

} // namespace

// The top file refers to itself by its full path, by a relative path, and by a path that leaves
// the folder and comes back. The refusal goes by the resolved file, so each spelling is caught
// once, and the reference object itself stays in the map.
TEST_F(PreviewCache, NestedReferencesToTheTopFileAreRefused) {
    const std::string top = folder.at("top.kvscene");
    for (const std::string& target :
         {top, std::string("./top.kvscene"),
          folder.path() + "/../" + folder.path().substr(folder.path().rfind('/') + 1) +
              "/top.kvscene"}) {
        folder.write("top.kvscene", nesting("t", target));
        auto loaded = load(top);
        EXPECT_GT(loaded->visited, 0) << target;
        EXPECT_EQ(countMessages(loaded->log, kParentMessage), 1) << target;
        EXPECT_NE(loaded->desc.objectMap.lookup("t"), nullptr) << "the rest loads";
        EXPECT_NE(loaded->desc.objectMap.lookup("t_ref"), nullptr);
    }
}

// First top leads to b, which names itself: b loads once and its own reference is refused. Then b
// and c name each other: b and c are walked, and the way back to b is refused before it counts as
// a walk, which leaves 2.
TEST_F(PreviewCache, SelfReferencesAndLoopsEnd) {
    folder.write("top.kvscene", nesting("t", "b.kvscene"));
    folder.write("b.kvscene", nesting("b", "b.kvscene"));
    auto self = load(folder.at("top.kvscene"));
    EXPECT_EQ(countMessages(self->log, kParentMessage), 1);
    EXPECT_NE(self->desc.objectMap.lookup("b"), nullptr);

    folder.write("b.kvscene", nesting("b", "c.kvscene"));
    folder.write("c.kvscene", nesting("c", "b.kvscene"));
    auto loop = load(folder.at("top.kvscene"));
    EXPECT_EQ(countMessages(loop->log, kParentMessage), 1);
    EXPECT_EQ(loop->desc.nestedWalks, 2);
}

// The walks are b, d below b, c, and d below c, hence 4, although only a, b, c and d are parsed.
// Meeting d twice is no loop, since it is not in its own chain. The map keeps the d that was met
// first, the one under rb.
TEST_F(PreviewCache, DiamondIsWalkedUnderEachParent) {
    folder.write("a.kvscene", "KovaScene rb { filepath = \"b.kvscene\"; }\n"
                              "KovaScene rc { filepath = \"c.kvscene\"; }\n");
    folder.write("b.kvscene", nesting("b", folder.at("d.kvscene")));
    folder.write("c.kvscene", nesting("c", folder.at("d.kvscene")));
    folder.write("d.kvscene", "Node d { geometry = dm; }\nGeomStaticMesh dm {}\n");
    auto loaded = load(folder.at("a.kvscene"));
    EXPECT_EQ(loaded->desc.nestedWalks, 4);
    EXPECT_EQ(countMessages(loaded->log, kParentMessage), 0);
    KvsceneObjectBase* d = *loaded->desc.objectMap.lookup("d");
    EXPECT_STREQ(d->fullName.c_str(), "/rb/b_ref/d");
    EXPECT_EQ(loaded->desc.parseCount, 4) << "d named by its resolved path is parsed once";
}

// f0 is the top file, so f1 is level 1 and f32 is level 32, the last one allowed. The reference to
// f33 is refused, which ends the chain with a single message; the files from f33 on are never
// reached.
TEST_F(PreviewCache, DeepChainsStopAt32Levels) {
    for (int i = 0; i < 40; ++i) {
        folder.write("f" + std::to_string(i) + ".kvscene",
                     nesting("n" + std::to_string(i), "f" + std::to_string(i + 1) + ".kvscene"));
    }
    auto loaded = load(folder.at("f0.kvscene"));
    EXPECT_NE(loaded->desc.objectMap.lookup("n32"), nullptr);
    EXPECT_EQ(loaded->desc.objectMap.lookup("n33"), nullptr);
    EXPECT_EQ(countMessages(loaded->log, kDeepMessage), 1);
    EXPECT_EQ(loaded->log.messages.back(),
              "KovaScene: Nested *.kvscene files go too deep or too often at \"f33.kvscene\"; it "
              "is not loaded!\n");
}

// Each file names the next one twice, so the walks double per level: without a bound there would
// be 2 + 4 + ... + 2^20 = 2097150 nested walks. Full paths let both references share one parser,
// and the first descent already reaches l20, so 21 files are parsed. The object budget must stop
// the work before the walk bound does.
TEST_F(PreviewCache, LatticeStopsAtTheObjectBudget) {
    constexpr int kLevels = 20;
    for (int i = 0; i < kLevels; ++i) {
        const std::string next = folder.at("l" + std::to_string(i + 1) + ".kvscene");
        folder.write("l" + std::to_string(i) + ".kvscene",
                     "KovaScene x { filepath = \"" + next + "\"; }\nKovaScene y { filepath = \"" +
                         next + "\"; }\n");
    }
    folder.write("l" + std::to_string(kLevels) + ".kvscene", "Node end {}\n");
    auto loaded = load(folder.at("l0.kvscene"));
    // The work is counted: 2^21 paths, but the visits stop at the budget, each file parsed once.
    EXPECT_EQ(loaded->desc.objectVisits, kMinObjectVisits);
    EXPECT_EQ(countMessages(loaded->log, kBudgetMessage), 1);
    EXPECT_LT(loaded->desc.nestedWalks, kMaxNestedWalks);
    EXPECT_EQ(loaded->desc.parseCount, kLevels + 1);
}

TEST_F(PreviewCache, NestedFilesThatCannotBeRead) {
    // Each reference fails in its own way: a missing file, a syntax error, a folder, a FIFO, a
    // device and a value that is not a string. A failure must stay with its reference, so that the
    // remaining ones are still tried.
    folder.write("top.kvscene", nesting("t", "missing.kvscene") +
                                    "KovaScene bad_ref { filepath = \"bad.kvscene\"; }\n"
                                    "KovaScene dir_ref { filepath = \"dir\"; }\n"
                                    "KovaScene fifo_ref { filepath = \"fifo\"; }\n"
                                    "KovaScene zero_ref { filepath = \"/dev/zero\"; }\n"
                                    "KovaScene number_ref { filepath = 3; }\n");
    folder.write("bad.kvscene", "Node b { p = ; }\n");
    folder.makeFolder("dir");
    // Opening a FIFO for reading normally waits for a writer. None exists here, so a loader that
    // opened it would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(folder.at("fifo").c_str(), 0600), 0);
    auto loaded = load(folder.at("top.kvscene"));
    EXPECT_EQ(countMessages(loaded->log, "KovaScene: File \"missing.kvscene\" is not found!"), 1);
    // Found by name but never opened: nothing blocks on the FIFO or reads the device.
    for (const char* name : {"dir", "fifo", "/dev/zero"}) {
        EXPECT_EQ(countMessages(loaded->log, std::string("KovaScene: File \"") + name +
                                                 "\" is not a regular file!"),
                  1)
            << name;
    }
    ASSERT_EQ(countMessages(loaded->log, "KovaScene: Error parsing file \"bad.kvscene\": \""), 1);
    // The parser that remains is the one of the top file.
    EXPECT_EQ(loaded->desc.parserMap.count(), 1u) << "the failed parser is deleted";
    EXPECT_NE(loaded->desc.objectMap.lookup("bad_ref"), nullptr);
    EXPECT_NE(loaded->desc.objectMap.lookup("number_ref"), nullptr);
}

// By full path both references find the same parser, so top and p make 2 parses. By the bare name
// p is parsed for each reference, making 3; the second parser takes the place of the first, which
// is moved to displacedParsers because objects still use it.
TEST_F(PreviewCache, NestedParsersAreSharedByResolvedPath) {
    folder.write("p.kvscene", "Node pn { geometry = pm; }\nGeomStaticMesh pm {}\n");
    const std::string p = folder.at("p.kvscene");
    folder.write("top.kvscene", "KovaScene r1 { filepath = \"" + p + "\"; }\n" +
                                    "KovaScene r2 { filepath = \"" + p + "\"; }\n");
    auto shared = load(folder.at("top.kvscene"));
    EXPECT_EQ(shared->desc.parseCount, 2);

    folder.write("top.kvscene", "KovaScene r1 { filepath = \"p.kvscene\"; }\n"
                                "KovaScene r2 { filepath = \"p.kvscene\"; }\n");
    auto twice = load(folder.at("top.kvscene"));
    EXPECT_EQ(twice->desc.parseCount, 3);
    EXPECT_EQ(twice->desc.displacedParsers.count(), 1);
    // The objects of the first parse still point into a live parser (ASan).
    KvsceneObjectBase* first = *twice->desc.objectMap.lookup("pn");
    EXPECT_STREQ(first->plugin->getName(), "pn");
    // The map keeps the object of the first reference, the one whose parser was displaced, so
    // reading its name goes through that older parser.
    EXPECT_STREQ(first->fullName.c_str(), "/r1/pn");
}

// inc.kvscene lies beside n.kvscene and not beside the top file, so the include resolves only if
// the folder of the nested file is searched as well. Without it n.kvscene would not parse and "in"
// would be absent.
TEST_F(PreviewCache, NestedIncludesAreFoundThroughTheirFolder) {
    folder.write("sub/inc.kvscene", "GeomStaticMesh im {}\n");
    folder.write("sub/n.kvscene", "#include \"inc.kvscene\"\nNode in { geometry = im; }\n");
    folder.write("top.kvscene", "KovaScene r { filepath = \"sub/n.kvscene\"; }\n");
    auto loaded = load(folder.at("top.kvscene"));
    EXPECT_EQ(countMessages(loaded->log, "KovaScene: Error parsing"), 0);
    EXPECT_NE(loaded->desc.objectMap.lookup("in"), nullptr);
}

/*
 * Checks how asset paths resolve to full file paths, when a path turns relative to the scene
 * folder, how asset ids compare, and how input assets are recorded. The fixture builds a small
 * tree on disk and configures the shared resolution manager with a scene folder, one search folder
 * and one mapping. Since that manager outlives each test, TearDown has to blank its configuration
 * again. The later tests need no files and run without the fixture.
 */
#include "platform/host/asset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class FileResolution : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two runs of the test program at the same time out of each other's
        // folders. Tests within one run reuse the name, so TearDown must remove the tree: mkfifo
        // fails on a path that exists.
        root = fs::temp_directory_path() / ("kovahost_assets_" + std::to_string(getpid()));
        fs::create_directories(root / "scene");
        fs::create_directories(root / "search");
        std::ofstream(root / "scene" / "here.png") << "x";
        std::ofstream(root / "search" / "there.png") << "x";
        std::ofstream(root / "scene" / "mapped.png") << "x";
        ASSERT_EQ(mkfifo((root / "scene" / "pipe.png").c_str(), 0600), 0);
        IFileResolutionManager::GetInstance()->configure(
            (root / "scene").string(), {(root / "search").string()}, {{"old.png", "mapped.png"}});
    }
    void TearDown() override {
        IFileResolutionManager::GetInstance()->configure("", {}, {});
        fs::remove_all(root);
    }
    fs::path root;
};

TEST_F(FileResolution, RegularFilesFoundInOrder) {
    const std::string scene = (root / "scene").string();
    const struct {
        std::string path;
        std::string found;
    } cases[] = {
        {scene + "/here.png", scene + "/here.png"},               // absolute, existing
        {"here.png", scene + "/here.png"},                        // the scene's folder
        {"there.png", (root / "search").string() + "/there.png"}, // a search folder
        {"old.png", scene + "/mapped.png"},                       // the mapping table
        {"missing.png", ""},
        {scene + "/missing.png", ""},
        {"pipe.png", ""}, // a FIFO is no regular file: never opened
        {scene, ""},      // nor is a folder
        {"", ""},
    };
    for (const auto& c : cases) {
        const MSTR got =
            IFileResolutionManager::GetInstance()->GetFullFilePath(KovaHost::toMSTR(c.path), 1);
        EXPECT_EQ(KovaHost::toUtf8(got), c.found) << c.path;
    }
}

// The last two cases rule out a bare prefix comparison: one starts with the scene folder but
// climbs out of it, the other names a sibling folder whose name merely begins with the same
// characters.
TEST_F(FileResolution, PathsInsideTheSceneFolderBecomeRelative) {
    const std::string scene = (root / "scene").string();
    const struct {
        std::string path;
        bool converted;
        std::string result;
    } cases[] = {
        {scene + "/tex/a.png", true, "tex/a.png"},
        {"/elsewhere/a.png", false, "/elsewhere/a.png"},
        {scene + "/../escape.png", false, scene + "/../escape.png"},
        {scene + "x/a.png", false, scene + "x/a.png"},
    };
    for (const auto& c : cases) {
        // The path is converted in place, so p is checked after a refusal too and must then be
        // unchanged.
        MSTR p = KovaHost::toMSTR(c.path);
        EXPECT_EQ(IFileResolutionManager::GetInstance()->MakeRelativePath(p), c.converted)
            << c.path;
        EXPECT_EQ(KovaHost::toUtf8(p), c.result);
    }
}

TEST(AssetUser, IdsPerTypeAndPath) {
    EXPECT_FALSE(AssetUser(u"", 1).IsValid());
    EXPECT_EQ(AssetUser(u"", 1).GetId(), kInvalidAssetId);
    const AssetUser a(u"tex/shared.png", 1);
    const AssetUser b(u"tex/shared.png", 1);
    const AssetUser c(u"tex/shared.png", 2);
    EXPECT_TRUE(a.IsValid());
    EXPECT_EQ(a.GetId(), b.GetId());
    EXPECT_NE(a.GetId(), c.GetId());
    EXPECT_EQ(a.GetType(), 1);
    EXPECT_EQ(a.GetFileName(), u"tex/shared.png");
}

struct Recorder : AssetEnumCallback {
    void RecordAsset(const AssetUser& asset) override { ++records; }
    int records = 0;
};

TEST(PathConfig, RecordsEveryCallAndHandsOnValidAssets) {
    Recorder r;
    IPathConfigMgr* mgr = IPathConfigMgr::GetPathConfigMgr();
    // The counter belongs to the shared manager and may already hold earlier calls, so only the
    // difference is compared.
    const int before = mgr->recordedCalls();
    mgr->RecordInputAsset(AssetUser(u"a.png", 1), r, 0);
    mgr->RecordInputAsset(AssetUser(u"", 1), r, 0);
    EXPECT_EQ(r.records, 1);
    EXPECT_EQ(mgr->recordedCalls(), before + 2);
}

} // namespace

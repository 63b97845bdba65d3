/*
 * Runs the asset search against real files in a scratch folder and compares both the returned flag
 * and the path text left behind. A test lays out its files, sets the search variables through
 * scoped guards, and only then resolves names, because the process-wide directory list is built at
 * first use and would miss a later change of the variable. The fixture keeps that list, and the
 * replaceable folder test behind it, from leaking between tests. The last two tests share the list
 * between threads.
 */
#include "scene/preview/asset_search.h"

#include "core/testing/scoped_env.h"
#include "platform/os/clock_testing.h"
#include "scene/preview/asset_search_testing.h"
#include "scene/preview/testing/preview_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;
using envTesting::ScopedEnv;
using previewTesting::RecordingSink;
using previewTesting::ScratchFolder;

namespace {

// Every test starts and ends with no list built.
class AssetSearch : public ::testing::Test {
protected:
    AssetSearch() { assetSearchTesting::discardList(); }
    // Runs after the test body's locals are gone, so the scoped variables are already restored
    // when the list is dropped. Resetting the hook here also covers a body that an ASSERT ended
    // early.
    ~AssetSearch() override {
        assetSearchTesting::setDirectoryExistsFunction(nullptr);
        assetSearchTesting::discardList();
    }

    ScratchFolder folder;
};

// The flag returned by one resolution and the text the search left in its argument.
struct Resolution {
    bool found;
    std::string path;
};

// Works on a copy because findAssetFile rewrites its argument. With no sink, callback or abort
// flag, the outcome is that of the search alone.
Resolution resolve(const std::string& path) {
    CharString text(path.c_str());
    const bool found = findAssetFile(text, nullptr, nullptr, 0, 0);
    return {found, text.c_str()};
}

} // namespace

TEST_F(AssetSearch, BaseFolderEnvironmentAndDirectoryList) {
    const std::string base = folder.makeFolder("base");
    folder.write("base/rel/a.png");
    // The platform's file calls take '\\' as a separator, so "tex\\a.png" opens tex/a.png.
    folder.write("base/tex/a.png");
    // This file and the next lie where a drive path and a server path would lead if the base
    // folder were put in front of them. Both cases expect "not found", so a wrong join shows up as
    // a hit.
    folder.write("base/C:/x/a.png");
    folder.write("base/server/x/a.png");
    folder.write("base/x/a.png");
    const std::string absolute = folder.write("abs/a.png");
    folder.write("d1/sub/c");
    folder.write("d2/b");
    // Competes with d1/sub/c for the name "sub/c". In d1 the file name alone (d1/c) fails and the
    // whole path (d1/sub/c) succeeds, before d2/c is considered: both forms are tried in one entry
    // before the next entry.
    folder.write("d2/c");
    // The drive path "C:\\x\\e.png" would reach this file if it were tried whole under a list
    // entry. Only its file name may be tried, and no entry holds e.png directly.
    folder.write("d3/C:/x/e.png");
    folder.write("d3/x/f.png");
    const std::string list = folder.at("missing") + ";" + folder.at("d1") + ";" + folder.at("d2") +
                             ";" + folder.at("d3");
    ScopedEnv assets("KOVA_ASSETS_PATH", list.c_str());
    ScopedEnv var("KOVA_TEST_ASSET_FOLDER", folder.at("abs").c_str());

    struct Case {
        const char* base; // KOVA_SCENE_BASE_PATH, null for unset
        std::string path;
        bool found;
        std::string resolved; // the path given when empty
    };
    const std::string slashBase = base + "/";
    // The expected texts also fix the separators: for "\\tex\\a.png" the leading backslash is
    // dropped and a '/' joins the base, while the inner backslash stays as it was given.
    const Case cases[] = {
        {base.c_str(), "rel/a.png", true, base + "/rel/a.png"},
        {slashBase.c_str(), "rel/a.png", true, base + "/rel/a.png"},
        {base.c_str(), "\\tex\\a.png", true, base + "/tex\\a.png"},
        {base.c_str(), absolute, true, absolute},
        {base.c_str(), "C:\\x\\a.png", false, ""},
        {base.c_str(), "\\\\server\\x\\a.png", false, ""},
        {"", "rel/a.png", false, ""},
        {nullptr, "${KOVA_TEST_ASSET_FOLDER}/a.png", true, absolute},
        {nullptr, "b", true, folder.at("d2") + "/b"},
        {nullptr, "sub/c", true, folder.at("d1") + "/sub/c"},
        {nullptr, "C:\\x\\e.png", false, ""},
        {nullptr, "x/f.png", true, folder.at("d3") + "/x/f.png"},
        {nullptr, "nowhere.png", false, ""},
    };
    for (const Case& c : cases) {
        // Set anew for each case and restored at the end of the iteration, so no case sees the
        // base of the one before. The asset list variable stays the same throughout.
        ScopedEnv baseVar("KOVA_SCENE_BASE_PATH", c.base);
        const Resolution r = resolve(c.path);
        EXPECT_EQ(r.found, c.found) << c.path << " with base " << (c.base ? c.base : "(unset)");
        EXPECT_EQ(r.path, c.resolved.empty() ? c.path : c.resolved) << c.path;
    }
}

TEST_F(AssetSearch, MissingAssetAbortsThroughTheSink) {
    // Unset, so that folders configured on the machine running the test cannot supply the file.
    ScopedEnv assets("KOVA_ASSETS_PATH", nullptr);
    RecordingSink sink;
    CharString path("missing/a.png");
    // Of the three calls here only the last has both the abort flag and a sink. The single error
    // and single abort checked below therefore show that neither condition is enough alone.
    EXPECT_FALSE(findAssetFile(path, &sink, nullptr, 0, 0));
    EXPECT_TRUE(sink.errors.empty()) << "no abort flag, no message";
    EXPECT_FALSE(findAssetFile(path, nullptr, nullptr, 1, 0));
    EXPECT_FALSE(findAssetFile(path, &sink, nullptr, 1, 0));
    EXPECT_STREQ(path.c_str(), "missing/a.png");
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], "Missing asset \"missing/a.png\"; aborting render");
    EXPECT_EQ(sink.aborts, std::vector<int>{1});
}

TEST_F(AssetSearch, CallbackAnswerReplacesTheResult) {
    // Answers the opposite of what the search found, so the returned value can only have come from
    // the callback.
    struct Callback : AssetCallback {
        bool assetFound(CharString& path, int b) override {
            calls.push_back("found " + std::string(path.c_str()) + " " + std::to_string(b));
            return false;
        }
        bool assetMissing(CharString& path, int c, int a, int b) override {
            calls.push_back("missing " + std::string(path.c_str()) + " " + std::to_string(c) + " " +
                            std::to_string(a) + " " + std::to_string(b));
            return true;
        }
        std::vector<std::string> calls;
    } callback;
    ScopedEnv assets("KOVA_ASSETS_PATH", nullptr);
    const std::string file = folder.write("here.png");
    CharString present(file.c_str());
    // The numbers a = 1, b = 2 and c = 3 differ so that a swapped argument is visible: assetFound
    // receives b and records "2", assetMissing receives c, a, b and records "3 1 2".
    EXPECT_FALSE(resolveAsset(present, nullptr, &callback, 0, 1, 2, 3));
    CharString absent("absent.png");
    EXPECT_TRUE(resolveAsset(absent, nullptr, &callback, 0, 1, 2, 3));
    ASSERT_EQ(callback.calls.size(), 2u);
    EXPECT_EQ(callback.calls[0], "found " + file + " 2");
    EXPECT_EQ(callback.calls[1], "missing absent.png 3 1 2");
}

TEST_F(AssetSearch, OnlyRegularFilesAreFound) {
    const std::string sub = folder.makeFolder("d/sub");
    const std::string fifo = folder.at("d/pipe");
    // Opening a FIFO for reading normally waits for a writer, and there is none here. A search
    // that opened it would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ScopedEnv assets("KOVA_ASSETS_PATH", folder.at("d").c_str());
    EXPECT_FALSE(isAssetFile(sub.c_str()));
    EXPECT_FALSE(isAssetFile(fifo.c_str())) << "a FIFO is never opened";
    EXPECT_FALSE(resolve(sub).found);
    EXPECT_FALSE(resolve(fifo).found);
    EXPECT_FALSE(resolve("pipe").found) << "nor through the directory list";
    EXPECT_FALSE(resolve("sub").found);
}

TEST_F(AssetSearch, CandidatesLongerThan2047AreNotTried) {
    // A folder whose path with a '/' is 2,040 characters long.
    std::string relative;
    // Adds pieces of 100 characters until the length, counted with a final '/', is at least 1,940.
    // The last piece starts below 1,940, so the loop ends below 2,040 and the padding is 1 to 100
    // characters: never empty, and short enough for one folder name.
    while (folder.path().size() + 1 + relative.size() + 1 < 2040 - 100) {
        relative += std::string(99, 'a') + "/";
    }
    const size_t pad = 2040 - (folder.path().size() + 1 + relative.size() + 1);
    relative += std::string(pad, 'b');
    const std::string deep = folder.makeFolder(relative);
    // The two lengths below rest on this sum: 2,040 plus the 7 characters of "short.p" is 2,047,
    // and plus the 8 of "longer.p" is 2,048.
    ASSERT_EQ(deep.size() + 1, 2040u);
    folder.write(relative + "/short.p");  // 2,047 characters
    folder.write(relative + "/longer.p"); // 2,048 characters
    ScopedEnv assets("KOVA_ASSETS_PATH", deep.c_str());
    EXPECT_TRUE(resolve("short.p").found);
    // The file exists, so its length alone keeps it from being found.
    EXPECT_FALSE(resolve("longer.p").found);
}

TEST_F(AssetSearch, ListKeepsExistingEntriesInOrder) {
    const std::string d1 = folder.makeFolder("one");
    const std::string d2 = folder.makeFolder("two");
    const std::string file = folder.write("file");
    // Holds an empty entry, a missing folder and a closing ';'. None of them may leave a trace in
    // the list, such as a stray ';'.
    const std::string value = d1 + ";;" + folder.at("gone") + ";" + d2 + ";" + file + ";";
    ScopedEnv assets("KOVA_ASSETS_PATH", value.c_str());
    const auto list = loadAssetsPathList(nullptr);
    ASSERT_TRUE(list);
    // fileExistsUtf8 also accepts a file, as the folder test always has.
    EXPECT_STREQ(list->c_str(), (d1 + ";" + d2 + ";" + file + ";").c_str());
    // Compares pointers, not text: a second build would give equal text at another address.
    EXPECT_EQ(loadAssetsPathList(nullptr).get(), list.get()) << "built once";
}

TEST_F(AssetSearch, UnsetVariableGivesTheEmptyList) {
    ScopedEnv assets("KOVA_ASSETS_PATH", nullptr);
    const auto list = loadAssetsPathList(nullptr);
    // A list built from nothing is an empty string, which differs from the null that currentList
    // gives when no list is built.
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isEmpty());
}

TEST_F(AssetSearch, SetAssetsSearchPathPutsTheFolderFirstOnce) {
    const std::string job = folder.makeFolder("job");
    folder.write("job/j.png");
    const std::string other = folder.makeFolder("other");
    ScopedEnv assets("KOVA_ASSETS_PATH", other.c_str());
    // Builds the list without the job folder. Finding j.png later therefore proves that the old
    // list was dropped.
    EXPECT_FALSE(resolve("j.png").found);
    RecordingSink sink;
    setAssetsSearchPath(job.c_str(), &sink);
    // The repeated folder, the empty string and null must all leave the variable alone, which is
    // why one report is expected after four calls.
    setAssetsSearchPath(job.c_str(), &sink);
    setAssetsSearchPath("", &sink);
    setAssetsSearchPath(nullptr, &sink);
    const std::string expected = job + "/;" + other;
    EXPECT_STREQ(std::getenv("KOVA_ASSETS_PATH"), expected.c_str());
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0], "Setting assets search paths to \"" + expected + "\"");
    // Has to be checked before the next resolution, which builds the list again.
    EXPECT_FALSE(assetSearchTesting::currentList()) << "the list is discarded";
    const Resolution r = resolve("j.png");
    EXPECT_TRUE(r.found);
    // The entry for the job folder ends in '/', and the candidate made from it gets no second one.
    EXPECT_EQ(r.path, job + "/j.png");
}

TEST_F(AssetSearch, SlowExistenceTestsAreReported) {
    // Static because the hook is a plain function pointer: the lambda passed for it cannot capture
    // a local clock.
    static KovaOS::FakeClock clock;
    KovaOS::ClockScope scope(clock);
    assetSearchTesting::setDirectoryExistsFunction([](const char* path) {
        // Each folder test appears to take 1,500 ms, past the one-second limit, and is reported as
        // 1.50 seconds.
        clock.advance(1500);
        return std::string(path).find("slow-ok") != std::string::npos;
    });
    ScopedEnv assets("KOVA_ASSETS_PATH", "/slow-ok;/slow-gone");
    RecordingSink sink;
    const auto list = loadAssetsPathList(&sink);
    EXPECT_STREQ(list->c_str(), "/slow-ok;");
    // Two slow entries give two lines each, whether or not the folder exists.
    ASSERT_EQ(sink.infos.size(), 4u);
    EXPECT_EQ(sink.infos[0], "Time for checking KOVA_ASSETS_PATH path \"/slow-ok\" : 1.50 "
                             "seconds! Path was accessible.\n");
    EXPECT_EQ(sink.infos[1], "Removing \"/slow-ok\" from the KOVA_ASSETS_PATH environment "
                             "variable will speed up rendering!\n");
    EXPECT_EQ(sink.infos[2], "Time for checking KOVA_ASSETS_PATH path \"/slow-gone\" : 1.50 "
                             "seconds! Path was not accessible.\n");
    // Forces a second build, this time with no sink to report to. The slow tests must still give
    // the same list.
    assetSearchTesting::discardList();
    const auto silent = loadAssetsPathList(nullptr);
    EXPECT_STREQ(silent->c_str(), "/slow-ok;");
}

TEST_F(AssetSearch, HostileEnvironmentsEnd) {
    std::string value;
    // Repeats three kinds of entry 1,000 times each: a 3,000-character name, an empty entry and
    // the scratch folder.
    for (int i = 0; i < 3000; ++i) {
        value += i % 3 == 0 ? std::string(3000, 'q') : (i % 3 == 1 ? "" : folder.path());
        value += ";";
    }
    ScopedEnv assets("KOVA_ASSETS_PATH", value.c_str());
    // Expanding this value again and again would double it each round: 2 references, then 4, and
    // 1,024 after ten. The resolution has to stop by itself and report the file as missing.
    ScopedEnv loop("KOVA_SELF", "${KOVA_SELF}${KOVA_SELF}");
    EXPECT_FALSE(resolve("${KOVA_SELF}/a.png").found);
    EXPECT_FALSE(resolve("absent.png").found);
}

namespace {

// At namespace scope because the counting lambda must convert to a plain function pointer, and
// atomic because any of the threads may run the build.
std::atomic<int> g_existenceCalls{0};

} // namespace

TEST_F(AssetSearch, ConcurrentFirstResolutionsBuildTheListOnce) {
    const std::string d = folder.makeFolder("d");
    folder.write("d/t.png");
    ScopedEnv assets("KOVA_ASSETS_PATH", d.c_str());
    g_existenceCalls = 0;
    assetSearchTesting::setDirectoryExistsFunction([](const char*) {
        ++g_existenceCalls;
        return true;
    });
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            CharString path("t.png");
            if (findAssetFile(path, nullptr, nullptr, 0, 0)) {
                ++found;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Every thread must succeed, including those that arrive while another is building the list.
    EXPECT_EQ(found.load(), 8);
    // The variable has one entry, so one build makes one call. Each further build would add
    // another.
    EXPECT_EQ(g_existenceCalls.load(), 1);
}

TEST_F(AssetSearch, ListChangesWhileOthersResolve) {
    const std::string d = folder.makeFolder("d");
    folder.write("d/t.png");
    ScopedEnv assets("KOVA_ASSETS_PATH", d.c_str());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            // The w0 to w199 folders are never created, so a rebuilt list drops them and still
            // holds d. Each name is new because a folder already in the variable would change
            // nothing and discard no list.
            setAssetsSearchPath((folder.path() + "/w" + std::to_string(i)).c_str(), nullptr);
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            // Whichever list a reader meets, old or rebuilt, t.png has to be found.
            while (!stop) {
                CharString path("t.png");
                EXPECT_TRUE(findAssetFile(path, nullptr, nullptr, 0, 0));
            }
        });
    }
    writer.join();
    for (std::thread& t : readers) {
        t.join();
    }
}

/*
 * Tests importer path building, library binding and Field3D imports against real shared libraries
 * and small files written to a temporary folder. The binding is process-wide, so tests that change
 * it start from unloadImporterDlls and unbind again at the end. The fixture class binds Field3D
 * before its tests, which then write a file, import it with a mapping string and compare result
 * codes, channel masks and voxels. Environment variables make the test library fail on demand,
 * which reaches paths that a good file cannot.
 */
#include "fluid/cache/channel_mappings.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/frame_import.h"
#include "fluid/cache/importers.h"
#include "fluid/cache/testing/f3d_builder.h"
#include "fluid/cache/testing/frame_builder.h"
#include "fluid/cache/testing/ixt_builder.h"
#include "fluid/util/cache_file_filter.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/field3dio/testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace CacheIO;
using namespace cacheTesting;
namespace fs = std::filesystem;

namespace {

const std::string kModules = KOVA_MODULES_DIR;
// The library in this folder opens but does not bind, which separates "loaded" from "usable" in
// the tests below.
const std::string kNoEntry = KOVA_F3D_NOENTRY_DIR;

// A folder of fixture files removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the name must be a writable array and
        // not a string literal.
        char name[] = "/tmp/importers_XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
    // An existing file of the same name is replaced, so a test can reuse one name in a loop. Empty
    // bytes give an empty file, enough where only existence is tested.
    std::string write(const std::string& file, const Bytes& bytes) const {
        const fs::path p = path / file;
        FILE* f = std::fopen(p.c_str(), "wb");
        if (!bytes.empty()) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        }
        std::fclose(f);
        return p.string();
    }
};

struct EnvSwitch {
    const char* name;
    EnvSwitch(const char* name, const char* value) : name(name) { setenv(name, value, 1); }
    // Removes the variable instead of restoring an earlier value. Removing it twice is harmless,
    // which States relies on when it clears the variable before the scope ends.
    ~EnvSwitch() { unsetenv(name); }
};

// Cell i holds scale * i, so an expected voxel is a simple product: ramp(12, 0.5) runs from 0 to
// 5.5.
std::vector<float> ramp(int n, float scale) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        v[size_t(i)] = scale * float(i);
    }
    return v;
}

class Importers : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops whatever binding an earlier test left, since a library that is still held would
        // not be loaded and initialized again.
        unloadImporterDlls();
        ASSERT_EQ(loadImporterDlls(1, kModules.c_str(), "kova") & 1, 1);
    }
    void TearDown() override { unloadImporterDlls(); }

    // 3 x 2 x 2: density 0.5 i, temperature 10 i, vel.x/y/z and a flagged distance.
    std::string smokeFile(const std::vector<std::string>& names = {"density", "temperature"}) {
        std::vector<F3DChannel> channels;
        // The factor doubles with each channel in the list: 0.5, 1, 2, 4. Expected values
        // therefore depend on the order of names. Each ramp has 12 values for the 3 * 2 * 2 cells.
        float k = 0.5f;
        for (const std::string& n : names) {
            channels.push_back({n, uint8_t(n == "dist" ? 1 : 0), ramp(12, k)});
            k *= 2.0f;
        }
        return dir.write("smoke_0001.f3d",
                         f3dFile(3, 2, 2, channels, {2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3}));
    }

    TempDir dir;
};

} // namespace

TEST(ImporterPaths, BuildTable) {
    TempDir d;
    d.write("field3dio_kova.so", {});
    const std::string dirPath = d.path.string();
    struct Case {
        std::string directories;
        const char* suffix;
        bool found;
        std::string expected;
    };
    // The rows cover a bare name without folders, a missing suffix that makes the folder
    // irrelevant, a folder with and without its final slash, a first folder that lacks the file,
    // and a list with no match.
    const std::vector<Case> cases = {
        {"", "kova", true, "field3dio_kova.so"},
        {dirPath, "", true, "field3dio.so"},
        {dirPath, "kova", true, dirPath + "/field3dio_kova.so"},
        {dirPath + "/", "kova", true, dirPath + "/field3dio_kova.so"},
        {"/nowhere;" + dirPath, "kova", true, dirPath + "/field3dio_kova.so"},
        {"/nowhere;/also/not", "kova", false, ""},
    };
    for (const Case& c : cases) {
        // Filled beforehand so that the last row proves a failed search empties the result.
        std::string out = "stale";
        EXPECT_EQ(buildImporterDllPath(out, "field3dio", c.directories.c_str(), c.suffix), c.found)
            << c.directories;
        EXPECT_EQ(out, c.expected) << c.directories;
    }
}

TEST(ImporterBinding, States) {
    unloadImporterDlls();
    EXPECT_FALSE(isField3DImporterLoaded());
    TorvaneFrameData f;
    // The path does not exist, but the unbound importer is reported before any file is opened.
    EXPECT_EQ(importFrameF3D("/x.f3d", &f, "2,density;", false), 2);
    {
        EnvSwitch fail(field3dTesting::kFailInitialize, "1");
        EXPECT_EQ(loadImporterDlls(1, kModules.c_str(), "kova"), 0);
        EXPECT_FALSE(isField3DImporterLoaded());
        EXPECT_EQ(importFrameF3D("/x.f3d", &f, "2,density;", false), 2);
        // Not retried while the library stays loaded.
        unsetenv(field3dTesting::kFailInitialize);
        // The cause of the failure is gone, yet the answer is still 0: the handle is held, so
        // Initialize is not called again until an unload.
        EXPECT_EQ(loadImporterDlls(1, kModules.c_str(), "kova"), 0);
    }
    unloadImporterDlls();
    EXPECT_EQ(loadImporterDlls(1, kNoEntry.c_str(), "kova"), 0);
    EXPECT_FALSE(isField3DImporterLoaded());
    // The path is recorded as soon as the library opens, before binding, so it is known even
    // though the importer is unbound.
    EXPECT_EQ(importerPath(0), kNoEntry + "/field3dio_kova.so");
    unloadImporterDlls();
    EXPECT_EQ(loadImporterDlls(1, "/nowhere", "kova"), 0);
    // Here no file was found, so nothing was opened and no path was recorded.
    EXPECT_EQ(importerPath(0), "");
    EXPECT_EQ(loadImporterDlls(1, (kModules + "/").c_str(), "kova"), 1);
    EXPECT_TRUE(isField3DImporterLoaded());
    // Both importers are asked for, but only the Field3D bit is compared, so the test does not
    // depend on an OpenVDB library being in the folder.
    EXPECT_EQ(loadImporterDlls(3, kModules.c_str(), "kova") & 1, 1);
    unloadImporterDlls();
}

// The cache file dialog offers the formats of the importers that are bound, and no others.
TEST(ImporterBinding, TheFileFilterFollowsTheBoundImporters) {
    auto codes = [] {
        TRNUtils::TrnArray<int> c;
        char16_t buffer[512];
        TRNUtils::buildCacheFileFilter(7, c, buffer, 512);
        std::vector<int> out;
        for (int i = 0; i < c.count; ++i) {
            out.push_back(c[i]);
        }
        return out;
    };
    unloadImporterDlls();
    // Code 1 is offered with no importer bound; code 2 comes and goes with Field3D.
    EXPECT_EQ(codes(), (std::vector<int>{1}));
    ASSERT_EQ(loadImporterDlls(1, kModules.c_str(), "kova"), 1);
    EXPECT_EQ(codes(), (std::vector<int>{1, 2}));
    unloadImporterDlls();
    EXPECT_EQ(loadImporterDlls(1, kNoEntry.c_str(), "kova"), 0); // bound without an entry
    EXPECT_EQ(codes(), (std::vector<int>{1}));
    unloadImporterDlls();
}

// The module binds what lies beside its own file, never a library planted in the working folder.
TEST(ImporterBinding, PlantedLibraryInWorkingFolderIsNotLoaded) {
    unloadImporterDlls();
    TempDir planted;
    // The planted copy is the library that cannot bind. Had it been picked up, the importer would
    // be unbound and the check after the load would fail.
    fs::copy_file(kNoEntry + "/field3dio_kova.so", planted.path / "field3dio_kova.so");
    const fs::path before = fs::current_path();
    fs::current_path(planted.path);
    loadImporterDlls(1, kModules.c_str(), "kova");
    // The working folder is restored before planted is destroyed, so the process is not left in a
    // deleted folder.
    fs::current_path(before);
    EXPECT_TRUE(isField3DImporterLoaded());
    // rfind with start position 0 matches only at the beginning, so this tests that the path
    // starts with kModules.
    EXPECT_EQ(importerPath(0).rfind(kModules, 0), 0u) << importerPath(0);
    unloadImporterDlls();
    // The module's own folder: the folder of the program file holding this library.
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(moduleFolderOf(reinterpret_cast<const void*>(&loadImporterDlls)),
              fs::path(std::string(exe, size_t(n))).parent_path().string());
}

TEST_F(Importers, Field3DWithoutMappingGives9) {
    const std::string path = smokeFile();
    TorvaneFrameData f;
    fluidTesting::LogCapture log;
    // An empty mapping is refused by the module itself, with a log message. The second call below
    // has a mapping, so that 9 comes from the importer, which finds no channel of that name.
    EXPECT_EQ(importFrameF3D(path.c_str(), &f, "", false), 9);
    EXPECT_EQ(log.occurrences("Trying to import F3D files with no mappings specified!\n"), 1);
    EXPECT_EQ(importFrameF3D(path.c_str(), &f, "3,nothing_here;", false), 9);
}

TEST_F(Importers, Field3DFillsMappedSlots) {
    const std::string path = smokeFile();
    TorvaneFrameData f;
    ASSERT_EQ(importFrameF3D(path.c_str(), &f, "2,density;1,temperature;", false), 0);
    EXPECT_EQ(f.gridSize[0], 3);
    EXPECT_EQ(f.gridSize[2], 2);
    EXPECT_EQ(f.gridTransform[9], 1.0f);
    // Channels 1 and 2 set bits 0x2 and 0x4, together 0x6.
    EXPECT_EQ(f.channelMask, 0x6);
    EXPECT_EQ(f.hasChannel(2), 1);
    EXPECT_EQ(f.hasChannel(3), 0);
    EXPECT_EQ(f.compressedSize, 1);
    ChannelSlot* smoke = f.getChannel(2);
    ASSERT_TRUE(smoke->present);
    // Density is the first channel, so cell 5 holds 0.5 * 5 = 2.5. Temperature is the second with
    // factor 1, so cell 11 holds 11.
    EXPECT_EQ(smoke->data->valueAt(5), 2.5f);
    ChannelSlot* temp = f.getChannel(1);
    ASSERT_TRUE(temp->present);
    EXPECT_EQ(temp->data->valueAt(11), 11.0f);
    EXPECT_FALSE(f.getChannel(10)->present);

    TorvaneFrameData info;
    ASSERT_EQ(importFrameF3D(path.c_str(), &info, "2,density;", true), 0);
    EXPECT_EQ(info.channelMask, 0x4);
    // An info-only import reports the channel in the mask but allocates no voxels for it.
    EXPECT_EQ(info.slots[2].data, nullptr);
}

TEST_F(Importers, IncompleteVelocityIsDropped) {
    const std::string path = smokeFile({"density", "vx", "vy"});
    TorvaneFrameData f;
    ASSERT_EQ(importFrameF3D(path.c_str(), &f, "2,density;4,vx;5,vy;", false), 0);
    // Two of the three components are mapped, so both go: bits 4 and 5 are cleared and their slots
    // are no longer present, while density stays.
    EXPECT_EQ(f.channelMask & 0x70, 0);
    EXPECT_FALSE(f.getChannel(4)->present);
    EXPECT_FALSE(f.getChannel(5)->present);
    EXPECT_TRUE(f.getChannel(2)->present);
}

TEST_F(Importers, VelocityGivesSpeedAndColourSplits) {
    const std::string path = smokeFile({"density", "vx", "vy", "vz"});
    TorvaneFrameData f;
    ASSERT_EQ(importFrameF3D(path.c_str(), &f, "2,density;4,vx;5,vy;6,vz;", false), 0);
    EXPECT_EQ(f.channelMask & 0x70, 0x70);
    // Channel 3 is neither in the file nor in the mapping; its values are derived from channels 4,
    // 5 and 6.
    ChannelSlot* speed = f.getChannel(3);
    ASSERT_TRUE(speed->present);
    // vx = 1 i, vy = 2 i, vz = 4 i: |v| = sqrt(21) i.
    EXPECT_NEAR(speed->data->valueAt(7), std::sqrt(21.0f) * 7.0f, 1e-4);
}

TEST_F(Importers, ImporterCodesPassThrough) {
    const std::string path = smokeFile();
    for (const char* code : {"5", "6"}) {
        // Forces the importer's result although the file is good, so the code can be followed
        // through both import functions. After a failure the frame must not name a file.
        EnvSwitch forced(field3dTesting::kImportResult, code);
        TorvaneFrameData f;
        EXPECT_EQ(importFrameF3D(path.c_str(), &f, "2,density;", false), std::atoi(code));
        EXPECT_EQ(importFrameByExtension(&f, path.c_str(), "2,density;", 4.0, true, false, false),
                  std::atoi(code));
        EXPECT_TRUE(f.filePath.empty());
    }
}

TEST_F(Importers, HostileFixturesGive5) {
    const Bytes good = f3dFile(3, 2, 2, {{"density", 0, ramp(12, 1.0f)}});
    std::vector<Bytes> bad;
    // Tries every proper prefix of a good file, from the empty file to one byte short, so a cut
    // inside any field must give 5.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        bad.emplace_back(good.begin(), good.begin() + long(cut));
    }
    Bytes magic = good;
    magic[0] = 'X';
    bad.push_back(magic);
    Bytes version = good;
    version[8] = 2;
    bad.push_back(version);
    bad.push_back(f3dFile(-1, 2, 2, {}));
    bad.push_back(f3dFile(65536, 65536, 2, {})); // 2^33 cells
    Bytes count = f3dFile(3, 2, 2, {{"density", 0, ramp(12, 1.0f)}});
    count[75] = 0x7f; // channel count far beyond the file
    bad.push_back(count);
    Bytes name = good;
    name[79] = 0x7f; // name length beyond the file
    bad.push_back(name);
    for (size_t i = 0; i < bad.size(); ++i) {
        // The same file is overwritten each round, while frame and list are new, so one case
        // cannot affect the next. The index printed on failure identifies the case.
        const std::string p = dir.write("bad.f3d", bad[i]);
        TorvaneFrameData f;
        EXPECT_EQ(importFrameF3D(p.c_str(), &f, "2,density;", false), 5) << i;
        ChannelList l;
        EXPECT_EQ(field3dEntries().getAvailableChannels(p.c_str(), &l), 5) << i;
        // The list is released even after an error, since the importer could have appended names
        // before it failed.
        freeChannelList(l);
    }
}

TEST_F(Importers, ChannelDiscoveryIsTheUnionOverFrames) {
    dir.write("smoke_0001.f3d", f3dFile(2, 1, 1, {{"density", 0, {1, 2}}, {"vel", 0, {0, 0}}}));
    dir.write("smoke_0002.f3d",
              f3dFile(2, 1, 1,
                      {{"density", 0, {1, 2}}, {"fuel", 0, {3, 4}}, {"temperature", 0, {5, 6}}}));
    const std::string pattern = (dir.path / "smoke_####.f3d").string();
    ChannelList l;
    enumThirdPartyChannels(pattern.c_str(), l);
    // density occurs in both frames but is listed once: density and vel from the first, then fuel
    // and temperature from the second. Channels keep the order in which they first appear.
    ASSERT_EQ(l.size(), 4);
    EXPECT_STREQ(l[1].name.c_str(), "vel");
    EXPECT_STREQ(l[2].name.c_str(), "fuel");
    freeChannelList(l);
    TRNUtils::TrnString text;
    // The mapping text leaves out vel, so a discovered channel does not have to receive a native
    // number.
    EXPECT_STREQ(getCacheChannelList(text, pattern.c_str()).c_str(),
                 "2,density;10,fuel;1,temperature;");
}

TEST_F(Importers, FrameInfoByExtension) {
    const std::string f3d = smokeFile();
    IxtBuilder b(5);
    b.tag(1).body.i32(0x4);
    b.tag(4).body.i32(12);
    // The upper-case extension checks that the file type is recognised regardless of case.
    const std::string ixt = dir.write("fire_0012.IXT", b.build());
    const std::string txt = dir.write("notes.txt", {'x'});
    TorvaneFrameData f;
    EXPECT_EQ(importFrameInfo(ixt.c_str(), &f, nullptr), 0);
    EXPECT_EQ(f.frameNumber, 12);
    // The same file gives 9 with an empty mapping and 0 with a matching one, so the mapping alone
    // makes the difference.
    EXPECT_EQ(importFrameInfo(f3d.c_str(), &f, ""), 9);
    EXPECT_EQ(importFrameInfo(f3d.c_str(), &f, "2,density;"), 0);
    EXPECT_EQ(f.slots[2].data, nullptr);
    EXPECT_EQ(importFrameInfo(txt.c_str(), &f, nullptr), 3);
    EXPECT_EQ(importFrameInfo(ixt.c_str(), nullptr, nullptr), 1);
}

TEST_F(Importers, ImportByExtension) {
    const std::string f3d = smokeFile();
    IxtBuilder b(5);
    b.tag(1).body.i32(0x4);
    b.tag(8).body.f32(2.5f);
    const std::string ixt = dir.write("fire_0003.IXT", b.build());
    const std::string txt = dir.write("notes.txt", {'x'});

    TorvaneFrameData f;
    // The argument 3.0 differs from the 2.5 stored in the file, so the check below shows which one
    // wins.
    ASSERT_EQ(importFrameByExtension(&f, ixt.c_str(), nullptr, 3.0, true, false, false), 0);
    EXPECT_EQ(f.frameTime(), 2.5); // the file's own time
    EXPECT_EQ(f.filePath, ixt.c_str());
    EXPECT_GT(f.fileTime, 0);

    ASSERT_EQ(importFrameByExtension(&f, f3d.c_str(), "2,density;", 7.0, true, false, false), 0);
    EXPECT_EQ(f.frameTime(), 7.0); // no time of its own: the frame number
    EXPECT_TRUE(f.getChannel(2)->present);

    // f still carries the path and time of the import before, so these checks prove that a failure
    // clears them.
    EXPECT_EQ(importFrameByExtension(&f, txt.c_str(), nullptr, 1.0, true, false, false), 3);
    EXPECT_TRUE(f.filePath.empty());
    EXPECT_EQ(f.fileTime, 0);
    // An empty and a null path have no extension and end like an unknown type, with 3.
    EXPECT_EQ(importFrameByExtension(&f, "", nullptr, 1.0, true, true, false), 3);
    EXPECT_EQ(importFrameByExtension(&f, nullptr, nullptr, 1.0, true, false, false), 3);
}

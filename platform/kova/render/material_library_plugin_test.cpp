/*
 * Drives the plug-in through a KovaCore and small library files written to a scratch directory.
 * The tests check the interfaces it answers to, how a material is chosen, the exact error lines,
 * and when a new frame causes another read. Two records serve as evidence: loadCount for file
 * reads and the core's recorded lines for sink errors. Calls to readFrame move the core on, since
 * the plug-in looks at its parameters again only when the frame time differs.
 */
#include "platform/kova/render/material_library_plugin.h"

#include "platform/kova/render/testing/material_library_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace KUtils;
using namespace KUtils::materialLibraryTesting;

struct Scratch {
    Scratch() {
        char pattern[] = "/tmp/kova_matlib_XXXXXX";
        path = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// White light leaves the material's diffuse color unscaled, so the result can be compared with the
// numbers in the file. The sampler must not be null.
Color diffuseOf(BSDFSampler* bsdf) {
    Color light{1, 1, 1};
    return bsdf->getBRDF(0)->getDiffuseColor(light);
}

int sinkErrors(const KovaCore& core) {
    const auto& lines = core.recordLines();
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    return int(std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("sink error ", 0) == 0; }));
}

TEST(MaterialLibraryPlugin, MadeByTheFactoryWithItsInterfaces) {
    Scratch tmp;
    writeFile(tmp.path + "/lib.kvmat", twoMaterials());
    KovaCore core(KovaCoreConfig{});
    MaterialLibraryPlugin* plugin =
        makePlugin(core, tmp.path + "/lib.kvmat", "glow", "x_kvmatImpl");
    ASSERT_NE(plugin, nullptr);
    const auto& lines = core.recordLines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "plugin 1 create type 201206051320 \"x_kvmatImpl\""),
        lines.end());
    auto* bsdfs = static_cast<BSDFInterface*>(plugin->getInterface(BSDFInterface::kId));
    // BSDFInterface is the second base, so the pointer must come back adjusted to that base and
    // not as the address of the whole object.
    ASSERT_EQ(bsdfs, static_cast<BSDFInterface*>(plugin));
    EXPECT_EQ(bsdfs->getInterfaceID(), 0x77770020);
    KovaContext ctx;
    BSDFSampler* bsdf = bsdfs->newBSDF(ctx, 0);
    ASSERT_NE(bsdf, nullptr);
    const Color d = diffuseOf(bsdf);
    EXPECT_FLOAT_EQ(d.r, 0.2f);
    EXPECT_FLOAT_EQ(d.g, 0.4f);
    EXPECT_FLOAT_EQ(d.b, 0.6f);
    const Color e = bsdf->getBRDF(0)->getSelfIllumination(ctx);
    EXPECT_FLOAT_EQ(e.g, 2.0f);
    bsdfs->deleteBSDF(ctx, bsdf);
    EXPECT_EQ(plugin->loadCount(), 1);
    EXPECT_EQ(sinkErrors(core), 0);
}

TEST(MaterialLibraryPlugin, ChoosesTheMaterial) {
    Scratch tmp;
    const std::string file = tmp.path + "/lib.kvmat";
    writeFile(file, twoMaterials());
    // The value 2 stands on the third line of this text, which is why the expected error says :3:.
    writeFile(tmp.path + "/bad.kvmat", "kvmat 1\nmaterial \"a\"\ndiffuse 2 0 0\nend\n");
    struct Case {
        std::string file;
        const char* name; // null: no "mtlname" parameter
        bool found;
        float red;
        std::string error;
    };
    // Red 0.8 tells the first material from "glow", whose red is 0.2. "RED" must fail because
    // names are compared with case.
    const Case cases[] = {
        {file, "red", true, 0.8f, ""},
        {file, nullptr, true, 0.8f, ""}, // the first material
        {file, "", true, 0.8f, ""},
        {file, "RED", false, 0,
         "sink error \"kvmat: no material \\\"RED\\\" in \\\"" + file + "\\\"\""},
        {tmp.path + "/none.kvmat", "red", false, 0,
         "sink error \"kvmat: " + tmp.path + "/none.kvmat:0: "},
        {tmp.path + "/bad.kvmat", "a", false, 0,
         "sink error \"kvmat: " + tmp.path + "/bad.kvmat:3: diffuse values lie in 0 to 1\""},
        {"", "red", false, 0, "sink error \"kvmat: :0: no file name\""},
    };
    for (const Case& c : cases) {
        KovaCore core(KovaCoreConfig{});
        MaterialLibraryPlugin* plugin = makePlugin(core, c.file, c.name);
        ASSERT_NE(plugin, nullptr);
        KovaContext ctx;
        // All three calls fall in one frame, so a failing case reports its error on the first call
        // and the other two just return null.
        for (int i = 0; i < 3; ++i) { // one load, one line
            BSDFSampler* bsdf = plugin->newBSDF(ctx, 0);
            EXPECT_EQ(bsdf != nullptr, c.found) << c.file << " " << (c.name ? c.name : "-");
            if (bsdf) {
                EXPECT_FLOAT_EQ(diffuseOf(bsdf).r, c.red);
                plugin->deleteBSDF(ctx, bsdf);
            }
        }
        EXPECT_EQ(plugin->loadCount(), 1);
        EXPECT_EQ(sinkErrors(core), c.found ? 0 : 1);
        if (!c.found) {
            // Only the start is compared: the missing file's expected text stops after ":0: ",
            // leaving the reason that follows open.
            EXPECT_EQ(core.recordLines().back().substr(0, c.error.size()), c.error);
        }
        // Deleting null must be accepted, since newBSDF returns null when nothing is loaded.
        plugin->deleteBSDF(ctx, nullptr);
    }
}

TEST(MaterialLibraryPlugin, LoadsAgainWhenAFrameChangesItsParameters) {
    Scratch tmp;
    writeFile(tmp.path + "/a.kvmat", twoMaterials());
    writeFile(tmp.path + "/b.kvmat", "kvmat 1\nmaterial \"blue\"\ndiffuse 0 0 1\nend\n");
    KovaCore core(KovaCoreConfig{});
    MaterialLibraryPlugin* plugin = makePlugin(core, tmp.path + "/a.kvmat", nullptr);
    ASSERT_NE(plugin, nullptr);
    KovaContext ctx;
    // Gives the red of a fresh BSDF, or -1, which no valid diffuse value can be, when there is
    // none.
    auto red = [&] {
        BSDFSampler* bsdf = plugin->newBSDF(ctx, 0);
        const float r = bsdf ? diffuseOf(bsdf).r : -1.0f;
        plugin->deleteBSDF(ctx, bsdf);
        return r;
    };
    EXPECT_FLOAT_EQ(red(), 0.8f);
    core.readFrame(1); // the same parameters: nothing is read again
    EXPECT_FLOAT_EQ(red(), 0.8f);
    EXPECT_EQ(plugin->loadCount(), 1);
    // The new name takes effect only with the next frame; within the current one newBSDF does not
    // look at the parameters.
    setString(plugin, "filename", (tmp.path + "/b.kvmat").c_str());
    core.readFrame(2);
    EXPECT_FLOAT_EQ(red(), 0.0f);
    EXPECT_EQ(plugin->loadCount(), 2);
    // A missing file: no BSDF and one line in each frame, loaded once.
    setString(plugin, "filename", (tmp.path + "/gone.kvmat").c_str());
    core.readFrame(3);
    EXPECT_FLOAT_EQ(red(), -1.0f);
    EXPECT_FLOAT_EQ(red(), -1.0f);
    core.readFrame(4);
    EXPECT_FLOAT_EQ(red(), -1.0f);
    // The reads are a, b and the missing file, three in all; frame 4 finds the same names and
    // reads nothing.
    EXPECT_EQ(plugin->loadCount(), 3);
    // Frame 3 reports once despite two calls, and frame 4 repeats the stored error, which makes
    // two.
    EXPECT_EQ(sinkErrors(core), 2);
}

// A refused type gives a null plug-in and a recorded line with "-" in place of the plug-in number.
TEST(MaterialLibraryPlugin, FailPluginTypesRefusesIt) {
    KovaCoreConfig config;
    config.failPluginTypes = {kPluginTypeMaterialLibrary};
    KovaCore core(config);
    EXPECT_EQ(makePlugin(core, "/x.kvmat", "red", "r_kvmatImpl"), nullptr);
    EXPECT_EQ(core.recordLines().back(),
              "plugin - create type 201206051320 \"r_kvmatImpl\" failed");
}

} // namespace

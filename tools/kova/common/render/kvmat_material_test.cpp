/*
 * Runs makeKvmatPlugin against a real KovaCore and judges it by the lines the core records. One
 * test covers creation and the order of the parameters, the other a factory told to refuse the
 * type, whose null result is then carried through KvmatMaterial and the shading call.
 */
#include "tools/kova/common/render/kvmat_material.h"

#include "platform/kova/render/material_library_plugin.h"
#include "platform/kova/render/shade_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace KUtils;
using kovatool::KvmatMaterial;
using kovatool::makeKvmatPlugin;

// Compares whole lines, so a different number, quote or suffix counts as absent.
bool hasLine(const KovaCore& core, const std::string& line) {
    const auto& lines = core.recordLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(KvmatMaterial, MadeAsTheHostMaterialMakesIt) {
    KovaCore core(KovaCoreConfig{});
    const std::string name = "swatch";
    ASSERT_NE(makeKvmatPlugin(core, "tile", "/lib/a.kvmat", &name), nullptr);
    EXPECT_TRUE(hasLine(core, "plugin 1 create type 201206051320 \"tile_kvmatImpl\""));
    const auto& lines = core.recordLines();
    const auto file = std::find(lines.begin(), lines.end(),
                                "plugin 1 param \"filename\" string \"/lib/a.kvmat\"");
    const auto material =
        std::find(lines.begin(), lines.end(), "plugin 1 param \"mtlname\" string \"swatch\"");
    ASSERT_NE(file, lines.end());
    // A missing "mtlname" line would give end(), which lies after every line and would pass the
    // order test below.
    ASSERT_NE(material, lines.end());
    EXPECT_LT(file - lines.begin(), material - lines.begin());
    // No material named: an empty text.
    ASSERT_NE(makeKvmatPlugin(core, "", "/lib/a.kvmat", nullptr), nullptr);
    // An empty material name leaves just the suffix, and the second plug-in of this core is
    // recorded as number 2.
    EXPECT_TRUE(hasLine(core, "plugin 2 create type 201206051320 \"_kvmatImpl\""));
    EXPECT_TRUE(hasLine(core, "plugin 2 param \"mtlname\" string \"\""));
}

TEST(KvmatMaterial, ARefusedPlugInShadesBlack) {
    KovaCoreConfig config;
    config.failPluginTypes = {kPluginTypeMaterialLibrary};
    KovaCore core(config);
    BSDFInterface* plugin = makeKvmatPlugin(core, "tile", "/lib/a.kvmat", nullptr);
    EXPECT_EQ(plugin, nullptr);
    // A refused creation is recorded with "-" where the plug-in's number would stand.
    EXPECT_TRUE(hasLine(core, "plugin - create type 201206051320 \"tile_kvmatImpl\" failed"));
    KvmatMaterial material(plugin);
    KovaContext ctx;
    ctx.resultColor = Color{0, 0, 0};
    EXPECT_EQ(material.newBSDF(ctx, 0), nullptr);
    shadeWithBSDF(ctx, material);
    EXPECT_EQ(ctx.resultColor.r + ctx.resultColor.g + ctx.resultColor.b, 0.0f);
    // With no plug-in this call must return without following the null pointer.
    material.deleteBSDF(ctx, nullptr);
}

} // namespace

/*
 * Looks interfaces up by id through the layers of a VolumeShadeData: its own two parts, the
 * attached list and the inner shade data. Two probes share id 77 on different layers, so the
 * address that comes back shows which layer wins.
 */
#include "fluid/render/shade_data.h"

#include "platform/kova/render/kova_context.h"

#include <gtest/gtest.h>

namespace {

using namespace TrnRender;

class Probe : public KUtils::PluginInterface {
public:
    explicit Probe(int id) : id(id) {}
    int getInterfaceID() const override { return id; }
    KUtils::PluginBase* getPlugin() const override { return nullptr; }
    int id;
};

TEST(VolumeShadeData, InterfaceLookupOrder) {
    VolumeShadeData data;
    data.index = 12;
    KUtils::KovaContext ctx;
    auto* lights = data.getInterface(0x7792B1E4);
    ASSERT_NE(lights, nullptr);
    EXPECT_STREQ(lights->getExtensionName(), "EXT_LIGHT_LIST");
    EXPECT_EQ(lights->getInterfaceID(), 2006102500);
    auto* def = dynamic_cast<KUtils::DefaultKovaShadeData*>(data.getInterface(0xFFFF0002));
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->getExtensionName(), "EXT_DEFAULT_SHADE_DATA");
    EXPECT_EQ(def->getObjectId(ctx), 12);
    EXPECT_EQ(def->getPlugin(), &data);
    // Attached interfaces come before the inner shade data's.
    Probe mine(77), theirs(77), only(78);
    KUtils::ShadeData inner;
    inner.addInterface(&theirs, 0);
    inner.addInterface(&only, 0);
    data.inner = &inner;
    EXPECT_EQ(data.getInterface(78), &only);
    data.addInterface(&mine, 0);
    EXPECT_EQ(data.getInterface(77), &mine);
    // No layer holds 79, so the lookup runs through the whole chain and ends in null.
    EXPECT_EQ(data.getInterface(79), nullptr);
    // The bases start as ones so that a zero can only come from the call.
    KUtils::Vector out[3] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    data.getUVWBases(ctx, 0, out, 0);
    EXPECT_EQ(out[2], KUtils::Vector());
    // mine is destroyed before data, which was declared earlier, so it is detached first.
    data.removeInterface(&mine);
    inner.removeInterface(&theirs);
    inner.removeInterface(&only);
}

} // namespace

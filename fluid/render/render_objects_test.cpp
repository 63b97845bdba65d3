/*
 * Checks how render-side objects are made, found, counted and released: the component's growing
 * shader list, per-frame ray stores, shade data, volume and light instances, and node transforms.
 * Tests of volume instances share a fixture in which three nodes refer to one grid object, so each
 * request goes through the same render object and the same shader list. Fake grid services record
 * messages and syncs as text events, and the tests count or compare these. Code that needs a
 * current render gets one from a RenderContextScope, which must end before the context it points
 * to. Host, services and renderer class are process-wide, so tests set them up first and put them
 * back at the end.
 */
#include "fluid/render/render_objects.h"

#include "fluid/render/host_volume_shader.h"
#include "fluid/render/render_hooks.h"
#include "fluid/render/synthetic_volume.h"
#include "fluid/render/testing/fake_grid_object.h"
#include "fluid/render/testing/fake_host_utilities.h"
#include "fluid/render/testing/renderer_classes.h"
#include "fluid/volume/volume_flags.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/kova/render/geometry_registry.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/thread_data.h"
#include "platform/krender/krender_driver.h"
#include "platform/krender/krender_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace TrnRender;
using KovaHost::HostCore;
using renderTesting::FakeGridObject;
using renderTesting::FakeGridServices;

// Appends 60 entries to an empty list and notes each capacity change, then forces one failed
// growth. The entries are compared as addresses and not dereferenced, so made-up pointers will do.
TEST(HostShaderList, GrowsByTheRuleAndKeepsTheListWhenGrowthFails) {
    RendComponentRenderState c;
    c.shaderGrowth = 4;
    std::vector<int> capacities;
    // Starts at 16 so that no entry is null. Each marker + i is a different address, which lets
    // the later loop detect a lost or misplaced entry after the reallocations.
    auto* marker = reinterpret_cast<IVolumeShader3dsMax*>(uintptr_t(16));
    for (int i = 0; i < 60; ++i) {
        const int before = c.shaderCapacity;
        ASSERT_TRUE(appendHostShader(c, marker + i));
        // Capacity changes just when an append finds the list full, so the vector holds one number
        // per growth and not one per append.
        if (c.shaderCapacity != before) {
            capacities.push_back(c.shaderCapacity);
        }
    }
    // count + 1 + max(8, (count + 1) / 4) when full: at counts 0, 9, 18, 27, 36 the minimum of
    // 8 holds; 46 -> 47 + 11, 58 -> 59 + 14.
    EXPECT_EQ(capacities, (std::vector<int>{9, 18, 27, 36, 46, 58, 73}));
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(c.shaders[i], marker + i);
    }
    // Claims all 73 places are used though 60 were written. The checks below stop at index 59,
    // because the places after it hold nothing meaningful.
    c.shaderCount = c.shaderCapacity; // the next append must grow
    // Has the shape of realloc and fails the way realloc does, by returning null. The old block
    // then still belongs to the list.
    auto fail = [](void*, size_t) -> void* { return nullptr; };
    IVolumeShader3dsMax** before = c.shaders;
    EXPECT_FALSE(appendHostShader(c, marker, fail));
    // A failed growth must return false and leave pointer, count and contents as they were.
    // Storing the null result before testing it would lose the 60 entries.
    EXPECT_EQ(c.shaders, before);
    EXPECT_EQ(c.shaderCount, 73);
    EXPECT_EQ(c.shaders[59], marker + 59);
    // The list is a plain C allocation, so it is given back with free and not with delete.
    std::free(c.shaders);
}

// With c = max(1, levels / diagonal), a warning needs more than 10 shaders, more shaders than c,
// and c below 128. The value is then levels x 128 / c: for 1270 levels, 200 shaders and diagonal
// 10, c is 127 and the result is 1280. A result of 0 means no warning.
TEST(TransparencyWarning, ValueOnlyForManyInstancesAndFewLevels) {
    struct Case {
        int levels, shaders, diagonal, want;
    } cases[] = {
        {50, 10, 100, 0},                            // 10 or fewer instances never warn
        {50, 11, 100, 6400},                         // c = max(1, 50 / 100) = 1: 50 x 128 / 1
        {400, 11, 100, 0},                           // c = 4 and 11 > 4: 400 x 128 / 4 ... see next
        {400, 40, 100, 12800}, {12800, 500, 100, 0}, // c = 128: enough levels
        {1270, 11, 10, 0},                           // c = 127 >= 11 instances
        {1270, 200, 10, 1280},
    };
    // Fills in the expected value of the third row before the loop runs: 11 shaders exceed c = 4,
    // so 400 x 128 / 4 = 12800 is wanted.
    cases[2].want = 400 * 128 / 4;
    for (const Case& c : cases) {
        EXPECT_EQ(transparencyWarningValue(c.levels, c.shaders, c.diagonal), c.want)
            << c.levels << " levels, " << c.shaders << " shaders, diagonal " << c.diagonal;
    }
}

TEST(NodeMoblurInterval, WithoutARenderTheTimeAndFalse) {
    // The start values differ from the expected results, so the checks below prove that all three
    // outputs are written even when the function returns false.
    TimeValue s = -1, e = -1;
    bool flag = true;
    EXPECT_FALSE(getNodeMoblurInterval(480, nullptr, &s, &e, &flag));
    EXPECT_EQ(s, 480);
    EXPECT_EQ(e, 480);
    EXPECT_FALSE(flag);
}

// A render core with two thread-data slots.
KUtils::KovaCoreConfig twoSlots() {
    KUtils::KovaCoreConfig c;
    c.threadDataCount = 2;
    return c;
}

// Follows the ray stores of one shader through two frames and the end of the render. Each store
// has one list per thread-data slot of the core, here two.
TEST(VolumeInstanceStores, SizedForTheCoreAndClearedPerFrame) {
    VolumeShaderKovaMax shader(nullptr, nullptr);
    KUtils::KovaCore core(twoSlots());
    TorvaneKovaInstanceMax& inst = *shader.renderInstance;

    // Frame begin without a render begin makes every store.
    inst.frameBegin(0, &core);
    // Looks at each store, because one that was not sized would have no list for the second thread
    // slot.
    for (int i = 0; i < VolumeShaderKova::kStoreCount; ++i) {
        ASSERT_EQ(shader.store(i).listCount, 2) << "store " << i;
    }
    // A render begin that comes after the frame begin must leave the stores sized for the same
    // core.
    inst.renderBegin(0, &core);
    EXPECT_EQ(shader.store(63).listCount, 2);

    KUtils::KovaThreadData thread(3, 1);
    KUtils::KovaContext ctx;
    ctx.threadData = &thread;
    // The ray id identifies the record, so the load below has to use the same context as the
    // store.
    ctx.rayId = 5;
    RayData rd;
    // 0.25 is exact in binary, so the value read back can be compared with EXPECT_EQ.
    rd.step = 0.25f;
    ASSERT_TRUE(storeRayData(shader.store(3), ctx, rd));
    RayData back;
    ASSERT_TRUE(loadRayData(shader.store(3), ctx, back));
    EXPECT_EQ(back.step, 0.25f);

    // The next frame: the record of ray 5 of frame 0 is stale.
    inst.frameBegin(160, &core);
    // Same store, thread and ray id as before, so the new frame alone makes the load fail. Without
    // this a ray could pick up data left by a ray of the previous frame that had the same id.
    EXPECT_FALSE(loadRayData(shader.store(3), ctx, back));
    EXPECT_EQ(inst.flags & 4, 4u);

    // The end of the render frees the lists and nulls the pointer, so a later frame begin has to
    // make them again.
    inst.renderEnd(&core);
    EXPECT_EQ(shader.store(3).lists, nullptr);
}

TEST(VolumeInstanceShadeData, GridCoordinatesBasesAndIds) {
    VolumeShaderKovaMax shader(nullptr, nullptr);
    SyntheticSphere sphere; // [-1, 1]^3 in 16 cells
    ASSERT_TRUE(sphere.build(shader, 16, 2.0f, false));
    shader.bindRender(false);
    TorvaneKovaInstanceMax& inst = *shader.renderInstance;
    inst.objectId = 41;
    inst.renderId = 7;
    KUtils::ShadeData* data = shader.generator.getShadeData();
    // The generator hands out the shade data stored inside the instance, not a copy. It is
    // therefore valid no longer than the instance.
    ASSERT_EQ(data, &inst.shadeData);

    KUtils::KovaContext ctx;
    ctx.hitPoint = {0.5f, 0, 0};
    // Has length 2 on purpose. The bias check shows that the normal is normalised there, since a
    // shift along the raw vector would give 10 and not 11, while the basis check further down
    // expects the raw length.
    ctx.shadingNormal = {2, 0, 0};
    auto near = [](const KUtils::Vector& got, const KUtils::Vector& want) {
        EXPECT_NEAR(got.x, want.x, 1e-4f);
        EXPECT_NEAR(got.y, want.y, 1e-4f);
        EXPECT_NEAR(got.z, want.z, 1e-4f);
    };
    near(data->getUVW(ctx, 1), {12, 8, 8});
    // A bias of one cell pulls the coordinate back along the (unit) normal.
    shader.params.bias = 1.0f;
    near(data->getUVW(ctx, 1), {11, 8, 8});
    // Filled with ones so that the zeros expected below must have been written by the call.
    KUtils::Vector d[2] = {{1, 1, 1}, {1, 1, 1}};
    data->getUVWDerivs(ctx, 1, d, 0);
    near(d[0], {0, 0, 0});
    near(d[1], {0, 0, 0});
    KUtils::Vector b[3];
    data->getUVWBases(ctx, 1, b, 0);
    near(b[0], {1, 0, 0});
    near(b[2], {0, 0, 1});
    // On the back side the third basis vector is the shading normal negated at its full length:
    // (2, 0, 0) becomes (-2, 0, 0).
    ctx.backSide = true;
    inst.shadeData.getNormalBasis(ctx, 1, b);
    near(b[1], {0, 1, 0});
    near(b[2], {-2, 0, 0});

    // getInterface returns an untyped interface pointer, so the cast is right just for the id that
    // was asked for. The null check comes before its first use.
    auto* ids =
        static_cast<KUtils::DefaultKovaShadeData*>(data->getInterface(KUtils::kDefaultShadeDataId));
    ASSERT_NE(ids, nullptr);
    EXPECT_STREQ(ids->getExtensionName(), "EXT_DEFAULT_SHADE_DATA");
    EXPECT_EQ(ids->getPlugin(), data);
    EXPECT_EQ(ids->getObjectId(ctx), 41);
    EXPECT_EQ(ids->getRenderId(ctx), 7);
}

// The render object of a test grid with n nodes, the Kova renderer current.
class ObjectFixture : public ::testing::Test {
protected:
    // Clears the events as well, since the services outlive a single test and old messages would
    // spoil the counts. The three nodes n0, n1 and n2 share one grid object, which makes them
    // instances of it.
    void SetUp() override {
        HostCore::instance().resetScene();
        renderTesting::useRendererClass(KUtils::kProductionRendererClassId);
        FakeGridServices::instance().attach();
        FakeGridServices::instance().events.clear();
        grid = new FakeGridObject;
        for (int i = 0; i < 3; ++i) {
            nodes.push_back(HostCore::instance().CreateObjectNode(grid));
            nodes.back()->SetName((u"n" + std::u16string(1, char16_t(u'0' + i))).c_str());
        }
    }
    // The shaders go first, while the grid that lists them still exists. The count is zeroed
    // before the scene is reset so that nothing can walk the freed pointers, and the services are
    // detached last.
    void TearDown() override {
        for (int i = 0; i < grid->component.shaderCount; ++i) {
            deleteHostVolumeShader(grid->component.shaders[i]);
        }
        grid->component.shaderCount = 0;
        HostCore::instance().resetScene();
        FakeGridServices::instance().detach();
    }
    void setMode(int mode) { grid->pblock2->SetValue(renderTesting::fg_rendMode, 0, mode); }
    // The downcast relies on the production renderer class chosen in SetUp, for which the render
    // object is of this type.
    VolumeShaderKovaObjectMax* object() {
        return static_cast<VolumeShaderKovaObjectMax*>(getRenderObject(&grid->component));
    }
    // Counts the events that start with the prefix. Callers end it with a space, so "message 36 "
    // does not match a message numbered 360.
    int count(const std::string& prefix) {
        const auto& e = FakeGridServices::instance().events;
        return int(std::count_if(e.begin(), e.end(), [&](const std::string& s) {
            return s.compare(0, prefix.size(), prefix) == 0;
        }));
    }

    FakeGridObject* grid = nullptr;
    std::vector<INode*> nodes;
};

// Two requests must give the same object, and freeing it must null the component's pointer so that
// the next request does not return freed memory.
TEST_F(ObjectFixture, RenderObjectMadeOnceAndFreed) {
    KUtils::KRenderObject* a = getRenderObject(&grid->component);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(getRenderObject(&grid->component), a);
    freeRenderObject(&grid->component);
    EXPECT_EQ(grid->component.renderObject, nullptr);
}

// Each row sets the mode, the extension ids the core answers and whether an atmosphere exists. The
// fourth row shows that a null instance does not mean an unchanged list: the shader was already
// added when the atmosphere turned out to be absent.
TEST_F(ObjectFixture, InstancesByModeAndCore) {
    struct Case {
        const char* what;
        int mode;
        std::vector<int64_t> extensions; // the core's extension ids that answer
        bool atmosphere;
        bool instance;
        int shadersAfter;
    } cases[] = {
        {"mode 4 gets nothing", 4, {kRenderCoreExtensionIds[0]}, true, false, 0},
        {"mode 0 without the core's extensions", 0, {}, true, false, 0},
        {"mode 1 without extensions reuses a listed shader", 1, {}, true, false, 0},
        {"extensions but no atmosphere: listed, no instance",
         1,
         {kRenderCoreExtensionIds[3]},
         false,
         false,
         1},
        {"extensions and the atmosphere", 2, {kRenderCoreExtensionIds[1]}, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setMode(c.mode);
        KUtils::KovaCoreConfig config;
        config.sceneOffsetIds = c.extensions;
        KUtils::KovaCore core(config);
        if (c.atmosphere) {
            FakeGridServices::instance().atmosphere =
                std::make_unique<renderTesting::TestAtmosphere>();
        } else {
            FakeGridServices::instance().atmosphere.reset();
        }
        grid->renderParams();
        KUtils::KRenderInstance* inst = object()->newRenderInstance(nodes[0], &core, 0);
        EXPECT_EQ(inst != nullptr, c.instance);
        EXPECT_EQ(grid->component.shaderCount, c.shadersAfter);
        if (inst) {
            // The list was empty before this row, so index 0 is the shader made by the call. The
            // instance belongs to that shader and is not a separate allocation to delete.
            auto* s = static_cast<VolumeShaderKovaMax*>(grid->component.shaders[0]);
            EXPECT_EQ(inst, s->renderInstance);
            EXPECT_EQ(inst->node, nodes[0]);
            // Names the base class because the flags of the volume shader are meant. This is the
            // mark that fillVolumeShaderParams carries over when it rebuilds the flags word.
            EXPECT_TRUE(s->VolumeShader::flags & TrnVolume::kVolFlagInstanced);
            EXPECT_EQ(s->core, &core);
        }
        // Empties the list after each row, so that shadersAfter counts from zero and no row can
        // find the shader of an earlier one.
        for (int i = 0; i < grid->component.shaderCount; ++i) {
            deleteHostVolumeShader(grid->component.shaders[i]);
        }
        grid->component.shaderCount = 0;
    }
}

// With no extension ids the render object looks for a listed shader made for the same node and
// makes none. The second node gets the instance of b, and the third, which has no shader, gets
// null.
TEST_F(ObjectFixture, ReusePathFindsTheNodesShader) {
    setMode(3);
    KUtils::KovaCoreConfig config;
    config.sceneOffsetIds = {};
    KUtils::KovaCore core(config);
    IVolumeShader3dsMax* a = newHostVolumeShader(nodes[0], &grid->renderParams());
    IVolumeShader3dsMax* b = newHostVolumeShader(nodes[1], &grid->renderParams());
    ASSERT_TRUE(appendHostShader(grid->component, a));
    ASSERT_TRUE(appendHostShader(grid->component, b));
    KUtils::KRenderInstance* inst = object()->newRenderInstance(nodes[1], &core, 7);
    EXPECT_EQ(inst, b->renderInstance);
    EXPECT_EQ(object()->newRenderInstance(nodes[2], &core, 8), nullptr);
}

// All three nodes ask for an instance with the light cache on, yet the message appears once. The
// warnings mask on the render object remembers what was reported, and its exact value shows that
// no other warning was marked.
TEST_F(ObjectFixture, InstancingWarningsOncePerRenderObject) {
    setMode(1);
    grid->params.set("lightcache", 1);
    FakeGridServices::instance().atmosphere = std::make_unique<renderTesting::TestAtmosphere>();
    // The default configuration answers enough of the extension ids for instances to be made,
    // unlike the cores above that are given an empty list.
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    for (INode* n : nodes) {
        EXPECT_NE(object()->newRenderInstance(n, &core, 0), nullptr);
    }
    EXPECT_EQ(count("message 36 "), 1);
    EXPECT_EQ(count("message 35 "), 0);
    EXPECT_EQ(object()->warnings, kWarnedLightCache);
    // The first shader takes the atmosphere's settings, the others the first one's gamma.
    EXPECT_EQ(count("sync atmosphere"), 1);
}

// Switches on all three conditions at once and compares the complete list, which checks the texts,
// their order 35, 36, 37 and that three nodes give each message once.
TEST_F(ObjectFixture, InstancingWarningTexts) {
    setMode(1);
    grid->params.set("lightcache", 1);
    grid->pblock2->SetValue(renderTesting::fg_fireLights, 0, 1);
    FakeGridServices& services = FakeGridServices::instance();
    services.bigGridOptimisation = true;
    services.atmosphere = std::make_unique<renderTesting::TestAtmosphere>();
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    for (INode* n : nodes) {
        EXPECT_NE(object()->newRenderInstance(n, &core, 0), nullptr);
    }
    // Put back before the comparison because the services are shared with later tests.
    services.bigGridOptimisation = false;
    std::vector<std::string> messages;
    for (const std::string& e : services.events) {
        // rfind with position 0 can match at the start of the string and nowhere else, so this is
        // a prefix test.
        if (e.rfind("message ", 0) == 0) {
            messages.push_back(e);
        }
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "message 35 The 'Create Fire Lights' option is not supported for instanced "
                  "'KovaVolumeGrid' nodes",
                  "message 36 Using 'Volume Light Cache' on many instanced volumes will consume a "
                  "large amount of RAM per each instance",
                  "message 37 Having 'Optimize Big Volumetric Grids' enabled on large number of "
                  "instanced 'KovaVolumeGrid' nodes will consume a large amount of RAM per each "
                  "instance"}));
}

// Many instances over few transparency levels: 20 shaders, 50 levels over a 10-step march
// give c = 5 and the value 50 x 128 / 5.
TEST_F(ObjectFixture, TransparencyLevelsWarningText) {
    // The march steps take the place of the diagonal: c = 50 / 10 = 5, and 20 shaders exceed both
    // 10 and 5. The text must then end with 6400 / 5 = 1280.
    auto atmosphere = std::make_unique<renderTesting::TestAtmosphere>();
    atmosphere->prepared = 1;
    atmosphere->tree.maxMarchSteps = 10;
    FakeGridServices::instance().atmosphere = std::move(atmosphere);
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    KUtils::HostRenderSettings settings;
    settings.maxTransparencyLevels = 50;
    KUtils::RenderGlobalContext ctx;
    ctx.core = &core;
    ctx.settings = &settings;
    // Makes ctx the current render until the end of the test. It is declared after ctx, so it is
    // destroyed first.
    KUtils::krenderTesting::RenderContextScope scope(&ctx);
    RendComponentRenderState component;
    component.shaderCount = 20; // only counted
    warnTransparencyLevels(&component);
    // The component has a count but no entries, so the count is taken back as soon as the warning
    // is done.
    component.shaderCount = 0;
    EXPECT_EQ(count("message 39 "), 1);
    EXPECT_EQ(FakeGridServices::instance().events.back(),
              "message 39 To get better results with Volumetric mode rendering for many "
              "instances,\nyou may need to increase the Max transparency levels of Kova above "
              "1280.");
}

// Takes one instance through a frame in the order render begin, frame begin, compile, frame end,
// render end. The generator must be registered by the compile step and gone after the frame end.
TEST_F(ObjectFixture, InstanceGeometryRegisteredAndReleasedPerFrame) {
    setMode(1);
    FakeGridServices::instance().atmosphere = std::make_unique<renderTesting::TestAtmosphere>();
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    KUtils::KRenderInstance* inst = object()->newRenderInstance(nodes[0], &core, 0);
    ASSERT_NE(inst, nullptr);
    KUtils::TraceScene scene;
    KUtils::GeometryRegistry registry(scene);
    KUtils::RenderGlobalContext ctx;
    ctx.core = &core;
    ctx.geometry = &registry;
    KUtils::krenderTesting::RenderContextScope scope(&ctx);
    inst->renderBegin(0, &core);
    inst->frameBegin(0, &core);
    inst->compileGeometry(&core);
    ASSERT_EQ(registry.generators().size(), 1u);
    auto* s = static_cast<VolumeShaderKovaMax*>(grid->component.shaders[0]);
    // The registry keeps the address of the generator inside the shader, so the shader must not be
    // deleted while the entry exists.
    EXPECT_EQ(registry.generators()[0].generator, &s->generator);
    // Two ids drawn: the first registers, the second is the generator's own.
    EXPECT_EQ(s->generator.generatorId, registry.generators()[0].id + 1);
    EXPECT_TRUE(registry.beginFrame());
    inst->frameEnd(&core);
    EXPECT_TRUE(registry.generators().empty());
    inst->renderEnd(&core);
}

// A light instance needs the light mode, a visible node, a current render and the production
// renderer class. The test withdraws these one at a time and expects null each time.
TEST(LightInstance, TakesTheContextsLightList) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    renderTesting::useRendererClass(KUtils::kProductionRendererClassId);
    INode* node = host.CreateObjectNode(nullptr);
    INode* hidden = host.CreateObjectNode(nullptr);
    hidden->setHidden(true);
    INode* lamps[2] = {host.CreateObjectNode(nullptr), host.CreateObjectNode(nullptr)};
    KUtils::RenderGlobalContext ctx;
    // The instance reports these nodes as its lights in the same order. An index past the end
    // gives null.
    ctx.lightNodes = {lamps[0], lamps[1]};

    EXPECT_EQ(newLightInstance(true, node), nullptr) << "outside a render";
    {
        KUtils::krenderTesting::RenderContextScope scope(&ctx);
        EXPECT_EQ(newLightInstance(false, node), nullptr) << "not the light mode";
        EXPECT_EQ(newLightInstance(true, nullptr), nullptr);
        EXPECT_EQ(newLightInstance(true, hidden), nullptr);
        LightKovaInstanceMax* inst = newLightInstance(true, node);
        ASSERT_NE(inst, nullptr);
        EXPECT_EQ(inst->NumLights(), 2);
        EXPECT_EQ(inst->Light(0), lamps[0]);
        EXPECT_EQ(inst->Light(1), lamps[1]);
        EXPECT_EQ(inst->Light(2), nullptr);
        EXPECT_EQ(inst->node, node);
        EXPECT_EQ(inst->shadeMult2, 0.5f);
        Point3 n[3];
        inst->GetFaceVertNormals(0, n);
        EXPECT_EQ(n[2], Point3(0, 0, 1));
        // Only the light instance frees the array (ASan sees a second free).
        delete inst;
        renderTesting::useRendererClass(Class_ID(0x12345678, 1));
        EXPECT_EQ(newLightInstance(true, node), nullptr) << "another renderer";
    }
    host.resetScene();
    // Restores the class for tests that run later in the same process.
    renderTesting::useRendererClass(KUtils::kProductionRendererClassId);
}

// The node stands at (1, 2, 3) and the scene offset is 1 in x, so both rows expect x = 0. Just the
// second row adds the gizmo's 5 to z, giving 8.
TEST(RenderNodeTM, SceneOffsetAndTransformGizmos) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    INode* node = host.CreateObjectNode(nullptr);
    node->SetNodeTM(0, TransMatrix(Point3(1, 2, 3)));
    // Is not passed to the call, but its gizmo offset shows in the second row.
    renderTesting::FakeHostUtilities utilities;
    utilities.gizmoOffset = Point3(0, 0, 5);
    struct Case {
        const char* what;
        std::vector<int64_t> extensions;
        Point3 want;
    } cases[] = {
        // The core's own transform: the offset taken off, the gizmos left to it.
        {"through the core's extension", {kRenderCoreExtensionIds[2]}, Point3(0, 2, 3)},
        {"the node's, less the offset, with its gizmos", {}, Point3(0, 2, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KUtils::KovaCoreConfig config;
        config.sceneOffsetIds = c.extensions;
        config.sceneOffset[0] = 1.0f;
        KUtils::KovaCore core(config);
        KUtils::RenderGlobalContext ctx;
        ctx.core = &core;
        KUtils::krenderTesting::RenderContextScope scope(&ctx);
        Matrix3 m;
        getRenderNodeTM(node, 0, &m);
        EXPECT_EQ(m.GetTrans(), c.want);
    }
    // Starts away from the origin, so the check proves that a null node resets the matrix and does
    // not leave it alone.
    Matrix3 m = TransMatrix(Point3(9, 9, 9));
    getRenderNodeTM(nullptr, 0, &m);
    EXPECT_EQ(m.GetTrans(), Point3(0, 0, 0));
    host.resetScene();
}

} // namespace

/*
 * Runs the attribute cache and its renderer reader over real meshes, to show that a name is
 * resolved once for the scene while its value comes from the object that was hit. Switching the
 * context's shade data from mesh to mesh stands for hitting different objects. A second test
 * checks the keys of the scene registry by themselves.
 */
#include "shader/osl/engine/renderer_attribute_reader.h"

#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"

#include <gtest/gtest.h>

namespace KovaOSL {
namespace {

using namespace KUtils;

// The geometry is the same single face for all the meshes, which differ just in their attributes
// and registry.
CoreMeshData triangle(std::shared_ptr<const ObjectAttributes> attributes,
                      const SceneAttributeRegistry* registry) {
    CoreMeshData d;
    d.positions = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
    d.faces = {{{0, 1, 2}}};
    d.attributes = std::move(attributes);
    d.attributeRegistry = registry;
    return d;
}

TEST(RendererAttributes, TheCacheReadsTheHitObjectsAttributesThroughTheRegistry) {
    auto a = std::make_shared<ObjectAttributes>();
    AttributeValue v;
    v.kind = AttributeValue::kFloat;
    v.f[0] = 2.5f;
    a->set("user:weight", v);
    AttributeValue c;
    c.kind = AttributeValue::kColor;
    c.f[0] = 1, c.f[1] = 0.5f, c.f[2] = 0.25f;
    a->set("user:tint", c);
    auto b = std::make_shared<ObjectAttributes>();
    AttributeValue t;
    t.kind = AttributeValue::kTextInt;
    t.text = "label";
    t.integer = 9;
    b->set("user:tag", t);
    SceneAttributeRegistry registry;
    registry.addObject(*a);
    registry.addObject(*b);

    TraceScene scene;
    std::string error;
    auto meshA = CoreMesh::build(scene, triangle(a, &registry), error);
    auto meshB = CoreMesh::build(scene, triangle(b, &registry), error);
    auto plain = CoreMesh::build(scene, triangle(nullptr, nullptr), error);
    ASSERT_TRUE(meshA && meshB && plain) << error;
    // A mesh built without attributes offers no provider, and this is what makes the reader answer
    // 0 for it further down.
    EXPECT_EQ(plain->shadeData()->getInterface(kNodeAttributeProviderId), nullptr);

    KovaRenderer renderer(scene);
    renderer.attributeRegistry = &registry;
    KovaContext ctx;
    ctx.renderer = &renderer;
    RendererAttributeReader reader;
    NodeAttributeCache cache(reader);
    float f = 0, rgb[3] = {};
    int i = 0;
    OIIO::ustring s;
    ctx.shadeData = meshA->shadeData();
    EXPECT_EQ(cache.getFloat(f, &ctx, OIIO::ustring("user:weight")), 1);
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(cache.getColor(rgb, &ctx, OIIO::ustring("user:tint")), 1);
    EXPECT_EQ(rgb[1], 0.5f);
    // The name does resolve, because the registry knows the names of both objects; it is the read
    // on object A that answers 0.
    EXPECT_EQ(cache.getInt(i, &ctx, OIIO::ustring("user:tag")), 0); // B's, not A's
    EXPECT_EQ(cache.getFloat(f, &ctx, OIIO::ustring("user:none")), 0);
    ctx.shadeData = meshB->shadeData();
    EXPECT_EQ(cache.getInt(i, &ctx, OIIO::ustring("user:tag")), 1);
    EXPECT_EQ(i, 9);
    EXPECT_EQ(cache.getString(s, &ctx, OIIO::ustring("user:tag")), 1);
    EXPECT_EQ(s, OIIO::ustring("label"));
    EXPECT_EQ(cache.getFloat(f, &ctx, OIIO::ustring("user:weight")), 0);
    // The three are weight, tint and tag. "user:none" was asked for too, but it has no key and so
    // leaves no entry.
    EXPECT_EQ(cache.count(), 3u); // the names some object carries
    ctx.shadeData = plain->shadeData();
    EXPECT_EQ(cache.getFloat(f, &ctx, OIIO::ustring("user:weight")), 0);
    // With the cache emptied, the name would have to be resolved again, and the renderer has no
    // registry left to do it.
    renderer.attributeRegistry = nullptr;
    cache.clear();
    EXPECT_EQ(cache.getFloat(f, &ctx, OIIO::ustring("user:weight")), 0);
}

TEST(RendererAttributes, KeysAreNonZeroAndOnlyForCarriedNames) {
    ObjectAttributes a;
    AttributeValue v;
    v.kind = AttributeValue::kFloat;
    a.set("x", v);
    a.set("y", v);
    SceneAttributeRegistry registry;
    registry.addObject(a);
    registry.addObject(a); // the same names: the same keys
    AttributeKey* x = registry.resolve(CharString("x"));
    AttributeKey* y = registry.resolve(CharString("y"));
    ASSERT_TRUE(x && y);
    // Zero stays free to mean no key: the ids lie above it and nameOf(0) answers null.
    EXPECT_GT(x->id(), 0);
    EXPECT_NE(x->id(), y->id());
    EXPECT_EQ(*registry.nameOf(y->id()), "y");
    EXPECT_EQ(registry.nameOf(0), nullptr);
    EXPECT_EQ(registry.resolve(CharString("z")), nullptr);
    // resolve hands each caller a reference of its own, which is given back here while the
    // registry still exists.
    x->release();
    y->release();
}

} // namespace
} // namespace KovaOSL

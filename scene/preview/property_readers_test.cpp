/*
 * Exercises the property readers, their callbacks, the array getters of preview geometries and
 * strand thinning. FakeObject plays the plug-in: set gives it a property, setFailing one whose
 * evaluation fails, and its lookups counter shows whether a store answered by itself. Many checks
 * pass a default or preset that differs from the converted value, so a destination left alone can
 * be told from one that was overwritten. PointsGeometry serves the getters in a similar way by
 * counting its builds.
 */
#include "scene/preview/property_readers.h"

#include "scene/lang/value.h"
#include "scene/preview/preview_model.h"
#include "scene/preview/property_callbacks.h"
#include "scene/preview/testing/preview_testing.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::Kvscene::Preview;
using previewTesting::FakeObject;
using previewTesting::ScratchFolder;

namespace {

PtrArray<CharString> strings(std::initializer_list<const char*> texts) {
    PtrArray<CharString> list = PtrArray<CharString>::make(int(texts.size()));
    int i = 0;
    for (const char* t : texts) {
        list[i++] = CharString(t);
    }
    return list;
}

} // namespace

TEST(StoredReaders, MissingPropertyAnswersTheDefaultOnce) {
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    FakeObject plugin("n", "Node");
    KvsceneObjectNode node(&desc, &plugin, nullptr);
    EXPECT_EQ(node.readIntProperty(node.visibleStore, "visible", 1.0, 7), 7);
    const int lookups = plugin.lookups;
    EXPECT_GT(lookups, 0);
    // The other default, 9, is ignored: 7 was stored for t = 1 by the first read.
    EXPECT_EQ(node.readIntProperty(node.visibleStore, "visible", 1.0, 9), 7);
    EXPECT_EQ(plugin.lookups, lookups) << "the second read looks at nothing";
}

TEST(StoredReaders, AnimationModes) {
    FakeObject plugin("n", "Node");
    plugin.set("size", Value(2.5));
    struct Case {
        int mode;
        int lookupsAfterFour; // reads at t = 1, 2, 1, 2
        uint32_t times;
    };
    // Mode 0 reads all four at time 0: one lookup, one time. Mode 1 clears before each read: four
    // lookups, and the last time remains. Mode 2 looks up times 1 and 2 once each and finds both
    // again.
    const Case cases[] = {{0, 1, 1}, {1, 4, 1}, {2, 2, 2}};
    for (const Case& c : cases) {
        plugin.lookups = 0;
        // A new desc and light for each mode start with an empty store; the plug-in is shared,
        // hence the reset of its lookups.
        KvsceneDesc desc;
        desc.settings.animationMode = c.mode;
        KvsceneObjectLightSphere light(&desc, &plugin, nullptr);
        for (double t : {1.0, 2.0, 1.0, 2.0}) {
            EXPECT_EQ(light.readFloatProperty(light.radiusStore, "size", t, 1.0f), 2.5f);
        }
        EXPECT_EQ(plugin.lookups, c.lookupsAfterFour) << "mode " << c.mode;
        EXPECT_EQ(light.radiusStore.timeCount(), c.times) << "mode " << c.mode;
    }
}

TEST(StoredReaders, AlternatingValuesShareTwoEntries) {
    ScratchFolder folder;
    std::string keys;
    for (int i = 0; i < 24; ++i) {
        // Builds (0, 1), (1, 2), (2, 1) and so on: the value is 1 at even times and 2 at odd ones.
        keys += (i ? ", (" : "(") + std::to_string(i) + ", " + (i % 2 ? "2" : "1") + ")";
    }
    ParserPtr parser = previewTesting::parseScene(
        folder, "keys.kvscene", "LightSphere l { radius = interpolate(" + keys + "); }\n");
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    KvsceneObjectLightSphere light(&desc, parser->findObject("l"), nullptr);
    // Reads fall exactly on the keys, so no interpolated value between 1 and 2 adds an entry.
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(light.readFloatProperty(light.radiusStore, "radius", i, 0.0f),
                  i % 2 ? 2.0f : 1.0f)
            << i;
    }
    EXPECT_EQ(light.radiusStore.timeCount(), 24u);
    EXPECT_EQ(light.radiusStore.valueCount(), 2u);
}

TEST(StoredReaders, WrongKindAnswersZeroNotTheDefault) {
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    FakeObject plugin("n", "Node");
    plugin.set("visible", Value(CharString("yes")));
    plugin.set("huge", Value(1e12));
    plugin.set("transform", Value(3.0));
    plugin.setFailing("broken");
    KvsceneObjectNode node(&desc, &plugin, nullptr);
    EXPECT_EQ(node.readIntProperty(node.visibleStore, "visible", 0.0, 5), 0);
    // A store knows times, not property names. Reading "huge" at 0 through visibleStore would find
    // the 0 stored for "visible", so each integer property here has its own store.
    IntStore other(&desc.settings.animationMode);
    EXPECT_EQ(node.readIntProperty(other, "huge", 0.0, 5), INT_MIN);
    IntStore broken(&desc.settings.animationMode);
    EXPECT_EQ(node.readIntProperty(broken, "broken", 0.0, 5), 5) << "a failed evaluation";
    TraceTransform identity = TraceTransform::identity();
    // The identity passed as default has 1 in the place checked below, so 0 there shows that the
    // conversion wrote over it.
    const TraceTransform t =
        node.readTransformProperty(node.transformStore, "transform", 0.0, identity);
    EXPECT_EQ(t.m.m[0].x, 0.0f) << "a number is not a transform: all zeros";
    bool found = false;
    EXPECT_TRUE(readPropertyList<int>(&plugin, "visible", 0.0, &found).isEmpty());
    EXPECT_TRUE(found);
    EXPECT_TRUE(readPropertyString(&plugin, "huge", 0.0, &found).isEmpty());
    EXPECT_TRUE(found);
    EXPECT_STREQ(readPropertyString(&plugin, "visible", 0.0, &found).c_str(), "yes");
    // The string is ignored; found alone tells an absent property from a failing one, as both give
    // the empty string.
    readPropertyString(&plugin, "absent", 0.0, &found);
    EXPECT_FALSE(found);
    readPropertyString(&plugin, "broken", 0.0, &found);
    EXPECT_TRUE(found) << "met, although it did not evaluate";
    // found is true from the read before, so this also shows that it is written when there is no
    // plug-in at all.
    EXPECT_TRUE(readPropertyList<Vector>(nullptr, "x", 0.0, &found).isEmpty());
    EXPECT_FALSE(found);
}

TEST(OneShotReaders, Lists) {
    FakeObject plugin("n", "Node");
    plugin.set("names", Value(strings({"a", "b"})));
    PtrArray<Value> values = PtrArray<Value>::make(2);
    values[0] = Value(1.0);
    plugin.set("list", Value(values));
    EXPECT_EQ(readPropertyList<CharString>(&plugin, "names", 0.0).count(), 2);
    EXPECT_EQ(readPropertyList<Value>(&plugin, "list", 0.0).count(), 2);
    // A list of strings is not taken as a general list, nor as one of numbers: both come back
    // empty.
    EXPECT_EQ(readPropertyList<Value>(&plugin, "names", 0.0).count(), 0);
    EXPECT_EQ(readPropertyList<float>(&plugin, "names", 0.0).count(), 0);
}

TEST(OneShotReaders, PropertyToBoolAndFloat) {
    FakeObject plugin("n", "Node");
    plugin.set("minus", Value(-1.0));
    plugin.set("zero", Value(0.0));
    plugin.set("text", Value(CharString("1")));
    plugin.setFailing("broken");
    // For the properties that evaluate, the default is the opposite of the expected answer; the
    // failing and null ones give back what was passed.
    EXPECT_TRUE(propertyToBool(plugin.findProperty("minus"), 0.0, false));
    EXPECT_FALSE(propertyToBool(plugin.findProperty("zero"), 0.0, true));
    EXPECT_FALSE(propertyToBool(plugin.findProperty("text"), 0.0, true));
    EXPECT_TRUE(propertyToBool(plugin.findProperty("broken"), 0.0, true));
    EXPECT_FALSE(propertyToBool(plugin.findProperty("broken"), 0.0, false));
    EXPECT_TRUE(propertyToBool(nullptr, 0.0, true));
    EXPECT_EQ(propertyToFloat(plugin.findProperty("minus"), 0.0, 3.0f), -1.0f);
    EXPECT_EQ(propertyToFloat(plugin.findProperty("text"), 0.0, 3.0f), 0.0f);
    EXPECT_EQ(propertyToFloat(plugin.findProperty("broken"), 0.0, 3.0f), 3.0f);
}

// The fake is walked in the order of the set calls below, vertices, other, faces, face_mtlIDs, and
// enumerateProperties answers how many properties it visited.
TEST(PropertyCallbacks, MatchingCountsAndAnswers) {
    FakeObject plugin("n", "GeomStaticMesh");
    PtrArray<Vector> vertices = PtrArray<Vector>::make(3);
    PtrArray<int> faces = PtrArray<int>::make(3);
    plugin.set("vertices", Value(vertices));
    plugin.set("other", Value(1.0));
    plugin.set("faces", Value(faces));
    plugin.setFailing("face_mtlIDs");

    int value = 4;
    CbEnumProperty<int> callback(0.0, "other", &value);
    EXPECT_EQ(callback.onProperty(nullptr), 1) << "null is a non-match";
    EXPECT_EQ(callback.count, 0);
    EXPECT_EQ(plugin.enumerateProperties(&callback), 2) << "stops at the match";
    EXPECT_EQ(value, 1);
    // value is 1 from the callback before, and the failure keeps it there.
    CbEnumProperty<int> failing(0.0, "face_mtlIDs", &value);
    EXPECT_EQ(plugin.enumerateProperties(&failing), 4);
    EXPECT_EQ(failing.count, 1) << "handled although it failed";
    EXPECT_EQ(value, 1);

    PtrArray<Vector> v;
    PtrArray<int> f;
    // One element to start with, so the check below can see that the failed evaluation did not
    // replace the list.
    PtrArray<int> ids = PtrArray<int>::make(1);
    CbEnumGeomStaticMesh mesh(0.0, &v, &f, &ids);
    EXPECT_EQ(mesh.onProperty(nullptr), 1);
    // "other" is visited but not counted, hence 4 visits for 3 matches.
    EXPECT_EQ(plugin.enumerateProperties(&mesh), 4);
    EXPECT_EQ(mesh.count, 3);
    EXPECT_EQ(v.count(), 3);
    EXPECT_EQ(f.count(), 3);
    EXPECT_EQ(ids.count(), 1) << "a failed evaluation leaves the destination";

    int elements = -1;
    CbGetPropCount count(0.0, "other", &elements);
    EXPECT_EQ(count.onProperty(nullptr), 1);
    EXPECT_EQ(plugin.enumerateProperties(&count), 2);
    EXPECT_EQ(elements, -1) << "the fake's count of a number";

    // Starts as a real object, so the null below has to come from the conversion.
    Object* target = &plugin;
    CbGetMeshAttributeObject reference("other", &target);
    plugin.enumerateProperties(&reference);
    EXPECT_EQ(target, nullptr) << "a number is no object";
}

namespace {

// A geometry whose preview is three points and the box around them.
class PointsGeometry : public KvsceneObjectDataMesh {
public:
    using KvsceneObjectDataMesh::KvsceneObjectDataMesh;
    // Puts each value in under its key and then maps the time to that key. t shows up as the z of
    // the last point and of the box, which tells the tests what time was built.
    Kvscene::Preview::Box buildPreview(double t) override {
        ++builds;
        PtrArray<Vector> points = PtrArray<Vector>::make(3);
        points[2] = Vector(1, 2, float(t));
        const int32_t key = pointsStore.valueKey(points);
        pointsStore.putValue(key, points);
        pointsStore.mapTime(t, key);
        const int32_t faceKey = facesStore.valueKey(PtrArray<int>());
        facesStore.putValue(faceKey, PtrArray<int>());
        facesStore.mapTime(t, faceKey);
        return Kvscene::Preview::Box(Vector(0, 0, 0), Vector(1, 2, float(t)));
    }
    int builds = 0;
};

} // namespace

TEST(ArrayGetters, ModeOneLeavesTheStoresEmpty) {
    KvsceneDesc desc;
    desc.settings.animationMode = 1;
    FakeObject plugin("g", "GeomStaticMesh");
    PointsGeometry geometry(&desc, &plugin);
    const PtrArray<Vector> points = geometry.readVectorListAt(geometry.pointsStore, 2.0);
    EXPECT_EQ(points.count(), 3);
    EXPECT_EQ(points[2].z, 2.0f);
    for (uint32_t n :
         {geometry.pointsStore.timeCount(), geometry.facesStore.timeCount(),
          geometry.radiiStore.timeCount(), geometry.strandPointsStore.timeCount(),
          geometry.strandCountsStore.timeCount(), geometry.faceMaterialIdsStore.timeCount()}) {
        EXPECT_EQ(n, 0u);
    }
    // The box outlives the arrays: mode 1 leaves the stores empty, yet the box is still found
    // under the time's key.
    const Kvscene::Preview::Box* box = geometry.boundingBoxes.lookup(timeKey(2.0));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->pmax.z, 2.0f);
    geometry.readVectorListAt(geometry.pointsStore, 2.0);
    EXPECT_EQ(geometry.builds, 2) << "no caching in mode 1";
}

TEST(ArrayGetters, ModesZeroAndTwoKeepTheirTimes) {
    for (int mode : {0, 2}) {
        KvsceneDesc desc;
        desc.settings.animationMode = mode;
        FakeObject plugin("g", "GeomStaticMesh");
        PointsGeometry geometry(&desc, &plugin);
        geometry.readVectorListAt(geometry.pointsStore, 1.0);
        geometry.readVectorListAt(geometry.pointsStore, 1.0);
        EXPECT_EQ(geometry.builds, 1);
        // A new time builds again in both modes. In mode 0 pointsStore then has one time, while in
        // mode 2 it has both; the boxes keep both times either way.
        geometry.readVectorListAt(geometry.pointsStore, 2.0);
        EXPECT_EQ(geometry.builds, 2);
        EXPECT_EQ(geometry.pointsStore.timeCount(), mode == 0 ? 1u : 2u) << "mode " << mode;
        EXPECT_TRUE(geometry.readIntListAt(geometry.facesStore, 2.0).isEmpty());
        EXPECT_EQ(geometry.boundingBoxes.count(), 2u);
    }
}

TEST(ArrayGetters, PlaceholderGeometriesAnswerTheEmptyBox) {
    KvsceneDesc desc;
    desc.settings.animationMode = 2;
    FakeObject plugin("g", "GeomStaticMesh");
    KvsceneGeomStaticMesh mesh(&desc, &plugin);
    EXPECT_EQ(mesh.getBoundingBox(1.0), Kvscene::Preview::Box::empty());
    EXPECT_TRUE(mesh.readVectorListAt(mesh.pointsStore, 1.0).isEmpty());
    EXPECT_EQ(mesh.pointsStore.timeCount(), 1u);
}

// --- strand thinning ---

TEST(StrandThinning, SelectsEvenlyWithinThePoints) {
    struct Case {
        const char* name;
        std::vector<int> counts;
        int pointCount; // -1: the sum of the counts
        int n;
        std::vector<int> selected; // strand indices kept
    };
    // In "4 to 2" the scaled index j * 2 / 4 runs 0, 0, 1, 1, 2, so it steps at strands 1 and 3.
    // In "past the end" 2 + 3 is more than 4 points, so the walk ends after strand 0. A negative
    // count ends it in the same way.
    const Case cases[] = {
        {"10 to 3", std::vector<int>(10, 1), -1, 3, {3, 6, 9}},
        {"4 to 2", {2, 3, 1, 4}, -1, 2, {1, 3}},
        {"4 to 10", {2, 3, 1, 4}, -1, 10, {0, 1, 2, 3}},
        {"n 0", {2, 3}, -1, 0, {}},
        {"count 0", {}, -1, 5, {}},
        {"past the end", {2, 3}, 4, 10, {0}},
        {"negative", {2, -1, 3}, 10, 10, {0}},
        {"negative first", {-5, 2}, 10, 10, {}},
    };
    for (const Case& c : cases) {
        int total = 0;
        for (int count : c.counts) {
            total += count > 0 ? count : 0;
        }
        const int pointCount = c.pointCount < 0 ? total : c.pointCount;
        std::vector<Vector> points(size_t(std::max(pointCount, 1)));
        for (int i = 0; i < pointCount; ++i) {
            // x is the vertex's own index and so shows where a copied vertex came from.
            points[size_t(i)] = Vector(float(i), 0, 0);
        }
        // Starting with one element shows that even an empty result replaces what the outputs
        // held.
        PtrArray<Vector> outPoints = PtrArray<Vector>::make(1);
        PtrArray<int> outCounts = PtrArray<int>::make(1);
        selectStrandsEvenly(points.data(), pointCount, c.counts.data(), int(c.counts.size()), c.n,
                            outPoints, outCounts);
        std::vector<float> expectedPoints;
        std::vector<int> expectedCounts;
        for (int strand : c.selected) {
            // A strand starts after the vertices of the strands before it: in "4 to 2" strand 3
            // starts at 2 + 3 + 1 = 6 and expects 6 to 9.
            int start = 0;
            for (int j = 0; j < strand; ++j) {
                start += c.counts[size_t(j)];
            }
            expectedCounts.push_back(c.counts[size_t(strand)]);
            for (int k = 0; k < c.counts[size_t(strand)]; ++k) {
                expectedPoints.push_back(float(start + k));
            }
        }
        EXPECT_EQ(std::vector<int>(outCounts.begin(), outCounts.end()), expectedCounts) << c.name;
        std::vector<float> got;
        for (const Vector& p : outPoints) {
            got.push_back(p.x);
        }
        EXPECT_EQ(got, expectedPoints) << c.name;
    }
}

TEST(StrandThinning, InPlaceReleasesItsInputs) {
    PtrArray<Vector> points = PtrArray<Vector>::make(10);
    for (int i = 0; i < 10; ++i) {
        points[i] = Vector(float(i), 0, 0);
    }
    PtrArray<int> counts = PtrArray<int>::make(4);
    const int c[] = {2, 3, 1, 4};
    std::copy(c, c + 4, counts.begin());
    PtrArray<Vector> outPoints;
    PtrArray<int> outCounts;
    // A count above the counts' own length reads only what is there.
    selectStrandsEvenlyInPlace(points, counts, 40, 2, outPoints, outCounts);
    EXPECT_TRUE(points.isEmpty());
    EXPECT_TRUE(counts.isEmpty());
    // The 40 is cut to 4, and strands 1 and 3 are kept, of 3 and 4 vertices.
    ASSERT_EQ(outCounts.count(), 2);
    ASSERT_EQ(outPoints.count(), 3 + 4);
    // Same outputs as inputs: the result survives the release.
    PtrArray<Vector> again = outPoints;
    PtrArray<int> againCounts = outCounts;
    // Of 2 strands with n 1, j = 0 goes from 0 to 1/2 = 0 and j = 1 from 0 to 2/2 = 1, so the
    // second, of 4 vertices, is kept.
    selectStrandsEvenlyInPlace(outPoints, outCounts, 2, 1, outPoints, outCounts);
    EXPECT_EQ(outCounts.count(), 1);
    EXPECT_EQ(outPoints.count(), 4);
}

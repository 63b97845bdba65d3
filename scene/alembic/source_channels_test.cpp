/*
 * Checks the channel builders and the bounding-box cache against literal ids, sizes, flags and
 * bytes. Each test fills a fresh AlembicSourceState, calls the builders and compares the resulting
 * channel field by field, so a changed layout or channel number fails here. Channels that own
 * their data sit in a small guard that frees them; the alias test uses bare channels because its
 * data is a local array.
 */
#include "scene/alembic/source_channels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Frees the channel's data when the test body is left, including the early return of a failed
// ASSERT.
struct Owned {
    MeshChannel c;
    ~Owned() { c.freeData(); }
};

// Appends rather than replaces, so a later call extends the list already there.
void names(Table<CharString, 100>& into, std::initializer_list<const char*> list) {
    for (const char* n : list) {
        into.append(CharString(n));
    }
}

} // namespace

// Mode 0 packs four scalars as three plus one, giving 2 + 2 channels; mode 1 gives 2 + 4.
TEST(SourceChannels, MapChannelNamesPackThreeScalarsUnlessTheTimeModeIsSet) {
    AlembicSourceState s;
    names(s.vectorNames, {"Cd", "velocity"});
    names(s.scalarNames, {"a", "b", "c", "d"});
    struct Case {
        int32_t mode;
        std::vector<std::string> channels;
    };
    const Case cases[] = {
        {0, {"Cd", "velocity", "r_a; g_b; b_c; ", "r_d; "}},
        {1, {"Cd", "velocity", "a", "b", "c", "d"}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(getNumUserMapChannels(s, c.mode), int32_t(c.channels.size())) << c.mode;
        for (size_t i = 0; i < c.channels.size(); ++i) {
            EXPECT_EQ(std::string(getUserMapChannelName(s, int32_t(i), c.mode).c_str()),
                      c.channels[i])
                << "mode " << c.mode << " channel " << i;
        }
    }
    // Five scalars: two packed channels, the second of two names.
    names(s.scalarNames, {"e"});
    // 2 vectors + (5 + 2) / 3 = 4 channels; channel 3 is j = 1, which covers scalars 3 and 4.
    EXPECT_EQ(getNumUserMapChannels(s, 0), 4);
    EXPECT_STREQ(getUserMapChannelName(s, 3, 0).c_str(), "r_d; g_e; ");
}

TEST(SourceChannels, InstanceLinksAndVoxelIndex) {
    AlembicSourceState s;
    Owned ref, list, index;
    // A marker id that the builders do not write, so a refused call that still ran init would
    // show.
    ref.c.id = 999;
    EXPECT_FALSE(addInstanceRefChannel(s, ref.c));
    EXPECT_FALSE(addInstanceListChannel(s, list.c));
    EXPECT_EQ(ref.c.id, 999) << "untouched";
    s.instanceSource = 3;
    s.instanceList.append(5);
    s.instanceList.append(9);
    ASSERT_TRUE(addInstanceRefChannel(s, ref.c));
    ASSERT_TRUE(addInstanceListChannel(s, list.c));
    ASSERT_TRUE(addVoxelIndexChannel(index.c, 7));
    struct Expect {
        const MeshChannel* channel;
        uint16_t id;
        std::vector<int32_t> values;
    };
    for (const Expect& e :
         {Expect{&ref.c, 48, {3}}, Expect{&list.c, 49, {5, 9}}, Expect{&index.c, 50, {7}}}) {
        EXPECT_EQ(e.channel->id, e.id);
        EXPECT_EQ(e.channel->elementSize, 4u);
        EXPECT_EQ(e.channel->relatedId, 0);
        // kChannelOwned is not passed to init by these builders, so its presence here comes from
        // init's last argument being true.
        EXPECT_EQ(e.channel->flags, kChannelWholeObject | kChannelOwned);
        ASSERT_EQ(e.channel->elementCount, e.values.size());
        EXPECT_EQ(std::memcmp(e.channel->data, e.values.data(), 4 * e.values.size()), 0);
    }
}

TEST(SourceChannels, VelocityAliasSharesTheVelocityData) {
    AlembicSourceState s;
    s.hasVelocities = 1;
    StringHashMap<int32_t> mapChannels(10, 0.8f, 0.25f);
    mapChannels.insert("uv", 0);
    mapChannels.insert("velocity", 3);
    float data[6] = {1, 2, 3, 4, 5, 6};
    MeshChannel velocity;
    velocity.init(12, 2, 7, 1, kChannelPerVertex, false);
    velocity.data = data;
    // Set by hand after init, as data is a stack array; the flag is there to prove that the alias
    // drops it.
    velocity.flags |= kChannelOwned; // as a built voxel's channel, which frees it

    MeshChannel alias;
    ASSERT_TRUE(addVelocityAlias(s, velocity, mapChannels, alias));
    // Map channels start at 1000 and "velocity" is registered as 3, hence 1003.
    EXPECT_EQ(alias.id, 1003);
    EXPECT_EQ(alias.data, data);
    EXPECT_EQ(alias.elementSize, 12u);
    EXPECT_EQ(alias.elementCount, 2u);
    EXPECT_EQ(alias.relatedId, 1);
    EXPECT_EQ(alias.flags, kChannelPerVertex) << "the velocity channel stays the owner";

    struct Case {
        uint16_t id;
        int32_t hasVelocities;
        bool registered;
        bool made;
    };
    // In order: the hair and particle ids pass, id 8 is no velocity channel, a source without
    // velocities is refused, and so is a map that lacks the name.
    const Case cases[] = {{17, 1, true, true},
                          {32, 1, true, true},
                          {8, 1, true, false},
                          {7, 0, true, false},
                          {7, 1, false, false}};
    for (const Case& c : cases) {
        s.hasVelocities = c.hasVelocities;
        velocity.id = c.id;
        StringHashMap<int32_t> other(10, 0.8f, 0.25f);
        MeshChannel out;
        EXPECT_EQ(addVelocityAlias(s, velocity, c.registered ? mapChannels : other, out), c.made)
            << "id " << c.id;
    }
}

TEST(SourceChannels, TransformKeysAreSixtyFourBytesEach) {
    TraceTransform a = TraceTransform::identity();
    // Each key changes a different vector of the identity matrix, so swapped keys or a transposed
    // matrix would alter the bytes.
    a.m.m[0] = Vector(1, 2, 3);
    a.offset = DVector(10, 20, 30);
    TraceTransform b = TraceTransform::identity();
    b.m.m[2] = Vector(-1, 0.5f, 4);
    b.offset = DVector(-1.5, 0.25, 1e10);
    Owned keys;
    addTransformChannel(keys.c, a, b);
    EXPECT_EQ(keys.c.id, 47);
    EXPECT_EQ(keys.c.elementSize, 64u);
    EXPECT_EQ(keys.c.elementCount, 2u);
    EXPECT_EQ(keys.c.flags, kChannelWholeObject | kChannelOwned);

    // Built by hand: per key nine floats, vector 0 first, 4 zero bytes, three doubles.
    unsigned char expected[128] = {};
    const float floatsA[9] = {1, 2, 3, 0, 1, 0, 0, 0, 1};
    const float floatsB[9] = {1, 0, 0, 0, 1, 0, -1, 0.5f, 4};
    const double offsetA[3] = {10, 20, 30};
    const double offsetB[3] = {-1.5, 0.25, 1e10};
    std::memcpy(expected, floatsA, 36);
    std::memcpy(expected + 40, offsetA, 24);
    // The second key starts at 64, so its doubles start at 64 + 40 = 104.
    std::memcpy(expected + 64, floatsB, 36);
    std::memcpy(expected + 104, offsetB, 24);
    EXPECT_EQ(std::memcmp(keys.c.data, expected, 128), 0);
}

TEST(SourceChannels, BoundsAreComputedOncePerRequest) {
    AlembicSourceState s;
    int computed = 0;
    // Stores the running call number in the box, so a returned 1 on the second request proves that
    // the box came from the cache.
    auto compute = [&](Box& box) {
        ++computed;
        box.min[0] = float(computed);
    };
    EXPECT_EQ(s.cachedBounds(0.0, 0.5f, compute).min[0], 1.0f);
    EXPECT_EQ(s.cachedBounds(-0.0, 0.5f, compute).min[0], 1.0f) << "-0 is the same request";
    // Same time but another interval is another key, so compute runs a second time.
    EXPECT_EQ(s.cachedBounds(0.0, 0.25f, compute).min[0], 2.0f);
    EXPECT_EQ(computed, 2);
}

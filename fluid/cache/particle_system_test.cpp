/*
 * Checks particle systems and the frame that holds them, using small hand-made inputs. The builder
 * helpers put stored bytes into a frame, the accessors under test read them back, and the results
 * are compared with literal tables. Covered are ID lookup, the channel storage methods, access
 * across several systems, the bounding box job and the rules for channel sizes. Failing input is
 * checked through the returned value, through the buffers left behind and, for several cases,
 * through the exact log text.
 */
#include "fluid/cache/particle_system.h"

#include "fluid/cache/cache_jobs.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/testing/frame_builder.h"
#include "fluid/util/testing/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace cacheTesting;

namespace {

// Eight bytes per ID, the element size of channel 10, so the byte count matches a system whose
// particle count is ids.size().
Bytes idBytes(const std::vector<int64_t>& ids) {
    return bytesOf(ids.data(), ids.size() * 8);
}

// The reference points into the frame, so f has to outlive it. Storage method 0 keeps the ID bytes
// as they are, which leaves ID lookup as the only thing under test.
TorvaneFramePartSys& systemWithIds(TorvaneFrameData& f, const std::vector<int64_t>& ids) {
    TorvaneFramePartSys* s = addParticleSystem(f, "Liquid", int32_t(ids.size()));
    setParticleChannel(*s, 10, 0, idBytes(ids));
    return *s;
}

} // namespace

TEST(ParticleSystem, IdOrderAndLookups) {
    struct Case {
        std::vector<int64_t> ids;
        std::vector<int32_t> order; // empty: none needed
    };
    // order[k] is the index of the particle with the k-th smallest ID. For {30, 10, 20} that is
    // {1, 2, 0}: ID 10 sits at index 1, 20 at 2 and 30 at 0. In the long case the three 7s keep
    // their index order 0, 1, 3, so equal IDs must not swap places.
    const std::vector<Case> cases = {
        {{10, 20, 30}, {}},
        {{30, 10, 20}, {1, 2, 0}},
        {{-5, 3, 8}, {0, 1, 2}}, // a first ID below 0 needs the order
        {{7, 7, 3, 7, 1, 9, 2, 8, 0, 5, 4, 6, 11}, {8, 4, 6, 2, 10, 9, 11, 0, 1, 3, 7, 5, 12}},
    };
    for (const Case& c : cases) {
        TorvaneFrameData f;
        TorvaneFramePartSys& s = systemWithIds(f, c.ids);
        ASSERT_TRUE(s.ensureIdOrder());
        EXPECT_EQ(std::vector<int32_t>(s.idOrder.begin(), s.idOrder.end()), c.order);
        for (size_t i = 0; i < c.ids.size(); ++i) {
            const int32_t found = s.findParticleById(c.ids[i]);
            ASSERT_GE(found, 0);
            // Compares IDs and not indices, because with duplicates such as 7 a lookup may answer
            // with a different particle of the same ID.
            EXPECT_EQ(c.ids[size_t(found)], c.ids[i]);
        }
        EXPECT_EQ(s.findParticleById(1000), -1);
        EXPECT_EQ(s.findParticleById(-1000), -1);
    }
    // Without particles, or without an ID channel, nothing is read.
    TorvaneFrameData f;
    TorvaneFramePartSys& empty = systemWithIds(f, {});
    // Eight zero bytes would read as ID 0, the very ID asked for next. The lookup still has to
    // answer -1, as the particle count of 0 decides and not the bytes present.
    setParticleChannel(empty, 10, 0, Bytes(8, 0));
    EXPECT_EQ(empty.findParticleById(0), -1);
    TorvaneFramePartSys* noIds = addParticleSystem(f, "Other", 3);
    EXPECT_EQ(noIds->findParticleById(0), -1);
    EXPECT_EQ(noIds->idOrder.count, 0);
}

TEST(ParticleSystem, DecompressionMethods) {
    const std::vector<float> pos = {0, 1, 2, 10, 11, 12, 20, 21, 22};
    // Method 3 stores component planes: all x, then all y, then all z.
    const std::vector<float> planes = {0, 10, 20, 1, 11, 21, 2, 12, 22};
    // Method 4 with 33 one-component particles: 32 planes of two words, packed here bit by bit.
    std::vector<uint32_t> words(33);
    // The multiplier spreads set bits over the planes, so a swapped plane or bit position changes
    // the result. Small consecutive numbers would leave the upper planes zero and hide such an
    // error.
    for (uint32_t p = 0; p < 33; ++p) {
        words[p] = p * 0x9E3779B9u;
    }
    // Bit b of particle p goes to word b * 2 + p / 32, bit p % 32. Particle 32 is the first to
    // need the second word: its bit 5 lands in word 11, bit 0. This is why 33 particles are used
    // and not 32.
    std::vector<uint32_t> bitPlanes(32 * 2, 0);
    for (uint32_t b = 0; b < 32; ++b)
        for (uint32_t p = 0; p < 33; ++p)
            if ((words[p] >> b) & 1u)
                bitPlanes[b * 2 + p / 32] |= 1u << (p % 32);
    const Bytes packedPlanes = deflate(bitPlanes.data(), bitPlanes.size() * 4);
    ASSERT_EQ(bitPlanes.size() * 4, 256u);

    struct Case {
        const char* name;
        int32_t channel;
        int32_t count;
        int32_t method;
        Bytes stored;
        bool ok;
        Bytes expected;
        const char* message;
    };
    const Bytes posBytes = bytesOf(pos.data(), pos.size() * 4);
    // The failing sizes are chosen to miss by a known amount. Two particles need 24 bytes but 36
    // are stored; the short zlib stream is whole yet yields 32 of 36 bytes; 65 particles need
    // three words per plane, 384 bytes, and the planes hold 256.
    const std::vector<Case> cases = {
        {"stored", 0, 3, 0, posBytes, true, posBytes, nullptr},
        {"stored of another size",
         0,
         2,
         0,
         posBytes,
         false,
         {},
         "[ERROR] Error decompressing particle channel 0 with method 0\n"},
        {"zlib", 0, 3, 1, deflate(pos.data(), pos.size() * 4), true, posBytes, nullptr},
        {"zlib cut short",
         0,
         3,
         1,
         deflate(pos.data(), 32),
         false,
         {},
         "[ERROR] Error decompressing particle channel 0 with method 1\n"},
        {"grid compressor", 0, 3, 2, storedZone(pos), true, posBytes, nullptr},
        {"component planes", 0, 3, 3, storedZone(planes), true, posBytes, nullptr},
        {"damaged compressor stream",
         0,
         3,
         2,
         Bytes{1, 2, 3},
         false,
         {},
         "[ERROR] Error decompressing particle channel 0 with method 2\n"},
        {"bit planes", 3, 33, 4, packedPlanes, true, bytesOf(words.data(), 33 * 4), nullptr},
        {"bit planes short",
         3,
         65,
         4,
         packedPlanes,
         false,
         {},
         "[ERROR] Error decompressing particle channel 3 with method 4\n"},
    };
    for (const Case& c : cases) {
        // A capture per case keeps the count of one message from including an equal message of an
        // earlier case.
        fluidTesting::LogCapture log(false);
        TorvaneFrameData f;
        TorvaneFramePartSys* s = addParticleSystem(f, "Liquid", c.count);
        setParticleChannel(*s, c.channel, c.method, c.stored);
        auto* data = static_cast<const uint8_t*>(s->channelData(c.channel, !c.ok));
        EXPECT_EQ(data != nullptr, c.ok) << c.name;
        if (c.ok && data) {
            EXPECT_EQ(Bytes(data, data + c.expected.size()), c.expected) << c.name;
            EXPECT_EQ(s->channels[c.channel].decompressed.count, int64_t(c.expected.size()));
            // A second request answers the same bytes without work.
            EXPECT_EQ(s->channelData(c.channel, true), data) << c.name;
        } else {
            // A failed request leaves both buffers empty, so the damaged stored bytes are gone as
            // well. The unknown method further down differs: there the stored bytes stay.
            EXPECT_EQ(s->channels[c.channel].compressed.count, 0) << c.name;
            EXPECT_EQ(s->channels[c.channel].decompressed.count, 0) << c.name;
        }
        if (c.message) {
            EXPECT_EQ(log.occurrences(c.message), 1) << c.name << log.text();
        }
    }
    // An unknown method: false, the stored bytes kept, nothing sized.
    TorvaneFrameData f;
    TorvaneFramePartSys* s = addParticleSystem(f, "Liquid", 3);
    setParticleChannel(*s, 0, 7, posBytes);
    EXPECT_FALSE(s->decompressChannel(0, false));
    EXPECT_EQ(s->channels[0].compressed.count, int64_t(posBytes.size()));
    EXPECT_EQ(s->channels[0].decompressed.count, 0);
    fluidTesting::LogCapture log(false);
    // Channel 5 was given no bytes, which is reported with its own message and not with the one
    // for damaged data.
    EXPECT_FALSE(s->decompressChannel(5, false));
    EXPECT_EQ(
        log.occurrences("TorvaneFramePartSys::decompressChannel failed: no compression data!\n"),
        1);
}

TEST(ParticleSystem, FrameLevelAccessors) {
    TorvaneFrameData f;
    const std::vector<float> a = {1, 2, 3, 4, 5, 6};
    const std::vector<float> b = {7, 8, 9};
    TorvaneFramePartSys* first = addParticleSystem(f, "Counts", 4); // no positions
    TorvaneFramePartSys* sa = addParticleSystem(f, "Liquid", 2);
    setParticleChannel(*sa, 0, 0, bytesOf(a.data(), 24));
    TorvaneFramePartSys* sb = addParticleSystem(f, "Foam", 1);
    setParticleChannel(*sb, 0, 0, bytesOf(b.data(), 12));
    // Systems keep their addresses as the array grows.
    for (int i = 0; i < 20; ++i) {
        addParticleSystem(f, "more", 0);
    }
    EXPECT_EQ(f.particleSystem(0), first);
    EXPECT_EQ(f.particleSystem(1), sa);
    // Of the 23 systems only "Liquid" and "Foam" have positions and are counted here.
    // particleSystem() and findParticleSystem() index the full array instead, where "Liquid" is 1
    // and not 0.
    EXPECT_EQ(f.particleSystemCount(), 2);
    EXPECT_EQ(f.particleSystemWithPositions(1), sb);
    EXPECT_EQ(f.particleSystemWithPositions(2), nullptr);
    EXPECT_EQ(f.particleSystemByName("Foam"), sb);
    EXPECT_EQ(f.particleSystemByName("foam"), nullptr);
    EXPECT_EQ(f.findParticleSystem("Liquid"), 1);

    struct Locate {
        int32_t index;
        bool ok;
        int32_t system;
        int32_t local;
    };
    // A frame-wide index runs over the systems with positions, so the four particles of "Counts"
    // are passed over. Index 2 skips the two of "Liquid" and becomes particle 0 of system 2. On
    // failure the index must come back unchanged, 3 and not a remainder.
    for (const Locate& l : {Locate{0, true, 1, 0}, Locate{1, true, 1, 1}, Locate{2, true, 2, 0},
                            Locate{3, false, -1, 3}}) {
        int32_t system = -1;
        int32_t index = l.index;
        EXPECT_EQ(f.locateParticle(system, index), l.ok) << l.index;
        EXPECT_EQ(system, l.system) << l.index;
        EXPECT_EQ(index, l.local) << l.index;
    }
    // System -1 means a frame-wide index: 2 is the first particle of "Foam", hence 7. With system
    // 1 given, the index is local, and 5 is past its two particles.
    auto* v = static_cast<const float*>(f.channelValue(-1, 0, 2, false));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 7.0f);
    EXPECT_EQ(f.channelValue(-1, 0, 3, false), nullptr);
    EXPECT_EQ(f.channelValue(1, 0, 5, false), nullptr);
    EXPECT_EQ(f.particleSystemAt(-1, 0, false), sa->channels[0].decompressed.data);
    float out[3];
    EXPECT_EQ(sa->particleValue(1, 0, out), 1);
    EXPECT_EQ(out[2], 6.0f);
    EXPECT_EQ(first->particleValue(0, 0, out), 0);

    // Shrinking destroys from the end; a negative count is refused.
    fluidTesting::LogCapture log(false);
    f.resizeParticleSystems(-1);
    EXPECT_EQ(log.occurrences("[ERROR] TrnArray setSize() with a negative newsz!\n"), 1);
    // "Foam" is destroyed here, so sb must not be used from this point on.
    f.resizeParticleSystems(2);
    EXPECT_EQ(f.allParticleSystemCount(), 2);
    EXPECT_EQ(f.particleSystem(1), sa);
}

TEST(ParticleSystem, BoundsJob) {
    struct Case {
        std::vector<float> positions;
        float box[6];
        int32_t bad;
    };
    // Each box is min x, y, z, then max x, y, z. 99999 on one axis passes while 50000 on two axes
    // is refused, though each coordinate, and even the distance of about 70711, is smaller.
    // Refused particles are counted and leave the box alone, so with no accepted particle it keeps
    // its inverted start of 1e20 and -1e20.
    const std::vector<Case> cases = {
        {{1e30f, 0, 0, 1, 2, 3}, {1, 2, 3, 1, 2, 3}, 1},
        {{99999, 0, 0, -1, 5, 2}, {-1, 0, 0, 99999, 5, 2}, 0},
        {{NAN, 0, 0, 50000, 50000, 0}, {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f}, 2},
        {{}, {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f}, 0},
    };
    for (const Case& c : cases) {
        TorvaneFrameData f;
        TorvaneFramePartSys* s = addParticleSystem(f, "Liquid", int32_t(c.positions.size() / 3));
        if (!c.positions.empty()) {
            setParticleChannel(*s, 0, 0, bytesOf(c.positions.data(), c.positions.size() * 4));
        }
        KUtils::Box box;
        // Starting at -1 shows that the job writes the count even when it is 0.
        int32_t bad = -1;
        ASSERT_TRUE(computeParticleBox(*s, box, &bad));
        EXPECT_EQ(bad, c.bad);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(box.min[k], c.box[k]) << k;
            EXPECT_EQ(box.max[k], c.box[k + 3]) << k;
        }
    }
}

TEST(ParticleSystem, ChannelBuffers) {
    TorvaneFrameData f;
    TorvaneFramePartSys* s = addParticleSystem(f, "Liquid", 2);
    const int64_t ids[2] = {4, 9};
    // Two IDs take 16 bytes; 12 would end in the middle of the second one.
    EXPECT_FALSE(s->setChannelData(10, ids, 12));
    EXPECT_TRUE(s->setChannelData(10, ids, 16));
    EXPECT_EQ(s->findParticleById(9), 1);
    ASSERT_NE(s->allocateChannel(0), nullptr);
    EXPECT_EQ(s->channels[0].decompressed.count, 24);
    EXPECT_EQ(s->positionCount(), 2);
    EXPECT_EQ(s->hasChannel(0), 1);
    EXPECT_EQ(s->hasChannel(18), 0);
    s->count = -1;
    EXPECT_EQ(s->allocateChannel(1), nullptr);
    EXPECT_FALSE(s->setChannelData(1, ids, -1));
    struct Shape {
        int32_t channel, bytes, type, components;
    };
    // Type is per component: channels 0 and 17 share type 10 but differ in component count, 3
    // against 1. Channel 6 has no shape at all, while 18 has a size and a component count but type
    // 0.
    for (const Shape& c : {Shape{0, 12, 10, 3}, Shape{6, 0, 0, 0}, Shape{10, 8, 7, 1},
                           Shape{12, 4, 6, 1}, Shape{17, 4, 10, 1}, Shape{18, 4, 0, 1}}) {
        EXPECT_EQ(s->bytesPerParticle(c.channel), c.bytes) << c.channel;
        EXPECT_EQ(s->valueType(c.channel), c.type) << c.channel;
        EXPECT_EQ(s->componentCount(c.channel), c.components) << c.channel;
    }
}

/*
 * Tests the sampler factories, sampleAll, getArrayExtent, CountedPtr and buildUserAttributes. The
 * tests that need Alembic data pass buildArchive a lambda that adds properties, then read them
 * back through the top object's properties. Expected floats are compared exactly, so they are
 * computed with the same casts and the same order of operations as in the samplers.
 */
#include "scene/alembic/alembic_samplers.h"
#include "scene/alembic/user_attributes.h"

#include "platform/alembic/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KUtils;
using namespace Alembic::AbcTesting;

namespace {

// The top object's properties of an archive built by fill.
template <class Fill>
IArchive buildArchive(Fill&& fill) {
    ArchiveBuilder b;
    // Properties given ts have sample 0 at time 0 and sample 1 at 1/24 s, about 0.0417.
    const uint32_t ts = b.addTimeSampling(TimeSampling(1.0 / 24, 0.0));
    fill(b.top().properties(), ts);
    return b.archive();
}

// Reads one element at time 0 without blending. It returns a value, so gtest's ASSERT macros,
// which return void, cannot be used; failures are recorded and a default Vector comes back
// instead.
Vector vectorAt(const ICompoundProperty& p, const char* name, uint32_t i) {
    CountedPtr<VectorSampler> s;
    EXPECT_EQ(createVectorSampler(0, 0.0, p, name, false, s), 1) << name;
    // Checked before the read because sample(i) requires i below count().
    if (!s || s->count() <= i) {
        ADD_FAILURE() << name << " has no element " << i;
        return {};
    }
    return s->sample(i);
}

float scalarAt(const ICompoundProperty& p, const char* name, uint32_t i) {
    CountedPtr<ScalarSampler> s;
    EXPECT_EQ(createScalarSampler(0, 0.0, p, name, false, s), 1) << name;
    if (!s || s->count() <= i) {
        ADD_FAILURE() << name << " has no element " << i;
        return 0;
    }
    return s->sample(i);
}

} // namespace

// One single-element property per data type, read back as float to pin down each conversion.
TEST(AlembicSamplers, ConversionPerTraits) {
    const IArchive a = buildArchive([](CompoundBuilder& c, uint32_t) {
        c.array<V3sTPTraits>("v3s", {{V3s(-3, 2, 1)}});
        c.array<V3iTPTraits>("v3i", {{V3i(-70000, 5, 9)}});
        c.array<V3fTPTraits>("v3f", {{V3f(0.5f, -1, 2)}});
        // 1e40 is beyond the largest float, about 3.4e38. The expected value uses the same cast,
        // so with IEEE floats infinity is compared with infinity.
        c.array<V3dTPTraits>("v3d", {{V3d(0.1, 1e40, -2)}});
        // 0.1 has no exact half, so the expected value also goes through half before it becomes a
        // float.
        c.array<C3hTPTraits>("c3h", {{C3h(half(0.1f), half(2), half(-1))}});
        c.array<C3cTPTraits>("c3c", {{C3c(255, 128, 0)}});
        c.array<C4fTPTraits>("c4f", {{C4f(0.25f, 0.5f, 0.75f, 0.1f)}});
        // The alpha of 9 differs from the other components, so it would show up if it were taken
        // for one of the three.
        c.array<C4hTPTraits>("c4h", {{C4h(half(1), half(0.5f), half(0.25f), half(9))}});
        c.array<C4cTPTraits>("c4c", {{C4c(1, 2, 3, 4)}});
        c.array<C3fTPTraits>("rgb", {{C3f(3, 2, 1)}});
        c.array<Float16TPTraits>("f16", {{half(0.1f)}});
        c.array<Float64TPTraits>("f64", {{0.1}});
        c.array<Int8TPTraits>("i8", {{int8_t(-5)}});
        c.array<Uint16TPTraits>("u16", {{uint16_t(65535)}});
        // Minus 2^40 here and 2^63 below are powers of two, which a float holds exactly, so the
        // comparison needs no tolerance.
        c.array<Int64TPTraits>("i64", {{int64_t(-(int64_t(1) << 40))}});
        c.array<Uint64TPTraits>("u64", {{uint64_t(1) << 63}});
    });
    const ICompoundProperty p = a.getTop().getProperties();
    struct VectorRow {
        const char* name;
        Vector want;
    };
    const VectorRow vectors[] = {
        {"v3s", Vector(-3, 2, 1)},
        {"v3i", Vector(-70000, 5, 9)},
        {"v3f", Vector(0.5f, -1, 2)},
        {"v3d", Vector(0.1f, float(1e40), -2)},
        {"c3h", Vector(float(half(0.1f)), 2, -1)},
        {"c3c", Vector(255, 128, 0)}, // not rescaled
        {"c4f", Vector(0.25f, 0.5f, 0.75f)},
        {"c4h", Vector(1, 0.5f, 0.25f)},
        {"c4c", Vector(1, 2, 3)},
        {"rgb", Vector(3, 2, 1)}, // an "rgb" 3-float is served too
    };
    for (const VectorRow& r : vectors) {
        EXPECT_EQ(vectorAt(p, r.name, 0), r.want) << r.name;
    }
    struct ScalarRow {
        const char* name;
        float want;
    };
    const ScalarRow scalars[] = {
        {"f16", float(half(0.1f))},
        {"f64", 0.1f},
        {"i8", -5.0f},
        {"u16", 65535.0f},
        {"i64", -1099511627776.0f},
        {"u64", 9223372036854775808.0f},
    };
    for (const ScalarRow& r : scalars) {
        EXPECT_EQ(scalarAt(p, r.name, 0), r.want) << r.name;
    }
    CountedPtr<Vector2Sampler> uv;
    CountedPtr<VectorSampler> none;
    // Neither call gets as far as resetting the holder: for "f64" no vector type matches, and for
    // "missing" there is no property header. That is why none is still null afterwards.
    EXPECT_EQ(createVectorSampler(0, 0.0, p, "f64", false, none), 0) << "a scalar is no vector";
    EXPECT_EQ(createVectorSampler(0, 0.0, p, "missing", false, none), 0);
    EXPECT_FALSE(none);
}

TEST(AlembicSamplers, BlendingAndCounts) {
    const IArchive a = buildArchive([](CompoundBuilder& c, uint32_t ts) {
        c.array<V3fTPTraits>("moving", {{V3f(0, 0, 0), V3f(1, 1, 1)}, {V3f(1, 2, 4), V3f(1, 1, 1)}},
                             ts);
        // The second sample differs in value as well as in length, so blending the first 100
        // elements would change element 99.
        c.array<V3fTPTraits>(
            "growing", {std::vector<V3f>(100, V3f(1, 0, 0)), std::vector<V3f>(102, V3f(2))}, ts);
        c.array<V3fTPTraits>("empty", {}, ts);
        c.array<StringTPTraits>("names", {{"a", "b"}, {"c"}}, ts);
    });
    const ICompoundProperty p = a.getTop().getProperties();
    CountedPtr<VectorSampler> s;
    // Time 0.01 lies 0.01 * 24 = 0.24 of the way from sample 0 to sample 1.
    ASSERT_EQ(createVectorSampler(0, 0.01, p, "moving", true, s), 1);
    ASSERT_EQ(s->count(), 2u);
    const float u = float(1.0 - 0.24), v = float(0.24);
    // Element 0 goes from 0,0,0 to 1,2,4, so the u terms vanish and about 0.24, 0.48, 0.96 remain.
    EXPECT_EQ(s->sample(0), Vector(v * 1, v * 2, v * 4));
    // Both samples hold 1 here, yet u and v are rounded separately, so the sum is written as u + v
    // and not as 1.
    EXPECT_EQ(s->sample(1), Vector(u + v, u + v, u + v));
    // A weight of 5e-7 s from the sample: nothing blended, the first sample alone.
    ASSERT_EQ(createVectorSampler(0, 5e-7, p, "moving", true, s), 1);
    // Even a small blend would show: a weight of 5e-7 * 24 = 1.2e-5 would make x 1.2e-5 instead of
    // 0.
    EXPECT_EQ(s->sample(0), Vector(0, 0, 0));
    // 100 and 102 points: not blendable, the first sample is served.
    ASSERT_EQ(createVectorSampler(0, 0.01, p, "growing", true, s), 1);
    EXPECT_EQ(s->count(), 100u);
    EXPECT_EQ(s->sample(99), Vector(1, 0, 0));
    // The result 1 says only that the type matched. init returns early for a property without
    // samples, and the new, empty sampler still replaces the one s held.
    ASSERT_EQ(createVectorSampler(0, 0.0, p, "empty", true, s), 1);
    EXPECT_EQ(s->count(), 0u) << "no sample, no elements";
    // Nearest mode with interpolation blends the nearest with the next by the time offset.
    ASSERT_EQ(createVectorSampler(1, 0.01, p, "moving", true, s), 1);
    // The expected weight is the offset in seconds, 0.01, and not the fraction 0.24 of the
    // interval used in mode 0.
    const float n = float(1.0 - 0.01), m = float(0.01);
    EXPECT_EQ(s->sample(0), Vector(m * 1, m * 2, m * 4));
    EXPECT_EQ(s->sample(1), Vector(n + m, n + m, n + m));

    CountedPtr<StringSampler> names;
    // 0.03 is about 0.012 from sample 1 and 0.03 from sample 0, so the list with the single "c" is
    // expected.
    ASSERT_EQ(createStringSampler(0, 0.03, p, "names", names), 1);
    ASSERT_EQ(names->count(), 1u) << "the later sample, never blended";
    EXPECT_STREQ(names->sample(0).c_str(), "c");
}

TEST(AlembicSamplers, SampleAllMatchesSampleByElement) {
    // Blended and unblended, fast-path traits (V3f, C3h, float) and the element-wise fallback
    // (V3d, int16).
    const IArchive a = buildArchive([](CompoundBuilder& c, uint32_t ts) {
        c.array<V3fTPTraits>("v3f", {{V3f(0, 1, 2), V3f(3, 4, 5)}, {V3f(6, 5, 4), V3f(3, 2, 1)}},
                             ts);
        c.array<C3hTPTraits>(
            "c3h",
            {{C3h(half(0.5f), half(1.0f), half(2.0f))}, {C3h(half(1.5f), half(0.0f), half(4.0f))}},
            ts);
        c.array<V3dTPTraits>("v3d", {{V3d(1, 2, 3)}, {V3d(3, 2, 1)}}, ts);
        c.array<Float32TPTraits>("f", {{1.0f, 2.0f, 3.0f}, {3.0f, 2.0f, 1.0f}}, ts);
        // With a single sample there is no second index to blend with, so this one stays unblended
        // at both times.
        c.array<Int16TPTraits>("s", {{int16_t(7), int16_t(-8)}}, ts);
    });
    const ICompoundProperty p = a.getTop().getProperties();
    // At 0.0 the weight is zero and convertAll copies; at 0.01 the weight is 0.24 and it blends,
    // for example x of "v3f" element 0 as 0.76 * 0 + 0.24 * 6 = 1.44.
    for (double t : {0.0, 0.01}) {
        for (const char* name : {"v3f", "c3h", "v3d"}) {
            CountedPtr<VectorSampler> s;
            ASSERT_EQ(createVectorSampler(0, t, p, name, true, s), 1) << name;
            // sampleAll writes count() elements without knowing the size of the buffer, so the
            // caller has to size it first.
            std::vector<Vector> all(s->count());
            sampleAll(*s, all.data());
            for (uint32_t i = 0; i < s->count(); ++i) {
                // Exact equality holds only while convertAll and sampleFloats round in the same
                // places; change them together.
                EXPECT_EQ(all[i], s->sample(i)) << name << " t " << t << " element " << i;
            }
        }
        for (const char* name : {"f", "s"}) {
            CountedPtr<ScalarSampler> s;
            ASSERT_EQ(createScalarSampler(0, t, p, name, true, s), 1) << name;
            std::vector<float> all(s->count());
            sampleAll(*s, all.data());
            for (uint32_t i = 0; i < s->count(); ++i) {
                EXPECT_EQ(all[i], s->sample(i)) << name << " t " << t << " element " << i;
            }
        }
    }
}

TEST(AlembicSamplers, ArrayExtentAndOuts) {
    const IArchive a = buildArchive([](CompoundBuilder& c, uint32_t) {
        MetaData three, seven, blank, signedTwo;
        three.set("arrayExtent", "3");
        seven.set("arrayExtent", "7");
        blank.set("arrayExtent", "");
        // The blank is skipped, the plus sign accepted, 2 read and the scan ends at x, giving 2.
        signedTwo.set("arrayExtent", " +2x");
        c.array<Float32TPTraits>("three", {{1, 2, 3}}, 0, three);
        c.array<Float32TPTraits>("seven", {{1}}, 0, seven);
        c.array<Float32TPTraits>("blank", {{1}}, 0, blank);
        c.array<Float32TPTraits>("two", {{1, 2}}, 0, signedTwo);
        c.array<Float32TPTraits>("plain", {{1}});
        // Two values with three indices: expanding them would give three elements, so a count of 2
        // shows that the sampler ignores the indices.
        c.geomParam<V3fTPTraits>("indexed", {{V3f(1), V3f(2)}}, {{1, 0, 1}},
                                 Alembic::AbcGeom::kFacevaryingScope);
    });
    const ICompoundProperty p = a.getTop().getProperties();
    struct Case {
        const char* name;
        int32_t extent;
    };
    for (const Case& c :
         {Case{"three", 3}, Case{"seven", 0}, Case{"blank", 1}, Case{"two", 2}, Case{"plain", 1}}) {
        EXPECT_EQ(getArrayExtent(*p.getPropertyHeader(c.name)), c.extent) << c.name;
    }
    CountedPtr<VectorSampler> s;
    // Stays invalid unless the factory assigns it, which happens only for an indexed parameter.
    IUInt32ArrayProperty indices;
    // Starts at a value other than the expected one, so the check below proves that the factory
    // wrote it.
    Alembic::AbcGeom::GeometryScope scope = Alembic::AbcGeom::kUnknownScope;
    ASSERT_EQ(createVectorSampler(0, 0.0, p, "indexed", false, s, {&indices, &scope, nullptr}), 1);
    EXPECT_TRUE(indices.valid());
    EXPECT_EQ(scope, Alembic::AbcGeom::kFacevaryingScope);
    EXPECT_EQ(s->count(), 2u) << "values as stored, not expanded";
}

TEST(CountedPtr, SharesOneCounterAndDeletesWithTheLast) {
    // Counts its own destructions. The object is held as a ScalarSampler, so its destructor is
    // reached through the virtual one of the base.
    struct Probe : ScalarSampler {
        int* deleted;
        explicit Probe(int* d) : deleted(d) {}
        ~Probe() override { ++*deleted; }
        uint32_t count() const override { return 0; }
        float sample(uint32_t) const override { return 0; }
    };
    int deleted = 0;
    CountedPtr<ScalarSampler> a;
    a.reset(new Probe(&deleted));
    {
        // The copy shares the counter with a, which gives 2. When b leaves the block one reference
        // remains, so nothing has been deleted yet.
        CountedPtr<ScalarSampler> b = a;
        EXPECT_EQ(a.useCount(), 2u);
    }
    EXPECT_EQ(deleted, 0);
    // Gives up the last reference, which deletes the probe exactly once.
    a.reset(nullptr);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(a.useCount(), 1u) << "a counter even for null";
}

// Each case builds an archive, turns its user parameters into one text of name=value; entries and
// compares the whole text, so the order of entries and the number format count as well.
TEST(UserAttributes, TextOfTheKovaUserParameters) {
    struct Case {
        const char* what;
        std::function<void(CompoundBuilder&, uint32_t)> fill;
        bool interpolate;
        double time;
        const char* text; // null: no channel
    };
    const Case cases[] = {
        {"float array and colour",
         [](CompoundBuilder& c, uint32_t) {
             // Only the first of the two elements, 0.25, appears in the expected text.
             c.array<Float32TPTraits>("kovaUserScalar_rough", {{0.25f, 9}});
             c.geomParam<C3fTPTraits>("kovaUserColor_tint", {{C3f(1, 0.5f, 0)}}, {},
                                      Alembic::AbcGeom::kConstantScope);
         },
         false, 0.0, "rough=0.25;tint=1,0.5,0;"},
        {"scalar 0 is no value",
         [](CompoundBuilder& c, uint32_t) {
             // A scalar property holding 0 adds no entry, and with no entry at all no channel is
             // made. The next case stores the same 0 in an array property, where it does count.
             c.scalar<Float32TPTraits>("kovaUserScalar_gain", {0});
         },
         false, 0.0, nullptr},
        {"array 0 is a value",
         [](CompoundBuilder& c, uint32_t) {
             c.array<Float32TPTraits>("kovaUserScalar_gain", {{0}});
         },
         false, 0.0, "gain=0;"},
        {"prefix continues, others ignored",
         [](CompoundBuilder& c, uint32_t) {
             // Text between the prefix and the underscore is left out, so the name is just a. The
             // three properties after it add nothing, the last one having the prefix but no
             // underscore.
             c.scalar<Float64TPTraits>("kovaUserScalarX_a", {1e-5});
             c.scalar<Float32TPTraits>("kovaUser_a", {1});
             c.scalar<Float32TPTraits>("kovaUserInt_a", {1});
             c.scalar<Float32TPTraits>("kovaUserScalar", {1});
         },
         false, 0.0, "a=1e-05;"},
        {"empty colour name",
         [](CompoundBuilder& c, uint32_t) {
             // Nothing follows the underscore, and the entry is still written, with an empty name
             // before the equals sign.
             c.geomParam<C3fTPTraits>("kovaUserColor_", {{C3f(0.5f, 1, 2)}}, {},
                                      Alembic::AbcGeom::kConstantScope);
         },
         false, 0.0, "=0.5,1,2;"},
        {"integer unblended, float blended",
         [](CompoundBuilder& c, uint32_t ts) {
             c.scalar<Int32TPTraits>("kovaUserScalar_id", {10, 20}, ts);
             // Halfway between the samples the float becomes 0.5 * 1 + 0.5 * 2 = 1.5.
             c.scalar<Float32TPTraits>("kovaUserScalar_w", {1, 2}, ts);
         },
         // Not blending, the integer takes the later sample (15 would be a blend).
         true, 0.5 / 24, "id=20;w=1.5;"},
        {"separators in a string mended",
         [](CompoundBuilder& c, uint32_t) {
             // Semicolon and equals sign delimit the entries, so inside a value or a name each
             // becomes an underscore; left as they are, a;b=c would read as two entries.
             c.array<StringTPTraits>("kovaUserString_note", {{"a;b=c"}});
             c.array<StringTPTraits>("kovaUserString_x=y", {{"plain"}});
         },
         false, 0.0, "note=a_b_c;x_y=plain;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const IArchive a = buildArchive(c.fill);
        MeshChannel channel;
        const bool made =
            buildUserAttributes(a.getTop().getProperties(), 0, c.interpolate, c.time, channel);
        // Has to end the test on a mismatch: a channel made where none was expected would have
        // c.text null in the comparison below.
        ASSERT_EQ(made, c.text != nullptr);
        if (made) {
            EXPECT_EQ(channel.id, 13);
            EXPECT_STREQ(static_cast<const char*>(channel.data), c.text);
            // The text is read through channel.data, so the data may be freed only after the
            // comparison.
            channel.freeData();
        }
    }
}

// Samplers: Alembic array properties loaded for one render time (one sample, or two to blend)
// and handed out element by element as a float, three floats, two floats or a string, whatever
// the property's Alembic data type. The factories choose the class from the property's type.
#pragma once

#include "core/char_string.h"
#include "core/trace_types.h"
#include "platform/alembic/alembic.h"
#include "scene/alembic/counted_ptr.h"
#include "scene/alembic/sample_selection.h"

#include <cassert>
#include <cstdint>
#include <memory>

namespace KUtils {

namespace Abc = Alembic::Abc;
namespace AbcGeom = Alembic::AbcGeom;

struct Vector2f {
    float u = 0.0f;
    float v = 0.0f;
};

// The interfaces; count() is the element count of the first loaded sample (0 without one),
// sample(i) takes i below count().
class ScalarSampler {
public:
    virtual ~ScalarSampler() = default;
    virtual uint32_t count() const = 0;
    virtual float sample(uint32_t i) const = 0;
};
class VectorSampler {
public:
    virtual ~VectorSampler() = default;
    virtual uint32_t count() const = 0;
    virtual Vector sample(uint32_t i) const = 0;
};
class Vector2Sampler {
public:
    virtual ~Vector2Sampler() = default;
    virtual uint32_t count() const = 0;
    virtual Vector2f sample(uint32_t i) const = 0;
};
class StringSampler {
public:
    virtual ~StringSampler() = default;
    virtual uint32_t count() const = 0;
    virtual CharString sample(uint32_t i) const = 0;
};

// The loaded samples of one property at one time (Part of every sampler).
template <class TRAITS>
struct AbcSampler {
    using Sample = Abc::TypedArraySample<TRAITS>;

    std::shared_ptr<Sample> first;
    std::shared_ptr<Sample> second;
    double weight = 0.0;
    int32_t blendable = 0;

    // Loads the first sample and, when interpolating with a weight that is not zero and two
    // different indices, the second; blendable when both hold as many elements.
    void init(int32_t timeMode, double time, const Abc::ITypedArrayProperty<TRAITS>& property,
              bool interpolate) {
        if (!property.valid() || property.getNumSamples() == 0) {
            return;
        }
        blendable = 0;
        const SampleSelection sel = selectSamplesFor(timeMode, time, interpolate, property);
        weight = sel.weight;
        property.get(first, sel.first);
        if (!first || !interpolate) {
            return;
        }
        if (weightIsZero(weight) ||
            sel.second.getRequestedIndex() == sel.first.getRequestedIndex()) {
            return;
        }
        property.get(second, sel.second);
        if (!second) {
            return;
        }
        blendable = first->size() == second->size() ? 1 : 0;
    }

    // Elements of the first sample, within what a channel can hold.
    uint32_t firstCount() const {
        if (!first) {
            return 0;
        }
        const size_t n = first->size();
        return n > 0x7fffffffu ? 0x7fffffffu : uint32_t(n);
    }
};

// Components of one element as floats, the conversions of each traits.
template <class TRAITS>
struct ElementFloats;

namespace samplerDetail {
template <class T>
float toFloat(T v) {
    return float(v);
}
} // namespace samplerDetail

#define KOVA_SCALAR_ELEMENT(TRAITS)                                                                \
    template <>                                                                                    \
    struct ElementFloats<Abc::TRAITS> {                                                            \
        static constexpr int kCount = 1;                                                           \
        static void get(const Abc::TRAITS::value_type& e, float* out) { out[0] = float(e); }       \
    };
KOVA_SCALAR_ELEMENT(Float16TPTraits)
KOVA_SCALAR_ELEMENT(Float32TPTraits)
KOVA_SCALAR_ELEMENT(Float64TPTraits)
KOVA_SCALAR_ELEMENT(Int8TPTraits)
KOVA_SCALAR_ELEMENT(Uint8TPTraits)
KOVA_SCALAR_ELEMENT(Int16TPTraits)
KOVA_SCALAR_ELEMENT(Uint16TPTraits)
KOVA_SCALAR_ELEMENT(Int32TPTraits)
KOVA_SCALAR_ELEMENT(Uint32TPTraits)
KOVA_SCALAR_ELEMENT(Int64TPTraits)
KOVA_SCALAR_ELEMENT(Uint64TPTraits)
#undef KOVA_SCALAR_ELEMENT

// Three components (the fourth of a four-component colour, its alpha, is dropped); bytes keep
// their value (255 gives 255), halves convert exactly.
#define KOVA_VECTOR_ELEMENT(TRAITS, N)                                                             \
    template <>                                                                                    \
    struct ElementFloats<Abc::TRAITS> {                                                            \
        static constexpr int kCount = N;                                                           \
        static void get(const Abc::TRAITS::value_type& e, float* out) {                            \
            for (int k = 0; k < N; ++k) {                                                          \
                out[k] = float(e[k]);                                                              \
            }                                                                                      \
        }                                                                                          \
    };
KOVA_VECTOR_ELEMENT(P3fTPTraits, 3)
KOVA_VECTOR_ELEMENT(V3fTPTraits, 3)
KOVA_VECTOR_ELEMENT(N3fTPTraits, 3)
KOVA_VECTOR_ELEMENT(C3fTPTraits, 3)
KOVA_VECTOR_ELEMENT(C4fTPTraits, 3)
KOVA_VECTOR_ELEMENT(V3dTPTraits, 3)
KOVA_VECTOR_ELEMENT(V3iTPTraits, 3)
KOVA_VECTOR_ELEMENT(V3sTPTraits, 3)
KOVA_VECTOR_ELEMENT(C3hTPTraits, 3)
KOVA_VECTOR_ELEMENT(C4hTPTraits, 3)
KOVA_VECTOR_ELEMENT(C3cTPTraits, 3)
KOVA_VECTOR_ELEMENT(C4cTPTraits, 3)
KOVA_VECTOR_ELEMENT(V2fTPTraits, 2)
KOVA_VECTOR_ELEMENT(V2dTPTraits, 2)
#undef KOVA_VECTOR_ELEMENT

// Element i as floats, blended u·a + v·b in float with u = (float)(1 − w), v = (float)w when
// the sampler is blendable.
template <class TRAITS>
void sampleFloats(const AbcSampler<TRAITS>& s, uint32_t i, float* out) {
    using E = ElementFloats<TRAITS>;
    assert(i < s.firstCount());
    E::get((*s.first)[i], out);
    if (s.blendable) {
        float b[E::kCount];
        E::get((*s.second)[i], b);
        const float u = float(1.0 - s.weight);
        const float v = float(s.weight);
        for (int k = 0; k < E::kCount; ++k) {
            out[k] = u * out[k] + v * b[k];
        }
    }
}

template <class TRAITS>
class AbcScalarSampler final : public ScalarSampler, public AbcSampler<TRAITS> {
public:
    using Traits = TRAITS;
    uint32_t count() const override { return this->firstCount(); }
    float sample(uint32_t i) const override {
        float v[1];
        sampleFloats(*this, i, v);
        return v[0];
    }
};

template <class TRAITS>
class AbcVectorSampler final : public VectorSampler, public AbcSampler<TRAITS> {
public:
    using Traits = TRAITS;
    uint32_t count() const override { return this->firstCount(); }
    Vector sample(uint32_t i) const override {
        float v[3];
        sampleFloats(*this, i, v);
        return Vector(v[0], v[1], v[2]);
    }
};

template <class TRAITS>
class AbcVector2Sampler final : public Vector2Sampler, public AbcSampler<TRAITS> {
public:
    uint32_t count() const override { return this->firstCount(); }
    Vector2f sample(uint32_t i) const override {
        float v[2];
        sampleFloats(*this, i, v);
        return {v[0], v[1]};
    }
};

// Strings are never blended.
class AbcStringSampler final : public StringSampler, public AbcSampler<Abc::StringTPTraits> {
public:
    uint32_t count() const override { return firstCount(); }
    CharString sample(uint32_t i) const override {
        assert(i < firstCount());
        return CharString((*first)[i].c_str());
    }
};

// Every element of s into out (count() of them): for the vector samplers of this file one
// pass over the loaded arrays, the blend decided once; any other sampler element by element.
void sampleAll(const VectorSampler& s, Vector* out);
void sampleAll(const ScalarSampler& s, float* out);

// Where a factory hands back the parameter's index property, scope and array extent (each
// optional).
struct SamplerOuts {
    Abc::IUInt32ArrayProperty* indices = nullptr;
    AbcGeom::GeometryScope* scope = nullptr;
    int32_t* extent = nullptr;
};

// "arrayExtent" of a property: 1 when absent or empty, else its leading integer when 1 to 4,
// else 0.
int32_t getArrayExtent(const Abc::PropertyHeader& header);

// Makes SAMPLER over the parameter name of parent when it is an array of TRAITS' data type, or a
// geometry-parameter compound of it (interpretation not compared), loaded for the time; 1 when
// made, 0 otherwise.
template <class TRAITS, class SAMPLER, class INTERFACE>
int makeSampler(int32_t timeMode, double time, const Abc::ICompoundProperty& parent,
                const char* name, bool interpolate, CountedPtr<INTERFACE>& holder,
                const SamplerOuts& outs = {}) {
    if (!parent.valid()) {
        return 0;
    }
    const Abc::PropertyHeader* header = parent.getPropertyHeader(name);
    if (!header || !AbcGeom::ITypedGeomParam<TRAITS>::matches(*header, Abc::kNoMatching)) {
        return 0;
    }
    const AbcGeom::ITypedGeomParam<TRAITS> param(parent, name, Abc::kNoMatching);
    // Loaded before the holder takes it: an Alembic exception leaves the holder as it was.
    auto sampler = std::make_unique<SAMPLER>();
    sampler->init(timeMode, time, param.getValueProperty(), interpolate);
    holder.reset(sampler.release());
    if (outs.indices && param.isIndexed()) {
        *outs.indices = param.getIndexProperty();
    }
    if (outs.scope) {
        *outs.scope = AbcGeom::GetGeometryScope(header->getMetaData());
    }
    if (outs.extent) {
        *outs.extent = getArrayExtent(*header);
    }
    return 1;
}

// A vector sampler over an open property (positions, velocities): C3f, C4f, P3f or V3f.
template <class TRAITS>
void wrapPropertySampler(int32_t timeMode, double time,
                         const Abc::ITypedArrayProperty<TRAITS>& property, bool interpolate,
                         CountedPtr<VectorSampler>& holder) {
    auto sampler = std::make_unique<AbcVectorSampler<TRAITS>>();
    sampler->init(timeMode, time, property, interpolate);
    holder.reset(sampler.release());
}

// The factories, trying the types in their fixed orders: scalars Float32, Float64, Float16,
// Int32, Uint32, Int8, Uint8, Int16, Uint16, Int64, Uint64; vectors V3s, V3i, V3f, V3d, C3h,
// C3f, C3c, C4h, C4f, C4c; two-component V2f, V2d; strings without interpolation.
int createScalarSampler(int32_t timeMode, double time, const Abc::ICompoundProperty& parent,
                        const char* name, bool interpolate, CountedPtr<ScalarSampler>& holder,
                        const SamplerOuts& outs = {});
int createVectorSampler(int32_t timeMode, double time, const Abc::ICompoundProperty& parent,
                        const char* name, bool interpolate, CountedPtr<VectorSampler>& holder,
                        const SamplerOuts& outs = {});
int createVector2Sampler(int32_t timeMode, double time, const Abc::ICompoundProperty& parent,
                         const char* name, bool interpolate, CountedPtr<Vector2Sampler>& holder,
                         const SamplerOuts& outs = {});
int createStringSampler(int32_t timeMode, double time, const Abc::ICompoundProperty& parent,
                        const char* name, CountedPtr<StringSampler>& holder,
                        const SamplerOuts& outs = {});

} // namespace KUtils

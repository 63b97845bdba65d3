/*
 * Chooses a sampler class for an Alembic property by its data type, and copies whole samplers into
 * plain arrays. Each factory is a chain of makeSampler calls joined by ||, so the first matching
 * type fills the holder and ends the chain; with no match the holder keeps what it had and the
 * result is 0. sampleAll works in the other direction: tryAll recovers the concrete class behind
 * an interface, and convertAll then runs over the raw arrays without a virtual call per element.
 */
#include "scene/alembic/alembic_samplers.h"

#include <cctype>
#include <string>
#include <type_traits>

namespace KUtils {

int32_t getArrayExtent(const Abc::PropertyHeader& header) {
    const std::string text = header.getMetaData().get("arrayExtent");
    // MetaData::get gives an empty string for a key that is not there, so an absent entry and an
    // empty one both mean extent 1.
    if (text.empty()) {
        return 1;
    }
    // The leading integer as atoi reads it, without its overflow: blanks, a sign, digits.
    size_t i = 0;
    // The cast matters because isspace and isdigit are undefined for negative char values.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Leaving at the first value above 4 also keeps the sum small: it is at most 4 before a
        // step, so at most 49 after it, however many digits follow. "12" passes 1, reaches 12 and
        // returns 0.
        if (value > 4) {
            return 0;
        }
    }
    if (negative) {
        value = -value;
    }
    // Text without a leading digit leaves value at 0 and a negative number stays below 1, so both
    // return 0.
    return value >= 1 && value <= 4 ? int32_t(value) : 0;
}

namespace {

template <class TRAITS>
int tryScalar(int32_t mode, double t, const Abc::ICompoundProperty& p, const char* name,
              bool interpolate, CountedPtr<ScalarSampler>& h, const SamplerOuts& outs) {
    return makeSampler<TRAITS, AbcScalarSampler<TRAITS>>(mode, t, p, name, interpolate, h, outs);
}
template <class TRAITS>
int tryVector(int32_t mode, double t, const Abc::ICompoundProperty& p, const char* name,
              bool interpolate, CountedPtr<VectorSampler>& h, const SamplerOuts& outs) {
    return makeSampler<TRAITS, AbcVectorSampler<TRAITS>>(mode, t, p, name, interpolate, h, outs);
}

} // namespace

int createScalarSampler(int32_t mode, double t, const Abc::ICompoundProperty& p, const char* name,
                        bool interpolate, CountedPtr<ScalarSampler>& h, const SamplerOuts& outs) {
    using namespace Abc;
    return tryScalar<Float32TPTraits>(mode, t, p, name, interpolate, h, outs) ||
           tryScalar<Float64TPTraits>(mode, t, p, name, interpolate, h, outs) ||
           tryScalar<Float16TPTraits>(mode, t, p, name, interpolate, h, outs) ||
           tryScalar<Int32TPTraits>(mode, t, p, name, interpolate, h, outs) ||
           tryScalar<Uint32TPTraits>(mode, t, p, name, interpolate, h, outs) ||
           tryScalar<Int8TPTraits>(mode, t, p, name, interpolate, h, outs) ||
           tryScalar<Uint8TPTraits>(mode, t, p, name, interpolate, h, outs) ||
           tryScalar<Int16TPTraits>(mode, t, p, name, interpolate, h, outs) ||
           tryScalar<Uint16TPTraits>(mode, t, p, name, interpolate, h, outs) ||
           tryScalar<Int64TPTraits>(mode, t, p, name, interpolate, h, outs) ||
           tryScalar<Uint64TPTraits>(mode, t, p, name, interpolate, h, outs);
}

int createVectorSampler(int32_t mode, double t, const Abc::ICompoundProperty& p, const char* name,
                        bool interpolate, CountedPtr<VectorSampler>& h, const SamplerOuts& outs) {
    using namespace Abc;
    // No extent: vectors have theirs in the type.
    const SamplerOuts vectorOuts{outs.indices, outs.scope, nullptr};
    // Interpretation is not compared, so V3fTPTraits takes every property of three floats, C3f
    // colours and P3f points included, and the sampler made is then the V3f class.
    return tryVector<V3sTPTraits>(mode, t, p, name, interpolate, h, vectorOuts) ||
           tryVector<V3iTPTraits>(mode, t, p, name, interpolate, h, vectorOuts) ||
           tryVector<V3fTPTraits>(mode, t, p, name, interpolate, h, vectorOuts) ||
           tryVector<V3dTPTraits>(mode, t, p, name, interpolate, h, vectorOuts) ||
           tryVector<C3hTPTraits>(mode, t, p, name, interpolate, h, vectorOuts) ||
           tryVector<C3fTPTraits>(mode, t, p, name, interpolate, h, vectorOuts) ||
           tryVector<C3cTPTraits>(mode, t, p, name, interpolate, h, vectorOuts) ||
           tryVector<C4hTPTraits>(mode, t, p, name, interpolate, h, vectorOuts) ||
           tryVector<C4fTPTraits>(mode, t, p, name, interpolate, h, vectorOuts) ||
           tryVector<C4cTPTraits>(mode, t, p, name, interpolate, h, vectorOuts);
}

int createVector2Sampler(int32_t mode, double t, const Abc::ICompoundProperty& p, const char* name,
                         bool interpolate, CountedPtr<Vector2Sampler>& h, const SamplerOuts& outs) {
    using namespace Abc;
    return makeSampler<V2fTPTraits, AbcVector2Sampler<V2fTPTraits>>(mode, t, p, name, interpolate,
                                                                    h, outs) ||
           makeSampler<V2dTPTraits, AbcVector2Sampler<V2dTPTraits>>(mode, t, p, name, interpolate,
                                                                    h, outs);
}

int createStringSampler(int32_t mode, double t, const Abc::ICompoundProperty& p, const char* name,
                        CountedPtr<StringSampler>& h, const SamplerOuts& outs) {
    // With interpolate false, init loads no second sample and blendable stays 0.
    return makeSampler<Abc::StringTPTraits, AbcStringSampler>(mode, t, p, name, false, h, outs);
}

namespace {

// Needs a loaded first sample; tryAll sees to that. The arithmetic has to stay the same as in
// sampleFloats, or sampleAll and sample(i) would give different values.
template <class SAMPLER, class OUT>
void convertAll(const SAMPLER& a, OUT* out) {
    using E = ElementFloats<typename SAMPLER::Traits>;
    const uint32_t n = a.count();
    const auto* f = a.first->get();
    float x[E::kCount];
    if (!a.blendable) {
        for (uint32_t i = 0; i < n; ++i) {
            E::get(f[i], x);
            // The branch must be chosen at compile time: with one component, out is a float
            // pointer and x[1] does not exist.
            if constexpr (E::kCount == 1) {
                out[i] = x[0];
            } else {
                out[i] = Vector(x[0], x[1], x[2]);
            }
        }
        return;
    }
    // blendable is set only when both samples are loaded and equally long, so n is a valid bound
    // for g too.
    const auto* g = a.second->get();
    // The subtraction is done in double and rounded once, as in sampleFloats.
    const float u = float(1.0 - a.weight);
    const float v = float(a.weight);
    float y[E::kCount];
    for (uint32_t i = 0; i < n; ++i) {
        E::get(f[i], x);
        E::get(g[i], y);
        if constexpr (E::kCount == 1) {
            out[i] = u * x[0] + v * y[0];
        } else {
            out[i] = Vector(u * x[0] + v * y[0], u * x[1] + v * y[1], u * x[2] + v * y[2]);
        }
    }
}

// Returns false only when s is not the sampler class for TRAITS. An empty sampler of the right
// class returns true with nothing written, so the caller does not go on trying.
template <class TRAITS, class BASE, class OUT>
bool tryAll(const BASE& s, OUT* out) {
    using S = std::conditional_t<std::is_same_v<BASE, VectorSampler>, AbcVectorSampler<TRAITS>,
                                 AbcScalarSampler<TRAITS>>;
    const auto* a = dynamic_cast<const S*>(&s);
    if (!a) {
        return false;
    }
    // A count of 0 can mean that no sample was loaded, and convertAll would then dereference a
    // null first.
    if (a->count() > 0) {
        convertAll(*a, out);
    }
    return true;
}

} // namespace

// Samplers of P3f, V3f, N3f and C3f are separate classes though their elements are alike, so each
// needs its own attempt. Types not listed, such as V3d or C3c, take the loop below with the same
// results.
void sampleAll(const VectorSampler& s, Vector* out) {
    if (tryAll<Abc::P3fTPTraits>(s, out) || tryAll<Abc::V3fTPTraits>(s, out) ||
        tryAll<Abc::N3fTPTraits>(s, out) || tryAll<Abc::C3fTPTraits>(s, out) ||
        tryAll<Abc::C3hTPTraits>(s, out) || tryAll<Abc::C4fTPTraits>(s, out)) {
        return;
    }
    for (uint32_t i = 0; i < s.count(); ++i) {
        out[i] = s.sample(i);
    }
}

void sampleAll(const ScalarSampler& s, float* out) {
    if (tryAll<Abc::Float32TPTraits>(s, out)) {
        return;
    }
    for (uint32_t i = 0; i < s.count(); ++i) {
        out[i] = s.sample(i);
    }
}

} // namespace KUtils

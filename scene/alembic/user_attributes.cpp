/*
 * Collects the user attributes of an Alembic object into one string channel of name=value;
 * entries. buildUserAttributes walks the properties, reads the kind from the name's prefix and
 * hands each property to the scalar, colour or string reader. The readers share one pattern: open
 * the property quietly, refuse it when it has no samples, select samples for the time, take the
 * first value and blend in the second where that applies. A reader that returns false adds no
 * entry, and the walk goes on.
 */
#include "scene/alembic/user_attributes.h"

#include "scene/alembic/sample_selection.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace KUtils {

namespace Abc = Alembic::Abc;
namespace AbcGeom = Alembic::AbcGeom;

namespace {

// Zero and NaN both count as no value here. The NaN test is compiled for floating types alone, as
// integers have none.
template <class T>
bool isNoValue(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        return v == T(0) || std::isnan(v);
    } else {
        return v == T(0);
    }
}

// (1 − w)·a + w·b: floats with both weights rounded to float, doubles in double.
template <class T>
T blend(T a, T b, double w) {
    if constexpr (std::is_same_v<T, float>) {
        // With a = 2, b = 4 and w = 0.25 this is 0.75 * 2 + 0.25 * 4 = 2.5. Computing in double
        // and rounding once could differ in the last bit.
        return float(1.0 - w) * a + float(w) * b;
    } else {
        return T((1.0 - w) * a + w * b);
    }
}

// Integer types keep the first sample's value, as the blending branch is compiled out for them.
template <class T>
constexpr bool kBlends = std::is_floating_point_v<T>;

} // namespace

// Reads a scalar property at the given time. A first sample of zero or NaN makes it return false
// with out untouched, even when the second sample holds a number.
template <class TRAITS>
bool readScalarValue(int32_t timeMode, typename TRAITS::value_type& out, double time,
                     const Abc::ICompoundProperty& parent, const Abc::PropertyHeader& header,
                     bool interpolate) {
    using T = typename TRAITS::value_type;
    // The quiet policy makes a failed open leave an invalid property instead of throwing, which is
    // why valid() is tested next.
    const Abc::ITypedScalarProperty<TRAITS> property(parent, header.getName(),
                                                     Abc::ErrorHandler::kQuietNoopPolicy);
    if (!property.valid() || property.getNumSamples() == 0) {
        return false;
    }
    const SampleSelection sel =
        selectSamples(timeMode, time, interpolate, *property.getTimeSampling(),
                      int64_t(property.getNumSamples()));
    const T first = property.getValue(sel.first);
    if (isNoValue(first)) {
        return false;
    }
    out = first;
    if constexpr (kBlends<T>) {
        if (blendsSecond(sel, interpolate)) {
            const T second = property.getValue(sel.second);
            // A second sample without a value is ignored rather than blended: 5 followed by 0 at
            // weight 0.5 stays 5 and does not become 2.5.
            if (!isNoValue(second)) {
                out = blend(first, second, sel.weight);
            }
        }
    }
    return true;
}

// The array counterpart of readScalarValue, using element 0 of each sample. It refuses an empty
// sample but does not test for zero or NaN, so an array starting with 0 reports 0 where a scalar
// property of 0 reports nothing.
template <class TRAITS>
bool readArrayFirstValue(int32_t timeMode, typename TRAITS::value_type& out, double time,
                         const Abc::ICompoundProperty& parent, const Abc::PropertyHeader& header,
                         bool interpolate) {
    using T = typename TRAITS::value_type;
    const Abc::ITypedArrayProperty<TRAITS> property(parent, header.getName(),
                                                    Abc::ErrorHandler::kQuietNoopPolicy);
    if (!property.valid() || property.getNumSamples() == 0) {
        return false;
    }
    const SampleSelection sel = selectSamplesFor(timeMode, time, interpolate, property);
    const auto first = property.getValue(sel.first);
    if (!first || first->size() == 0) {
        return false;
    }
    out = (*first)[0];
    if constexpr (kBlends<T>) {
        if (blendsSecond(sel, interpolate)) {
            const auto second = property.getValue(sel.second);
            // The array length may change between samples; if the second is empty, the first
            // sample's value stands.
            if (second && second->size() > 0) {
                out = blend((*first)[0], (*second)[0], sel.weight);
            }
        }
    }
    return true;
}

// Reads the first colour of a geometry parameter. Black is a valid result, as there is no zero
// test here, and out is written only once a first colour is known to exist.
bool readFirstColor(int32_t timeMode, float out[3], double time,
                    const Abc::ICompoundProperty& parent, const Abc::PropertyHeader& header,
                    bool interpolate) {
    using Param = AbcGeom::ITypedGeomParam<Abc::C3fTPTraits>;
    if (!Param::matches(header, Abc::kStrictMatching)) {
        return false;
    }
    const Param param(parent, header.getName(), Abc::ErrorHandler::kQuietNoopPolicy);
    if (!param.valid() || param.getNumSamples() == 0) {
        return false;
    }
    const SampleSelection sel = selectSamples(timeMode, time, interpolate, *param.getTimeSampling(),
                                              int64_t(param.getNumSamples()));
    const Param::Sample first = param.getIndexedValue(sel.first);
    if (!first.valid() || first.getVals()->size() == 0) {
        return false;
    }
    const Abc::C3f a = (*first.getVals())[0];
    out[0] = a[0];
    out[1] = a[1];
    out[2] = a[2];
    if (blendsSecond(sel, interpolate)) {
        const Param::Sample second = param.getIndexedValue(sel.second);
        if (second.valid() && second.getVals()->size() > 0) {
            const Abc::C3f b = (*second.getVals())[0];
            for (int k = 0; k < 3; ++k) {
                // Blends from the saved a and not from out, one component at a time, with the same
                // float rounding as the scalar readers.
                out[k] = blend(a[k], b[k], sel.weight);
            }
        }
    }
    return true;
}

// Takes the first string of the selected sample. Strings cannot be blended, so it passes false for
// interpolation and uses sel.first alone.
bool readFirstString(int32_t timeMode, std::string& out, double time,
                     const Abc::ICompoundProperty& parent, const Abc::PropertyHeader& header) {
    using Property = Abc::ITypedArrayProperty<Abc::StringTPTraits>;
    if (!Property::matches(header, Abc::kStrictMatching)) {
        return false;
    }
    const Property property(parent, header.getName(), Abc::ErrorHandler::kQuietNoopPolicy);
    if (!property.valid() || property.getNumSamples() == 0) {
        return false;
    }
    const SampleSelection sel = selectSamplesFor(timeMode, time, false, property);
    const auto sample = property.getValue(sel.first);
    // A sample without strings has no first one.
    if (!sample || sample->size() == 0) {
        return false;
    }
    out = (*sample)[0];
    return true;
}

namespace {

void appendNumber(std::string& text, float v) {
    char buffer[32];
    // %g keeps six significant digits and drops trailing zeros: 0.5 gives "0.5" and 1234567 gives
    // "1.23457e+06". Either form fits the buffer with room to spare.
    std::snprintf(buffer, sizeof buffer, "%g", double(v));
    text += buffer;
}

// ';' and '=' would start entries or values of their own in the renderer's parse.
void appendField(std::string& text, const std::string& field) {
    for (char c : field) {
        // The replacement keeps the length: "a;b=c" becomes "a_b_c". Commas pass through
        // unchanged.
        text += (c == ';' || c == '=') ? '_' : c;
    }
}

// Tries one value type, as a scalar property first and then as an array. matched is set as soon as
// the header fits, before reading, so the caller can tell a wrong type from a right type without a
// value.
template <class TRAITS>
bool tryScalarKind(int32_t mode, double time, const Abc::ICompoundProperty& parent,
                   const Abc::PropertyHeader& header, bool interpolate, bool& matched,
                   float& value) {
    using T = typename TRAITS::value_type;
    const bool blends = kBlends<T> && interpolate;
    T v{};
    if (Abc::ITypedScalarProperty<TRAITS>::matches(header, Abc::kStrictMatching)) {
        matched = true;
        if (!readScalarValue<TRAITS>(mode, v, time, parent, header, blends)) {
            return false;
        }
    } else if (Abc::ITypedArrayProperty<TRAITS>::matches(header, Abc::kStrictMatching)) {
        matched = true;
        if (!readArrayFirstValue<TRAITS>(mode, v, time, parent, header, blends)) {
            return false;
        }
    } else {
        return false;
    }
    // Everything ends up as a float, so large integers lose digits: 16777217 becomes 16777216.
    value = float(v);
    return true;
}

// The first type that matches decides; false when none matches or its reader finds no value.
bool readScalarKind(int32_t mode, double time, const Abc::ICompoundProperty& parent,
                    const Abc::PropertyHeader& header, bool interpolate, float& value) {
    using namespace Abc;
    bool matched = false;
    bool ok = false;
    // The tag argument only carries the traits type into the lambda. Once matched is set, the
    // later attempts do nothing, so a failed read is not retried as another type.
    auto attempt = [&](auto tag) {
        using TRAITS = decltype(tag);
        if (!matched) {
            ok = tryScalarKind<TRAITS>(mode, time, parent, header, interpolate, matched, value);
        }
    };
    attempt(Float32TPTraits{});
    attempt(Float64TPTraits{});
    attempt(Int8TPTraits{});
    attempt(Uint8TPTraits{});
    attempt(Int16TPTraits{});
    attempt(Uint16TPTraits{});
    attempt(Int32TPTraits{});
    attempt(Uint32TPTraits{});
    attempt(Int64TPTraits{});
    attempt(Uint64TPTraits{});
    return matched && ok;
}

} // namespace

// Builds the text first and touches the channel only if there is some. A property
// kovaUserScalar_gain holding 0.5 adds "gain=0.5;", and a colour adds its three numbers separated
// by commas. Entries follow the property order.
bool buildUserAttributes(const Abc::ICompoundProperty& params, int32_t timeMode, bool interpolate,
                         double time, MeshChannel& channel) {
    if (!params.valid()) {
        return false;
    }
    std::string text;
    for (size_t i = 0; i < params.getNumProperties(); ++i) {
        const Abc::PropertyHeader& header = params.getPropertyHeader(i);
        const std::string& full = header.getName();
        // Only the first underscore splits, so kovaUserScalar_my_gain yields the name my_gain. A
        // property without an underscore is skipped.
        const size_t bar = full.find('_');
        if (bar == std::string::npos) {
            continue;
        }
        const std::string prefix = full.substr(0, bar);
        const std::string name = full.substr(bar + 1);
        // compare clamps to the prefix's length, so a shorter prefix compares unequal and
        // substr(8) below stays within range.
        if (prefix.compare(0, 8, "kovaUser") != 0 || prefix.size() < 8) {
            continue;
        }
        const std::string kind = prefix.substr(8);
        // Tests just the start of the kind, so a longer one such as Scalar2 is read as a scalar
        // too.
        if (kind.compare(0, 6, "Scalar") == 0 && kind.size() >= 6) {
            float value = 0.0f;
            if (readScalarKind(timeMode, time, params, header, interpolate, value)) {
                appendField(text, name);
                text += '=';
                appendNumber(text, value);
                text += ';';
            }
        } else if (kind.compare(0, 5, "Color") == 0 && kind.size() >= 5) {
            // Left unset on purpose of the reader's result: the numbers are used only when
            // readFirstColor returns true, which means all three were written.
            float c[3];
            if (readFirstColor(timeMode, c, time, params, header, interpolate)) {
                appendField(text, name);
                text += '=';
                appendNumber(text, c[0]);
                text += ',';
                appendNumber(text, c[1]);
                text += ',';
                appendNumber(text, c[2]);
                text += ';';
            }
        } else if (kind.compare(0, 6, "String") == 0 && kind.size() >= 6) {
            std::string value;
            // An empty string still counts as found and gives "name=;". The value is cleaned of
            // ';' and '=' like the name.
            if (readFirstString(timeMode, value, time, params, header)) {
                appendField(text, name);
                text += '=';
                appendField(text, value);
                text += ';';
            }
        }
    }
    // With no entries the channel is left as it was, and the caller learns from false that there
    // is nothing to add.
    if (text.empty()) {
        return false;
    }
    channel.initString(kChannelUserAttributes, text.c_str());
    return true;
}

// The instances the attribute builder and callers use.
#define KOVA_USER_READERS(TRAITS)                                                                  \
    template bool readScalarValue<Abc::TRAITS>(int32_t, Abc::TRAITS::value_type&, double,          \
                                               const Abc::ICompoundProperty&,                      \
                                               const Abc::PropertyHeader&, bool);                  \
    template bool readArrayFirstValue<Abc::TRAITS>(int32_t, Abc::TRAITS::value_type&, double,      \
                                                   const Abc::ICompoundProperty&,                  \
                                                   const Abc::PropertyHeader&, bool);
// The reader templates have their bodies in this .cpp, so other source files can link only to the
// types instantiated here. These are the same ten types that readScalarKind tries.
KOVA_USER_READERS(Int8TPTraits)
KOVA_USER_READERS(Uint8TPTraits)
KOVA_USER_READERS(Int16TPTraits)
KOVA_USER_READERS(Uint16TPTraits)
KOVA_USER_READERS(Int32TPTraits)
KOVA_USER_READERS(Uint32TPTraits)
KOVA_USER_READERS(Float32TPTraits)
KOVA_USER_READERS(Float64TPTraits)
KOVA_USER_READERS(Int64TPTraits)
KOVA_USER_READERS(Uint64TPTraits)
#undef KOVA_USER_READERS

} // namespace KUtils

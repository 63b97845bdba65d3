// User attributes: the mesh parameters named "kovaUserScalar…_NAME", "kovaUserColor…_NAME" and
// "kovaUserString…_NAME", collected into one text channel (id 13) of "NAME=VALUE;" entries for
// the renderer.
#pragma once

#include "platform/alembic/alembic.h"
#include "scene/proxymesh/mesh_channel.h"

#include <cstdint>
#include <string>

namespace KUtils {

// The value readers: the value at the first selector of the time, blended with the second's
// only when interpolating with a weight that is not zero and two different indices. False for
// an invalid property, one without samples or an empty first sample. A scalar whose first value
// is 0 (or NaN) counts as no value; a second one of 0 (or NaN) is not blended in.
template <class TRAITS>
bool readScalarValue(int32_t timeMode, typename TRAITS::value_type& out, double time,
                     const Alembic::Abc::ICompoundProperty& parent,
                     const Alembic::Abc::PropertyHeader& header, bool interpolate);
template <class TRAITS>
bool readArrayFirstValue(int32_t timeMode, typename TRAITS::value_type& out, double time,
                         const Alembic::Abc::ICompoundProperty& parent,
                         const Alembic::Abc::PropertyHeader& header, bool interpolate);
// The first stored value (not expanded through indices) of an "rgb" C3f parameter.
bool readFirstColor(int32_t timeMode, float out[3], double time,
                    const Alembic::Abc::ICompoundProperty& parent,
                    const Alembic::Abc::PropertyHeader& header, bool interpolate);
// The first string of a string array property, never blended.
bool readFirstString(int32_t timeMode, std::string& out, double time,
                     const Alembic::Abc::ICompoundProperty& parent,
                     const Alembic::Abc::PropertyHeader& header);

// Fills channel with the text of the user attributes among arbGeomParams at time (numbers in
// printf's %g form of their float value; integers never blended, floats and colours blended
// when interpolate is set); true when the text is not empty. ';' and '=' inside a name or a
// string value become '_', so that no attribute can add entries of its own to the text.
bool buildUserAttributes(const Alembic::Abc::ICompoundProperty& arbGeomParams, int32_t timeMode,
                         bool interpolate, double time, MeshChannel& channel);

// The same for a polygon-mesh or subdivision schema's ".arbGeomParams".
template <class SCHEMA>
bool buildUserAttributes(const SCHEMA& schema, int32_t timeMode, bool interpolate, double time,
                         MeshChannel& channel) {
    return buildUserAttributes(schema.getArbGeomParams(), timeMode, interpolate, time, channel);
}

} // namespace KUtils

// One-shot property readers, the hair-strand thinning, and (in property_readers.cpp) the
// stored readers of KvsceneNodeBase. A one-shot reader answers the property's value converted
// by the property callbacks' table, or the empty value; found (optional) tells whether a
// property of that name was met, also when its evaluation failed.
#pragma once

#include "core/char_string.h"
#include "core/ptr_array.h"
#include "scene/lang/trace_transform.h"

namespace KUtils {
class Object;
class Property;
class Value;
} // namespace KUtils

namespace KUtils::Kvscene::Preview {

// T: int, float, CharString, Value or Vector.
template <class T>
PtrArray<T> readPropertyList(Object* plugin, const char* name, double t, bool* found = nullptr);
CharString readPropertyString(Object* plugin, const char* name, double t, bool* found = nullptr);

// A number other than 0 (anything else is false) when the property evaluates at t, else
// defaultValue. Null properties give defaultValue.
bool propertyToBool(Property* property, double t, bool defaultValue);
// The number as a float (0 for another kind) when the property evaluates, else defaultValue.
float propertyToFloat(Property* property, double t, float defaultValue);

// Selects min(n, count) of count strands spread evenly (strand j when floor(j·n/count) and
// floor((j+1)·n/count) differ) into new arrays. points holds pointCount vertices, counts the
// strands' vertex counts. A strand whose count is negative or whose vertices would pass the
// end of points ends the walk: the strands after it are never selected.
void selectStrandsEvenly(const Vector* points, int pointCount, const int* counts, int count, int n,
                         PtrArray<Vector>& outPoints, PtrArray<int>& outCounts);
// The same over shared arrays (count bounded by counts' own length); points and counts are
// released.
void selectStrandsEvenlyInPlace(PtrArray<Vector>& points, PtrArray<int>& counts, int count, int n,
                                PtrArray<Vector>& outPoints, PtrArray<int>& outCounts);

} // namespace KUtils::Kvscene::Preview
